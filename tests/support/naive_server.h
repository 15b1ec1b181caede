// A NaiveProxy server as a subscription names one, for tests that start the fake NaiveProxy and
// never reach the server itself.
#pragma once

#include "config/subscription_config.h"

#include <string>

namespace korvanta::testing {

inline ProtocolServer naive_server(std::string host = "proxy.example.com") {
  ProtocolServer s;
  s.host = std::move(host);
  s.port = 443;
  s.username = "user";
  s.password = "secret";
  return s;
}

}  // namespace korvanta::testing
