// The application as the shell sees it: page calls go to the dispatcher, the setup hook and the
// run events to start-up's own.
#pragma once

#include "commands/command.h"
#include "shell/app_hooks.h"
#include "shell/invocation.h"

#include <memory>

namespace korvanta {

// The context every command runs with; built here alone.
CommandContext command_context(std::shared_ptr<AppState> state, std::shared_ptr<const Services> services,
                               std::shared_ptr<AppHandle> app);

// Starts each page call that names an application command as a task on `ex`.
shell::InvokeHandler command_handler(rt::Executor ex, std::shared_ptr<AppState> state,
                                     std::shared_ptr<const Services> services);

shell::SetupHook setup_hook(rt::Executor ex, std::shared_ptr<AppState> state,
                             std::shared_ptr<const Services> services);
shell::RunEventHandler run_event_handler();

}  // namespace korvanta
