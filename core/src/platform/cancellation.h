// A cancellation token shared by copies: cancel() once, and every waiter of cancelled() resumes.
#pragma once

#include "platform/wait_queue.h"

#include <memory>
#include <mutex>

namespace korvanta::rt {

class CancellationToken {
 public:
  CancellationToken() : st_(std::make_shared<State>()) {}

  void cancel() const {
    std::lock_guard lk(st_->m);
    st_->cancelled = true;
    st_->queue.wake_all();
  }

  bool is_cancelled() const {
    std::lock_guard lk(st_->m);
    return st_->cancelled;
  }

  // Completes when the token is cancelled (at once if it already is).
  Task<void> cancelled() const {
    auto st = st_;
    std::unique_lock lk(st->m);
    if (st->cancelled) co_return;
    co_await st->queue.wait(std::move(lk), st->m);
  }

 private:
  struct State {
    std::mutex m;
    bool cancelled = false;
    detail::WaitQueue queue;
  };
  std::shared_ptr<State> st_;
};

}  // namespace korvanta::rt
