/*
 * Tests the coroutine runtime: AsyncMutex serving waiters in order, abort while waiting on or
 * holding the mutex, tasks outliving dropped handles, and CancellationToken waking all its copies.
 * It also tests run_blocking's result, exception, abandonment and choice of pool. Each test drives
 * its coroutines through block_on or a future, using short timers to order them. The helpers take
 * everything they use as parameters.
 */
#include "platform/async_mutex.h"
#include "platform/cancellation.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "support/child_program.h"
#include "support/loopback.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Coroutines take what they use as parameters: a capturing lambda's closure dies before its
// spawned frame does.
rt::Task<void> lock_and_record(rt::AsyncMutex& m, std::vector<int>& order, int i) {
  // The guard is held across the sleep, so the next waiter really waits for it.
  auto g = co_await m.lock();
  order.push_back(i);
  co_await sleep_for(1ms);
}

rt::Task<void> lock_or_note_abort(rt::AsyncMutex& m, bool& got_lock, bool& aborted) {
  try {
    auto g = co_await m.lock();
    got_lock = true;
  } catch (const boost::system::system_error& e) {
    // Aborting a task suspended in lock() surfaces there as operation_aborted.
    aborted = e.code() == asio::error::operation_aborted;
  }
}

rt::Task<void> hold_lock_for_long(rt::AsyncMutex& m) {
  auto g = co_await m.lock();
  co_await sleep_for(10s);
}

rt::Task<void> set_after(std::atomic<bool>& flag, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  flag = true;
}

rt::Task<void> count_when_cancelled(rt::CancellationToken token, int& woken) {
  co_await token.cancelled();
  ++woken;
}

rt::Task<void> cancel_after(rt::CancellationToken token, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  token.cancel();
}

class RuntimeTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
};

