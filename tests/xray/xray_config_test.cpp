/*
 * Checks the three pure functions behind the Xray engine's setup: build_xray_config turns a
 * ProtocolServer plus an HTTP port and an optional SOCKS5 port into a JSON document,
 * xray_config_text renders it with two-space indents, keys sorted and no trailing newline, and
 * xray_display_name picks a label from the server's fields. Stream cases start from one default
 * server and change a field or two, so each expectation shows how one field reaches
 * streamSettings. Every expected string is compared whole, so any change to key names, defaults or
 * order shows up here.
 */
#include "xray/xray_config.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta {
namespace {

using nlohmann::json;

// Only host, port and uuid are set; leaving transport and security empty yields xhttp over TLS, as
// the default stream case shows.
ProtocolServer server(std::string host = "vpn.example.com") {
  ProtocolServer s;
  s.host = std::move(host);
  s.port = 443;
  s.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  return s;
}

// The expected text shows the ws defaults: path "/", alpn ["http/1.1"], TLS with the sni as
// serverName, and a fixed sockopt and policy block.
TEST(XrayConfig, WebSocketDocumentIsWrittenByteForByte) {
  auto s = server();
  s.transport = "ws";
  s.sni = "cdn.example.net";
  // Fields that only shape the display name or belong to other engines stay out.
  s.cdn = true;
  s.username = "u";
  s.password = "p";
  // Under TLS the written fingerprint stays "chrome" whatever this field holds; only reality takes
  // the server's fingerprint.
  s.fingerprint = "firefox";
  // 10800 becomes the http-in port and 10900 the socks-in port, and the single routing rule lists
  // both tags.
  EXPECT_EQ(xray_config_text(build_xray_config(s, 10800, 10900)), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 10800,
      "protocol": "http",
      "settings": {},
      "tag": "http-in"
    },
    {
      "listen": "127.0.0.1",
      "port": 10900,
      "protocol": "socks",
      "settings": {
        "auth": "noauth",
        "udp": true
      },
      "tag": "socks-in"
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "vpn.example.com",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "ws",
        "security": "tls",
        "sockopt": {
          "tcpKeepAliveIdle": 60,
          "tcpKeepAliveInterval": 15,
          "tcpNoDelay": true
        },
        "tlsSettings": {
          "alpn": [
            "http/1.1"
          ],
          "fingerprint": "chrome",
          "serverName": "cdn.example.net"
        },
        "wsSettings": {
          "path": "/"
        }
      },
      "tag": "proxy"
    }
  ],
  "policy": {
    "levels": {
      "0": {
        "connIdle": 300,
        "downlinkOnly": 5,
        "uplinkOnly": 2
      }
    }
  },
  "routing": {
    "rules": [
      {
        "inboundTag": [
          "http-in",
          "socks-in"
        ],
        "outboundTag": "proxy",
        "type": "field"
      }
    ]
  }
})");
}

// With no SOCKS5 port the socks-in inbound is left out and the routing rule names only http-in, so
// no rule points at a missing tag.
TEST(XrayConfig, WithoutSocksPortOnlyTheHttpInboundIsRouted) {
  auto doc = build_xray_config(server(), 10855, std::nullopt);
  EXPECT_EQ(doc["inbounds"].dump(),
            R"([{"listen":"127.0.0.1","port":10855,"protocol":"http","settings":{},"tag":"http-in"}])");
  EXPECT_EQ(doc["routing"].dump(),
            R"({"rules":[{"inboundTag":["http-in"],"outboundTag":"proxy","type":"field"}]})");
}

// The same keep-alive block appears under every transport and security, so each case splices it in
// unchanged.
const std::string kSockopt = R"("sockopt":{"tcpKeepAliveIdle":60,"tcpKeepAliveInterval":15,"tcpNoDelay":true})";

struct StreamCase {
  const char* what;
  ProtocolServer server;
  std::string stream;  // compact, keys in the order written
};

