/*
 * Classifies, repairs and splits UTF-8 text. sequence_length is the only validity check:
 * is_valid_utf8 fails at its first 0, utf8_lossy replaces each failing span once, and
 * each_code_point feeds decoded code points to the trimming and splitting helpers. Those helpers
 * return views into the caller's text, so their results must not outlive it.
 */
#include "platform/utf8_text.h"

#include <cstdint>

namespace korvanta {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of `s`, or 0 with `bad` set to the length of the
// maximal subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These are the bounds for the second byte only. The lead bytes below narrow them so that E0 and
  // F0 exclude overlong forms, ED excludes surrogates and F4 stops at U+10FFFF; later bytes always
  // take 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and lone continuation bytes are never leads, and bad stays 1.
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    unsigned char ci = b(i);
    // Each accepted byte widens bad. For E0 A0 41 the third byte fails with bad 2, so one
    // replacement covers E0 A0 and the 41 is kept. Running out of text mid-sequence fails the same
    // way.
    if (ci < (i == 1 ? lo : 0x80) || ci > (i == 1 ? hi : 0xBF)) return 0;
    bad = i + 1;
  }
  return need;
}

char32_t decode(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Walks the code points of valid UTF-8 text; f gets (offset, length, code point).
template <class F>
void each_code_point(std::string_view text, F f) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad;
    std::size_t len = sequence_length(text.substr(i), bad);
    // An invalid span is stepped over as one unit of length bad, so the loop always advances.
    if (len == 0) len = bad;
    f(i, len, decode(text.substr(i), len));
    i += len;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t len = sequence_length(bytes.substr(i), bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t len = sequence_length(bytes.substr(i), bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out += bytes.substr(i, len);
      i += len;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // begin == text.size() means only white space has been seen so far. All-space or empty text ends
  // with begin >= end and gives an empty view.
  std::size_t begin = text.size(), end = 0;
  each_code_point(text, [&](std::size_t at, std::size_t len, char32_t c) {
    if (is_space(c)) return;
    if (begin == text.size()) begin = at;
    end = at + len;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  each_code_point(text, [&](std::size_t at, std::size_t, char32_t c) {
    if (is_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  });
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    // Example: a\r\nb\n gives a and b; a lone \n gives one empty line, and empty text gives none.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace korvanta
