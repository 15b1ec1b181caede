/*
 * Decides which shell commands the page may call. A command name "plugin:<plugin>|<command>" is
 * split and checked against the permission list for the sending window. It is then mapped to the
 * shell's own listen or unlisten, to "not provided", or to a refusal; names without the prefix go
 * to the application. The default list grants a fixed set of commands to the window "main" only.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvanta::shell {

std::size_t PermissionList::size() const {
  // Counts commands over all plugins, not plugins; e.g. app with 7 and event with 4 gives 11.
  std::size_t n = 0;
  for (const auto& p : plugins) n += p.commands.size();
  return n;
}

bool PermissionList::allows(std::string_view plugin, std::string_view command, std::string_view window) const {
  // The window is checked first: a label outside windows is refused every command.
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) return false;
  for (const auto& p : plugins)
    if (p.plugin == plugin) return std::find(p.commands.begin(), p.commands.end(), command) != p.commands.end();
  return false;
}

PermissionList default_permissions() {
  return PermissionList{
      {
          {"app",
           {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
            "remove_listener"}},
          {"event", {"listen", "unlisten", "emit", "emit_to"}},
          {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
          {"menu",
           {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
            "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
            "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
            "is_checked", "set_checked", "set_icon"}},
          {"path",
           {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
            "is_absolute"}},
          {"resources", {"close"}},
          {"tray",
           {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
            "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
          {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
          {"window",
           {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
            "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
            "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
            "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
            "cursor_position", "theme", "is_always_on_top", "internal_toggle_maximize"}},
          {"shell", {"open"}},
          {"updater", {"check", "download", "install", "download_and_install"}},
      },
      {"main"},
  };
}

ShellCommand classify_command(const PermissionList& list, std::string_view name, std::string_view window) {
  constexpr std::string_view kPrefix = "plugin:";
  // Names without the prefix go to the application whatever the window or the list.
  if (!name.starts_with(kPrefix)) return ShellCommand::NotShell;
  auto rest = name.substr(kPrefix.size());
  // Split at the first '|', so "plugin:a|b|c" asks for command "b|c" of plugin "a", while
  // "plugin:event" with no bar is refused.
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return ShellCommand::Refused;
  auto plugin = rest.substr(0, bar);
  auto command = rest.substr(bar + 1);
  // The check runs before the event commands are recognised, so "plugin:event|listen" from a
  // window outside the list is Refused, not Listen.
  if (!list.allows(plugin, command, window)) return ShellCommand::Refused;
  if (plugin == "event" && command == "listen") return ShellCommand::Listen;
  if (plugin == "event" && command == "unlisten") return ShellCommand::Unlisten;
  // Any other allowed name, e.g. "plugin:window|title", is granted but has no implementation here.
  return ShellCommand::NotProvided;
}

std::string not_provided_text(std::string_view name) {
  return fmt::format("{} is not available in this shell", name);
}

std::string refused_text(std::string_view name, std::string_view window) {
  return fmt::format("{} not allowed on window \"{}\"", name, window);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace korvanta::shell
