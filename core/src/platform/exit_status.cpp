/*
 * Turns a child's wait status and errno values into text. A normal exit shows its code. A signal
 * shows its number, its name when the C library knows it, and whether a core was dumped.
 */
#include "platform/exit_status.h"

#include <sys/wait.h>

#include <cstring>
#include <fmt/format.h>
#include <string.h>
#include <system_error>

namespace korvanta {

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // sigabbrev_np gives the name without the "SIG" prefix, and null for an unknown signal, which
    // is then shown as a number only.
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", status);
}

std::error_code os_error(int code) { return {code, std::system_category()}; }

std::string os_error_text(int code) {
  // The message comes from the generic category, so it is the errno text for the code.
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string os_error_text(const std::error_code& code) { return os_error_text(code.value()); }

}  // namespace korvanta
