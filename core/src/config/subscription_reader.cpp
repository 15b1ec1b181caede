/*
 * Decodes a subscription body in two stages. First json::read checks the body against the constant
 * Shape tree rooted at kRoot and keeps each record's fields by position. Then the decode_* helpers
 * walk that tree by index, moving strings and raw JSON out into a SubscriptionConfig. A false from
 * any helper refuses the whole document with one fixed message. read_subscription_response wraps
 * this for an HTTP answer: a body read error passes through unchanged, and any decode fault
 * becomes a decode error carrying kBodyDecodeError.
 */
#include "config/subscription_reader.h"

#include "platform/json_reader.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace korvanta {
namespace {

using Json = nlohmann::json;
using json::Member;
using json::Shape;

constexpr Shape kScalar = Shape::scalar();
constexpr Shape kAny = Shape::any();
constexpr Shape kStrings = Shape::list(&kScalar);

// The order of each member table sets the field indices the decoders read, so reordering an entry
// means changing the matching r.field(i) calls too; here "port" is position 1 and "cf_worker" is
// position 16.
constexpr Member kServerMembers[] = {
    {"host", &kScalar},      {"port", &kScalar},       {"username", &kScalar}, {"password", &kScalar},
    {"uuid", &kScalar},      {"transport", &kScalar},  {"path", &kScalar},     {"mode", &kScalar},
    {"padding", &kAny},      {"security", &kScalar},   {"sni", &kScalar},      {"alpn", &kStrings},
    {"fingerprint", &kScalar}, {"public_key", &kScalar}, {"short_id", &kScalar}, {"cdn", &kScalar},
    {"cf_worker", &kScalar},
};
constexpr Shape kServer = Shape::record(kServerMembers);
constexpr Shape kServers = Shape::list(&kServer);

constexpr Member kProtocolMembers[] = {{"type", &kScalar}, {"priority", &kScalar}, {"servers", &kServers}};
constexpr Shape kProtocol = Shape::record(kProtocolMembers);
constexpr Shape kProtocols = Shape::list(&kProtocol);

constexpr Member kRoutingMembers[] = {{"ru_exit", &kStrings}, {"warp", &kStrings}, {"block", &kStrings}};
constexpr Shape kRouting = Shape::record(kRoutingMembers);

constexpr Member kSettingsMembers[] = {{"device_limit", &kScalar}, {"expire_at", &kScalar}};
constexpr Shape kSettings = Shape::record(kSettingsMembers);

constexpr Member kWhitelistMembers[] = {
    {"enabled", &kScalar}, {"protocols", &kProtocols}, {"reality_sni", &kStrings}};
constexpr Shape kWhitelist = Shape::record(kWhitelistMembers);

constexpr Member kEmergencyMembers[] = {{"cdn_mode", &kScalar}, {"whitelist_mode", &kScalar}};
constexpr Shape kEmergency = Shape::record(kEmergencyMembers);

// Root positions: version 0, protocols 1, routing 2, settings 3, whitelist_mode 4, emergency 5.
constexpr Member kRootMembers[] = {{"version", &kScalar},       {"protocols", &kProtocols},
                                   {"routing", &kRouting},      {"settings", &kSettings},
                                   {"whitelist_mode", &kWhitelist}, {"emergency", &kEmergency}};
constexpr Shape kRoot = Shape::record(kRootMembers);

// A record as the reader keeps it: its fields by position. The array form needs its first
// `min_elements` fields; the object form has every position, a missing field discarded.
class RecordNode {
 public:
  explicit RecordNode(Json& node) : node_(node) {}

  // valid(0) checks only that the node is in array form.
  bool valid(std::size_t min_elements) const { return node_.is_array() && node_.size() >= min_elements; }

  // The field's value, nullptr when it is absent.
  Json* field(std::size_t i) {
    // A position past the array's end reads as absent, so a server array of 15 elements has no cdn
    // or cf_worker.
    if (i >= node_.size() || node_[i].is_discarded()) return nullptr;
    return &node_[i];
  }

