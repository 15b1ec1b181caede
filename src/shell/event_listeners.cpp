/*
 * Keeps page subscriptions in a map ordered by id. Ids come from a counter that starts at 1 and
 * that clear() does not reset, so no id is handed out twice.
 */
#include "shell/event_listeners.h"

namespace korvanta::shell {

std::uint64_t EventListeners::listen(std::string event, std::uint64_t handler) {
  std::uint64_t id = next_id_++;
  listeners_.emplace(id, Listener{std::move(event), handler});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t event_id) {
  auto it = listeners_.find(event_id);
  if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

// Callback ids come back in subscription order, one per subscription, so a callback subscribed
// twice is listed twice.
std::vector<std::uint64_t> EventListeners::handlers_for(std::string_view event) const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, l] : listeners_)
    if (l.event == event) out.push_back(l.handler);
  return out;
}

}  // namespace korvanta::shell
