/*
 * Builds the three closures the shell calls: one turns page invocations into dispatched commands,
 * one is the setup hook and one handles run events. Each closure captures shared pointers to the
 * same state and services, so all three work on one AppState.
 */
#include "lib/shell_hooks.h"

#include "lib/dispatcher.h"
#include "lib/setup.h"

namespace korvanta {
namespace {

// Shell events map one to one; Exit, and any value outside the listed cases, falls through to
// RunEvent::Exit.
RunEvent run_event_of(shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::Ready:
      return RunEvent::Ready;
    case shell::RunEvent::ExitRequested:
      return RunEvent::ExitRequested;
    case shell::RunEvent::Exit:
      break;
  }
  return RunEvent::Exit;
}

}  // namespace

CommandContext command_context(std::shared_ptr<AppState> state, std::shared_ptr<const Services> services,
                               std::shared_ptr<AppHandle> app) {
  // The brace order follows CommandContext's fields (state, app, services), not this function's
  // parameter order.
  return {std::move(state), std::move(app), std::move(services)};
}

shell::InvokeHandler command_handler(rt::Executor ex, std::shared_ptr<AppState> state,
                                     std::shared_ptr<const Services> services) {
  return [ex, state = std::move(state), services = std::move(services)](shell::Invocation inv) {
    CommandReply reply{std::move(inv.reply.resolve), std::move(inv.reply.reject)};
    // Each invocation gets a fresh context carrying its own app handle. For an unknown name,
    // dispatch_command's false is returned and the reply is left unused.
    return dispatch_command(ex, command_context(state, services, std::move(inv.app)), inv.cmd,
                            std::move(inv.args), std::move(reply));
  };
}

shell::SetupHook setup_hook(rt::Executor ex, std::shared_ptr<AppState> state,
                            std::shared_ptr<const Services> services) {
  return [ex, state = std::move(state), services = std::move(services)](shell::Desktop& desktop) {
    SetupApp setup{&desktop, desktop.handle(), state, services, ex};
    return setup_app(setup);
  };
}

shell::RunEventHandler run_event_handler(std::shared_ptr<AppState> state, std::shared_ptr<const Services> services) {
  return [state = std::move(state), services = std::move(services)](AppHandle& app, shell::RunEvent event) {
    on_run_event(*state, *services, app, run_event_of(event));
  };
}

}  // namespace korvanta
