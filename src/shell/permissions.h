// Which shell commands the page may call, and what the shell does with a "plugin:..." name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanta::shell {

struct PluginCommands {
  std::string plugin;
  std::vector<std::string> commands;
};

struct PermissionList {
  std::vector<PluginCommands> plugins;
  std::vector<std::string> windows;  // labels the list applies to

  std::size_t size() const;
  bool allows(std::string_view plugin, std::string_view command, std::string_view window) const;
};

// The shell commands granted to the window "main".
PermissionList default_permissions();

enum class ShellCommand {
  NotShell,     // an application command: goes to the dispatcher
  Listen,       // served by the shell
  Unlisten,     // served by the shell
  NotProvided,  // allowed, but this shell has no such command
  Refused,      // not allowed (or not a well-formed shell name)
};

// Decides what to do with command `name` sent from the window `window`.
ShellCommand classify_command(const PermissionList& list, std::string_view name, std::string_view window);

// The rejection texts of the last two kinds.
std::string not_provided_text(std::string_view name);
std::string refused_text(std::string_view name, std::string_view window);
// The rejection text of an application name the command handler did not take.
std::string command_not_found(std::string_view name);

}  // namespace korvanta::shell
