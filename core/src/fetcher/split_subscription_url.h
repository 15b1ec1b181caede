// A subscription link is its endpoint (the link with the last path segment replaced by "config")
// and the access token (that segment).
#pragma once

#include "fetcher/fetch_error.h"
#include "platform/result.h"

#include <string>
#include <string_view>

namespace korvanta {

struct SubscriptionEndpoint {
  std::string endpoint;
  std::string token;
};

Result<SubscriptionEndpoint, FetchError> split_subscription_url(std::string_view link);

}  // namespace korvanta
