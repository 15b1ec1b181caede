#pragma once

#include <string>

namespace korvanta {

// A child's wait status as "exit status: 1" or "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

// A system error as its description with " (os error N)".
std::string os_error_text(int code);

}  // namespace korvanta
