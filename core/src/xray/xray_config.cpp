/*
 * Builds an Xray JSON config that takes HTTP, and optionally SOCKS, connections on loopback and
 * sends all of them through one VLESS outbound over TLS or Reality, with WebSocket or XHTTP
 * transport. It also renders the config as text and gives a display label.
 */
#include "xray/xray_config.h"

namespace korvanta {

using nlohmann::json;

namespace {

// An explicit SNI wins; otherwise the server's host is the TLS name.
const std::string& server_name(const ProtocolServer& s) { return s.sni ? *s.sni : s.host; }

json stream_settings(const ProtocolServer& s) {
  // Any transport other than "ws" is treated as XHTTP.
  const bool ws = s.transport == "ws";
  json stream = {
      {"network", ws ? "ws" : "xhttp"},
      {"security", "tls"},
      {"sockopt", {{"tcpKeepAliveIdle", 60}, {"tcpKeepAliveInterval", 15}, {"tcpNoDelay", true}}},
  };
  if (ws) {
    stream["tlsSettings"] = {{"alpn", json::array({"http/1.1"})},
                             {"fingerprint", "chrome"},
                             {"serverName", server_name(s)}};
    stream["wsSettings"] = {{"path", s.path.value_or("/")}};
  } else {
    // ALPN comes from the server when given, else h2 alone.
    stream["tlsSettings"] = {
        {"alpn", s.alpn ? json(*s.alpn) : json::array({"h2"})},
        {"fingerprint", "chrome"},
        {"serverName", server_name(s)}};
    json xhttp = {{"mode", s.mode.value_or("auto")}, {"path", s.path.value_or("/")}};
    // Padding is copied only when it is a non-empty string; numbers or empty text leave the field
    // out.
    if (s.padding && s.padding->is_string() && !s.padding->get_ref<const std::string&>().empty())
      xhttp["xPaddingBytes"] = *s.padding;
    stream["xhttpSettings"] = std::move(xhttp);
  }
  // Reality keeps the network and its transport settings but replaces the TLS block with
  // realitySettings; a missing key or short id becomes an empty string.
  if (s.security == "reality") {
    stream["security"] = "reality";
    stream.erase("tlsSettings");
    stream["realitySettings"] = {{"fingerprint", s.fingerprint.value_or("chrome")},
                                 {"publicKey", s.public_key.value_or("")},
                                 {"serverName", server_name(s)},
                                 {"shortId", s.short_id.value_or("")},
                                 {"spiderX", ""}};
  }
  return stream;
}

}  // namespace

json build_xray_config(const ProtocolServer& s, std::uint16_t http_port,
                       std::optional<std::uint16_t> socks_port) {
  json inbounds = json::array({{{"listen", "127.0.0.1"},
                                {"port", http_port},
                                {"protocol", "http"},
                                {"settings", json::object()},
                                {"tag", "http-in"}}});
  json tags = json::array({"http-in"});
  if (socks_port) {
    inbounds.push_back({{"listen", "127.0.0.1"},
                        {"port", *socks_port},
                        {"protocol", "socks"},
                        {"settings", {{"auth", "noauth"}, {"udp", true}}},
                        {"tag", "socks-in"}});
    tags.push_back("socks-in");
  }
  json user = {{"encryption", "none"}, {"id", s.uuid.value_or("")}};
  json outbound = {
      {"protocol", "vless"},
      {"settings",
       {{"vnext", json::array({{{"address", s.host}, {"port", s.port}, {"users", json::array({user})}}})}}},
      {"streamSettings", stream_settings(s)},
      {"tag", "proxy"}};
  // One routing rule sends every listed inbound tag to the proxy outbound.
  return {
      {"inbounds", std::move(inbounds)},
      {"log", {{"loglevel", "warning"}}},
      {"outbounds", json::array({std::move(outbound)})},
      {"policy", {{"levels", {{"0", {{"connIdle", 300}, {"downlinkOnly", 5}, {"uplinkOnly", 2}}}}}}},
      {"routing",
       {{"rules", json::array({{{"inboundTag", std::move(tags)},
                                {"outboundTag", "proxy"},
                                {"type", "field"}}})}}},
  };
}

std::string xray_config_text(const json& config) {
  // Text from a parsed document is valid UTF-8; replacing keeps the writer from throwing anyway.
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string xray_display_name(const ProtocolServer& s) {
  // Checked in order, so Reality wins: a Reality server over ws with cf_worker is still
  // "VLESS+Reality"; cdn labels any non-Reality, non-CF-worker server, ws included.
  if (s.security == "reality") return "VLESS+Reality";
  if (s.transport == "ws" && s.cf_worker.value_or(false)) return "VLESS+WS+CF";
  if (s.cdn.value_or(false)) return "VLESS+XHTTP+CDN";
  if (s.transport == "ws") return "VLESS+WS";
  return "VLESS+XHTTP";
}

}  // namespace korvanta
