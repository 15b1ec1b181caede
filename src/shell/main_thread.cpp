#include "shell/main_thread.h"

#include <glib.h>

namespace korvanta::shell {

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::shared_ptr<MainThreadGate> MainThreadGate::create() {
  return std::shared_ptr<MainThreadGate>(new MainThreadGate());
}

bool MainThreadGate::run(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_) {
    // Only the main thread closes the gate, so nothing can close it meanwhile.
    if (closed_) return false;
    fn();
    return true;
  }
  struct Job {
    std::function<void()> fn;
    bool done = false;
  };
  auto job = std::make_shared<Job>(Job{std::move(fn)});
  {
    std::lock_guard lk(m_);
    if (closed_) return false;
  }
  post_to_main([self = shared_from_this(), job] {
    // closed_ changes only on this thread: no lock needed to read it here.
    if (self->closed_) return;
    job->fn();
    std::lock_guard lk(self->m_);
    job->done = true;
    self->cv_.notify_all();
  });
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return job->done || closed_; });
  return job->done;
}

void MainThreadGate::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace korvanta::shell
