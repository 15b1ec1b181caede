// The page's event subscriptions: event id -> (event name, page callback id). Main thread only;
// cleared whenever a new document replaces the page, since its callbacks die with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::shell {

class EventListeners {
 public:
  // Returns the new event id.
  std::uint64_t listen(std::string event, std::uint64_t handler);
  // Unknown ids, or an id of another event, change nothing.
  void unlisten(std::string_view event, std::uint64_t event_id);
  std::vector<std::uint64_t> handlers_for(std::string_view event) const;
  void clear() { listeners_.clear(); }
  std::size_t size() const { return listeners_.size(); }

 private:
  struct Listener {
    std::string event;
    std::uint64_t handler;
  };
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace korvanta::shell
