// IPv4 and IPv6 host parsing and serialisation for URLs.
#pragma once

#include "platform/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::url::detail {

using Ipv6Address = std::array<std::uint16_t, 8>;

// True when the last dot-separated label of `domain` (ignoring one trailing dot) reads as a
// number, which makes the whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain);

// Accepts one to four parts in decimal, octal ("0" prefix) or hex ("0x" prefix).
Result<std::uint32_t, std::string> parse_ipv4(std::string_view input);
Result<Ipv6Address, std::string> parse_ipv6(std::string_view input);

void serialize_ipv4(std::string& out, std::uint32_t address);
// Without brackets; the first longest run of two or more zero pieces becomes "::".
void serialize_ipv6(std::string& out, const Ipv6Address& address);

}  // namespace korvanta::url::detail
