// Hands work to the GTK main thread from any thread. Always queued, never run in place, so a
// runtime thread never touches GTK.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace korvanta::shell {

void post_to_main(std::function<void()> fn);

// Work that a caller on any thread has the main thread do, and waits for. Made on the main
// thread, which it remembers; its owner closes it when what the work reaches goes away. After
// that nothing more runs and no caller is left waiting, even when the loop never turns again.
class MainThreadGate : public std::enable_shared_from_this<MainThreadGate> {
 public:
  static std::shared_ptr<MainThreadGate> create();

  // Runs `fn` on the main thread: in place when called there, else queued, waiting until it
  // has run. False when the gate was closed first.
  bool run(std::function<void()> fn);
  // Main thread.
  void close();

 private:
  MainThreadGate() = default;

  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace korvanta::shell
