// Strict address parsing: an IPv4 address in dotted decimal or, failing that, an IPv6 address
// without a zone; nothing else (no host names, no ports, no surrounding space).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace korvanta {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

}  // namespace korvanta
