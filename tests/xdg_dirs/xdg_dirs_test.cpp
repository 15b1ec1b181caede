#include "platform/xdg_dirs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace korvanta {
namespace {

using testing::ScopedEnv;

TEST(AppDataDir, FollowsTheDataHomeRule) {
  struct Case {
    const char* xdg;
    const char* home;
    std::filesystem::path expected;
  } cases[] = {
      {"/srv/data", "/home/u", "/srv/data/korvanta"},
      {"relative/data", "/home/u", "/home/u/.local/share/korvanta"},
      {"", "/home/u", "/home/u/.local/share/korvanta"},
      {nullptr, "/home/u", "/home/u/.local/share/korvanta"},
      {"/nowhere/that/exists", "", "/nowhere/that/exists/korvanta"},  // whether or not it exists
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

// The cache folder (NaiveProxy's configurations) goes through the same rule; its own folder name
// is checked with the naive tests.
TEST(AppDataDir, CacheFolderUsesTheSameBaseRule) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/u");
    EXPECT_EQ(xdg_base_dir("XDG_CACHE_HOME", ".cache"), "/var/cache/u");
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "cache");
    EXPECT_EQ(xdg_base_dir("XDG_CACHE_HOME", ".cache"), "/home/u/.cache");
  }
}

}  // namespace
}  // namespace korvanta
