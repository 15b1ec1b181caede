// The engine's async runtime: one io_context driven by one runtime thread, and a small pool for
// blocking work (curl, libsecret, file steps, child starts) that is awaited from the runtime.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <future>

namespace korvanta::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(std::size_t blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }
  bool in_runtime_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs a coroutine on the runtime and blocks the calling thread (never the runtime thread)
  // until it ends; rethrows what the coroutine threw.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::thread thread_;
  std::thread::id thread_id_;
};

namespace detail {

// The blocking pool of the runtime whose executor `ex` is: a coroutine reaches the pool through
// the executor it runs on, so no process-wide runtime is looked up. Throws std::logic_error for
// an executor of no runtime.
asio::thread_pool& blocking_pool_of(const Executor& ex);

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R, class Handler>
struct BlockingOp {
  std::mutex m;
  std::optional<Handler> handler;
  Executor ex;
  BlockingOp(Handler h, Executor e) : handler(std::move(h)), ex(std::move(e)) {}

  // Exactly one of completion and cancellation gets the handler.
  std::optional<Handler> take() {
    std::lock_guard lk(m);
    std::optional<Handler> h;
    if (handler) {
      h.emplace(std::move(*handler));
      handler.reset();
    }
    return h;
  }
};

}  // namespace detail

// Runs f on the blocking pool and resumes the awaiting coroutine on its own executor with f's
// result (or exception). If the awaiting task is cancelled first it resumes at once with
// operation_aborted; f still runs to its end and its result is destroyed on the pool.
//
// g++ 12 destroys a lambda or brace-initialised temporary twice when it stands inside a co_await
// expression, so name the job first: `auto job = [s] {...}; co_await run_blocking(std::move(job));`
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = detail::BlockingValue<R>;
  auto ex = co_await asio::this_coro::executor;
  asio::thread_pool& pool = detail::blocking_pool_of(ex);
  std::optional<V> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<V>)>(
      [&pool, ex](auto handler, F fn) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<detail::BlockingOp<R, H>>(std::move(handler), ex);
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) {
            if (auto h = op->take()) {
              asio::post(op->ex, [h = std::move(*h)]() mutable {
                std::move(h)(std::make_exception_ptr(boost::system::system_error(
                                 asio::error::operation_aborted)),
                             std::optional<V>{});
              });
            }
          });
        }
        asio::post(pool, [op, fn = std::move(fn)]() mutable {
          std::exception_ptr eptr;
          std::optional<V> value;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            eptr = std::current_exception();
          }
          auto h = op->take();
          if (!h) return;  // abandoned: the value dies here
          asio::post(op->ex, [h = std::move(*h), eptr, value = std::move(value)]() mutable {
            std::move(h)(eptr, std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace korvanta::rt
