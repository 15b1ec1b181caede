#include "lib/setup.h"

namespace korvanta {

Result<Unit, std::string> setup_app(SetupApp&) { return Unit{}; }

void on_run_event(AppHandle&, RunEvent) {}

}  // namespace korvanta
