/*
 * Tests the subscription decoder and the strict JSON reader under it, using documents built from
 * text fragments. Each body is checked for acceptance or refusal, and accepted ones for the fields
 * they yield. decode_subscription is called directly, and read_subscription_response must turn
 * every refusal into one fixed body-decoding error. Both the object form and a positional array
 * form are read, for the document, settings, whitelist_mode, emergency and servers. Skipped
 * members need only be well formed, while kept text and numbers get further checks. The
 * StrictReader tests compare json::read with nlohmann's parse and pin the kind and byte offset of
 * each error.
 */
#include "config/subscription_reader.h"
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta {
namespace {

// Shared routing and settings members: every list is empty and the settings are zero and empty
// text, which MinimalDocumentIsAccepted expects back.
const std::string kRouting = R"("routing":{"ru_exit":[],"warp":[],"block":[]})";
const std::string kSettings = R"("settings":{"device_limit":0,"expire_at":""})";

// A document with version 3 and `extra` members appended to the root object.
std::string doc(const std::string& extra = "", const std::string& version = "3") {
  // `extra` is pasted straight after the settings member, so it must begin with a comma to be a
  // member. `version` is raw JSON text, so cases can pass fractions, strings or null there.
  return R"({"version":)" + version + R"(,"protocols":[],)" + kRouting + "," + kSettings + extra + "}";
}

// A document with one protocol group holding the one server `server` (an object or array text).
std::string with_server_value(const std::string& server) {
  // The server text goes raw inside the servers array, so passing an array text here tests the
  // positional server form.
  return R"({"version":3,"protocols":[{"type":"vless_ws","priority":1,"servers":[)" + server + "]}]," + kRouting +
         "," + kSettings + "}";
}
// `members` is wrapped in braces to make an object server, so it must not start with a comma.
std::string with_server(const std::string& members) { return with_server_value("{" + members + "}"); }

// The smallest accepted server: host and port. The "server without port" case shows that port is
// required.
const std::string kServer = R"("host":"h.example","port":443)";

// An empty protocols list with zero and empty settings is enough. Leaving out whitelist_mode and
// emergency leaves both unset.
TEST(SubscriptionDocument, MinimalDocumentIsAccepted) {
  auto c = decode_subscription(doc());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->version, 3u);
  EXPECT_TRUE(c->protocols.empty());
  EXPECT_EQ(c->settings.device_limit, 0u);
  EXPECT_EQ(c->settings.expire_at, "");
  EXPECT_FALSE(c->whitelist_mode);
  EXPECT_FALSE(c->emergency);
}

// Each body must be refused twice: decode_subscription fails, and read_subscription_response on a
// 200 reply carrying it reports only the generic decoding text.
TEST(SubscriptionDocument, RefusedDocuments) {
  struct Case {
    const char* why;
    std::string body;
  };
  // Covers version range and type (4294967296 is one past the unsigned 32-bit maximum; fraction,
  // exponent, sign, -0, text, null), duplicate members, wrong types inside routing, settings and
  // servers, bytes after the value, malformed or out-of-range numbers, bad UTF-8, a BOM, non-JSON
  // bodies, and positional arrays of lengths the reader refuses.
  const Case cases[] = {
      {"no version", R"({"protocols":[],)" + kRouting + "," + kSettings + "}"},
      {"version in other case", R"({"Version":3,"protocols":[],)" + kRouting + "," + kSettings + "}"},
      {"version too big", doc("", "4294967296")},
      {"version with fraction", doc("", "3.0")},
      {"version with exponent", doc("", "3e0")},
      {"negative version", doc("", "-3")},
      {"negative zero", doc("", "-0")},
      {"version as text", doc("", R"("3")")},
      {"version null", doc("", "null")},
      {"duplicate version", doc(R"(,"version":3)")},
      {"no routing", R"({"version":3,"protocols":[],)" + kSettings + "}"},
      {"routing list of numbers", R"({"version":3,"protocols":[],"routing":{"ru_exit":[1],"warp":[],"block":[]},)" + kSettings + "}"},
      {"settings without expire_at", R"({"version":3,"protocols":[],)" + kRouting + R"(,"settings":{"device_limit":0}})"},
      {"duplicate host", with_server(kServer + R"(,"host":"b")")},
      {"port beyond range", with_server(R"("host":"h","port":65536)")},
      {"port negative", with_server(R"("host":"h","port":-1)")},
      {"username a number", with_server(kServer + R"(,"username":5)")},
      {"alpn holding a number", with_server(kServer + R"(,"alpn":["h2",1])")},
      {"cdn a string", with_server(kServer + R"(,"cdn":"yes")")},
      {"server without port", with_server(R"("host":"h")")},
      {"enabled null", doc(R"(,"whitelist_mode":{"enabled":null})")},
      {"cdn_mode null", doc(R"(,"emergency":{"cdn_mode":null})")},
      {"emergency a list of numbers", doc(R"(,"emergency":[1])")},
      {"second value after the document", doc() + " {}"},
      {"garbage after the document", doc() + "x"},
      {"NUL after the document", doc() + '\0'},
      {"NUL and invalid UTF-8 after the document", doc() + '\0' + "\xFF"},
      {"ignored member holding a malformed number", doc(R"(,"ignored":1e)")},
      {"padding beyond the double range", with_server(kServer + R"(,"padding":1e400)")},
      {"byte-order mark", "\xEF\xBB\xBF" + doc()},
      {"invalid UTF-8 in a string", doc(",\"x\":\"\xC3\x28\"")},
      {"lone continuation byte", doc(",\"x\":\"\x80\"")},
      {"HTML page", "<!DOCTYPE html><html><body>Bad gateway</body></html>"},
      {"empty body", ""},
      {"comment", doc() + "// done"},
      {"top-level array of three", R"([3,[],{"ru_exit":[],"warp":[],"block":[]}])"},
      {"top-level array of seven", R"([3,[],[[],[],[]],[0,""],null,null,null])"},
      {"server array of 14",
       with_server_value(R"(["h",1,null,null,null,null,null,null,null,null,null,null,null,null])")},
      {"server array of 18",
       with_server_value(R"(["h",1,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])")},
  };
  // ASSERT on the response read stops the loop at the first case that it lets through.
  for (const auto& c : cases) {
    auto r = decode_subscription(c.body);
    EXPECT_FALSE(r) << c.why;
    // A 200 reply with this body and no client error, so only the decoder can produce the refusal.
    http::Response resp{200, c.body, std::nullopt};
    auto read = read_subscription_response(resp);
    ASSERT_FALSE(read) << c.why;
    EXPECT_EQ(read.error().text(), "error decoding response body") << c.why;
  }
}

TEST(SubscriptionDocument, AcceptedVariants) {
  // 4294967295 is accepted while 4294967296 above is refused, so version holds the full unsigned
  // 32-bit range and nothing more.
  EXPECT_EQ(decode_subscription(doc("", "4294967295"))->version, 4294967295u);
  // The decoder takes version 2; the message notes that the version rule is applied by the fetch,
  // not here.
  EXPECT_EQ(decode_subscription(doc("", "2"))->version, 2u) << "the version rule is the fetch's";
  // JSON whitespace is allowed on both sides of the document.
  EXPECT_TRUE(decode_subscription(" \t\r\n" + doc() + " \n\t\r"));
  // A skipped value need only be well formed, whatever range its numbers have.
  EXPECT_TRUE(decode_subscription(doc(R"(,"ignored":1e400)")));
  // The same holds inside an unknown server member: numbers past the double range in both
  // directions don't cause a refusal.
  EXPECT_TRUE(decode_subscription(with_server(kServer + R"(,"extra":{"n":[-1e400,1e-400]})")));
  // A root-level expire_at is an unknown member and is skipped, so settings.expire_at keeps the
  // settings object's empty value.
  EXPECT_EQ(decode_subscription(doc(R"(,"expire_at":"whenever")"))->settings.expire_at, "");

  // An empty emergency object yields a present EmergencyConfig with default fields.
  auto e = decode_subscription(doc(R"(,"emergency":{})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->emergency, EmergencyConfig{});
  // A null emergency reads as absent, while a null inside it (cdn_mode null above) is refused.
  EXPECT_FALSE(decode_subscription(doc(R"(,"emergency":null)"))->emergency);
  // The array form fills EmergencyConfig by position, with missing items defaulting. The object
  // case shows the aggregate's order is cdn_mode, then whitelist_mode.
  EXPECT_EQ(decode_subscription(doc(R"(,"emergency":[true])"))->emergency, (EmergencyConfig{true, false}));
  EXPECT_EQ(decode_subscription(doc(R"(,"emergency":{"whitelist_mode":true,"cdn_mode":false})"))->emergency,
            (EmergencyConfig{false, true}));

  // As with emergency, an empty object gives a present config with default fields.
  auto w = decode_subscription(doc(R"(,"whitelist_mode":{})"));
  ASSERT_TRUE(w && w->whitelist_mode);
  EXPECT_EQ(*w->whitelist_mode, WhitelistModeConfig{});
  // Positional whitelist_mode: enabled, then protocols, then reality_sni.
  auto w2 = decode_subscription(doc(R"(,"whitelist_mode":[true,[{"type":"naive","priority":2,"servers":[]}],["a.ru"]])"));
  ASSERT_TRUE(w2 && w2->whitelist_mode);
  EXPECT_TRUE(w2->whitelist_mode->enabled);
  EXPECT_EQ(w2->whitelist_mode->protocols.at(0).type, "naive");
  EXPECT_EQ(w2->whitelist_mode->reality_sni, std::vector<std::string>{"a.ru"});

  // The whole document as an array: version, protocols, routing as [ru_exit, warp, block],
  // settings as [device_limit, expire_at]. Four items leave whitelist_mode and emergency unset;
  // the refused arrays of three and seven items bound the accepted lengths.
  auto arr = decode_subscription(R"([7,[],[["r"],[],[]],[5,"2030-01-01"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->version, 7u);
  EXPECT_EQ(arr->routing.ru_exit, std::vector<std::string>{"r"});
  EXPECT_EQ(arr->settings.device_limit, 5u);
  EXPECT_FALSE(arr->whitelist_mode);
  EXPECT_FALSE(arr->emergency);
  // A sixth item is emergency, here in object form with whitelist_mode null in fifth place.
  EXPECT_TRUE(decode_subscription(R"([3,[],[[],[],[]],[0,""],null,{"cdn_mode":true}])")->emergency->cdn_mode);
}

TEST(SubscriptionDocument, ServerFields) {
  // Mixes a null member, an empty array, nested padding and extra values, and an escaped sni, to
  // show what is kept and how.
  auto c = decode_subscription(with_server(
      kServer + R"(,"username":null,"uuid":"u-1","alpn":[],"padding":{"a":[1,{"b":null}]},"cdn":true,)"
                R"("extra":{"deep":{"deeper":[1,2,{"x":"y"}]}},"sni":"s\u00e9\n")"));
  ASSERT_TRUE(c);
  const auto& s = c->protocols.at(0).servers.at(0);
  EXPECT_EQ(s.host, "h.example");
  EXPECT_EQ(s.port, 443);
  // A null username reads as absent, the same as the missing password.
  EXPECT_FALSE(s.username);
  EXPECT_FALSE(s.password);
  EXPECT_EQ(s.uuid, "u-1");
  ASSERT_TRUE(s.alpn);
  EXPECT_TRUE(s.alpn->empty());
  // padding keeps any JSON value whole, compared here as a parsed tree.
  EXPECT_EQ(s.padding, nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
  EXPECT_EQ(s.cdn, true);
  EXPECT_FALSE(s.cf_worker);
  EXPECT_EQ(s.sni, "s\xC3\xA9\n");
  EXPECT_EQ(c->protocols.at(0).type, "vless_ws");
  EXPECT_EQ(c->protocols.at(0).priority, 1u);

  // An empty-string padding is kept as a value, but a null padding reads as absent, so the two
  // differ.
  auto empty_padding = decode_subscription(with_server(kServer + R"(,"padding":"")"));
  EXPECT_EQ(empty_padding->protocols[0].servers[0].padding, nlohmann::json(""));
  EXPECT_FALSE(decode_subscription(with_server(kServer + R"(,"padding":null)"))->protocols[0].servers[0].padding);
  // Port 0 is accepted; the refused cases put the bounds just outside, at -1 and 65536.
  EXPECT_EQ(decode_subscription(with_server(R"("host":"h","port":0)"))->protocols[0].servers[0].port, 0);

  // Sixteen items, the accepted length between the refused 14 and 18. Counting from 0, username is
  // item 2, transport 5, padding 8, alpn 11 and cdn 15, and null slots leave their fields unset.
  auto sixteen = decode_subscription(with_server_value(R"(["h",80,"u","p",null,"ws","/p",null,7,null,null,["h2"],null,null,null,true])"));
  ASSERT_TRUE(sixteen);
  const auto& a = sixteen->protocols[0].servers[0];
  EXPECT_EQ(a.username, "u");
  EXPECT_EQ(a.transport, "ws");
  EXPECT_EQ(a.padding, nlohmann::json(7));
  EXPECT_EQ(a.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(a.cdn, true);
  EXPECT_FALSE(a.cf_worker);
}

// Builds `depth` opening then closing brackets, an array nested `depth` levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SubscriptionDocument, NestingLimits) {
  // The document's object is level 1, a server object level 5, so padding's value starts at 6.
  auto padding = [](std::size_t levels) { return with_server(kServer + R"(,"padding":)" + nested(levels)); };
  // Starting at level 6, 122 levels reach level 127, the deepest accepted, while 123 reach 128 and
  // are refused.
  EXPECT_TRUE(decode_subscription(padding(127 - 5)));
  EXPECT_FALSE(decode_subscription(padding(128 - 5)));
  EXPECT_FALSE(decode_subscription(padding(10'000)));
  // A document nested too deep, and a run of brackets that never closes, are both refused.
  EXPECT_FALSE(decode_subscription(nested(10'000)));
  EXPECT_FALSE(decode_subscription(std::string(10'000, '[')));
  // An ignored member may nest as deep as it likes when it is well formed.
  EXPECT_TRUE(decode_subscription(doc(R"(,"ignored":)" + nested(10'000))));
  // Duplicate names inside a skipped member are not checked, unlike in kept objects.
  EXPECT_TRUE(decode_subscription(doc(R"(,"ignored":{"a":1,"a":2})")));
  // Skipped members must still be well formed, so unclosed brackets fail there too.
  EXPECT_FALSE(decode_subscription(doc(R"(,"ignored":)" + std::string(10'000, '['))));
}

// A skipped value needs only RFC 8259's grammar, which allows any \uXXXX escape; a kept text is
// still refused for a lone surrogate.
TEST(SubscriptionDocument, LoneSurrogatesOnlyWhereTheTextIsKept) {
  // `read` is the expected result of ok() for the body.
  struct Case {
    const char* why;
    std::string body;
    bool read;
  };
  const Case cases[] = {
      {"a skipped member", doc(R"(,"s":"\ud800x")"), true},
      {"a skipped low surrogate", doc(R"(,"s":"\udc00")"), true},
      {"deep in a skipped member", doc(R"(,"s":{"t":["\udbff\u0041",{"\udfff":1}]})"), true},
      {"the name of a skipped member", doc(R"(,"\ud800":1)"), true},
      {"a pair in a kept text", with_server(R"("host":"\ud83d\ude00","port":1)"), true},
      {"a kept text", with_server(R"("host":"\ud800x","port":1)"), false},
      {"a kept low surrogate", with_server(R"("host":"\udc00","port":1)"), false},
      {"a high surrogate before another escape", with_server(R"("host":"\ud800\n","port":1)"), false},
      {"kept padding", with_server(kServer + R"(,"padding":["\ud800"])"), false},
      {"a name inside kept padding", with_server(kServer + R"(,"padding":{"\udc00":1})"), false},
      {"a skipped member with a bad escape", doc(R"(,"s":"\u12G4")"), false},
      {"a skipped member with invalid UTF-8", doc(",\"s\":\"\xC0\x80\""), false},
  };
  for (const auto& c : cases) {
    auto r = decode_subscription(c.body);
    EXPECT_EQ(r.ok(), c.read) << c.why << ": " << (r ? "" : r.error());
  }
  // The refusal text carries the reader's surrogate message.
  auto kept = decode_subscription(with_server(R"("host":"\ud800x","port":1)"));
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"),
            std::string::npos)
      << kept.error();
  // A valid surrogate pair decodes to the single code point U+1F600, in UTF-8.
  EXPECT_EQ(decode_subscription(with_server(R"("host":"\ud83d\ude00","port":1)"))->protocols[0].servers[0].host,
            "\U0001F600");
}

// Three 20 MiB bodies must each come back as an error: an unclosed bracket run, bytes invalid as
// UTF-8, and a string that never ends.
TEST(SubscriptionDocument, HugeBodiesAreRefusedWithoutCrashing) {
  std::string open(20 * 1024 * 1024, '[');
  EXPECT_FALSE(decode_subscription(open));
  std::string junk(20 * 1024 * 1024, '\xFF');
  EXPECT_FALSE(decode_subscription(junk));
  std::string unterminated = R"({"version":3,"x":")" + std::string(20 * 1024 * 1024, 'a');
  EXPECT_FALSE(decode_subscription(unterminated));
}

// When the reply already carries a client error, that error's text (with its detail after ": ") is
// reported, not the decoding error.
TEST(SubscriptionDocument, UnreadableBodyKeepsTheClientError) {
  http::Response resp{200, "", http::Error(http::Error::Kind::Body, "error reading a body from connection", {"reset"})};
  auto r = read_subscription_response(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error reading a body from connection: reset");
}

// The reader's own lexer against RFC 8259, and against nlohmann's reading of what both accept.
TEST(StrictReader, Grammar) {
  // Shape::any() accepts any value, so only the grammar is tested.
  static constexpr json::Shape any = json::Shape::any();
  // Includes escapes, an escaped NUL, raw multibyte UTF-8, -0 and integers past the 64-bit ranges.
  // 1e-400 underflows and is accepted, while 1e400 is refused below. Each must match nlohmann's
  // parse in both value and type.
  const std::string accepted[] = {
      R"("\u00e9\u00E9\ud83d\ude00")", R"("a\"\\\/\b\f\n\r\tz")", R"("\u0000")", "\"ж€😀\"",
      "-0", "0", "0.5e-3", "1E+2", "-12.25", "1e-400", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", " [ ] ", "{}", " \t\r\n{ \"a\" : [ true , false , null ] } ",
  };
  for (const auto& text : accepted) {
    auto v = json::read(text, any);
    ASSERT_TRUE(v) << text << ": " << v.error().text;
    auto expected = nlohmann::json::parse(text);
    EXPECT_EQ(*v, expected) << text;
    EXPECT_EQ(v->type(), expected.type()) << text;
  }
  // `byte` is a 1-based offset and may point one past the end: "01" fails at 2, "" at 1, "  " at
  // 3.
  struct Refused {
    std::string text;
    json::ReadError::Kind kind;
    std::size_t byte;
  };
  using K = json::ReadError::Kind;
  // Syntax covers grammar, bad UTF-8, lone surrogates and numbers past the double range. Form
  // covers duplicate names, reported at the duplicate's value (byte 12), and depth beyond 127,
  // reported at the 128th bracket.
  const Refused refused[] = {
      {"01", K::Syntax, 2},        {"-", K::Syntax, 2},         {"1.", K::Syntax, 3},
      {".5", K::Syntax, 1},        {"1e", K::Syntax, 3},        {"1e+", K::Syntax, 4},
      {"+1", K::Syntax, 1},        {"tru", K::Syntax, 1},       {"nul", K::Syntax, 1},
      {"\"abc", K::Syntax, 5},     {R"("\x")", K::Syntax, 3},  {R"("\u12")", K::Syntax, 2},
      {"\"a\tb\"", K::Syntax, 3}, {"\"\xC0\x80\"", K::Syntax, 2}, {"\"\xED\xA0\x80\"", K::Syntax, 2},
      {"\"\xF4\x90\x80\x80\"", K::Syntax, 2}, {"\"\xE2\x82\"", K::Syntax, 2}, {"[1,]", K::Syntax, 4},
      {R"({"a":1,})", K::Syntax, 8}, {R"({"a" 1})", K::Syntax, 6}, {"{1:2}", K::Syntax, 2},
      {"[1 2]", K::Syntax, 4},     {"", K::Syntax, 1},          {"  ", K::Syntax, 3},
      {"1 2", K::Syntax, 3},       {"\xEF\xBB\xBF" "1", K::Syntax, 1}, {std::string("1\0", 2), K::Syntax, 2},
      {R"(["\ud800"])", K::Syntax, 2}, {R"({"\udc00":1})", K::Syntax, 2}, {"[1e400]", K::Syntax, 2},
      {R"({"a":1,"a":2})", K::Form, 12}, {std::string(200, '['), K::Form, 128},
  };
  for (const auto& c : refused) {
    auto v = json::read(c.text, any);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().text;
    EXPECT_EQ(v.error().byte, c.byte) << c.text << ": " << v.error().text;
  }
}

// Even with the any shape, duplicates, bytes after the value and out-of-range numbers are refused,
// and accepted values are kept whole.
TEST(StrictReader, AnyShapeRefusesDuplicatesAndKeepsEverything) {
  static constexpr json::Shape any = json::Shape::any();
  EXPECT_FALSE(json::read(R"({"a":1,"a":1})", any));
  EXPECT_FALSE(json::read(std::string("1") + '\0' + "\xFF", any));
  EXPECT_FALSE(json::read(R"({"a":1e400})", any));
  auto v = json::read(R"({"a":[1,-2,3.5,"x",null,true]})", any);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":[1,-2,3.5,"x",null,true]})"));
  // exact_unsigned holds only for an unsigned integer equal to the expected number; a signed -1
  // and a float 1.0 fail.
  EXPECT_TRUE(json::exact_unsigned(nlohmann::json(5u), 5));
  EXPECT_FALSE(json::exact_unsigned(nlohmann::json(6u), 5));
  EXPECT_FALSE(json::exact_unsigned(nlohmann::json(-1), 5));
  EXPECT_FALSE(json::exact_unsigned(nlohmann::json(1.0), 5));
}

}  // namespace
}  // namespace korvanta
