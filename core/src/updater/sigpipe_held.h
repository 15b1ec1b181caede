// Writing into a pipe whose reader may go away (sudo after a wrong password, dpkg-deb once it has
// read the control fields): SIGPIPE is held back on this thread while the guard lives, so such a
// write fails with EPIPE instead of ending the client, and one raised meanwhile is taken before
// the old mask returns.
#pragma once

#include <signal.h>

namespace korvanta::updater {

class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t old_;
};

}  // namespace korvanta::updater
