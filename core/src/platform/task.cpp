/*
 * Implements task handles over a shared State. The completion handler that spawn gives co_spawn
 * calls finish_task. finish_task logs any failure, then marks the task finished and wakes its
 * joiners under the State's mutex.
 */
#include "platform/task.h"

#include "platform/log.h"

#include <boost/system/system_error.hpp>

namespace korvanta::rt {

void TaskHandle::abort() const {
  if (!st_) return;
  // The abort runs on the task's own executor, and a task already finished is not signalled, so a
  // late abort does nothing.
  asio::post(st_->ex, [st = st_] {
    {
      std::lock_guard lk(st->m);
      if (st->finished) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lk(st_->m);
  return st_->finished;
}

Task<void> TaskHandle::join() const {
  if (!st_) co_return;
  auto st = st_;
  // The check and the wait both start under the lock that finish_task takes to set finished and
  // wake the joiners.
  std::unique_lock lk(st->m);
  if (st->finished) co_return;
  co_await st->joiners.wait(std::move(lk), st->m);
}

namespace detail {

void finish_task(const std::shared_ptr<TaskHandle::State>& st, std::exception_ptr e) {
  // operation_aborted is how an aborted task ends, so it alone is not logged.
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() != asio::error::operation_aborted)
        log::error("korvanta_core::runtime", "task '{}' failed: {}", st->name, se.what());
    } catch (const std::exception& ex) {
      log::error("korvanta_core::runtime", "task '{}' failed: {}", st->name, ex.what());
    } catch (...) {
      log::error("korvanta_core::runtime", "task '{}' failed", st->name);
    }
  }
  std::lock_guard lk(st->m);
  st->finished = true;
  st->joiners.wake_all();
}

}  // namespace detail
}  // namespace korvanta::rt
