// A fair (FIFO) mutex for coroutines: a waiter yields its thread instead of blocking it, and a
// cancelled waiter leaves the queue without ever owning the lock.
#pragma once

#include "platform/wait_queue.h"

#include <mutex>
#include <optional>
#include <utility>

namespace korvanta::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    std::unique_lock lk(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    // Ownership is handed over by unlock(): when this resumes without error, the lock is ours.
    co_await queue_.wait(std::move(lk), m_);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // Whether a task is queued for the lock.
  bool has_waiters() const {
    std::lock_guard lk(m_);
    return !queue_.empty();
  }

  bool is_locked() const {
    std::lock_guard lk(m_);
    return locked_;
  }

 private:
  void unlock() {
    std::lock_guard lk(m_);
    if (!queue_.wake_one()) locked_ = false;
  }

  mutable std::mutex m_;
  bool locked_ = false;
  detail::WaitQueue queue_;
};

// A value reachable only through the lock.
template <class T>
class Locked {
 public:
  class Ref {
   public:
    Ref(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    void unlock() { guard_.release(); v_ = nullptr; }

   private:
    AsyncMutex::Guard guard_;
    T* v_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Ref> lock() {
    auto g = co_await mutex_.lock();
    co_return Ref(std::move(g), &value_);
  }
  std::optional<Ref> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Ref(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace korvanta::rt
