// The tray: its icon and four-entry menu, the handlers the shell calls on the main thread, and
// the connect entry's task.
#pragma once

#include "commands/command.h"
#include "shell/app_hooks.h"

#include <string_view>

namespace korvanta {

// What the handlers reach: the shell for the window and the exit, the context and executor for
// the toggle's task.
struct TrayTarget {
  shell::Desktop* desktop = nullptr;
  CommandContext ctx;
  rt::Executor executor;
};

// The icon `main` with "Подключить", a separator, "Показать окно" and "Выход".
shell::TrayLayout tray_layout(TrayTarget target);

// The release of a left click hides a visible window and shows and focuses a hidden one.
void on_tray_icon_event(shell::Desktop& desktop, const shell::TrayIconEvent& event);
// "toggle" spawns the toggle task, "show" shows and focuses the window, "quit" exits with 0.
void on_tray_menu_event(const TrayTarget& target, std::string_view entry_id);

// Connects or disconnects by the state of the moment; ignored while connecting.
rt::Task<void> toggle_connection(CommandContext ctx);

// The setup hook's tray step.
Result<Unit, std::string> build_tray(TrayTarget target);

}  // namespace korvanta
