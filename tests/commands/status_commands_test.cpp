/*
 * Tests for the command dispatcher, which runs each named command on a two-thread runtime and
 * settles it through one of two callbacks: a success callback given the JSON text, or a failure
 * callback given the error text. The fixture's call() turns that callback pair into a blocking
 * Reply, so each test reads like a synchronous request. The tests check the initial status and
 * proxy mode, how set_proxy_mode stores and logs a change, how bad arguments are rejected, which
 * command names are accepted, and how deliver_answer settles a body that throws, returns an error
 * or returns odd JSON.
 */
#include "lib/dispatcher.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <future>

namespace korvanta {
namespace {

// The outcome of one dispatched call: ok is true when the success callback fired, and text is the
// JSON or error text it was given.
struct Reply {
  bool ok;
  std::string text;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Each test gets a fresh runtime and a fresh context, so proxy mode and status always start from
  // their defaults, such as TunMode.
  rt::Runtime runtime{2};
  CommandContext ctx{std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(),
                     std::make_shared<Services>()};
  testing::RecordingLogger& logs = testing::RecordingLogger::install();

  // Dispatches and waits for the answer; nullopt when the name is not a command.
  std::optional<Reply> call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    // The promise is held by shared_ptr because both callbacks copy it, and a callback may run on
    // a runtime thread after this frame has moved on to fut.get().
    auto promise = std::make_shared<std::promise<Reply>>();
    auto fut = promise->get_future();
    bool taken = dispatch_command(runtime.executor(), ctx, name, std::move(args),
                                  {[promise](std::string j) { promise->set_value({true, j}); },
                                   [promise](std::string t) { promise->set_value({false, t}); }});
    // When the name is not a command, neither callback is expected to fire, so waiting on fut here
    // would block for ever.
    if (!taken) return std::nullopt;
    return fut.get();
  }
};

TEST_F(DispatcherTest, InitialStatusAndMode) {
  auto s = call("get_status");
  ASSERT_TRUE(s && s->ok);
  EXPECT_EQ(s->text,
            R"({"connected":false,"protocol":null,"server":null,"uptime_secs":0,"error":null,"exit_ip":null})");
  auto m = call("get_proxy_mode");
  EXPECT_EQ(m->text, R"("TunMode")");
}

TEST_F(DispatcherTest, SetProxyModeStoresLogsAndAnswersNull) {
  logs.clear();
  struct Case {
    const char* mode;
    const char* line;
  } cases[] = {{"SystemProxy", "Proxy mode changed: TunMode -> SystemProxy"},
               {"SystemProxy", "Proxy mode changed: SystemProxy -> SystemProxy"},
               {"TunMode", "Proxy mode changed: SystemProxy -> TunMode"}};
  // The cases run in order on one context, so each expected log line names the mode the case
  // before it left behind; the second case also shows that setting the same mode again is still
  // logged.
  for (const auto& c : cases) {
    auto r = call("set_proxy_mode", {{"mode", c.mode}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->text, "null");
    EXPECT_EQ(call("get_proxy_mode")->text, std::string("\"") + c.mode + "\"");
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
  }
}

TEST_F(DispatcherTest, BadArgumentsAreRejectedNamingArgumentAndCommand) {
  // Each case is bad in a different way: the key is missing, the value is not a known mode, the
  // value is not a string, the key's case differs, or the arguments are not an object at all.
  const nlohmann::json cases[] = {
      nlohmann::json::object(), {{"mode", "tun"}}, {{"mode", 3}}, {{"mode", nullptr}}, {{"Mode", "TunMode"}},
      nlohmann::json::array(), "TunMode"};
  for (const auto& args : cases) {
    auto r = call("set_proxy_mode", args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << args.dump();
    EXPECT_NE(r->text.find("`mode`"), std::string::npos) << r->text;
    EXPECT_NE(r->text.find("set_proxy_mode"), std::string::npos) << r->text;
    // A rejected call must not change the stored mode, so it stays at the default every time.
    EXPECT_EQ(call("get_proxy_mode")->text, R"("TunMode")");
  }
}

TEST_F(DispatcherTest, OnlyExactNamesAreCommands) {
  // Names are matched exactly: a different case, extra spaces, a different spelling, an empty name
  // and a shell-plugin-style name are all refused.
  for (auto name : {"Get_status", "get_status ", " get_status", "getStatus", "", "plugin:event|listen"})
    EXPECT_FALSE(call(name)) << name;
  // The link commands reach the credential store and the data folder, connect and disconnect
  // the desktop's settings too; their routing is tested where those are private to the test.
  for (auto name : {"get_status", "get_current_status", "check_for_updates",
                    "install_update", "set_proxy_mode", "get_proxy_mode"})
    EXPECT_TRUE(call(name, {{"url", "x"}, {"mode", "TunMode"}})) << name;
}

// The co_return, which is never reached, makes this function a coroutine, so the exception is
// raised inside the task body while it runs rather than when c.body() builds the task.
rt::Task<CommandAnswer> throws_logic_error() {
  throw std::logic_error("body broke");
  co_return nlohmann::ordered_json(nullptr);
}
rt::Task<CommandAnswer> answers(CommandAnswer a) { co_return a; }

TEST_F(DispatcherTest, EveryCallIsSettledWhateverTheBodyDoes) {
  struct Case {
    std::function<rt::Task<CommandAnswer>()> body;
    Reply expected;
  } cases[] = {
      {[] { return throws_logic_error(); }, {false, "body broke"}},
      {[] { return answers(nlohmann::ordered_json("caf\xC3")); }, {true, "\"caf\xEF\xBF\xBD\""}},
      {[] { return answers(err(std::string("no transports configured"))); }, {false, "no transports configured"}},
      {[] { return answers(nlohmann::ordered_json{{"b", 1}, {"a", 2}}); }, {true, R"({"b":1,"a":2})"}},
  };
  for (auto& c : cases) {
    // A plain promise that the callbacks capture by reference is enough here, because fut.get()
    // blocks until one of them has run.
    std::promise<Reply> promise;
    auto fut = promise.get_future();
    rt::spawn(runtime.executor(),
              deliver_answer(c.body(), {[&](std::string j) { promise.set_value({true, j}); },
                                        [&](std::string t) { promise.set_value({false, t}); }}),
              "deliver");
    auto got = fut.get();
    EXPECT_EQ(got.ok, c.expected.ok) << c.expected.text;
    EXPECT_EQ(got.text, c.expected.text);
  }
}

}  // namespace
}  // namespace korvanta
