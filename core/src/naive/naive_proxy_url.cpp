#include "naive/naive_proxy_url.h"

#include "platform/url.h"

#include <fmt/format.h>

namespace korvanta {

Result<std::string, TransportError> naive_proxy_url(const ProtocolServer& server) {
  auto parsed = url::Url::parse(fmt::format("https://{}:{}", server.host, server.port));
  if (!parsed) return err(TransportError::start_failed(fmt::format("invalid server URL: {}", parsed.error())));
  if (!parsed->set_username(server.username.value_or("")))
    return err(TransportError::start_failed("invalid proxy username for URL"));
  if (!parsed->set_password(server.password.value_or("")))
    return err(TransportError::start_failed("invalid proxy password for URL"));
  return parsed->href();
}

}  // namespace korvanta