TEST_F(RuntimeTest, MutexServesWaitersInArrivalOrder) {
  std::vector<int> order;
  runtime.block_on([&]() -> rt::Task<void> {
    rt::AsyncMutex m;
    // The test takes the lock first, so all five waiters queue behind it.
    auto first = co_await m.lock();
    std::vector<rt::TaskHandle> hs;
    for (int i = 0; i < 5; ++i) {
      hs.push_back(rt::spawn(co_await asio::this_coro::executor, lock_and_record(m, order, i), "waiter"));
      co_await sleep_for(1ms);  // queue them one after another
    }
    // Releasing lets the queued waiters in one by one, in their order 0 to 4.
    first.release();
    for (auto& h : hs) co_await h.join();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(RuntimeTest, CancelledWaiterLeavesQueueWithoutOwningTheLock) {
  runtime.block_on([&]() -> rt::Task<void> {
    rt::AsyncMutex m;
    auto held = co_await m.lock();
    bool got_lock = false;
    bool aborted = false;
    auto h = rt::spawn(co_await asio::this_coro::executor, lock_or_note_abort(m, got_lock, aborted), "waiter");
    co_await sleep_for(5ms);
    // The abort lands while the waiter is suspended in lock().
    h.abort();
    co_await h.join();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(got_lock);
    held.release();
    // The lock is free again: nobody owns it after the aborted waiter.
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST_F(RuntimeTest, AbortAtSuspensionReleasesWhatTheTaskHolds) {
  runtime.block_on([&]() -> rt::Task<void> {
    rt::AsyncMutex m;
    auto h = rt::spawn(co_await asio::this_coro::executor, hold_lock_for_long(m), "holder");
    co_await sleep_for(5ms);
    EXPECT_TRUE(m.is_locked());
    h.abort();
    auto g = co_await m.lock();  // would hang if the guard had leaked
    // The lock was acquired, so the aborted holder's guard was released as its frame unwound.
    EXPECT_TRUE(h.is_finished());
  }());
}

TEST_F(RuntimeTest, DroppedHandleLeavesTaskRunning) {
  std::atomic<bool> done{false};
  runtime.block_on([&]() -> rt::Task<void> {
    {
      // The handle is a temporary dropped at once. The task still sets the flag after 5 ms, well
      // within the 30 ms sleep.
      rt::spawn(co_await asio::this_coro::executor, set_after(done, 5ms), "dropped");
    }
    co_await sleep_for(30ms);
  }());
  EXPECT_TRUE(done);
}

TEST_F(RuntimeTest, CancellationTokenWakesEveryWaiterAndRacesWithWork) {
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken token;
    // Copies share one cancellation: cancelling `token` must wake tasks waiting on `copy`.
    auto copy = token;
    int woken = 0;
    std::vector<rt::TaskHandle> hs;
    for (int i = 0; i < 3; ++i)
      hs.push_back(rt::spawn(co_await asio::this_coro::executor, count_when_cancelled(copy, woken), "w"));
    rt::spawn(co_await asio::this_coro::executor, cancel_after(token, 5ms), "cancel");
    // Cancellation after 5 ms wins against the 10 s sleep, so the second alternative is chosen.
    auto r = co_await (sleep_for(10s) || token.cancelled());
    EXPECT_EQ(r.index(), 1u);
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(copy.is_cancelled());
    co_await token.cancelled();  // already cancelled: completes at once
  }());
}

TEST_F(RuntimeTest, BlockingWorkResumesOnRuntimeWithResultOrException) {
  runtime.block_on([&]() -> rt::Task<void> {
    // The job runs on the blocking pool, but the coroutine resumes on a runtime thread.
    int v = co_await rt::run_blocking([] { return 41 + 1; });
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(runtime.in_runtime_thread());
    co_await rt::run_blocking([] {});
    EXPECT_THROW(co_await rt::run_blocking([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  }());
}

TEST_F(RuntimeTest, AbandonedBlockingWorkResumesAtOnceAndDropsItsValue) {
  // Only a Probe that still owns the pointer counts its destruction. Moves along the way don't
  // raise the count, so exactly one drop of the final value gives 1.
  struct Probe {
    std::atomic<int>* destroyed;
    explicit Probe(std::atomic<int>* d) : destroyed(d) {}
    Probe(Probe&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
    ~Probe() {
      if (destroyed) ++*destroyed;
    }
  };
  std::atomic<int> destroyed{0};
  std::atomic<bool> release{false};
  runtime.block_on([&]() -> rt::Task<void> {
    auto job = [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      return Probe(&destroyed);
    };
    // The job spins until `release`, so the 5 ms sleep wins and the await returns without the
    // job's value.
    auto r = co_await (rt::run_blocking(std::move(job)) || sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
  }());
  // The job ends only after block_on has returned. Its Probe, awaited by nobody, must still be
  // destroyed once.
  release = true;
  // Polls for up to about a second while the pool thread finishes the job.
  for (int i = 0; i < 1000 && destroyed == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace korvanta

namespace korvanta {
namespace {

rt::Task<void> await_child(std::function<Child()> job, std::atomic<bool>& resumed) {
  auto child = co_await rt::run_blocking(std::move(job));
  resumed = true;
}

// A job whose awaiting task was aborted hands its result to nobody: a child process it returns
// dies as soon as the job returns, not when the runtime goes.
TEST(RunBlocking, AbandonedResultOwningAChildIsReleasedWhenTheJobReturns) {
  rt::Runtime runtime{2};
  std::promise<pid_t> spawned;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The job reports the child's pid, then blocks on the gate before handing the child back.
  std::function<Child()> job = [&spawned, opened] {
    auto child = Child::spawn({.argv = {KORVANTA_PROCESS_HELPER, "sleep"}, .stdout_mode = Stdio::Null,
                               .stderr_mode = Stdio::Null});
    spawned.set_value(child ? child->pid() : -1);
    opened.wait();
    return child ? std::move(*child) : Child();
  };
  std::atomic<bool> resumed{false};
  auto h = rt::spawn(runtime.executor(), await_child(std::move(job), resumed), "awaits a child");
  pid_t pid = spawned.get_future().get();
  ASSERT_GT(pid, 0);
  // The abort lands while the job is blocked, so nothing is left to receive its result.
  h.abort();
  runtime.block_on(h.join());
  EXPECT_FALSE(resumed);
  // The job has not returned yet: the child is still its own.
  EXPECT_TRUE(testing::in_process_table(pid));
  // Opening the gate lets the job return the child, and the test polls until the process has gone.
  gate.set_value();
  EXPECT_TRUE(testing::eventually([pid] { return !testing::in_process_table(pid); }));
}

TEST(RunBlocking, JobsThatOwnStateKeepIt) {
  rt::Runtime runtime{2};
  std::string text(100, 'x');
  auto v = std::make_shared<int>(7);
  std::size_t got = runtime.block_on([&]() -> rt::Task<std::size_t> {
    // Named, never a temporary inside the co_await expression (a g++ 12 fault).
    auto job = [text, v] { return text.size() + static_cast<std::size_t>(*v); };
    co_return co_await rt::run_blocking(std::move(job));
  }());
  EXPECT_EQ(got, 107u);
}

}  // namespace
}  // namespace korvanta

namespace korvanta {
namespace {

rt::Task<int> blocking_answer() {
  auto job = [] { return 7; };
  co_return co_await rt::run_blocking(std::move(job));
}

// Blocking work goes to the pool of the runtime it is awaited on: with another runtime's pool held
// up it still runs, and on an executor of no runtime it is refused, not sent anywhere.
TEST(RunBlocking, UsesThePoolOfTheRuntimeItIsAwaitedOn) {
  rt::Runtime own{1};
  rt::Runtime other{1};
  std::promise<void> release;
  // The other runtime's only blocking thread is kept busy. If blocking_answer used that pool, it
  // would not finish within the 10 s wait.
  asio::post(other.blocking_pool(), [held = release.get_future()]() mutable { held.wait(); });
  auto answer = asio::co_spawn(own.executor(), blocking_answer(), asio::use_future);
  const bool ran = answer.wait_for(10s) == std::future_status::ready;
  // Released before the assertion, so the held job ends even when the check fails.
  release.set_value();
  ASSERT_TRUE(ran);
  EXPECT_EQ(answer.get(), 7);

  asio::io_context bare;
  // An io_context's executor belongs to no runtime. run_blocking throws logic_error, which reaches
  // the test through the future.
  auto refused = asio::co_spawn(bare, blocking_answer(), asio::use_future);
  bare.run();
  EXPECT_THROW(refused.get(), std::logic_error);
}

}  // namespace
}  // namespace korvanta
