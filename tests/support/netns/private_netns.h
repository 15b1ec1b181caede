// The test process's own network namespace, entered before any thread starts, so that every
// `ip` the tests run sees a routing table of their own and never the machine's.
#pragma once

#include <filesystem>
#include <string>

namespace korvanta::testing {

// Addresses of the namespace: veth0 holds 10.200.0.2/24 and fd10::2/64, the default routes go
// via 10.200.0.1 and fd10::1.
inline constexpr const char* kNetnsGateway4 = "10.200.0.1";
inline constexpr const char* kNetnsGateway6 = "fd10::1";

// Unshares the network namespace of the calling (only) thread and builds the veth pair. Must
// run first in main.
void enter_private_netns();

// Whether the namespace is ready; when not, why.
bool netns_ready();
const std::string& netns_problem();

// Runs the real `ip` with the arguments split at spaces; only inside the ready namespace.
std::string netns_ip(const std::string& args);

}  // namespace korvanta::testing

#define KORVANTA_REQUIRE_NETNS()                                                        \
  do {                                                                                 \
    if (!::korvanta::testing::netns_ready())                                           \
      GTEST_SKIP() << "no private network namespace: " << ::korvanta::testing::netns_problem(); \
  } while (0)
