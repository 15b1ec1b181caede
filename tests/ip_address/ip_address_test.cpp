/*
 * Checks that parse_ip_address accepts only plain IPv4 and IPv6 text and prints a canonical form,
 * lowercase and compressed for IPv6. Zone suffixes, short or zero-padded IPv4, spaces, prefixes,
 * names, embedded NULs and empty text are all refused.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvanta {
namespace {

TEST(IpAddressText, StrictParsing) {
  struct Case {
    std::string_view text;
    std::string parsed;  // empty: rejected
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4/32", ""},
      {"example.com", ""},
      {std::string_view("1.2.3.4\0x", 9), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = parse_ip_address(c.text);
    EXPECT_EQ(a ? a->to_string() : "", c.parsed) << c.text;
  }
}

}  // namespace
}  // namespace korvanta
