/*
 * Checks the default permission list and the decisions drawn from it. The list groups allowed
 * command names by plugin in a fixed order, eleven plugins with 93 names and no duplicates,
 * granted to the `main` window only. classify_command separates the two event commands the shell
 * handles itself, listed commands it does not provide, refused shell commands and names that are
 * not shell commands at all.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace korvanta::shell {
namespace {

TEST(PermissionList, NinetyThreeCommandsByPluginForMainOnly) {
  auto list = default_permissions();
  struct Count {
    std::string_view plugin;
    std::size_t commands;
  } counts[] = {{"app", 7},  {"event", 4}, {"image", 5},    {"menu", 22}, {"path", 8},     {"resources", 1},
                {"tray", 11}, {"webview", 4}, {"window", 26}, {"shell", 1}, {"updater", 4}};
  // The plugins must appear in exactly this order; 7+4+5+22+8+1+11+4+26+1+4 gives the 93 checked
  // below.
  ASSERT_EQ(list.plugins.size(), std::size(counts));
  for (std::size_t i = 0; i < list.plugins.size(); ++i) {
    EXPECT_EQ(list.plugins[i].plugin, counts[i].plugin);
    EXPECT_EQ(list.plugins[i].commands.size(), counts[i].commands) << counts[i].plugin;
    std::set<std::string> unique(list.plugins[i].commands.begin(), list.plugins[i].commands.end());
    EXPECT_EQ(unique.size(), list.plugins[i].commands.size()) << "duplicate in " << counts[i].plugin;
  }
  EXPECT_EQ(list.size(), 93u);
  EXPECT_EQ(list.windows, std::vector<std::string>{"main"});
}

// Matching is exact and case-sensitive: a different case, a trailing space or a malformed name
// after `plugin:` is refused, while a name that does not begin with exactly `plugin:` is left to
// the application as NotShell.
TEST(PermissionList, Decisions) {
  auto list = default_permissions();
  struct Case {
    std::string_view name;
    std::string_view window;
    ShellCommand want;
  } cases[] = {
      {"plugin:event|listen", "main", ShellCommand::Listen},
      {"plugin:event|unlisten", "main", ShellCommand::Unlisten},
      {"plugin:event|emit", "main", ShellCommand::NotProvided},
      {"plugin:window|title", "main", ShellCommand::NotProvided},
      {"plugin:shell|open", "main", ShellCommand::NotProvided},
      {"plugin:updater|download_and_install", "main", ShellCommand::NotProvided},
      // Window-creating and file-reading commands are outside the list.
      {"plugin:window|create", "main", ShellCommand::Refused},
      {"plugin:webview|create_webview_window", "main", ShellCommand::Refused},
      {"plugin:fs|read_file", "main", ShellCommand::Refused},
      {"plugin:event|listen", "other", ShellCommand::Refused},
      {"plugin:Event|listen", "main", ShellCommand::Refused},
      {"plugin:event|listen ", "main", ShellCommand::Refused},
      {"plugin:event", "main", ShellCommand::Refused},
      {"plugin:|listen", "main", ShellCommand::Refused},
      {"plugin:", "main", ShellCommand::Refused},
      {"get_status", "main", ShellCommand::NotShell},
      {"Plugin:event|listen", "main", ShellCommand::NotShell},
      {"no_such_command", "main", ShellCommand::NotShell},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_command(list, c.name, c.window), c.want) << c.name;
}

TEST(PermissionList, RejectionTexts) {
  // The refusal quotes the window; the not-found text repeats the name with its case as given.
  EXPECT_EQ(refused_text("plugin:window|create", "main"), "plugin:window|create not allowed on window \"main\"");
  EXPECT_EQ(not_provided_text("plugin:window|title"), "plugin:window|title is not available in this shell");
  EXPECT_EQ(command_not_found("Get_Status"), "Command Get_Status not found");
}

}  // namespace
}  // namespace korvanta::shell
