#include "naive/naive_proxy_url.h"

#include "platform/url.h"
#include "platform/url_host.h"

#include <fmt/format.h>

namespace korvanta {

Result<std::string, TransportError> naive_proxy_url(const ProtocolServer& server) {
  auto parsed = url::Url::parse(fmt::format("https://{}:{}", server.host, server.port));
  if (!parsed) return err(TransportError::start_failed(fmt::format("invalid server URL: {}", parsed.error())));
  // A host holding '/', '?', '#' or '@' moves the port into the path, query or fragment, or puts
  // part of the host into the credentials: the URL must name the server's own host and port.
  auto host = url::detail::parse_host(server.host, /*is_opaque=*/false);
  if (!host || parsed->host() != host->serialized || parsed->port().value_or(443) != server.port)
    return err(TransportError::start_failed(
        fmt::format("invalid server URL: host `{}` with port {} gives another host or port", server.host,
                    server.port)));
  if (!parsed->set_username(server.username.value_or("")))
    return err(TransportError::start_failed("invalid proxy username for URL"));
  if (!parsed->set_password(server.password.value_or("")))
    return err(TransportError::start_failed("invalid proxy password for URL"));
  return parsed->href();
}

}  // namespace korvanta
