// Fetching the subscription document: POST the token to the link's endpoint (pinned TLS on the
// panel host), retry server failures twice, fall back to GET on 405, apply the version rule.
#pragma once

#include "config/subscription_config.h"
#include "fetcher/fetch_error.h"
#include "pinning/pinned_client_config.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/timings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvanta {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/135.0.0.0 "
    "Safari/537.36";

// The longest document body a fetch holds; a longer answer fails while it arrives, so an endless
// one cannot take the desktop's memory.
inline constexpr std::uint64_t kMaxDocumentBytes = 16u << 20;

struct FetchOptions {
  pinning::PinSettings tls = pinning::PinSettings::built_in();
  std::vector<std::string> resolve;  // tests map the panel host to loopback
};

http::Request& set_browser_user_agent(http::Request& request);

// Abandoning the awaiting task releases the client and any request in flight. `roots`: the
// system's root set, for options without their own anchors. The document is read on the
// blocking pool.
rt::Task<Result<SubscriptionConfig, FetchError>> fetch_subscription(std::string link, FetchOptions options,
                                                                      Timings timings,
                                                                      std::shared_ptr<http::RootSet> roots);

}  // namespace korvanta
