/*
 * Turns the host text of a URL into its serialised form and its kind. A leading '[' sends the text
 * to the IPv6 parser. The host of a non-special scheme is only checked for forbidden code points
 * and percent-encoded for C0 controls. Any other host is percent-decoded, mapped to ASCII by
 * domain_to_ascii, and then read as IPv4 when its last label is a number. Every failure comes back
 * as an error string and never falls back to another host kind.
 */
#include "platform/url_host.h"

#include "platform/url_encode.h"
#include "platform/url_idna.h"
#include "platform/url_ip.h"

namespace korvanta::url::detail {
namespace {

constexpr const char* kInvalidDomainCharacter = "invalid domain character";

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether any dot-separated label begins with "xn--" in any case.
bool has_ace_label(std::string_view s) {
  std::size_t start = 0;
  // The <= lets the loop see an empty label after a final dot. The break at the last label is what
  // ends the loop.
  while (start <= s.size()) {
    auto dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

Result<ParsedHost, std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return err(std::string(kInvalidDomainCharacter));
  }
  ParsedHost host{HostKind::Opaque, {}};
  percent_encode_append(host.serialized, input, EncodeSet::C0Control);
  return host;
}

}  // namespace

Result<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii;
  // Plain ASCII with no "xn--" label only needs lower-casing. Anything else, including punycode
  // labels that must be checked, goes through IDNA.
  if (is_ascii(domain) && !has_ace_label(domain)) {
    ascii.reserve(domain.size());
    for (char c : domain) ascii.push_back(ascii_lower(c));
  } else {
    auto mapped = idna_to_ascii(domain);
    if (!mapped) return err(std::move(mapped).error());
    ascii = std::move(mapped).value();
  }
  // These checks run on the mapped result, so a name that IDNA maps to nothing, or to a forbidden
  // character, fails here.
  if (ascii.empty()) return err(std::string("empty host"));
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return err(std::string(kInvalidDomainCharacter));
  }
  return ascii;
}

Result<ParsedHost, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // The size check refuses a lone "[", whose first and last byte are the same character.
    if (input.size() < 2 || input.back() != ']') return err(std::string("invalid IPv6 address"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return err(std::move(address).error());
    ParsedHost host{HostKind::Ipv6, "["};
    serialize_ipv6(host.serialized, *address);
    host.serialized.push_back(']');
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);

  std::string decoded;
  // From here on, decoded owns the bytes that input points into, so it must outlive every use of
  // input.
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    input = decoded;
  }
  auto ascii = domain_to_ascii(input);
  if (!ascii) return err(std::move(ascii).error());
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return err(std::move(address).error());
    ParsedHost host{HostKind::Ipv4, {}};
    serialize_ipv4(host.serialized, *address);
    return host;
  }
  return ParsedHost{HostKind::Domain, std::move(ascii).value()};
}

}  // namespace korvanta::url::detail
