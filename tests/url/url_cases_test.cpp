// Our own cases: what the subscription fetch and the NaiveProxy transport rely on, the accessors
// the vectors do not reach (host kind, absent versus empty parts) and the error texts.

#include "platform/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvanta::url {
namespace {

Url parse_ok(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.ok()) << text << ": " << (u.ok() ? "" : u.error());
  return u.ok() ? std::move(u).value() : std::move(Url::parse("https://invalid.test/").value());
}

TEST(UrlCases, ProxyAddressWithCredentials) {
  struct Case {
    const char* address;
    const char* username;
    const char* password;
    const char* href;
  };
  const Case cases[] = {
      {"https://proxy.example.net:443", "user", "secret", "https://user:secret@proxy.example.net/"},
      {"https://proxy.example.net:8443", "user", "secret", "https://user:secret@proxy.example.net:8443/"},
      {"https://proxy.example.net:443", "us@er", "pa:ss", "https://us%40er:pa%3Ass@proxy.example.net/"},
      {"https://proxy.example.net:443", "a b/c", "x?y#z%", "https://a%20b%2Fc:x%3Fy%23z%@proxy.example.net/"},
      {"https://proxy.example.net:443", "user", "", "https://user@proxy.example.net/"},
      {"https://proxy.example.net:443", "", "secret", "https://:secret@proxy.example.net/"},
      {"https://[2001:db8::1]:8443", "user", "secret", "https://user:secret@[2001:db8::1]:8443/"},
      {"https://10.0.0.1:443", "имя", "пароль",
       "https://%D0%B8%D0%BC%D1%8F:%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@10.0.0.1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Url u = parse_ok(c.address);
    EXPECT_TRUE(u.set_username(c.username));
    EXPECT_TRUE(u.set_password(c.password));
    EXPECT_EQ(u.href(), c.href);
    // The serialisation reads back as the same URL.
    auto again = Url::parse(u.href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, u);
    EXPECT_EQ(again->username(), u.username());
    EXPECT_EQ(again->password(), u.password());
  }
}

TEST(UrlCases, ProxyAddressWithUnbracketedIpv6Fails) {
  for (const char* address : {"https://2001:db8::1:443", "https://::1:443", "https://fe80::1%eth0:443"}) {
    EXPECT_FALSE(Url::parse(address).ok()) << address;
  }
}

TEST(UrlCases, CredentialSettersRefuseUrlsWithoutHost) {
  for (const char* text : {"mailto:someone@example.org", "file:///tmp/x", "file://server/share", "sc:/path"}) {
    SCOPED_TRACE(text);
    Url u = parse_ok(text);
    const std::string before = u.href();
    EXPECT_FALSE(u.set_username("user"));
    EXPECT_FALSE(u.set_password("secret"));
    EXPECT_EQ(u.href(), before);
  }
}

TEST(UrlCases, SubscriptionLinkPathReplacement) {
  struct Case {
    const char* link;
    const char* path;         // path of the parsed link
    const char* new_path;     // given to set_pathname
    const char* href;         // after it
  };
  const Case cases[] = {
      {"https://panel.example.com/api/sub/AbC123", "/api/sub/AbC123", "/api/sub/config",
       "https://panel.example.com/api/sub/config"},
      {"https://panel.example.com:8443/s/Tok%2Fen?x=1#frag", "/s/Tok%2Fen", "/s/config",
       "https://panel.example.com:8443/s/config?x=1#frag"},
      {"https://Panel.Example.COM/a/./b/../Tok", "/a/Tok", "/a/config", "https://panel.example.com/a/config"},
      {"https://panel.example.com", "/", "/config", "https://panel.example.com/config"},
      {"https://panel.example.com/tok", "/tok", "config", "https://panel.example.com/config"},
      {"https://panel.example.com/tok", "/tok", "/a b/c?d#e", "https://panel.example.com/a%20b/c%3Fd%23e"},
      {"https://panel.example.com/tok", "/tok", "/a/../../b\\c", "https://panel.example.com/b/c"},
      {"https://panel.example.com/tok?q", "/tok", "", "https://panel.example.com/?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Url u = parse_ok(c.link);
    EXPECT_FALSE(u.has_opaque_path());
    EXPECT_EQ(u.path(), c.path);
    u.set_pathname(c.new_path);
    EXPECT_EQ(u.href(), c.href);
  }
}

TEST(UrlCases, OpaquePathIsKeptBySetPathname) {
  Url u = parse_ok("mailto:someone@example.org?subject=x");
  EXPECT_TRUE(u.has_opaque_path());
  EXPECT_EQ(u.path(), "someone@example.org");
  u.set_pathname("/other");
  EXPECT_EQ(u.href(), "mailto:someone@example.org?subject=x");
}

TEST(UrlCases, HostKindsAndSerialisedHosts) {
  struct Case {
    const char* text;
    HostKind kind;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Panel.Example.com./x", HostKind::Domain, "panel.example.com."},
      {"https://пример.рф/", HostKind::Domain, "xn--e1afmkfd.xn--p1ai"},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/", HostKind::Domain, "xn--e1afmkfd.xn--p1ai"},
      {"https://faß.de/", HostKind::Domain, "xn--fa-hia.de"},
      {"https://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"https://017700000001/", HostKind::Ipv4, "127.0.0.1"},
      {"https://4294967295/", HostKind::Ipv4, "255.255.255.255"},
      {"https://[0:0:0:0:0:0:0:1]/", HostKind::Ipv6, "[::1]"},
      {"https://[1:0:0:2:0:0:0:3]/", HostKind::Ipv6, "[1:0:0:2::3]"},
      {"https://[1:0:2:0:3:0:4:0]/", HostKind::Ipv6, "[1:0:2:0:3:0:4:0]"},
      {"https://[::ffff:192.168.0.1]/", HostKind::Ipv6, "[::ffff:c0a8:1]"},
      {"sc://Opaque.Host/", HostKind::Opaque, "Opaque.Host"},
      {"sc:///path", HostKind::Empty, ""},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"file://localhost/etc/hosts", HostKind::Empty, ""},
      {"mailto:x@y", HostKind::None, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url u = parse_ok(c.text);
    EXPECT_EQ(u.host_kind(), c.kind);
    EXPECT_EQ(u.host(), c.host);
  }
}

// Hosts follow UTS #46 as URL hosts use it, also where IDNA2008 (libidn2's own rules) would
// decide otherwise. An empty expectation means the URL fails.
TEST(UrlCases, DomainsFollowUts46WhereIdna2008Differs) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://\u2603.example/", "xn--n3h.example"},             // a symbol IDNA2008 drops
      {"https://\U0001FAE8.example/", "xn--929h.example"},        // newer than libidn2's tables
      {"https://ab--c.\u00e9/", "ab--c.xn--9ca"},                 // no hyphen rules
      {"https://-\u00e9-.example/", "xn-----bja.example"},
      {"https://a~\u00e9/", "xn--a~-cja"},                        // not letters, digits, hyphens only
      {"https://xn--b-9ca/", ""},                                  // decodes to a mapped code point
      {"https://\u05d0.1a/", ""},                                 // Bidi rule across labels
      {"https://1a.\u05d0/", ""},
      {"https://\u05d0\u05d1.example/", "xn--4dbc.example"},
  };
  for (const auto& [in, host] : cases) {
    auto u = Url::parse(in);
    if (*host == '\0') {
      EXPECT_FALSE(u.ok()) << in << " parsed as " << u->href();
    } else {
      ASSERT_TRUE(u.ok()) << in << ": " << u.error();
      EXPECT_EQ(u->host_kind(), HostKind::Domain) << in;
      EXPECT_EQ(u->host(), std::optional<std::string_view>(host)) << in;
    }
  }
}

TEST(UrlCases, AbsentAndEmptyPartsDiffer) {
  Url plain = parse_ok("https://h/p");
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
  EXPECT_EQ(plain.port(), std::nullopt);

  Url empty = parse_ok("https://h/p?#");
  EXPECT_EQ(empty.query(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty.fragment(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty.href(), "https://h/p?#");

  Url full = parse_ok("wss://u:p@h:8080/a/b?x=1&y=2#top");
  EXPECT_EQ(full.scheme(), "wss");
  EXPECT_EQ(full.username(), "u");
  EXPECT_EQ(full.password(), "p");
  EXPECT_EQ(full.port(), std::optional<std::uint16_t>(8080));
  EXPECT_EQ(full.path(), "/a/b");
  EXPECT_EQ(full.query(), std::optional<std::string_view>("x=1&y=2"));
  EXPECT_EQ(full.fragment(), std::optional<std::string_view>("top"));
}

TEST(UrlCases, DefaultPortsAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:80/", "http://h/"},     {"https://h:443/", "https://h/"}, {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},      {"ftp://h:21/", "ftp://h/"},      {"http://h:443/", "http://h:443/"},
      {"https://h:00443/", "https://h/"}, {"https://h:0/", "https://h:0/"}, {"https://h:65535", "https://h:65535/"},
  };
  for (const auto& [in, href] : cases) {
    EXPECT_EQ(parse_ok(in).href(), href) << in;
  }
}

TEST(UrlCases, RelativeReferencesAgainstABase) {
  Url base = parse_ok("https://user@h.example:8443/a/b/c?q#f");
  const std::pair<const char*, const char*> cases[] = {
      {"../x?y", "https://user@h.example:8443/a/x?y"},
      {"?z", "https://user@h.example:8443/a/b/c?z"},
      {"#g", "https://user@h.example:8443/a/b/c?q#g"},
      {"", "https://user@h.example:8443/a/b/c?q"},
      {"//other/p", "https://other/p"},
      {"/root", "https://user@h.example:8443/root"},
      {"http:rel", "http://rel/"},
  };
  for (const auto& [in, href] : cases) {
    auto u = Url::parse(in, &base);
    ASSERT_TRUE(u.ok()) << in << ": " << u.error();
    EXPECT_EQ(u->href(), href) << in;
  }
}

TEST(UrlCases, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"panel.example.com/tok", "relative URL without a base"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:12a/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://", "empty host"},
      {"https://:443/tok", "empty host"},
      {"https://user@/tok", "empty host"},
      {"https://a<b/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
      {"https://%C3%A9%00.example/", "invalid domain character"},
      {"https://xn--a.example/", "invalid international domain name"},
  };
  for (const auto& [in, text] : cases) {
    auto u = Url::parse(in);
    ASSERT_FALSE(u.ok()) << in << " parsed as " << u->href();
    EXPECT_EQ(u.error(), text) << in;
  }
}

}  // namespace
}  // namespace korvanta::url
