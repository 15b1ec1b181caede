// Opened by the test; every thread that arrives waits for it. Waits are bounded so a fault fails
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvanta::testing {

class Gate {
 public:
  // False when the wait ran out before the test opened the gate.
  bool pass() {
    std::unique_lock lk(m_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return open_; });
  }
  bool wait_arrivals(int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace korvanta::testing
