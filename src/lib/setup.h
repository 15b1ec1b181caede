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

// Undoes what a crashed run left (the proxy, the tunnel, its routes and configuration), builds
// the tray and starts the prefetch and the update check. Only the tray step can fail.
Result<Unit, std::string> setup_app(SetupApp& app);

// Crash recovery alone: the first three steps of setup_app. Blocks while gsettings and ip run.
// `app` tells where the tunnel program is, which a recorded tunnel must be running.
void recover_system(const Services& services, const AppHandle& app);

// On the exit request: the tunnel stopped and its route removed, the system proxy put back when
// it is ours, the tunnel's configuration deleted. The exit itself is never refused.
void on_run_event(AppState& state, const Services& services, const AppHandle& app, RunEvent event);

}  // namespace korvanta
