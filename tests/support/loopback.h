// Loopback helpers for the transport tests: listeners that hold ports, and waiting for a port to
// answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvanta::testing {

// Holds a listening socket on 127.0.0.1 at every port of [first, last] it can bind; ports that
// someone else holds already count as taken all the same.
class PortBlock {
 public:
  PortBlock(std::uint16_t first, std::uint16_t last);
  ~PortBlock();
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;
  // Closes the listener of one port, if this block holds it; false when it does not.
  bool release(std::uint16_t port);
  // How many ports this block holds itself.
  std::size_t held() const { return fds_.size(); }

 private:
  std::vector<std::pair<std::uint16_t, int>> fds_;
};

// Polls `done` until it holds; gives up (false) after a generous guard so a broken test fails
// instead of hanging.
bool eventually(const std::function<bool()>& done);

}  // namespace korvanta::testing
