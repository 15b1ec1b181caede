// The memory of the last race winner: its index in the list its race was given and the time of
// its win. A transport that won within the past hour is launched first.
#pragma once

#include "transport/transport.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace korvanta {

class LastWinner {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint64_t kMaxAgeMs = 3'600'000;

  void set(std::size_t index, std::uint64_t win_ms) {
    index_.store(index);
    win_ms_.store(win_ms);
  }
  void reset() { set(kNone, 0); }
  std::size_t index() const { return index_.load(); }
  std::uint64_t win_ms() const { return win_ms_.load(); }

 private:
  std::atomic<std::size_t> index_{kNone};
  std::atomic<std::uint64_t> win_ms_{0};
};

// Unix milliseconds; 0 for a clock that reads earlier than 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

struct LaunchEntry {
  std::size_t index;  // position in the list given to the race
  std::shared_ptr<const Transport> transport;
};

// The winner of the past hour first (when its index is still in the list), then every other
// position in ascending order.
std::vector<LaunchEntry> build_launch_list(const TransportList& transports, const LastWinner& last,
                                           std::uint64_t now_ms);

}  // namespace korvanta
