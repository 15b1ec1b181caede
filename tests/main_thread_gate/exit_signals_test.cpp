#include "shell/exit_signals.h"
#include "support/child_program.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <signal.h>

#include <vector>

namespace korvanta::shell {
namespace {

using namespace std::chrono_literals;

// Turns the default main context until `count` signals have been handled; false after the hang guard.
bool handled(const std::vector<int>& seen, std::size_t count) {
  return testing::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return seen.size() >= count;
      },
      60s);
}

// The process lives through every one of them: had a default action run, the test would be gone.
TEST(ExitSignals, ReachTheHandlerOnTheLoopAndNeverEndTheProcess) {
  catch_exit_signals();
  std::vector<int> seen;
  on_exit_signal([&](int sig) { seen.push_back(sig); });
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_TRUE(handled(seen, seen.size() + 1)) << sig;
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));

  // One that comes while no handler is set, as before the shell runs, waits for the next one.
  on_exit_signal({});
  ASSERT_EQ(::raise(SIGTERM), 0);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(seen.size(), 3u);
  on_exit_signal([&](int sig) { seen.push_back(sig); });
  ASSERT_TRUE(handled(seen, 4));
  EXPECT_EQ(seen.back(), SIGTERM);
  on_exit_signal({});
}

}  // namespace
}  // namespace korvanta::shell
