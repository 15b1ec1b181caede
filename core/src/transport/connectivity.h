// The connectivity check: one fetch of the trace endpoint through a transport's local HTTP
// proxy, which gives the address under which the internet sees the user.
#pragma once

#include "platform/http.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "transport/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

// Where the check asks; tried https first, then http.
struct TraceEndpoint {
  std::string https_url;
  std::string http_url;
  // PEM trust anchors in place of the system's root set (tests).
  std::optional<std::string> root_pem;
  // "host:port:address" entries that bypass name lookup (tests).
  std::vector<std::string> resolve;

  // The build setting, in its https and http forms.
  static TraceEndpoint built_in();
};

// The trimmed rest of the first "ip=" line that holds more than white space.
std::optional<std::string> parse_exit_ip(std::string_view text);
// The first `limit` characters (code points) of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit);

// Always a HealthCheckFailed error on failure. `deadline` bounds both attempts together. `roots`:
// the system's root set, for an endpoint without its own anchors.
rt::Task<Result<std::string, TransportError>> verify_connectivity(std::uint16_t port, TraceEndpoint trace,
                                                                  std::chrono::milliseconds deadline,
                                                                  std::shared_ptr<http::RootSet> roots);

}  // namespace korvanta
