// The tokens of a JSON text (RFC 8259) in UTF-8. A string token is checked against the grammar
// only, which allows any \uXXXX escape; decoding it is a step of its own that refuses a lone
// surrogate, taken only for text that is kept. So a value the reader skips costs no decoding and
// needs nothing but the grammar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::json {

class Lexer {
 public:
  enum class Token {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    NameSeparator,
    ValueSeparator,
    True,
    False,
    Null,
    String,
    Integer,   // negative, in the 64-bit range
    Unsigned,  // non-negative, in the 64-bit range
    Float,     // with a fraction or an exponent, or an integer beyond 64 bits
    End,
    Error,
  };

  explicit Lexer(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Token next();
  Token token() const { return token_; }

  // 1-based: where the current token starts, or the offending byte of an Error.
  std::size_t position() const { return static_cast<std::size_t>(at_ - begin_) + 1; }
  // The fault of an Error token.
  std::string_view fault() const { return fault_; }
  // The current token as written.
  std::string_view text() const { return {start_, static_cast<std::size_t>(p_ - start_)}; }

  // The current String token decoded into `out`; false with `fault` set for a lone surrogate.
  bool decode(std::string& out, std::string_view& fault) const;

  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double float_value() const { return float_; }

  static std::string_view name(Token t);

 private:
  Token fail(const char* at, std::string_view why);
  Token literal(std::string_view word, Token t);
  Token string();
  Token number();

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* start_ = nullptr;
  const char* at_ = nullptr;
  Token token_ = Token::End;
  std::string_view fault_;
  std::string_view raw_;  // a string's contents between its quotes
  bool escaped_ = false;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
};

}  // namespace korvanta::json
