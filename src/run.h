#pragma once

namespace korvanta {

// The program's start-up: prepares the process, builds the shell and runs its event loop on the
// main thread. Never returns; the process exits when the loop ends.
[[noreturn]] void run();

}  // namespace korvanta
