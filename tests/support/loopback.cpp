/*
 * Holds loopback ports by keeping listening sockets on them, and polls a condition with a time
 * limit.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvanta::testing {

PortBlock::PortBlock(std::uint16_t first, std::uint16_t last) {
  // The counter is 32-bit so that a range ending at 65535 can finish: a 16-bit counter would wrap
  // to 0 and the loop would never end.
  for (std::uint32_t port = first; port <= last; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Connections of earlier runs may still wait in TIME-WAIT on these ports.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that fails to bind or listen is skipped and its socket closed, so `held()` counts
    // only the ports this block owns.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0)
      fds_.emplace_back(static_cast<std::uint16_t>(port), fd);
    else
      ::close(fd);
  }
}

PortBlock::~PortBlock() {
  for (auto [port, fd] : fds_) ::close(fd);
}

bool PortBlock::release(std::uint16_t port) {
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (it->first == port) {
      ::close(it->second);
      // The function returns straight after `erase`, so the invalidated iterator is never used
      // again.
      fds_.erase(it);
      return true;
    }
  }
  return false;
}

// Checks `done` before the first sleep, so a condition that already holds returns at once. After
// that it checks every 2 ms for up to 30 seconds.
bool eventually(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvanta::testing
