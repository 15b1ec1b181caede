// FIFO of suspended waiters, guarded by its owner's mutex. A waiter whose task is cancelled
// leaves the queue and resumes with operation_aborted.
#pragma once

#include "platform/runtime.h"

#include <boost/asio/error.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace korvanta::rt::detail {

class WaitQueue {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  // Suspends until `wake_one`/`wake_all` picks this waiter. Call with `lock` held; it is
  // released before suspending.
  struct Waiter {
    Handler handler;
    Executor ex;
    bool queued = true;
  };

  Task<void> wait(std::unique_lock<std::mutex> lock, std::mutex& owner_mutex) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this, ex, &owner_mutex, &lock](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto w = std::make_shared<Waiter>(Waiter{Handler(std::move(handler)), ex});
          auto it = waiters_.insert(waiters_.end(), w);
          if (slot.is_connected()) {
            slot.assign([this, w, it, &owner_mutex](asio::cancellation_type) {
              std::unique_lock lk(owner_mutex);
              if (!w->queued) return;
              w->queued = false;
              waiters_.erase(it);
              lk.unlock();
              complete(*w, asio::error::operation_aborted);
            });
          }
          lock.unlock();
        },
        asio::use_awaitable);
  }

  // Both with the owner's mutex held; the handlers run later on their executors.
  bool wake_one() {
    if (waiters_.empty()) return false;
    auto w = waiters_.front();
    waiters_.pop_front();
    w->queued = false;
    complete(*w, {});
    return true;
  }
  void wake_all() {
    while (wake_one()) {
    }
  }
  bool empty() const { return waiters_.empty(); }

 private:
  static void complete(Waiter& w, boost::system::error_code ec) {
    asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvanta::rt::detail
