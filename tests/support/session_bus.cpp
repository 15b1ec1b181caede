/*
 * Runs a dbus-daemon from a written config on a socket in a temporary folder and reads back the
 * address it prints.
 */
#include "support/session_bus.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

namespace korvanta::testing {

SessionBus::SessionBus() {
  // The policy lets any connection own any name and send to or eavesdrop on any other.
  auto config = dir_ / "session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (dir_ / "bus").string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  auto printed = dir_ / "address";
  ChildProgram::Options o;
  // --print-address=1 writes the address to standard output, which goes to the file set below.
  o.argv = {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()};
  o.stdout_file = printed;
  o.stderr_file = dir_ / "daemon.log";
  daemon_ = std::make_unique<ChildProgram>(o);
  // The daemon prints its address once it listens.
  bool up = wait_until(
      [&] { return read_text_file(printed).find('\n') != std::string::npos || !daemon_->running(); },
      std::chrono::seconds(30));
  address_ = read_text_file(printed);
  // A missing newline means the daemon stopped or timed out before finishing the line; the thrown
  // message carries its log.
  if (!up || address_.empty() || address_.back() != '\n')
    throw std::runtime_error("dbus-daemon did not come up: " + read_text_file(dir_ / "daemon.log"));
  address_.pop_back();
}

SessionBus::~SessionBus() {
  // Members are destroyed after this body, so the folder holding the socket is removed only once
  // the daemon has been stopped.
  if (daemon_) daemon_->stop(SIGTERM);
}

}  // namespace korvanta::testing
