/*
 * Parses and serialises the IP hosts of URLs. IPv4 text is split on dots into at most four
 * numbers; each is read as decimal, octal (leading 0) or hexadecimal (leading 0x), and the numbers
 * are packed into a 32-bit address. ends_in_number decides beforehand whether a domain must be
 * read that way. IPv6 text is read into eight 16-bit pieces, with at most one "::" and an optional
 * dotted IPv4 tail. It is written back in lower-case hex with the longest run of zeros compressed.
 */
#include "platform/url_ip.h"

#include "platform/url_encode.h"

#include <optional>

namespace korvanta::url::detail {
namespace {

constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";

// Values past 2^32 only matter as "too large"; saturating keeps long digit strings from
// overflowing.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A prefix of "0x" or "0X" selects hex, and a leading 0 followed by more digits selects octal. A
  // bare "0x" leaves nothing to read and gives 0, and "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex(c)) {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

}  // namespace

bool ends_in_number(std::string_view domain) {
  // One trailing dot is ignored, so "1.2.3.4." counts as numeric, while "." alone and "a.." do
  // not.
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
    if (domain.empty()) return false;
  }
  auto dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  // A label that is not plain decimal counts only when it parses as an IPv4 number: "example.0x1f"
  // is numeric, but "example.0xg" is not.
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    auto dot = input.find('.');
    std::string_view part = input.substr(0, dot);
    // A fifth part fails here. An empty part, as in "1..2", fails inside parse_ipv4_number.
    if (count == 4) return err(std::string(kInvalidIpv4));
    auto n = parse_ipv4_number(part);
    if (!n) return err(std::string(kInvalidIpv4));
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return err(std::string(kInvalidIpv4));
  }
  std::uint64_t last = numbers[count - 1];
  // The last number fills every byte the earlier numbers leave free. With 2 parts it must be below
  // 2^24, and with 1 part below 2^32. "127.1" gives 127 << 24 plus 1, which is 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return err(std::string(kInvalidIpv4));
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

Result<Ipv6Address, std::string> parse_ipv6(std::string_view in) {
  Ipv6Address address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // at gives -1 past the end, standing for end of input, so lookahead needs no separate bounds
  // checks.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto fail = [] { return err(std::string(kInvalidIpv6)); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    // A leading "::" leaves piece 0 as zero and marks piece 1 as the first piece to move. For
    // "::1", the 1 is stored in piece 1 until the shift below moves it to piece 7.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make up a piece. A fifth digit is left unread and fails at the
    // delimiter check below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      char c = static_cast<char>(at(p));
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // Digits followed by a '.' were the start of a dotted IPv4 tail, so the pointer rewinds to
      // read them again as decimal. The tail needs two free pieces, which is why piece must be at
      // most 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return fail();
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A decimal part with a leading zero, such as "01", is refused.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Every two decimal parts make one piece, high byte first.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing ':' fails here. Any other byte after a piece fails in the branch below.
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

void serialize_ipv4(std::string& out, std::uint32_t address) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
}

void serialize_ipv6(std::string& out, const Ipv6Address& address) {
  int compress = -1;
  // Because best starts at 1, only runs of two or more zeros are compressed. The strict > keeps
  // the first of several equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its ':', so one more makes "::"; at the start
      // of the address both colons are needed. [0,0,0,0,0,0,0,1] gives "::1", and
      // [1,0,0,0,0,0,0,0] gives "1::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but a zero piece still prints as "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
}

}  // namespace korvanta::url::detail