std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> cases;
  // Each case copies the default server, applies its edit at once and keeps the result, so an edit
  // may capture a loop variable by reference.
  auto add = [&](const char* what, auto edit, std::string stream) {
    auto s = server();
    edit(s);
    cases.push_back({what, std::move(s), std::move(stream)});
  };
  add("xhttp defaults, text padding", [](ProtocolServer& s) { s.padding = "100-1000"; },
      R"({"network":"xhttp","security":"tls",)" + kSockopt +
          R"(,"tlsSettings":{"alpn":["h2"],"fingerprint":"chrome","serverName":"vpn.example.com"},)"
          R"("xhttpSettings":{"mode":"auto","path":"/","xPaddingBytes":"100-1000"}})");
  // Only a non-empty JSON string becomes xPaddingBytes; numbers, the empty string, objects,
  // arrays, booleans and null all drop the key.
  for (json padding : {json(512), json(""), json::object(), json::array({"a"}), json(true), json(nullptr)}) {
    add("padding that is not a non-empty text adds nothing", [&](ProtocolServer& s) { s.padding = padding; },
        R"({"network":"xhttp","security":"tls",)" + kSockopt +
            R"(,"tlsSettings":{"alpn":["h2"],"fingerprint":"chrome","serverName":"vpn.example.com"},)"
            R"("xhttpSettings":{"mode":"auto","path":"/"}})");
  }
  // An explicitly empty alpn list is written as [] rather than the h2 default, and an empty sni is
  // written as "" instead of falling back to the host.
  add("xhttp with its own fields; an empty sni is still the server name",
      [](ProtocolServer& s) {
        s.transport = "xhttp";
        s.mode = "packet-up";
        s.path = "/x";
        s.alpn = std::vector<std::string>{};
        s.sni = "";
      },
      R"({"network":"xhttp","security":"tls",)" + kSockopt +
          R"(,"tlsSettings":{"alpn":[],"fingerprint":"chrome","serverName":""},)"
          R"("xhttpSettings":{"mode":"packet-up","path":"/x"}})");
  // Under ws the alpn is always ["http/1.1"] and the mode never appears, whatever the server sets.
  add("ws ignores the alpn list and the mode",
      [](ProtocolServer& s) {
        s.transport = "ws";
        s.alpn = std::vector<std::string>{"h2", "http/1.1"};
        s.mode = "stream-one";
        s.path = "/ws";
      },
      R"({"network":"ws","security":"tls",)" + kSockopt +
          R"(,"tlsSettings":{"alpn":["http/1.1"],"fingerprint":"chrome","serverName":"vpn.example.com"},)"
          R"("wsSettings":{"path":"/ws"}})");
  // Reality replaces tlsSettings with realitySettings; missing keys become empty strings and
  // spiderX is always "".
  add("reality over ws without its keys",
      [](ProtocolServer& s) {
        s.security = "reality";
        s.transport = "ws";
      },
      R"({"network":"ws","realitySettings":{"fingerprint":"chrome","publicKey":"",)"
      R"("serverName":"vpn.example.com","shortId":"","spiderX":""},"security":"reality",)" +
          kSockopt + R"(,"wsSettings":{"path":"/"}})");
  add("reality over xhttp with its keys",
      [](ProtocolServer& s) {
        s.security = "reality";
        s.fingerprint = "safari";
        s.public_key = "pk";
        s.short_id = "ab12";
        s.sni = "www.example.org";
      },
      R"({"network":"xhttp","realitySettings":{"fingerprint":"safari","publicKey":"pk",)"
      R"("serverName":"www.example.org","shortId":"ab12","spiderX":""},"security":"reality",)" +
          kSockopt + R"(,"xhttpSettings":{"mode":"auto","path":"/"}})");
  // Only the exact lowercase "reality" selects Reality: a capital letter or a trailing space falls
  // back to TLS.
  for (const char* security : {"Reality", "tls", "REALITY "}) {
    add("other security values keep TLS", [&](ProtocolServer& s) { s.security = security; },
        R"({"network":"xhttp","security":"tls",)" + kSockopt +
            R"(,"tlsSettings":{"alpn":["h2"],"fingerprint":"chrome","serverName":"vpn.example.com"},)"
            R"("xhttpSettings":{"mode":"auto","path":"/"}})");
  }
  return cases;
}

TEST(XrayConfig, StreamSettingsFollowTheServersFields) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_xray_config(c.server, 10800, 10900)["outbounds"][0]["streamSettings"].dump(), c.stream);
  }
}

TEST(XrayConfig, AwkwardServerTextIsEscapedAndSurvivesARoundTrip) {
  auto s = server("h\"o\\st\n.example");
  s.uuid = "";  // accepted and written unchanged
  s.transport = "ws";
  s.path = "/p\"a\\th\t\x01\x1f/путь/😀";
  s.sni = "сервер.рф";
  auto text = xray_config_text(build_xray_config(s, 10800, std::nullopt));
  EXPECT_NE(text.find(R"("address": "h\"o\\st\n.example")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("path": "/p\"a\\th\t\u0001\u001f/путь/😀")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("serverName": "сервер.рф")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id": "")"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto back = json::parse(text);
  EXPECT_EQ(back["outbounds"][0]["settings"]["vnext"][0]["address"], s.host);
  EXPECT_EQ(back["outbounds"][0]["streamSettings"]["wsSettings"]["path"], *s.path);
}

// The cases fit this order: exact "reality" gives Reality; else exact "ws" with cf_worker true
// gives WS+CF; else cdn true gives XHTTP+CDN; else exact "ws" gives WS; anything else is XHTTP.
// For example ws with cdn but no cf_worker is XHTTP+CDN, and "WS" in capitals is plain XHTTP.
TEST(XrayConfig, DisplayNameTakesTheFirstRuleThatMatches) {
  struct Case {
    std::optional<std::string> security, transport;
    std::optional<bool> cdn, cf_worker;
    const char* name;
  };
  const Case cases[] = {
      {"reality", "ws", true, true, "VLESS+Reality"},
      {"Reality", "ws", std::nullopt, true, "VLESS+WS+CF"},
      {std::nullopt, "ws", true, std::nullopt, "VLESS+XHTTP+CDN"},
      {std::nullopt, "ws", true, true, "VLESS+WS+CF"},
      {std::nullopt, "ws", false, false, "VLESS+WS"},
      {std::nullopt, "WS", std::nullopt, true, "VLESS+XHTTP"},
      {std::nullopt, std::nullopt, std::nullopt, true, "VLESS+XHTTP"},
      {std::nullopt, std::nullopt, true, std::nullopt, "VLESS+XHTTP+CDN"},
      {"tls", "xhttp", false, std::nullopt, "VLESS+XHTTP"},
  };
  for (const auto& c : cases) {
    auto s = server();
    s.security = c.security;
    s.transport = c.transport;
    s.cdn = c.cdn;
    s.cf_worker = c.cf_worker;
    EXPECT_EQ(xray_display_name(s), c.name);
  }
}

}  // namespace
}  // namespace korvanta
