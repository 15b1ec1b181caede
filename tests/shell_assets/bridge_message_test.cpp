/*
 * Checks the pieces of the page bridge that need no web view: decoding of the JSON messages the
 * page posts, decoding of the event listen and unlisten arguments, the page origin test, the
 * listener registry, and the reply and event texts sent back to the page. Each decode result
 * carries either a value or an error text, and the cases match error texts by substring, so a
 * reworded message must keep those parts.
 */
#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/event_listeners.h"
#include "shell/page_origin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanta::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `args` is optional and a JSON null counts as absent; both decode to an empty object.
TEST(BridgeMessage, Decoding) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view cmd_or_error;
    std::string_view args;
  } cases[] = {
      {R"({"cmd":"get_status","args":{}})", true, "get_status", "{}"},
      {R"({"cmd":"set_subscription_url","args":{"url":"https://x/y"}})", true, "set_subscription_url",
       R"({"url":"https://x/y"})"},
      {R"({"cmd":"get_status"})", true, "get_status", "{}"},
      {R"({"cmd":"get_status","args":null})", true, "get_status", "{}"},
      {"not json", false, "not JSON", ""},
      {"", false, "not JSON", ""},
      {R"({"cmd":"get_status")", false, "not JSON", ""},
      {std::string_view("{\"cmd\":\"get_status\"}\0\xFF", 22), false, "not JSON", ""},
      {R"(["get_status"])", false, "expected an object", ""},
      {R"("get_status")", false, "expected an object", ""},
      {R"({"args":{}})", false, "missing command name", ""},
      {R"({"cmd":7,"args":{}})", false, "non-empty string", ""},
      {R"({"cmd":"","args":{}})", false, "non-empty string", ""},
      {R"({"cmd":"get_status","args":[1]})", false, "must be an object", ""},
      {R"({"cmd":"get_status","args":"x"})", false, "must be an object", ""},
  };
  for (const auto& c : cases) {
    // The decoder gets the whole view, so the 22-byte case (a valid 20-character message, a NUL
    // and a 0xFF byte) must fail instead of being read only up to the NUL.
    auto m = decode_bridge_message(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m->cmd, c.cmd_or_error);
      // dump() gives compact JSON, so an absent or null `args` shows as `{}`.
      EXPECT_EQ(m->args.dump(), c.args);
    } else {
      EXPECT_THAT(m.error(), HasSubstr(c.cmd_or_error)) << c.text;
    }
  }
}

