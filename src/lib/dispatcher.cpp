/*
 * Maps page command names to coroutine bodies and runs each one to a single settled reply.
 * dispatch_command finds the name in kCommands, calls its body with the context and the raw JSON
 * arguments, and spawns deliver_answer. deliver_answer runs the body as a child task, so a throw
 * arrives as an exception_ptr, and then resolves or rejects exactly once.
 */
#include "lib/dispatcher.h"

#include "commands/connect.h"
#include "commands/connection.h"
#include "commands/disconnect.h"
#include "commands/link.h"
#include "platform/log.h"
#include "platform/task.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>

#include <array>
#include <utility>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using Body = rt::Task<CommandAnswer> (*)(CommandContext, nlohmann::json);

// The body of both update commands: it always answers with an error naming the command, and
// deliver_answer passes that on as a rejection.
rt::Task<CommandAnswer> not_yet(std::string_view name) {
  co_return err(fmt::format("command {} is not available in this build", name));
}

// Rethrows the exception to read its message: a std::exception gives its what() text, and anything
// else thrown gives the fixed text "command failed".
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "command failed";
  }
}

struct Entry {
  std::string_view name;
  Body body;
};

// Command name, then its body with the page arguments decoded.
const std::array<Entry, 11> kCommands{{
    {"connect", [](CommandContext c, nlohmann::json) { return commands::connect(std::move(c)); }},
    {"disconnect", [](CommandContext c, nlohmann::json) { return commands::disconnect(std::move(c)); }},
    {"get_status", [](CommandContext c, nlohmann::json) { return commands::get_status(std::move(c)); }},
    {"get_current_status",
     [](CommandContext c, nlohmann::json) { return commands::get_current_status(std::move(c)); }},
    {"set_subscription_url",
     [](CommandContext c, nlohmann::json args) -> rt::Task<CommandAnswer> {
       // When string_arg gives no value, its error becomes the answer and the command itself never
       // runs.
       auto url = string_arg(args, "set_subscription_url", "url");
       if (!url) co_return err(std::move(url).error());
       co_return co_await commands::set_subscription_url(std::move(c), std::move(*url));
     }},
    {"get_subscription_url", [](CommandContext c, nlohmann::json) { return commands::get_subscription_url(std::move(c)); }},
    {"clear_credentials", [](CommandContext c, nlohmann::json) { return commands::clear_credentials(std::move(c)); }},
    {"check_for_updates", [](CommandContext, nlohmann::json) { return not_yet("check_for_updates"); }},
    {"install_update", [](CommandContext, nlohmann::json) { return not_yet("install_update"); }},
    {"set_proxy_mode",
     [](CommandContext c, nlohmann::json args) -> rt::Task<CommandAnswer> {
       auto text = string_arg(args, "set_proxy_mode", "mode");
       if (!text) co_return err(std::move(text).error());
       ProxyMode mode;
       // Text that parse_proxy_mode refuses is rejected with an argument error that quotes it
       // back, so the page sees which value was wrong.
       if (!parse_proxy_mode(*text, mode))
         co_return err(argument_error("set_proxy_mode", "mode",
                                      fmt::format("unknown variant `{}`, expected `TunMode` or `SystemProxy`", *text)));
       co_return co_await commands::set_proxy_mode(std::move(c), mode);
     }},
    {"get_proxy_mode", [](CommandContext c, nlohmann::json) { return commands::get_proxy_mode(std::move(c)); }},
}};

// Wrapping the answer in an optional gives the child task's result an empty value to stand beside
// an exception in the tuple.
rt::Task<std::optional<CommandAnswer>> answer_of(rt::Task<CommandAnswer> body) {
  co_return co_await std::move(body);
}

}  // namespace

// The body runs as a child task so that its exception arrives as a value (g++ 12 mishandles try
// blocks around co_await).
rt::Task<void> deliver_answer(rt::Task<CommandAnswer> body, CommandReply reply) {
  auto ex = co_await asio::this_coro::executor;
  auto outcome = co_await asio::co_spawn(ex, answer_of(std::move(body)), asio::as_tuple(asio::use_awaitable));
  const std::exception_ptr& failure = std::get<0>(outcome);
  const std::optional<CommandAnswer>& answer = std::get<1>(outcome);
  if (failure || !answer) {
    reply.reject(failure ? describe(failure) : "command failed");
  } else if (answer->ok()) {
    // Compact JSON, e.g. {"a":1} with no spaces; bytes that are not valid UTF-8 become replacement
    // characters instead of raising an exception.
    reply.resolve(answer->value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    reply.reject(answer->error());
  }
}

bool dispatch_command(rt::Executor ex, const CommandContext& ctx, std::string_view name,
                      nlohmann::json args, CommandReply reply) {
  // Linear scan of the eleven names. On a match the body gets a copy of the context, and its task
  // is labelled "command <name>".
  for (const auto& entry : kCommands) {
    if (entry.name != name) continue;
    rt::spawn(ex, deliver_answer(entry.body(ctx, std::move(args)), std::move(reply)),
              fmt::format("command {}", name));
    return true;
  }
  // No match: args and reply stay unconsumed, and settling the call is still the caller's job.
  return false;
}

}  // namespace korvanta
