// Accepting a response body as a subscription document: every fault refuses the whole document.
#pragma once

#include "config/subscription_config.h"
#include "platform/http.h"
#include "platform/result.h"

#include <string>
#include <string_view>

namespace korvanta {

// The text every refused body is reported with; the reader's own description stays inside.
inline constexpr std::string_view kBodyDecodeError = "error decoding response body";

// Decodes one document from `body`; the error is the reader's own description of the fault.
Result<SubscriptionConfig, std::string> decode_subscription(std::string_view body);

// The body of a 2xx answer as a document, or the client's failure: its read error unchanged, or
// a decode error reading "error decoding response body". The version rule is the caller's.
Result<SubscriptionConfig, http::Error> read_subscription_response(http::Response response);

}  // namespace korvanta
