/*
 * Parses a JSON text against a Shape and keeps only what the shape asks for. read() refuses a
 * leading byte-order mark, then Parser walks the Lexer's tokens in a loop with its own stack of
 * open containers and calls Reader for each value, name and bracket. Reader builds an
 * nlohmann::json tree: it skips unknown record fields and their whole subtrees by counting depth,
 * and it holds a Record object as an array indexed by member position, where absent fields stay
 * discarded. The first failure wins. Reader::fail keeps its message and kind, each call returns
 * false up through Parser::run, and read() adds the lexer's byte position.
 */
#include "platform/json_reader.h"

#include "platform/json_lexer.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

namespace korvanta::json {
namespace {

using nlohmann::json;

// Builds the kept tree from the parse loop's events.
class Reader {
 public:
  // max_depth bounds only kept containers; skipped subtrees are counted in skip_depth_ with no
  // limit.
  Reader(const Shape& root, std::size_t max_depth) : root_shape_(&root), max_depth_(max_depth) {}

  // Meaningful only after a successful run; it moves the tree out.
  json take() { return std::move(root_); }
  ReadError::Kind error_kind() const { return error_kind_; }
  // Falls back to a generic text if no message was recorded.
  std::string error() const { return error_.empty() ? "invalid JSON" : error_; }

  // Each scalar asks next_scalar() whether it is kept, skipped or refused.
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v) { return scalar(json(v)); }
  // Only a kept string is decoded, and so held to the rule on lone surrogates.
  bool string(const Lexer& lexer) {
    switch (next_scalar()) {
      case Next::Keep: {
        std::string text;
        std::string_view fault;
        // A lone surrogate in a kept string is a Syntax error; the same string, if skipped,
        // passes.
        if (!lexer.decode(text, fault)) return fail(std::string(fault), ReadError::Kind::Syntax);
        return place(json(std::move(text))) != nullptr;
      }
      case Next::Skip: return true;
      case Next::Refused: break;
    }
    return false;
  }

  // A number beyond the double range refuses the text only where it is kept.
  bool number_overflow(std::string_view token) {
    switch (next_scalar()) {
      // 1e999 reads as infinity: where it is kept the text fails, and where it is skipped it is
      // ignored.
      case Next::Keep: return fail(fmt::format("number overflow parsing '{}'", token), ReadError::Kind::Syntax);
      case Next::Skip: return true;
      case Next::Refused: break;
    }
    return false;
  }

