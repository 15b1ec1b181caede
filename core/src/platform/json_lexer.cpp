/*
 * Scans a UTF-8 JSON text one token per next() call: whitespace is skipped, start_ marks the token
 * for text(), and at_ marks where position() points. Strings are only checked here. string()
 * validates escapes and UTF-8 and records raw_ and whether any backslash appeared, and decode()
 * later turns raw_ into text, joining surrogate pairs and refusing lone ones. A number is checked
 * against the grammar, then read as a signed or unsigned 64-bit integer when it is integral and in
 * range, else as a double in the C locale. Every failure goes through fail(), which yields the
 * Error token with its fault and offending byte.
 */
#include "platform/json_lexer.h"

#include <charconv>
#include <cstdlib>
#include <locale.h>

namespace korvanta::json {
namespace {

constexpr std::string_view kHighSurrogateAlone = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr std::string_view kLowSurrogateAlone = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p`, which the scan has already checked.
unsigned hex4(const char* p) {
  // Each digit fills four bits, first digit highest: "00e9" gives 0x00E9.
  return static_cast<unsigned>(hex(p[0]) << 12 | hex(p[1]) << 8 | hex(p[2]) << 4 | hex(p[3]));
}

// The length of the UTF-8 sequence at `p` (RFC 3629), 0 when it is ill-formed.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // `in` checks that byte i lies inside the buffer and within [lo, hi], so a sequence cut off by
  // the end of the text counts as ill-formed.
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  const unsigned c = p[0];
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  // E0 needs a second byte of at least A0, which excludes overlong three-byte forms.
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  // ED with a second byte no higher than 9F excludes the surrogates U+D800..U+DFFF.
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  // F0 needs a second byte of at least 90, which excludes overlong four-byte forms.
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  // F4 with a second byte no higher than 8F stops at U+10FFFF.
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  // Continuation bytes, and F5 and above, cannot start a sequence.
  return 0;
}

// Chooses 1 to 4 bytes by the code point's range: U+00E9 gives 0xC3 0xA9. decode() passes only
// values up to 0x10FFFF.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The program runs under the desktop's locale, whose decimal point may be a comma.
double c_locale_strtod(std::string_view token) {
  // Created on the first call and kept for the process; strtod_l with it always reads '.' as the
  // decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a NUL-terminated string, and the token sits inside the larger text.
  const std::string copy(token);
  // An overflowing value comes back as an infinity, which the parser reports as a number overflow.
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

// The names used in "unexpected ..." messages; the three number kinds share one.
std::string_view Lexer::name(Token t) {
  switch (t) {
    case Token::BeginObject: return "'{'";
    case Token::EndObject: return "'}'";
    case Token::BeginArray: return "'['";
    case Token::EndArray: return "']'";
    case Token::NameSeparator: return "':'";
    case Token::ValueSeparator: return "','";
    case Token::True: return "true literal";
    case Token::False: return "false literal";
    case Token::Null: return "null literal";
    case Token::String: return "string literal";
    case Token::Integer:
    case Token::Unsigned:
    case Token::Float: return "number literal";
    case Token::End: return "end of input";
    case Token::Error: break;
  }
  // Error has no name of its own; the parser shows the lexer's fault instead.
  return "<parse error>";
}

Lexer::Token Lexer::fail(const char* at, std::string_view why) {
  // at_ moves to the offending byte, so position() reports that byte rather than the token's
  // start.
  at_ = at;
  fault_ = why;
  return token_ = Token::Error;
}

Lexer::Token Lexer::next() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  start_ = at_ = p_;
  // Once the input is used up, every further call returns End.
  if (p_ == end_) return token_ = Token::End;
  switch (*p_) {
    case '{': ++p_; return token_ = Token::BeginObject;
    case '}': ++p_; return token_ = Token::EndObject;
    case '[': ++p_; return token_ = Token::BeginArray;
    case ']': ++p_; return token_ = Token::EndArray;
    case ':': ++p_; return token_ = Token::NameSeparator;
    case ',': ++p_; return token_ = Token::ValueSeparator;
    // Only the first letter is seen here; literal() compares the whole word.
    case 't': return literal("true", Token::True);
    case 'f': return literal("false", Token::False);
    case 'n': return literal("null", Token::Null);
    case '"': return string();
    default: break;
  }
  // A number can start only with '-' or a digit, never with '+' or '.'.
  if (*p_ == '-' || digit(*p_)) return number();
  return fail(p_, "invalid literal");
}

Lexer::Token Lexer::literal(std::string_view word, Token t) {
  // A text ending mid-word gives a shorter substr and fails; "truex" yields True, and the next
  // call fails on the 'x'.
  if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).substr(0, word.size()) != word)
    return fail(p_, "invalid literal");
  p_ += word.size();
  return token_ = t;
}

Lexer::Token Lexer::string() {
  // contents starts after the opening quote; raw_ will run up to the closing one.
  const char* contents = ++p_;
  // Reset for each string, so decode() can copy raw_ as it stands when no backslash appeared.
  escaped_ = false;
  for (;;) {
    // Runs quickly over printable ASCII; a quote, a backslash, a control byte or a byte 0x80 and
    // up falls through to the checks below.
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
           *p_ != '"' && *p_ != '\\')
      ++p_;
    if (p_ == end_) return fail(p_, "invalid string: missing closing quote");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      raw_ = std::string_view(contents, static_cast<std::size_t>(p_ - contents));
      ++p_;
      return token_ = Token::String;
    }
    if (c == '\\') {
      escaped_ = true;
      // A backslash as the last byte means the string never closes.
      if (p_ + 1 == end_) return fail(p_ + 1, "invalid string: missing closing quote");
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p_ += 2; continue;
        case 'u':
          // Four hex digits must follow; any value passes here, surrogates included, and only
          // decode() judges it.
          for (int i = 2; i < 6; ++i)
            if (p_ + i >= end_ || hex(p_[i]) < 0) return fail(p_, "invalid string: '\\u' must be followed by 4 hex digits");
          p_ += 6;
          continue;
        default: return fail(p_ + 1, "invalid string: forbidden character after backslash");
      }
    }
    // A raw byte below 0x20, such as a literal tab, must be written as an escape.
    if (c < 0x20) return fail(p_, "invalid string: control character must be escaped");
    // A byte of 0x80 or more must start a complete, well-formed UTF-8 sequence, which is stepped
    // over whole.
    const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return fail(p_, "invalid string: ill-formed UTF-8 byte");
    p_ += n;
  }
}

Lexer::Token Lexer::number() {
  const char* s = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !digit(*p_)) return fail(p_, "invalid number; expected digit after '-'");
  // A leading 0 takes no more digits, so "01" lexes as 0 followed by a second number, which the
  // parser refuses.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  // Stays true only without a fraction or an exponent, so "1.0" and "1e2" both become Float.
  bool integral = true;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !digit(*p_)) return fail(p_, "invalid number; expected digit after '.'");
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !digit(*p_)) return fail(p_, "invalid number; expected digit after exponent");
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  if (integral) {
    // An integer beyond 64 bits is read as a double, as nlohmann does.
    if (*s == '-') {
      // from_chars fails past the type's range, for example -9223372036854775809, and the value
      // then falls through to the double below.
      if (std::from_chars(s, p_, integer_).ec == std::errc()) return token_ = Token::Integer;
    } else if (std::from_chars(s, p_, unsigned_).ec == std::errc()) {
      return token_ = Token::Unsigned;
    }
  }
  // Reached for fractions, for exponents and for integers beyond 64 bits: 18446744073709551616
  // becomes about 1.8446744073709552e19.
  float_ = c_locale_strtod(std::string_view(s, static_cast<std::size_t>(p_ - s)));
  return token_ = Token::Float;
}

bool Lexer::decode(std::string& out, std::string_view& fault) const {
  if (!escaped_) {
    out.assign(raw_);
    return true;
  }
  out.clear();
  // The decoded text is never longer than raw_, since every escape shrinks or keeps its length.
  out.reserve(raw_.size());
  const char* p = raw_.data();
  const char* end = p + raw_.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      // What is left here is '"', '\\' or '/', each of which stands for itself.
      default: out += e; continue;
    }
    unsigned cp = hex4(p);
    p += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fault = kLowSurrogateAlone;
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const unsigned low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        fault = kHighSurrogateAlone;
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
    append_utf8(out, cp);
  }
  return true;
}

}  // namespace korvanta::json
