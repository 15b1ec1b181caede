// Our web-view shell: assembled from plugins, the command handler and the setup hook, built with
// the application context, then run as the GTK event loop on the main thread.
#pragma once

#include "shell/app_hooks.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/invocation.h"
#include "shell/main_thread.h"
#include "shell/page_scheme.h"
#include "shell/shell_app_handle.h"
#include "shell/status_notifier.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::shell {

class Shell final : public Desktop {
 public:
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the application exits; gives the exit code. When the loop is
  // ready it creates the window and then runs the setup hook; an error of either ends the loop
  // at once and is given instead, with no exit event.
  Result<int, std::string> run(RunEventHandler on_event);

  std::shared_ptr<AppHandle> handle() const override { return handle_; }
  Result<Unit, std::string> build_tray(TrayLayout layout) override;
  Window* window(std::string_view label) override;
  void exit(int code) override;

 private:
  friend class ShellBuilder;
  Shell() = default;

  void on_ready();
  void fail(std::string why);
  // The run-event handler's exit request, then the loop's end.
  void request_exit();
  static void on_window_destroy(GtkWidget*, gpointer self);

  Context context_;
  PageSource page_;
  SetupHook setup_;
  RunEventHandler on_event_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ShellAppHandle> handle_;
  std::shared_ptr<MainThreadGate> main_gate_;  // what other threads have the main thread do
  std::unique_ptr<StatusNotifier> tray_;       // null until built, or with no session bus

  GObjectPtr<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<Window> window_ops_;
  int exit_code_ = 0;
  bool exiting_ = false;
  gulong destroy_signal_ = 0;
  std::optional<std::string> failure_;
};

class ShellBuilder {
 public:
  ShellBuilder& plugin(std::string name);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& setup(SetupHook hook);

  // Opens the display and checks the context; the window comes when the loop runs.
  Result<std::unique_ptr<Shell>, std::string> build(Context context);

 private:
  std::vector<std::string> plugins_;
  InvokeHandler handler_;
  SetupHook setup_;
};

// Start-up settings the web view needs before GTK starts. Keeps what the user has set.
void prepare_environment();

}  // namespace korvanta::shell