 private:
  Json& node_;
};

// For optional fields a missing field and a JSON null are treated alike.
bool absent(const Json* v) { return v == nullptr || v->is_null(); }

bool text(Json* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  // The string is moved out of the tree, so each field can be decoded only once.
  out = std::move(v->get_ref<std::string&>());
  return true;
}

bool opt_text(Json* v, std::optional<std::string>& out) {
  if (absent(v)) return true;
  // On a non-string the optional is left holding an empty string, but the caller then refuses the
  // whole document.
  out.emplace();
  return text(v, *out);
}

template <class T>
bool number(Json* v, T& out) {
  if (!v) return false;
  // The bound is T's largest value: 65535 for the port, 4294967295 for priority and version. An
  // empty answer refuses the field.
  auto n = json::exact_unsigned(*v, std::numeric_limits<T>::max());
  if (!n) return false;
  out = static_cast<T>(*n);
  return true;
}

// A flag with a default: absent keeps it, null is refused.
bool flag_or_default(Json* v, bool& out) {
  // Only a missing field (nullptr) keeps the default; a JSON null is not boolean and is refused.
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool opt_flag(Json* v, std::optional<bool>& out) {
  if (absent(v)) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool texts(Json* v, std::vector<std::string>& out) {
  if (!v || !v->is_array()) return false;
  // A required list: a null or non-array value, or any element that is not a string, refuses it.
  out.reserve(v->size());
  for (auto& e : *v) {
    if (!e.is_string()) return false;
    out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return true;
}

bool opt_texts(Json* v, std::optional<std::vector<std::string>>& out) {
  if (absent(v)) return true;
  out.emplace();
  return texts(v, *out);
}

template <class T, class F>
bool records(Json* v, std::vector<T>& out, F decode_one) {
  if (!v || !v->is_array()) return false;
  // Elements are decoded in place after the resize, and decoding stops at the first one that
  // fails.
  out.resize(v->size());
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!decode_one((*v)[i], out[i])) return false;
  return true;
}

bool decode_server(Json& node, ProtocolServer& s) {
  RecordNode r(node);
  // Positions 0 to 14 (host to short_id) must exist; the two trailing flags may be cut off.
  if (!r.valid(15)) return false;
  if (!text(r.field(0), s.host) || !number(r.field(1), s.port)) return false;
  if (!opt_text(r.field(2), s.username) || !opt_text(r.field(3), s.password) || !opt_text(r.field(4), s.uuid) ||
      !opt_text(r.field(5), s.transport) || !opt_text(r.field(6), s.path) || !opt_text(r.field(7), s.mode))
    return false;
  // padding is kept as raw JSON of any shape, moved out of the tree.
  if (Json* p = r.field(8); !absent(p)) s.padding = std::move(*p);
  return opt_text(r.field(9), s.security) && opt_text(r.field(10), s.sni) && opt_texts(r.field(11), s.alpn) &&
         opt_text(r.field(12), s.fingerprint) && opt_text(r.field(13), s.public_key) &&
         opt_text(r.field(14), s.short_id) && opt_flag(r.field(15), s.cdn) && opt_flag(r.field(16), s.cf_worker);
}

bool decode_protocol(Json& node, ProtocolConfig& p) {
  RecordNode r(node);
  // All three protocol fields are required: type must be a string and servers an array.
  return r.valid(3) && text(r.field(0), p.type) && number(r.field(1), p.priority) &&
         records(r.field(2), p.servers, decode_server);
}

bool decode_routing(Json* v, RoutingConfig& out) {
  if (!v) return false;
  RecordNode r(*v);
  return r.valid(3) && texts(r.field(0), out.ru_exit) && texts(r.field(1), out.warp) &&
         texts(r.field(2), out.block);
}

bool decode_settings(Json* v, SubscriptionSettings& out) {
  if (!v) return false;
  RecordNode r(*v);
  return r.valid(2) && number(r.field(0), out.device_limit) && text(r.field(1), out.expire_at);
}

// Fields with defaults: each may be absent, none may be null.
bool decode_whitelist(Json* v, std::optional<WhitelistModeConfig>& out) {
  // When present, the record is emplaced with its defaults (enabled false, both lists empty). A
  // present null protocols or reality_sni is refused by records or texts.
  if (absent(v)) return true;
  RecordNode r(*v);
  if (!r.valid(0)) return false;
  auto& w = out.emplace();
  if (!flag_or_default(r.field(0), w.enabled)) return false;
  if (Json* p = r.field(1); p && !records(p, w.protocols, decode_protocol)) return false;
  if (Json* s = r.field(2); s && !texts(s, w.reality_sni)) return false;
  return true;
}

bool decode_emergency(Json* v, std::optional<EmergencyConfig>& out) {
  if (absent(v)) return true;
  RecordNode r(*v);
  if (!r.valid(0)) return false;
  auto& e = out.emplace();
  return flag_or_default(r.field(0), e.cdn_mode) && flag_or_default(r.field(1), e.whitelist_mode);
}

}  // namespace

Result<SubscriptionConfig, std::string> decode_subscription(std::string_view body) {
  // A shape fault reported by json::read passes on with the reader's own text.
  auto tree = json::read(body, kRoot);
  if (!tree) return err(std::move(tree.error().text));
  RecordNode root(*tree);
  SubscriptionConfig c;
  // Only the first four root positions are required; whitelist_mode and emergency may be missing
  // or null.
  bool ok = root.valid(4) && number(root.field(0), c.version) &&
            records(root.field(1), c.protocols, decode_protocol) && decode_routing(root.field(2), c.routing) &&
            decode_settings(root.field(3), c.settings) && decode_whitelist(root.field(4), c.whitelist_mode) &&
            decode_emergency(root.field(5), c.emergency);
  if (!ok) return err(std::string("document does not have the expected form"));
  return c;
}

Result<SubscriptionConfig, http::Error> read_subscription_response(http::Response response) {
  if (response.body_error) return err(std::move(*response.body_error));
  auto doc = decode_subscription(response.body);
  // The reader's description is dropped here, so every refused body reads the same to callers.
  if (!doc) return err(http::Error::decode(std::string(kBodyDecodeError)));
  return std::move(doc).value();
}

}  // namespace korvanta
