// Domain to ASCII for URL hosts: UTS #46 processing (non-transitional, no STD3 rules, no hyphen
// or DNS-length checks, Bidi and joiner checks on).
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace korvanta::url::detail {

// `domain` is UTF-8. Gives the lower-case ASCII form, or "invalid international domain name".
Result<std::string, std::string> idna_to_ascii(std::string_view domain);

}  // namespace korvanta::url::detail
