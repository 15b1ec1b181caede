// Why a subscription fetch failed. No variant holds the link: where an address is named, it is
// the request endpoint.
#pragma once

#include "platform/http.h"

#include <cstdint>
#include <string>
#include <variant>

namespace korvanta {

namespace fetch_error {
struct RequestFailed {
  http::Error error;
};
struct HttpStatus {
  std::uint16_t code;
};
struct InvalidConfig {
  std::string text;
};
struct SubscriptionExpired {};
struct PinValidationFailed {
  std::string endpoint;
};
}  // namespace fetch_error

using FetchError = std::variant<fetch_error::RequestFailed, fetch_error::HttpStatus, fetch_error::InvalidConfig,
                                fetch_error::SubscriptionExpired, fetch_error::PinValidationFailed>;

std::string display_fetch_error(const FetchError& e);

}  // namespace korvanta
