#include "support/xvfb_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace korvanta::testing {

XvfbSession::XvfbSession(int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildProgram::Options o;
  // The server dies with the test, also with one a sanitizer ends at once, with no destructor
  // run: left behind, it would hold the test's output open and ctest would wait for it forever.
  o.argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
            std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"};
  o.stderr_file = "/dev/null";
  o.keep_fds = {fds[1]};
  server_ = std::make_unique<ChildProgram>(o);
  ::close(fds[1]);

  // Xvfb writes the display number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
  std::string socket = "/tmp/.X11-unix/X" + number;
  if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(30)))
    throw std::runtime_error("Xvfb socket " + socket + " did not appear");
}

XvfbSession::~XvfbSession() {
  if (server_) server_->stop(SIGTERM);
}

}  // namespace korvanta::testing
