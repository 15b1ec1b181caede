// Spawned tasks and their handles. Dropping a handle lets the task run on; abort() cancels it at
// its next suspension point, so the frame unwinds and releases what it holds.
#pragma once

#include "platform/runtime.h"
#include "platform/wait_queue.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace korvanta::rt {

class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const;
  bool is_finished() const;
  // Waits until the task has ended, however it ended.
  Task<void> join() const;
  explicit operator bool() const { return st_ != nullptr; }

  struct State {
    Executor ex;
    std::string name;
    asio::cancellation_signal signal;
    std::mutex m;
    bool finished = false;
    detail::WaitQueue joiners;
  };

  explicit TaskHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

namespace detail {
void finish_task(const std::shared_ptr<TaskHandle::State>& st, std::exception_ptr e);
}

// Starts `task` on `ex`. An exception that escapes it is logged under the task's name; an
// abort is not an error.
inline TaskHandle spawn(Executor ex, Task<void> task, std::string name) {
  auto st = std::make_shared<TaskHandle::State>();
  st->ex = ex;
  st->name = std::move(name);
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   detail::finish_task(st, e);
                 }));
  return TaskHandle(std::move(st));
}

}  // namespace korvanta::rt
