#include "shell/main_thread.h"
#include "support/child_program.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvanta::shell {
namespace {

using namespace std::chrono_literals;

// The test's thread is the main thread: it made the gate and owns the default main context.
class MainThreadGateTest : public ::testing::Test {
 protected:
  // Turns the loop until `done` holds; false after the hang guard.
  bool turn_until(const std::function<bool()>& done) {
    return testing::wait_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return done();
        },
        60s);
  }
  // Waits, without turning the loop, until work is queued for it.
  bool queued() {
    return testing::wait_until([] { return g_main_context_pending(nullptr); }, 60s);
  }

  const std::thread::id main_ = std::this_thread::get_id();
  std::shared_ptr<MainThreadGate> gate_ = MainThreadGate::create();
};

TEST_F(MainThreadGateTest, OnTheMainThreadRunsInPlace) {
  bool ran = false;
  EXPECT_TRUE(gate_->run([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(MainThreadGateTest, AnotherThreadReturnsOnlyOnceTheMainThreadHasRunIt) {
  std::atomic<std::thread::id> ran_on;
  std::atomic<bool> seen_after_return{false};
  auto caller = std::async(std::launch::async, [&] {
    bool ok = gate_->run([&] { ran_on = std::this_thread::get_id(); });
    seen_after_return = ran_on.load() == main_;
    return ok;
  });
  ASSERT_TRUE(turn_until([&] { return caller.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(caller.get());
  EXPECT_TRUE(seen_after_return) << "the call returned before the main thread ran the work";
}

TEST_F(MainThreadGateTest, ClosingReleasesAWaiterAndDropsItsWork) {
  std::atomic<bool> ran{false};
  auto caller = std::async(std::launch::async, [&] { return gate_->run([&] { ran = true; }); });
  ASSERT_TRUE(queued());
  // The loop has not turned: the work waits, and so does its caller, until the gate closes.
  gate_->close();
  EXPECT_FALSE(caller.get());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

TEST_F(MainThreadGateTest, AfterClosingNothingRunsFromAnyThread) {
  gate_->close();
  bool ran = false;
  EXPECT_FALSE(gate_->run([&] { ran = true; }));
  auto caller = std::async(std::launch::async, [&] { return gate_->run([&] { ran = true; }); });
  EXPECT_FALSE(caller.get());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvanta::shell
