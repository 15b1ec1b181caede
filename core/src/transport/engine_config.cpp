/*
 * Deletes an engine's configuration file once the engine has read it. Copies of a ConfigFile share
 * one mutex-guarded State, so the handle and the waiter see the same path. delete_once_read spawns
 * wait_and_delete, which checks every 10 ms for a close seen by ReadWatch, the child's end, the
 * port accepting or the keep limit. It then waits out the delete delay and deletes the file on the
 * blocking pool. A release through remove_now clears the path, which makes the waiter stop without
 * touching the file.
 */
#include "transport/engine_config.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/task.h"
#include "transport/health.h"
#include "transport/private_file.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace korvanta {

namespace asio = boost::asio;

// Guarded by m. The path and the flag give three states: waiting (path set, not failed), leftover
// (path set, failed) and gone (no path).
struct ConfigFile::State {
  std::mutex m;
  // Still the client's to delete: waiting for its engine, or left over by a failed deletion.
  std::optional<std::filesystem::path> path;
  bool failed = false;
};

ConfigFile::ConfigFile(std::filesystem::path path) : st_(std::make_shared<State>()) {
  st_->path = std::move(path);
}

std::optional<std::filesystem::path> ConfigFile::leftover() const {
  if (!st_) return std::nullopt;
  std::lock_guard lk(st_->m);
  return st_->failed ? st_->path : std::nullopt;
}

bool ConfigFile::waiting() const {
  if (!st_) return false;
  std::lock_guard lk(st_->m);
  return st_->path && !st_->failed;
}

void ConfigFile::remove_now() noexcept {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  if (st_->path) ::unlink(st_->path->c_str());
  st_->path.reset();
}

void ConfigFile::remove_once_read(std::string_view target, std::string_view engine) {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  // An absent path or an earlier failure means no second deletion and no second log line. This
  // also covers a handle that released the file while the waiter slept.
  if (!st_->path || st_->failed) return;
  // remove_file counts a missing file as a failure, so a file that vanished becomes a leftover,
  // which remove_now unlinks again later.
  if (auto removed = remove_file(*st_->path); !removed) {
    log::warn(target, "failed to remove {} config file: {}", engine, os_error_text(removed.error()));
    st_->failed = true;
    return;
  }
  st_->path.reset();
}

ReadWatch::ReadWatch(const std::filesystem::path& file)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // A failed watch leaves fd_ invalid, so seen() then always answers false without reading.
  if (fd_.valid() && ::inotify_add_watch(fd_.get(), file.c_str(), IN_CLOSE | IN_DELETE_SELF | IN_DONT_FOLLOW) < 0)
    fd_.reset();
}

bool ReadWatch::seen() {
  // Once a close has been read, seen_ stays true and later calls skip the read.
  if (seen_ || !fd_.valid()) return seen_;
  // Room for one event with a name. Because the descriptor is non-blocking, read returns -1 when
  // no event is queued, which counts as not seen.
  alignas(inotify_event) char buf[sizeof(inotify_event) + 256];
  // Every event of this watch is a close or the file's end.
  seen_ = ::read(fd_.get(), buf, sizeof buf) > 0;
  return seen_;
}

namespace {

using Clock = std::chrono::steady_clock;

// How often the waiter looks for the signs of a read.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A check with timeout 0 that never waits: the child counts as ended once its exit descriptor
// reports any event. An invalid descriptor never does.
bool has_ended(const UniqueFd& exited) {
  if (!exited.valid()) return false;
  pollfd p{exited.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

struct Wait {
  ConfigFile file;
  ReadWatch watch;
  // A descriptor of the child's own, so the wait needs nothing of the handle that owns it.
  UniqueFd exited;
  std::uint16_t port;
  Clock::time_point earliest;
  Clock::time_point latest;
  std::string target;
  std::string engine;
};

rt::Task<void> wait_and_delete(std::shared_ptr<Wait> w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Released meanwhile: the handle has deleted the file itself.
    if (!w->file.waiting()) co_return;
    if (w->watch.seen() || has_ended(w->exited)) break;
    bool accepts = co_await check_transport_health(w->port);
    if (accepts) break;
    const auto now = Clock::now();
    if (now >= w->latest) break;
    // The last step is shortened so the loop wakes exactly at latest. For example, 4 ms before the
    // limit it sleeps 4 ms, not 10.
    timer.expires_after(std::min<Clock::duration>(kPollStep, w->latest - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Whatever ended the loop, the deletion waits for earliest. A time already past fires at once.
  timer.expires_at(w->earliest);
  co_await timer.async_wait(asio::use_awaitable);
  // remove_once_read rechecks the path under the lock, so a release during the wait above still
  // wins.
  auto job = [w] { w->file.remove_once_read(w->target, w->engine); };
  co_await rt::run_blocking(std::move(job));
}

}  // namespace

ConfigFile delete_once_read(const rt::Executor& ex, const std::filesystem::path& path, ReadWatch watch,
                            const Child& child, std::uint16_t port, const Timings& timings,
                            std::string_view target, std::string_view engine) {
  // Both bounds are measured from this call, before the waiter is spawned.
  const auto started = Clock::now();
  ConfigFile file(path);
  UniqueFd exited = child.exit_fd();
  auto wait = std::make_shared<Wait>(Wait{file, std::move(watch), std::move(exited), port,
                                          started + timings.config_delete_delay,
                                          started + timings.config_keep_limit, std::string(target),
                                          std::string(engine)});
  rt::spawn(ex, wait_and_delete(std::move(wait)), fmt::format("{} config delete", engine));
  // The waiter already runs on ex while this thread sleeps.
  std::this_thread::sleep_for(timings.config_delete_delay);
  return file;
}

}  // namespace korvanta