// `target` may be left out of a listen; `handler` must be a non-negative integer, so a string, -1
// and 1.5 are all refused; an event name must be non-empty and may not hold a space.
TEST(BridgeMessage, EventArguments) {
  struct Case {
    std::string_view args;
    bool listen;  // else unlisten
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"event":"connection-status","target":{"kind":"Any"},"handler":3})", true, ""},
      {R"({"event":"connection-status","handler":3})", true, ""},
      {R"({"target":{"kind":"Any"},"handler":3})", true, "missing required key event"},
      {R"({"event":5,"handler":3})", true, "expected a string"},
      {R"({"event":"a b","handler":3})", true, "event names may only hold"},
      {R"({"event":"","handler":3})", true, "event names may only hold"},
      {R"({"event":"x","handler":"3"})", true, "`handler`"},
      {R"({"event":"x","handler":-1})", true, "`handler`"},
      {R"({"event":"x","handler":1.5})", true, "`handler`"},
      {R"({"event":"x"})", true, "missing required key handler"},
      {R"({"event":"x","target":"Any","handler":1})", true, "`target`"},
      {R"({"event":"connection-status","eventId":4})", false, ""},
      {R"({"event":"connection-status"})", false, "missing required key eventId"},
      {R"({"event":"connection-status","eventId":"4"})", false, "`eventId`"},
      {R"({"eventId":4})", false, "missing required key event"},
  };
  for (const auto& c : cases) {
    auto json = nlohmann::json::parse(c.args);
    std::optional<std::string> error;
    if (c.listen) {
      auto r = decode_listen_args(json);
      if (!r) error = r.error();
    } else {
      auto r = decode_unlisten_args(json);
      if (!r) error = r.error();
    }
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so `*error` is reached
      // only when an error is present.
      EXPECT_FALSE(error) << c.args << ": " << *error;
    } else {
      ASSERT_TRUE(error) << c.args;
      EXPECT_THAT(*error, HasSubstr(c.error)) << c.args;
      // Every error text names the command it came from.
      EXPECT_THAT(*error, HasSubstr(c.listen ? "plugin:event|listen" : "plugin:event|unlisten"));
    }
  }
  auto ok = decode_listen_args(nlohmann::json::parse(R"({"event":"tun-active","handler":12})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->event, "tun-active");
  EXPECT_EQ(ok->handler, 12u);
}

// Only the page scheme with a host of exactly `localhost` passes: a longer host, a port, user
// info, another scheme or the text appearing later in a URI are refused, while a missing path or a
// query is accepted.
TEST(PageOrigin, OnlyThePageSchemeOnLocalhost) {
  struct Case {
    std::string_view uri;
    bool ok;
  } cases[] = {
      {"korvanta://localhost/index.html", true},
      {"korvanta://localhost/", true},
      {"korvanta://localhost", true},
      {"korvanta://localhost?x=1", true},
      {"korvanta://localhost.evil.example/index.html", false},
      {"korvanta://localhost:8080/index.html", false},
      {"korvanta://localhostx/", false},
      {"korvanta://user@localhost/", false},
      {"http://localhost/index.html", false},
      {"https://example.com/korvanta://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_origin(c.uri), c.ok) << c.uri;
  // page_url puts the page origin and a slash in front of the given path.
  EXPECT_EQ(page_url("index.html"), "korvanta://localhost/index.html");
}

// Listener ids are distinct across events, an unlisten needs both the event and its id, and
// handlers come back in the order they were added.
TEST(EventListeners, ListenDeliverUnlisten) {
  EventListeners l;
  auto a = l.listen("connection-status", 7);
  auto b = l.listen("tun-active", 8);
  auto c = l.listen("connection-status", 9);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_THAT(l.handlers_for("connection-status"), ElementsAre(7, 9));
  l.unlisten("tun-active", a);  // the id of another event changes nothing
  l.unlisten("connection-status", 999);
  EXPECT_THAT(l.handlers_for("connection-status"), ElementsAre(7, 9));
  l.unlisten("connection-status", a);
  EXPECT_THAT(l.handlers_for("connection-status"), ElementsAre(9));
  l.clear();
  EXPECT_TRUE(l.handlers_for("tun-active").empty());
  EXPECT_GT(l.listen("tun-active", 8), c);  // ids are not reused after a reload
}

TEST(BridgeTexts, RepliesAndEventDelivery) {
  // reply_resolved takes the value as JSON text and puts it under `value`, with `ok` true.
  auto ok = nlohmann::json::parse(reply_resolved(R"({"connected":false})"));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["value"]["connected"], false);
  auto null = nlohmann::json::parse(reply_resolved("null"));
  EXPECT_TRUE(null["value"].is_null());

  // The rejection text must come back unchanged after parsing, quotes, backslash and non-ASCII
  // character included.
  auto bad = nlohmann::json::parse(reply_rejected("Command \"x\" not found \u2014 \\"));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "Command \"x\" not found \u2014 \\");
  // Text that is not UTF-8 still makes a well-formed reply.
  EXPECT_TRUE(nlohmann::json::accept(reply_rejected("bad \xff byte")));

  // The delivery script calls run only when window.__KORVANTA__ exists, passing the handler id and
  // the payload as written.
  EXPECT_EQ(event_delivery_script(4, R"({"connected":true})"),
            R"(window.__KORVANTA__&&window.__KORVANTA__.run(4,{"connected":true});)");
  EXPECT_THAT(std::string(bridge_script()), HasSubstr("messageHandlers.ipc"));
}

}  // namespace
}  // namespace korvanta::shell
