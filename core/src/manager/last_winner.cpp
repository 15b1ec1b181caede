#include "manager/last_winner.h"

namespace korvanta {

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before the epoch clamp to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Builds the launch order, putting the last winner first if its win is recent, then every other
// transport in list order. For example, with 4 transports and a fresh win by 2, the order is 2, 0,
// 1, 3.
std::vector<LaunchEntry> build_launch_list(const TransportList& transports, const LastWinner& last,
                                           std::uint64_t now_ms) {
  std::size_t winner = last.index();
  std::uint64_t won = last.win_ms();
  // A win time later than now, as after the clock is set back, gives age 0.
  std::uint64_t age = now_ms > won ? now_ms - won : 0;
  // A win time of 0 means no winner; an out-of-range index or a win older than kMaxAgeMs leaves
  // the plain list order.
  bool first = winner < transports.size() && won != 0 && age <= LastWinner::kMaxAgeMs;

  std::vector<LaunchEntry> entries;
  entries.reserve(transports.size());
  if (first) entries.push_back({winner, transports[winner]});
  for (std::size_t i = 0; i < transports.size(); ++i)
    if (!first || i != winner) entries.push_back({i, transports[i]});
  return entries;
}

}  // namespace korvanta
