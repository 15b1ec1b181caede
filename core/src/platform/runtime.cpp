/*
 * Creates the io_context, registers the blocking pool on it as a service so a coroutine can reach
 * the pool from its executor, and starts the runtime thread. Destruction drops the work guard,
 * stops the loop, joins the thread, and only then drains the pool.
 */
#include "platform/runtime.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <stdexcept>

namespace korvanta::rt {
namespace {

// Ties a runtime's blocking pool to its io_context.
class BlockingPoolService : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& ctx) : service(ctx) {}
  // Set once, before the runtime's thread starts.
  asio::thread_pool* pool = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

Runtime::Runtime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  asio::use_service<BlockingPoolService>(io_).pool = &pool_;
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    io_.run();
  });
  // The constructor waits here so thread_id_ is set before it returns; `started` is captured by
  // reference and stays alive until then.
  ready.wait();
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.join();
}

namespace detail {

asio::thread_pool& blocking_pool_of(const Executor& ex) {
  // Only an io_context that a Runtime built has the service; any other executor is rejected.
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<BlockingPoolService>(ctx))
    throw std::logic_error("blocking work awaited on an executor of no runtime");
  return *asio::use_service<BlockingPoolService>(ctx).pool;
}

}  // namespace detail
}  // namespace korvanta::rt
