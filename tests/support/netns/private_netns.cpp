/*
 * Moves the test process into a new network namespace and builds a veth pair with IPv4 and IPv6
 * addresses and default routes. Every step is done with the real `ip`. The outcome is kept in two
 * globals: a ready flag, and a text that says why setup stopped. `netns_ready` and `netns_problem`
 * read them, and `netns_ip` refuses to run until setup has succeeded.
 */
#include "support/netns/private_netns.h"

#include "platform/exit_status.h"
#include "platform/process.h"
#include "platform/run_program.h"
#include "support/script_file.h"

#include <sched.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvanta::testing {
namespace {

bool g_ready = false;
// Until `enter_private_netns` has run, the problem text says so. It is cleared only once every
// step has succeeded.
std::string g_problem = "not entered";

// Arguments are split on whitespace with no quoting, so no single argument can contain a space.
std::vector<std::string> words(const std::string& args) {
  std::vector<std::string> out;
  std::istringstream in(args);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs `ip`; an error text on failure.
std::string ip_step(const std::string& args) {
  auto r = run_program("ip", words(args));
  if (!r) return "ip " + args + ": " + r.error();
  if (!r->success()) return "ip " + args + ": " + r->err;
  return {};
}

}  // namespace

void enter_private_netns() {
  // `unshare` moves only the calling thread, so the threads that exist at this point are the only
  // ones the namespace covers.
  if (::unshare(CLONE_NEWNET) != 0) {
    g_problem = "unshare(CLONE_NEWNET): " + os_error_text(errno);
    return;
  }
  // A fresh namespace has the loopback device only; anything else means we are not in one.
  auto links = run_program("ip", {"-o", "link", "show"});
  // The first newline must be the last character, so there must be exactly one line of output, and
  // that line must name `lo`. Output such as "1: lo: ...\n" passes, while two interfaces give two
  // lines and fail.
  if (!links || !links->success() || links->out.find("\n") != links->out.size() - 1 ||
      links->out.find(" lo:") == std::string::npos) {
    g_problem = "the new namespace does not look empty";
    return;
  }
  // The order of these steps matters: the devices are brought up and given addresses before the
  // routes are added. Each route's gateway must be reachable through veth0's address. "nodad"
  // skips IPv6 duplicate address detection, so the address is usable at once.
  for (const char* step : {"link set lo up", "link add veth0 type veth peer name veth1",
                           "link set veth0 up", "link set veth1 up", "addr add 10.200.0.2/24 dev veth0",
                           "route add default via 10.200.0.1 dev veth0",
                           "-6 addr add fd10::2/64 dev veth0 nodad",
                           "-6 route add default via fd10::1 dev veth0"}) {
    if (auto problem = ip_step(step); !problem.empty()) {
      g_problem = problem;
      return;
    }
  }
  g_ready = true;
  g_problem.clear();
}

bool netns_ready() { return g_ready; }
const std::string& netns_problem() { return g_problem; }

std::string netns_ip(const std::string& args) {
  if (!g_ready) throw std::logic_error("ip outside the private namespace");
  auto r = run_program("ip", words(args));
  if (!r) throw std::runtime_error(r.error());
  // Only standard output is returned. A run that could not start at all throws.
  return r->out;
}

}  // namespace korvanta::testing
