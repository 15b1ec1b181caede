// A shell with a tray of the test's own, for the tray tests: the program's four entries, an icon
// handler that toggles the window on a released left click and a menu handler that exits on
// "quit", as the program's do. It says what happens as lines on standard output:
//   tray built | tray failed: WHY, menu ID, icon KIND BUTTON STATE, label set, visible yes|no,
//   log LEVEL TARGET: MESSAGE, shell gone
// and takes commands as lines on the file descriptor named by its one argument:
//   label TEXT          set_tray_label from the thread reading the commands
//   label-on-main TEXT  set_tray_label on the main thread
//   visible             whether the window is visible
// After the shell is gone it still takes "label" commands; it ends when the command pipe closes.
#include "platform/log.h"
#include "shell/context.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace korvanta;

void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard lk(m);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class LineLogger final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override {
    say("log " + std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
  }
  void flush() override {}
};

std::string describe(const shell::TrayIconEvent& e) {
  using Kind = shell::TrayIconEvent::Kind;
  const char* kind = e.kind == Kind::Click         ? "click"
                     : e.kind == Kind::DoubleClick ? "double-click"
                                                   : "other";
  const char* button = e.button == shell::MouseButton::Left     ? "left"
                       : e.button == shell::MouseButton::Middle ? "middle"
                                                                : "right";
  return std::string("icon ") + kind + " " + button + (e.state == shell::ButtonState::Up ? " up" : " down");
}

shell::TrayLayout tray_layout(shell::Desktop& desktop) {
  shell::TrayLayout layout;
  layout.id = "tray-test";
  layout.menu = {{"toggle", "Подключить"}, {"", "", true}, {"show", "Показать окно"}, {"quit", "Выход"}};
  layout.label_entry = "toggle";
  layout.on_menu = [&desktop](std::string_view id) {
    say("menu " + std::string(id));
    if (id == "quit") desktop.exit(0);
  };
  layout.on_icon = [&desktop](const shell::TrayIconEvent& e) {
    say(describe(e));
    shell::Window* w = desktop.window("main");
    if (!w || e.kind != shell::TrayIconEvent::Kind::Click || e.button != shell::MouseButton::Left ||
        e.state != shell::ButtonState::Up)
      return;
    if (w->visible()) {
      w->hide();
    } else {
      w->show();
      w->focus();
    }
  };
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* commands = fdopen(std::atoi(argv[1]), "r");
  if (!commands) return 2;

  shell::prepare_environment();
  static LineLogger logger;
  log::set_logger(&logger);

  shell::Desktop* desktop = nullptr;  // main thread only
  shell::ShellBuilder builder;
  builder.setup([&desktop](shell::Desktop& d) -> Result<Unit, std::string> {
    desktop = &d;
    auto built = d.build_tray(tray_layout(d));
    say(built ? "tray built" : "tray failed: " + built.error());
    return built;
  });
  auto built = builder.build(shell::generate_context());
  if (!built) {
    say("shell failed: " + built.error());
    return 2;
  }
  std::unique_ptr<shell::Shell> app = std::move(*built);
  std::shared_ptr<AppHandle> handle = app->handle();
  std::atomic<bool> gone{false};

  std::thread reader([&] {
    char* line = nullptr;
    size_t size = 0;
    for (ssize_t n; (n = getline(&line, &size, commands)) > 0;) {
      std::string command(line, static_cast<std::size_t>(n));
      if (command.back() == '\n') command.pop_back();
      std::string word = command.substr(0, command.find(' '));
      std::string rest = word.size() < command.size() ? command.substr(word.size() + 1) : "";
      if (word == "label") {
        handle->set_tray_label(rest);
        say("label set");
      } else if (gone) {
        say("unknown command after the shell is gone: " + command);
      } else if (word == "label-on-main") {
        shell::post_to_main([handle, rest] {
          handle->set_tray_label(rest);
          say("label set");
        });
      } else if (word == "visible") {
        shell::post_to_main([&desktop] {
          shell::Window* w = desktop ? desktop->window("main") : nullptr;
          say(std::string("visible ") + (w && w->visible() ? "yes" : "no"));
        });
      } else {
        say("unknown command: " + command);
      }
    }
    std::free(line);
  });

  auto code = app->run({});
  if (!code) say("run failed: " + code.error());
  app.reset();
  gone = true;
  say("shell gone");
  reader.join();
  std::fflush(nullptr);
  // The web view's threads may still run; static destructors are not for them.
  std::_Exit(code ? *code : 3);
}
