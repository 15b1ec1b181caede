#include "shell/shell.h"

#include "platform/log.h"
#include "platform/program_files.h"
#include "shell/exit_signals.h"
#include "shell/main_window.h"
#include "shell/page_origin.h"
#include "shell/web_view_guard.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace korvanta::shell {
namespace {

class GtkWindowOps final : public Window {
 public:
  explicit GtkWindowOps(GtkWidget* const* window) : window_(window) {}
  bool visible() override { return *window_ && gtk_widget_get_visible(*window_); }
  bool show() override {
    if (!*window_) return false;
    gtk_widget_show(*window_);
    return true;
  }
  bool hide() override {
    if (!*window_) return false;
    gtk_widget_hide(*window_);
    return true;
  }
  // Presenting would also restore a minimised window, which the tray leaves minimised.
  bool focus() override {
    if (!*window_ || minimized()) return false;
    gtk_window_present(GTK_WINDOW(*window_));
    return true;
  }
  bool minimized() override {
    if (!*window_) return false;
    GdkWindow* gdk = gtk_widget_get_window(*window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }

 private:
  GtkWidget* const* window_;  // the shell's own pointer: null once the window is gone
};

}  // namespace

void prepare_environment() {
  // The DMA-BUF renderer leaves the window blank on some GPU drivers.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Diagnostics belong on standard error, which is unbuffered, never on standard output.
  g_log_writer_default_set_use_stderr(TRUE);
}

ShellBuilder& ShellBuilder::plugin(std::string name) {
  plugins_.push_back(std::move(name));
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Shell>, std::string> ShellBuilder::build(Context context) {
  for (const auto& name : plugins_)
    if (!context.plugins.contains(name)) return err(fmt::format("plugin {} has no configuration", name));
  if (context.windows.empty()) return err(std::string("the context has no window"));
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));

  std::unique_ptr<Shell> shell(new Shell());
  shell->context_ = std::move(context);
  shell->page_ = {shell->context_.assets, shell->context_.security};
  shell->setup_ = setup_;
  shell->bridge_ = std::make_shared<Bridge>(shell->context_.permissions, shell->context_.windows.front().label,
                                            handler_);
  shell->main_gate_ = MainThreadGate::create();
  Shell* self = shell.get();
  shell->handle_ = std::make_shared<ShellAppHandle>(shell->bridge_, executable_dir(), shell->main_gate_,
                                                    [self](std::string_view label) {
                                                      if (self->tray_) self->tray_->set_label(label);
                                                    });
  shell->bridge_->set_app_handle(shell->handle_);
  return shell;
}

Shell::~Shell() {
  // First, so that no caller of the handle waits on a loop that will not turn again.
  if (main_gate_) main_gate_->close();
  tray_.reset();
  if (bridge_) bridge_->detach();
  if (window_) {
    g_signal_handler_disconnect(window_, destroy_signal_);
    gtk_widget_destroy(window_);
  }
}

Result<int, std::string> Shell::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->on_ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  on_exit_signal([this](int sig) {
    log::info(log::target::kShell, "SIG{} received: exiting", sigabbrev_np(sig));
    exit(0);
  });
  gtk_main();
  on_exit_signal({});
  if (failure_) return err(std::move(*failure_));
  if (on_event_) on_event_(*handle_, RunEvent::Exit);
  return exit_code_;
}

Result<Unit, std::string> Shell::build_tray(TrayLayout layout) {
  auto tray = StatusNotifier::create(std::move(layout), context_.default_window_icon);
  if (!tray) return err(std::move(tray.error()));
  tray_ = std::move(*tray);
  return Unit{};
}

Window* Shell::window(std::string_view label) {
  if (!window_ || label != context_.windows.front().label) return nullptr;
  if (!window_ops_) window_ops_ = std::make_unique<GtkWindowOps>(&window_);
  return window_ops_.get();
}

void Shell::exit(int code) {
  // One exit at a time: a second request (another signal, the tray) would cut the first short.
  if (exiting_) return;
  exit_code_ = code;
  // Destroying the window makes the same exit request that closing it does.
  if (window_) return gtk_widget_destroy(window_);
  request_exit();
}

void Shell::request_exit() {
  if (exiting_) return;
  exiting_ = true;
  if (on_event_) on_event_(*handle_, RunEvent::ExitRequested);
  gtk_main_quit();
}

void Shell::fail(std::string why) {
  failure_ = std::move(why);
  gtk_main_quit();
}

void Shell::on_ready() {
  // An exit asked for before the loop ran: nothing of this run is there to show or undo.
  if (exiting_) return;
  if (on_event_) on_event_(*handle_, RunEvent::Ready);

  const WindowConfig& config = context_.windows.front();
  web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  register_page_scheme(web_context_.get(), &page_);
  auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", manager.get(), nullptr));
  guard_web_view(view);
  bridge_->attach(manager.get(), view);
  window_ = create_main_window(config, context_.default_window_icon, view);
  if (!window_) return fail("setup failed: the window could not be created");
  destroy_signal_ = g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_window_destroy), this);
  webkit_web_view_load_uri(view, page_url(config.url).c_str());

  if (setup_) {
    auto done = setup_(*this);
    if (!done) return fail(fmt::format("setup failed: {}", done.error()));
  }
  bridge_->open_for_commands();
}

void Shell::on_window_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->window_ = nullptr;
  shell->bridge_->detach();
  // The last window is gone: ask to exit, which is never refused.
  shell->request_exit();
}

}  // namespace korvanta::shell
