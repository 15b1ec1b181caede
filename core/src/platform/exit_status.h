#pragma once

#include <string>
#include <system_error>

namespace korvanta {

// A child's wait status as "exit status: 1" or "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

// An errno value as an error code.
std::error_code os_error(int code);

// A system error as its description with " (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& code);

}  // namespace korvanta
