#pragma once

#include <string_view>

namespace korvanta {

// Start-up failures that end the program: the message goes to standard error, then abort.
[[noreturn]] void fatal(std::string_view message);

}  // namespace korvanta
