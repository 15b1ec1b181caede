#pragma once

#include "config/subscription_config.h"
#include "platform/result.h"
#include "transport/transport.h"

#include <string>

namespace korvanta {

// "https://{user}:{password}@{host}[:{port}]/" through the URL standard's setters, so the
// credentials come out percent-encoded. Fails when the host does not come back from the parser as
// that same host with that port.
Result<std::string, TransportError> naive_proxy_url(const ProtocolServer& server);

}  // namespace korvanta
