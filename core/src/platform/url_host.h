// Host parsing for URLs: bracketed IPv6, opaque hosts of non-special schemes, and domains (IDNA
// processing through libidn2, then IPv4 when the domain ends in a number).
#pragma once

#include "platform/result.h"
#include "platform/url.h"

#include <string>
#include <string_view>

namespace korvanta::url::detail {

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string serialized;  // IPv6 in brackets
};

// `is_opaque` is set for URLs whose scheme is not special.
Result<ParsedHost, std::string> parse_host(std::string_view input, bool is_opaque);

// The standard's domain to ASCII with beStrict false: IDNA mapping and validation, then a check
// for the code points a domain cannot hold.
Result<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace korvanta::url::detail
