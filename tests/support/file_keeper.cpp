/*
 * Keeps files that would otherwise vanish by hard-linking each finished file in a watched folder
 * into a second folder. It uses inotify: the constructor opens the instance, adds a watch for
 * files closed after writing or moved in, and starts a thread that reads events and links each
 * named file. The destructor removes the watch, which ends the thread, then joins it and closes
 * the descriptor.
 */
#include "support/file_keeper.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace korvanta::testing {

namespace fs = std::filesystem;

FileKeeper::FileKeeper(const fs::path& watched, const fs::path& kept)
    : fd_(::inotify_init1(IN_CLOEXEC)) {
  // If either inotify call fails, no thread is started, `ok()` reports false, and the destructor
  // has no thread to join.
  if (fd_ < 0) return;
  watch_ = ::inotify_add_watch(fd_, watched.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  if (watch_ < 0) return;
  // Both paths are captured by value, so the thread does not depend on the caller's arguments.
  thread_ = std::thread([this, watched, kept] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // Removing the watch ends the thread.
        if (event->mask & IN_IGNORED) return;
        if (event->len > 0) {
          // Only events that carry a file name are linked, because the watch is on a folder.
          const auto target = kept / event->name;
          ::unlink(target.c_str());
          ::link((watched / event->name).c_str(), target.c_str());
        }
        // Events vary in length: each is a fixed header followed by `len` bytes of name, so the
        // next one starts after both.
        p += sizeof(inotify_event) + event->len;
      }
    }
  });
}

FileKeeper::~FileKeeper() {
  if (thread_.joinable()) {
    ::inotify_rm_watch(fd_, watch_);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// Both folders are created first, because inotify can only watch a folder that exists.
std::unique_ptr<FileKeeper> keep_naive_configs(const fs::path& cache_home, const fs::path& fake_dir) {
  const auto folder = cache_home / "korvanta-naive";
  fs::create_directories(folder);
  fs::create_directories(fake_dir / "kept");
  return std::make_unique<FileKeeper>(folder, fake_dir / "kept");
}

}  // namespace korvanta::testing
