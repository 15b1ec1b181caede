// What start-up gives the shell to run inside its event loop: the setup hook, called once on the
// main thread right after the window exists and before any page command is dispatched, and the
// handler of the loop's run events.
#pragma once

#include "manager/app_state.h"
#include "manager/services.h"
#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "shell/app_hooks.h"

#include <memory>
#include <string>

namespace korvanta {

struct SetupApp {
  shell::Desktop* desktop = nullptr;  // the shell; lives as long as the loop
  std::shared_ptr<AppHandle> handle;
  std::shared_ptr<AppState> state;
  std::shared_ptr<const Services> services;
  rt::Executor executor;
};

enum class RunEvent {
  Ready,
  ExitRequested,  // the last window closed, or an exit was asked for; never refused
  Exit,
};

Result<Unit, std::string> setup_app(SetupApp& app);
void on_run_event(AppHandle& app, RunEvent event);

}  // namespace korvanta
