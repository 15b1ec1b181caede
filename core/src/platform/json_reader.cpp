#include "platform/json_reader.h"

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
  Reader(const Shape& root, std::size_t max_depth) : root_shape_(&root), max_depth_(max_depth) {}

  json take() { return std::move(root_); }
  std::string error() const { return error_.empty() ? "invalid JSON" : error_; }

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }

  // A number beyond the double range refuses the text only where it is kept.
  bool number_overflow(std::string_view token) {
    switch (next_scalar()) {
      case Next::Keep: return fail(fmt::format("number overflow parsing '{}'", token));
      case Next::Skip: return true;
      case Next::Refused: break;
    }
    return false;
  }

  bool start_object() { return open(json::object(), true); }
  bool start_array() { return open(json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    f.skip_value = false;
    if (f.shape->kind == Shape::Kind::Any) {
      f.key = std::move(k);
      f.value_shape = &kAny;
      return true;
    }
    const auto& members = f.shape->members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name == k) {
        f.slot = i;
        f.value_shape = members[i].shape;
        return true;
      }
    }
    f.skip_value = true;
    return true;
  }

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

 private:
  static constexpr Shape kAny = Shape::any();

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
      out = f.skip_value ? nullptr : f.value_shape;
      f.skip_value = false;
      return true;
    }
    switch (f.shape->kind) {
      case Shape::Kind::Any: out = &kAny; return true;
      case Shape::Kind::List: out = f.shape->element; return true;
      case Shape::Kind::Record: {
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
    if (f.is_object && f.shape->kind == Shape::Kind::Record) {
      json& field = (*f.node)[f.slot];
      if (!field.is_discarded()) {
        fail("duplicate member `" + std::string(f.shape->members[f.slot].name) + "`");
        return nullptr;
      }
      field = std::move(v);
      return &field;
    }
    if (f.is_object) {
      auto& obj = f.node->get_ref<json::object_t&>();
      auto [it, inserted] = obj.emplace(std::move(f.key), std::move(v));
      if (!inserted) {
        fail("duplicate member `" + it->first + "`");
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
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Shape* shape = nullptr;
    if (!next_shape(shape)) return false;
    if (!shape) {
      skip_depth_ = 1;
      return true;
    }
    if (shape->kind == Shape::Kind::Scalar || (is_object && shape->kind == Shape::Kind::List))
      return fail(is_object ? "unexpected object" : "unexpected array");
    if (stack_.size() + 1 > max_depth_) return fail("recursion limit exceeded");
    if (is_object && shape->kind == Shape::Kind::Record) {
      // Held by position, like the array form; a field not given stays discarded.
      v = json::array();
      v.get_ref<json::array_t&>().resize(shape->members.size(), json(json::value_t::discarded));
    }
    json* node = place(std::move(v));
    if (!node) return false;
    stack_.push_back(Frame{node, shape, is_object});
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const Shape* root_shape_;
  std::size_t max_depth_;
  json root_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::string error_;
};

using Input = decltype(nlohmann::detail::input_adapter(std::declval<const char*>(), std::declval<const char*>()));
using Lexer = nlohmann::detail::lexer<json, Input>;
using Token = Lexer::token_type;

// The grammar over nlohmann's lexer, iterative as nlohmann's own parser is. That parser is not
// used because it refuses a number beyond the double range before the reader can skip it.
class Parser {
 public:
  Parser(std::string_view text, Reader& reader)
      : lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size())), reader_(reader) {}

  bool run() {
    std::vector<bool> open;  // the containers around the current token, true for an array
    next();
    for (;;) {
      // A value starts at the current token.
      switch (token_) {
        case Token::begin_object:
          if (!reader_.start_object()) return false;
          if (next() == Token::end_object) {
            if (!reader_.end_object()) return false;
            break;
          }
          if (!member_name()) return false;
          open.push_back(false);
          continue;
        case Token::begin_array:
          if (!reader_.start_array()) return false;
          if (next() == Token::end_array) {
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
        if (open.empty()) return next() == Token::end_of_input || unexpected("the end of the text");
        const bool in_array = open.back();
        if (next() == Token::value_separator) {
          next();
          if (!in_array && !member_name()) return false;
          break;
        }
        if (token_ != (in_array ? Token::end_array : Token::end_object))
          return unexpected(in_array ? "',' or ']'" : "',' or '}'");
        if (!(in_array ? reader_.end_array() : reader_.end_object())) return false;
        open.pop_back();
      }
    }
  }

 private:
  Token next() { return token_ = lexer_.scan(); }

  // The current token names a member: reads it and its colon, and steps onto the value.
  bool member_name() {
    if (token_ != Token::value_string) return unexpected("a member name");
    if (!reader_.key(lexer_.get_string())) return false;
    if (next() != Token::name_separator) return unexpected("':'");
    next();
    return true;
  }

  bool scalar() {
    switch (token_) {
      case Token::literal_null: return reader_.null();
      case Token::literal_true: return reader_.boolean(true);
      case Token::literal_false: return reader_.boolean(false);
      case Token::value_integer: return reader_.number_integer(lexer_.get_number_integer());
      case Token::value_unsigned: return reader_.number_unsigned(lexer_.get_number_unsigned());
      case Token::value_float: {
        const double v = lexer_.get_number_float();
        return std::isfinite(v) ? reader_.number_float(v) : reader_.number_overflow(lexer_.get_token_string());
      }
      case Token::value_string: return reader_.string(lexer_.get_string());
      default: return unexpected("a value");
    }
  }

  bool unexpected(std::string_view expected) {
    std::string found = token_ == Token::parse_error ? std::string(lexer_.get_error_message())
                                                     : fmt::format("unexpected {}", Lexer::token_type_name(token_));
    return reader_.fail(fmt::format("syntax error at byte {}: {}; expected {}",
                                    lexer_.get_position().chars_read_total, found, expected));
  }

  Lexer lexer_;
  Reader& reader_;
  Token token_ = Token::uninitialized;
};

}  // namespace

Result<nlohmann::json, std::string> read(std::string_view text, const Shape& shape, std::size_t max_depth) {
  // The parser would step over a byte-order mark; a JSON text from outside carries none.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return err(std::string("byte-order mark before the value"));
  // The lexer takes a NUL byte for the end of the text, which would hide whatever follows the
  // value; JSON holds no NUL anywhere, so one refuses the text.
  if (text.find('\0') != std::string_view::npos) return err(std::string("NUL byte in the text"));
  Reader reader(shape, max_depth);
  if (!Parser(text, reader).run()) return err(reader.error());
  return reader.take();
}

std::optional<std::uint64_t> exact_unsigned(const nlohmann::json& v, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace korvanta::json
