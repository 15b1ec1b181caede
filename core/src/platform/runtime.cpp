#include "platform/runtime.h"

#include <atomic>

namespace korvanta::rt {
namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    io_.run();
  });
  ready.wait();
  previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.join();
  // Only now: a task resumed before the stop, or a pool job, may still reach for the runtime.
  Runtime* self = this;
  g_current.compare_exchange_strong(self, previous_);
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace korvanta::rt
