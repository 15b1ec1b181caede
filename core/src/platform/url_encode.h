// Percent-encoding for URLs: the encode sets and the byte-wise encode and decode steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::url::detail {

// Each set contains the ones before it, except that SpecialQuery adds only "'" to Query.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `in` with every byte of `set` written as "%XX". Bytes above 0x7E are in every set, so
// UTF-8 input comes out encoded code point by code point.
void percent_encode_append(std::string& out, std::string_view in, EncodeSet set);
void percent_encode_byte(std::string& out, unsigned char c);

std::string percent_decode(std::string_view in);

inline bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

}  // namespace korvanta::url::detail
