/*
 * Checks that exit_status_text renders raw wait statuses: an exit code held in the second byte, a
 * terminating signal in the low bits, and the 0x80 core-dump flag.
 */
#include "platform/exit_status.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace korvanta {
namespace {

TEST(ExitStatusText, SignalsAndCoreDumps) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {1 << 8, "exit status: 1"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

}  // namespace
}  // namespace korvanta
