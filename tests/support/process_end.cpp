/*
 * Ends a child with SIGTERM and then describes its exit status in text.
 */
#include "support/process_end.h"

#include "platform/exit_status.h"

#include <csignal>

namespace korvanta::testing {

std::string end_with_sigterm(Child& child) {
  ::kill(child.pid(), SIGTERM);
  return exit_status_text(child.wait_blocking());
}

}  // namespace korvanta::testing
