/*
 * Drives page calls through command_handler, built from an executor, shared application state and
 * services. Each call is an Invocation whose two callbacks fulfil one promise: the first with a
 * JSON success, the second with an error text.
 */
#include "lib/shell_hooks.h"
#include "support/recording_app_handle.h"

#include <gtest/gtest.h>

#include <future>

namespace korvanta {
namespace {

struct Answer {
  bool ok;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// Page calls reach the dispatcher through the shell's handler, all on the one application state,
// and both kinds of answer come back through the call's reply.
TEST(CommandHandler, PageCallsShareTheApplicationStateAndGetTheirAnswers) {
  rt::Runtime runtime{2};
  auto handler = command_handler(runtime.executor(), std::make_shared<AppState>(), std::make_shared<Services>());
  auto app = std::make_shared<testing::RecordingAppHandle>();
  auto call = [&](std::string cmd, nlohmann::json args) -> std::optional<Answer> {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    shell::Invocation inv{std::move(cmd), std::move(args), "main", app,
                          {[promise](std::string json) { promise->set_value({true, std::move(json)}); },
                           [promise](std::string text) { promise->set_value({false, std::move(text)}); }}};
    // A false return means the handler declined the command, so no callback will fire and waiting
    // on the future would block forever.
    if (!handler(std::move(inv))) return std::nullopt;
    return answer.get();
  };

  EXPECT_EQ(call("set_proxy_mode", {{"mode", "SystemProxy"}}), (Answer{true, "null"}));
  EXPECT_EQ(call("get_proxy_mode", nlohmann::json::object()), (Answer{true, R"("SystemProxy")"}));
  // An invalid mode comes back as an error answer whose text names the `mode` argument in
  // backticks.
  auto refused = call("set_proxy_mode", {{"mode", "tun"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->text.find("`mode`"), std::string::npos) << refused->text;
  // A plugin-prefixed command is declined: the handler returns false.
  EXPECT_EQ(call("plugin:event|listen", nlohmann::json::object()), std::nullopt);
}

}  // namespace
}  // namespace korvanta