  bool start_object() { return open(json::object(), true); }
  bool start_array() { return open(json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(const Lexer& lexer) {
    // Names inside a skipped subtree are not even decoded.
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    f.skip_value = false;
    std::string k;
    std::string_view fault;
    const bool decoded = lexer.decode(k, fault);
    // An Any object is kept whole, name by name.
    if (f.shape->kind == Shape::Kind::Any) {
      // The name is kept with the object.
      if (!decoded) return fail(std::string(fault), ReadError::Kind::Syntax);
      f.key = std::move(k);
      f.value_shape = &kAny;
      return true;
    }
    // A name with a lone surrogate names no field.
    const auto& members = f.shape->members;
    for (std::size_t i = 0; decoded && i < members.size(); ++i) {
      // A repeated known name picks the same slot again, and place() then reports the duplicate.
      if (members[i].name == k) {
        f.slot = i;
        f.value_shape = members[i].shape;
        return true;
      }
    }
    // Unknown names are not an error; their values are skipped whole.
    f.skip_value = true;
    return true;
  }

  // Only the first failure is kept, and later calls merely unwind. The default kind, Form, means
  // the text was valid JSON but not of the expected shape.
  bool fail(std::string why, ReadError::Kind kind = ReadError::Kind::Form) {
    if (error_.empty()) {
      error_ = std::move(why);
      error_kind_ = kind;
    }
    return false;
  }

 private:
  // Given to every member and element of an Any value, so Any nests as Any all the way down.
  static constexpr Shape kAny = Shape::any();

  // One kept container that is open. node stays valid because a container grows only while it is
  // the innermost open one, after its children's frames have closed.
  struct Frame {
    json* node;
    const Shape* shape;
    bool is_object;
    std::string key;        // objects held whole
    std::size_t slot = 0;   // records: the field the next value fills
    const Shape* value_shape = nullptr;
    bool skip_value = false;
  };

  enum class Next { Keep, Skip, Refused };

  // The shape of the value about to arrive; nullptr when it is to be skipped.
  bool next_shape(const Shape*& out) {
    if (stack_.empty()) {
      out = root_shape_;
      return true;
    }
    Frame& f = stack_.back();
    if (f.is_object) {
      // key() has already chosen the value's shape; skip_value is cleared once it is used.
      out = f.skip_value ? nullptr : f.value_shape;
      f.skip_value = false;
      return true;
    }
    switch (f.shape->kind) {
      case Shape::Kind::Any: out = &kAny; return true;
      case Shape::Kind::List: out = f.shape->element; return true;
      case Shape::Kind::Record: {
        // A Record read from an array takes its elements by position: with two members, a third
        // element fails with "too many elements".
        std::size_t index = f.node->size();
        if (index >= f.shape->members.size()) return fail("too many elements");
        out = f.shape->members[index].shape;
        return true;
      }
      case Shape::Kind::Scalar: break;
    }
    return fail("unexpected array");
  }

  // Puts `v` where the next value belongs; nullptr when it was refused.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    // A Record object fills the slot chosen by key().
    if (f.is_object && f.shape->kind == Shape::Kind::Record) {
      json& field = (*f.node)[f.slot];
      // Slots start out discarded; anything else means the field has already come.
      if (!field.is_discarded()) {
        fail("duplicate field `" + std::string(f.shape->members[f.slot].name) + "`");
        return nullptr;
      }
      field = std::move(v);
      return &field;
    }
    if (f.is_object) {
      auto& obj = f.node->get_ref<json::object_t&>();
      // In an Any object a repeated name is a Form error, not last-wins.
      auto [it, inserted] = obj.emplace(std::move(f.key), std::move(v));
      if (!inserted) {
        fail("duplicate field `" + it->first + "`");
        return nullptr;
      }
      return &it->second;
    }
    auto& arr = f.node->get_ref<json::array_t&>();
    arr.push_back(std::move(v));
    return &arr.back();
  }

  // What becomes of the scalar about to arrive; Refused with the error set.
  Next next_scalar() {
    // Everything inside a skipped subtree is skipped.
    if (skip_depth_ > 0) return Next::Skip;
    const Shape* shape = nullptr;
    if (!next_shape(shape)) return Next::Refused;
    return shape ? Next::Keep : Next::Skip;
  }

  bool scalar(json v) {
    switch (next_scalar()) {
      case Next::Keep: return place(std::move(v)) != nullptr;
      case Next::Skip: return true;
      case Next::Refused: break;
    }
    return false;
  }

  bool open(json v, bool is_object) {
    // Inside a skipped subtree only the depth is counted, so close() can match its brackets.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Shape* shape = nullptr;
    if (!next_shape(shape)) return false;
    if (!shape) {
      // An unwanted container starts a skip of depth 1, which its own closing bracket ends.
      skip_depth_ = 1;
      return true;
    }
    // An object is accepted for Any or Record, and an array for Any, List or Record.
    if (shape->kind == Shape::Kind::Scalar || (is_object && shape->kind == Shape::Kind::List))
      return fail(is_object ? "unexpected object" : "unexpected array");
    // With max_depth 2, the root and one nested container are kept, and a third level fails.
    if (stack_.size() + 1 > max_depth_) return fail("recursion limit exceeded");
    if (is_object && shape->kind == Shape::Kind::Record) {
      // Held by position, like the array form; a field not given stays discarded.
      v = json::array();
      // With members a and b, {"b":1} is held as [discarded, 1].
      v.get_ref<json::array_t&>().resize(shape->members.size(), json(json::value_t::discarded));
    }
    json* node = place(std::move(v));
    if (!node) return false;
    // The frame is pushed only after place() has attached the new node to its parent.
    stack_.push_back(Frame{node, shape, is_object});
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // Parser calls a close only after a successful open, so stack_ is not empty here.
    stack_.pop_back();
    return true;
  }

  const Shape* root_shape_;
  std::size_t max_depth_;
  json root_;
  std::vector<Frame> stack_;
  // The number of open containers inside a skipped value; zero while values are kept.
  std::size_t skip_depth_ = 0;
  std::string error_;
  ReadError::Kind error_kind_ = ReadError::Kind::Form;
};

using Token = Lexer::Token;

// The grammar over the lexer, iterative so that a hostile nesting cannot exhaust the stack.
class Parser {
 public:
  Parser(std::string_view text, Reader& reader) : lexer_(text), reader_(reader) {}

