#include "updater/sigpipe_held.h"

#include <pthread.h>

#include <ctime>

namespace korvanta::updater {

SigpipeHeld::SigpipeHeld() {
  sigemptyset(&pipe_only_);
  sigaddset(&pipe_only_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
}

SigpipeHeld::~SigpipeHeld() {
  // A thread that held SIGPIPE back already keeps what is pending for itself.
  if (!sigismember(&old_, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only_, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace korvanta::updater
