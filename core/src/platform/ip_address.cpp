/*
 * Parses text as an IPv4 address and, failing that, an IPv6 one, using inet_pton on a
 * NUL-terminated copy.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace korvanta {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  // A NUL inside would end the C string early, so text after it would go unchecked.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  ip::address_v4::bytes_type v4;
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return ip::address(ip::make_address_v4(v4));
  ip::address_v6::bytes_type v6;
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return ip::address(ip::make_address_v6(v6));
  return std::nullopt;
}

}  // namespace korvanta
