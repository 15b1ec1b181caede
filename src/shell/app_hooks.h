// What the shell runs of the application inside its event loop: the setup hook, called once on
// the main thread right after the window exists and before any page command is handled, and the
// handler of the loop's run events.
#pragma once

#include "platform/app_handle.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <string>

namespace korvanta::shell {

enum class RunEvent {
  Ready,
  ExitRequested,  // the last window closed, or an exit was asked for; never refused
  Exit,
};

using SetupHook = std::function<Result<Unit, std::string>(const std::shared_ptr<AppHandle>& app)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;

}  // namespace korvanta::shell
