// A private D-Bus session bus for tests: its own dbus-daemon on a socket in a temporary folder,
// with no service folders, so nothing on the bus starts a program of the machine (a keyring
// daemon, say) that would outlive the test. Stopped when the object dies.
#pragma once

#include "support/child_program.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>

namespace korvanta::testing {

class SessionBus {
 public:
  // Throws when the daemon does not come up.
  SessionBus();
  ~SessionBus();

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProgram> daemon_;
  std::string address_;
};

}  // namespace korvanta::testing