  bool run() {
    std::vector<bool> open;  // the containers around the current token, true for an array
    // Primes the first token.
    lexer_.next();
    for (;;) {
      // A value starts at the current token.
      switch (lexer_.token()) {
        case Token::BeginObject:
          if (!reader_.start_object()) return false;
          // An empty container closes at once and counts as a finished value.
          if (lexer_.next() == Token::EndObject) {
            if (!reader_.end_object()) return false;
            break;
          }
          // For a non-empty object, the first name and its colon are read before the loop moves to
          // the value.
          if (!member_name()) return false;
          open.push_back(false);
          continue;
        case Token::BeginArray:
          if (!reader_.start_array()) return false;
          if (lexer_.next() == Token::EndArray) {
            if (!reader_.end_array()) return false;
            break;
          }
          open.push_back(true);
          continue;
        default:
          if (!scalar()) return false;
          break;
      }
      // The value ended: a comma leads to the next one, a bracket closes its container.
      for (;;) {
        // At the top level only End may follow, so "1 2" fails with "expected the end of the
        // text".
        if (open.empty()) return lexer_.next() == Token::End || unexpected("the end of the text");
        const bool in_array = open.back();
        if (lexer_.next() == Token::ValueSeparator) {
          // Steps onto the next value, or for an object onto the next name; in [1,] the ']' then
          // fails where a value is expected.
          lexer_.next();
          if (!in_array && !member_name()) return false;
          break;
        }
        if (lexer_.token() != (in_array ? Token::EndArray : Token::EndObject))
          return unexpected(in_array ? "',' or ']'" : "',' or '}'");
        if (!(in_array ? reader_.end_array() : reader_.end_object())) return false;
        open.pop_back();
      }
    }
  }

  // After a failure this is the Error byte, or else the start of the token the parse stopped on.
  std::size_t position() const { return lexer_.position(); }

 private:
  // The current token names a member: reads it and its colon, and steps onto the value.
  bool member_name() {
    if (lexer_.token() != Token::String) return unexpected("a member name");
    if (!reader_.key(lexer_)) return false;
    if (lexer_.next() != Token::NameSeparator) return unexpected("':'");
    lexer_.next();
    return true;
  }

  bool scalar() {
    switch (lexer_.token()) {
      case Token::Null: return reader_.null();
      case Token::True: return reader_.boolean(true);
      case Token::False: return reader_.boolean(false);
      case Token::Integer: return reader_.number_integer(lexer_.integer());
      case Token::Unsigned: return reader_.number_unsigned(lexer_.unsigned_value());
      case Token::Float: {
        const double v = lexer_.float_value();
        // A finite double is kept; an infinite one goes to number_overflow along with its written
        // text.
        return std::isfinite(v) ? reader_.number_float(v) : reader_.number_overflow(lexer_.text());
      }
      case Token::String: return reader_.string(lexer_);
      default: return unexpected("a value");
    }
  }

  bool unexpected(std::string_view expected) {
    std::string found = lexer_.token() == Token::Error ? std::string(lexer_.fault())
                                                       : fmt::format("unexpected {}", Lexer::name(lexer_.token()));
    return reader_.fail(fmt::format("{}; expected {}", found, expected), ReadError::Kind::Syntax);
  }

  Lexer lexer_;
  Reader& reader_;
};

}  // namespace

Result<nlohmann::json, ReadError> read(std::string_view text, const Shape& shape, std::size_t max_depth) {
  // A JSON text from outside carries no byte-order mark.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return err(ReadError{ReadError::Kind::Syntax, 1, "syntax error at byte 1: byte-order mark before the value"});
  Reader reader(shape, max_depth);
  Parser parser(text, reader);
  if (!parser.run()) {
    const std::size_t at = parser.position();
    const auto kind = reader.error_kind();
    std::string why = reader.error();
    // Form errors keep their plain message, such as "duplicate field `a`", and carry the byte only
    // in ReadError.
    if (kind == ReadError::Kind::Syntax) why = fmt::format("syntax error at byte {}: {}", at, why);
    return err(ReadError{kind, at, std::move(why)});
  }
  return reader.take();
}

std::optional<std::uint64_t> exact_unsigned(const nlohmann::json& v, std::uint64_t max) {
  // Only a value held as unsigned counts, so a negative integer or any float, even 3.0, gives
  // nullopt.
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace korvanta::json
