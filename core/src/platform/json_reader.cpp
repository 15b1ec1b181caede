#include "platform/json_reader.h"

#include <utility>
#include <vector>

namespace korvanta::json {
namespace {

using nlohmann::json;

class Reader final : public nlohmann::json_sax<json> {
 public:
  Reader(const Shape& root, std::size_t max_depth) : root_shape_(&root), max_depth_(max_depth) {}

  json take() { return std::move(root_); }
  std::string error() const { return error_.empty() ? "invalid JSON" : error_; }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override { return open(json::object(), true); }
  bool start_array(std::size_t) override { return open(json::array(), false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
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

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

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

  bool scalar(json v) {
    if (skip_depth_ > 0) return true;
    const Shape* shape = nullptr;
    if (!next_shape(shape)) return false;
    if (!shape) return true;
    return place(std::move(v)) != nullptr;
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

}  // namespace

Result<nlohmann::json, std::string> read(std::string_view text, const Shape& shape, std::size_t max_depth) {
  // The parser would step over a byte-order mark; a JSON text from outside carries none.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return err(std::string("byte-order mark before the value"));
  Reader reader(shape, max_depth);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return err(reader.error());
  return reader.take();
}

std::optional<std::uint64_t> exact_unsigned(const nlohmann::json& v, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace korvanta::json
