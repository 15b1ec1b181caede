/*
 * Builds, at compile time, a 256-entry table that holds one bit for each encode set containing a
 * byte. in_encode_set reads that bit. percent_encode_append uses it to either copy a byte or write
 * it as an upper-case "%XX" through percent_encode_byte. percent_decode goes the other way, one
 * byte at a time, and never validates what it decodes.
 */
#include "platform/url_encode.h"

#include <array>

namespace korvanta::url::detail {
namespace {

constexpr std::uint8_t bit(EncodeSet s) { return static_cast<std::uint8_t>(1u << static_cast<int>(s)); }

constexpr std::uint8_t kAll = bit(EncodeSet::C0Control) | bit(EncodeSet::Fragment) | bit(EncodeSet::Query) |
                              bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
// These are the bits of every set except C0Control, so a byte OR'd with this value belongs to
// Fragment and every set after it.
constexpr std::uint8_t kFromFragment = kAll & ~bit(EncodeSet::C0Control);
constexpr std::uint8_t kFromQuery = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) |
                                    bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
constexpr std::uint8_t kFromPath = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Controls, DEL and every byte with the high bit set belong to every set.
    if (c < 0x20 || c > 0x7E) t[c] = kAll;
  }
  // The fragment set: C0 controls, space, '"', '<', '>', '`'.
  for (unsigned char c : {' ', '"', '<', '>', '`'}) t[c] |= kFromFragment;
  // The query set: C0 controls, space, '"', '#', '<', '>' (not '`', which only the fragment
  // and path sets add).
  t['`'] &= static_cast<std::uint8_t>(~kFromQuery);
  for (unsigned char c : {' ', '"', '#', '<', '>'}) t[c] |= kFromQuery;
  t['\''] |= bit(EncodeSet::SpecialQuery);
  // This puts '`' back into Path and Userinfo after the query bits were cleared above, so '`' ends
  // up in Fragment, Path and Userinfo only.
  for (unsigned char c : {'?', '`', '{', '}'}) t[c] |= kFromPath;
  for (unsigned char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '^', '|'}) t[c] |= bit(EncodeSet::Userinfo);
  return t;
}

constexpr auto kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // This is only called on bytes that already passed is_ascii_hex. The OR with 0x20 folds 'A' to
  // 'F' onto 'a' to 'f'.
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) { return (kTable[c] & bit(set)) != 0; }

void percent_encode_byte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void percent_encode_append(std::string& out, std::string_view in, EncodeSet set) {
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      percent_encode_byte(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied as it stands, so "%4g" stays "%4g". A
    // valid pair becomes one byte, so "%41" becomes 'A', and the loop then skips both digits.
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace korvanta::url::detail
