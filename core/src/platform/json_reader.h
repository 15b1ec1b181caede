// A strict JSON reader for documents read from outside (the subscription, config.json, the
// release manifest). It keeps only what a caller's shape names, so an unknown member costs nothing
// and may nest at any depth; kept containers nest at most `max_depth` deep, kept objects never
// name a member twice, the text is UTF-8 without a byte-order mark, and nothing but white space
// may follow the value. A skipped value need only be well formed by RFC 8259's grammar: a lone
// surrogate escape, or a number beyond the double range, refuses the text only where it is kept.
// The parser is iterative, so a hostile nesting cannot exhaust the stack.
#pragma once

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanta::json {

struct Shape;

struct Member {
  std::string_view name;
  const Shape* shape;
};

// What the reader keeps of a value. A record is read in object form (members by name, others
// skipped) or array form (members by position, none beyond the last).
struct Shape {
  enum class Kind { Scalar, Any, List, Record };
  Kind kind = Kind::Scalar;
  const Shape* element = nullptr;
  std::span<const Member> members;

  static constexpr Shape scalar() { return {Kind::Scalar, nullptr, {}}; }
  static constexpr Shape any() { return {Kind::Any, nullptr, {}}; }
  static constexpr Shape list(const Shape* element) { return {Kind::List, element, {}}; }
  static constexpr Shape record(std::span<const Member> members) { return {Kind::Record, nullptr, members}; }
};

inline constexpr std::size_t kMaxDepth = 127;

struct ReadError {
  // Syntax: the bytes are no JSON text the reader takes (the grammar, UTF-8, a byte-order mark,
  // bytes after the value, a kept string with a lone surrogate, a kept number out of range).
  // Form: a JSON text the shape refuses (a repeated member, nesting too deep, a wrong container).
  enum class Kind { Syntax, Form };
  Kind kind;
  std::size_t byte;  // 1-based, where the fault was found
  std::string text;
};

// The kept tree of `text`, or the fault. A record comes back as an array
// by field position in either form: from the object form it has one element per field, a field
// that was not given being a discarded value; from the array form, the elements given.
Result<nlohmann::json, ReadError> read(std::string_view text, const Shape& shape,
                                         std::size_t max_depth = kMaxDepth);

// A number written as a non-negative integer without fraction or exponent, up to `max`.
std::optional<std::uint64_t> exact_unsigned(const nlohmann::json& v, std::uint64_t max);

}  // namespace korvanta::json
