/*
 * Checks an event on the caller's thread, then posts its delivery to the main thread, where the
 * bridge passes it to the page.
 */
#include "shell/shell_app_handle.h"

#include "shell/main_thread.h"

#include <nlohmann/json.hpp>


namespace korvanta::shell {

Result<Unit, std::string> ShellAppHandle::emit(std::string_view event, std::string payload_json) {
  if (bridge_.expired()) return err(std::string("the shell is gone"));
  if (!nlohmann::json::accept(payload_json)) return err(std::string("event payload is not JSON"));
  // The bridge is held weakly, so a shell destroyed before this runs simply drops the event.
  post_to_main([weak = bridge_, event = std::string(event), payload = std::move(payload_json)] {
    if (auto bridge = weak.lock()) bridge->deliver_event(event, payload);
  });
  return Unit{};
}

}  // namespace korvanta::shell
