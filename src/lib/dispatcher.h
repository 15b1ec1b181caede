// The one place that lists the application's command names and starts their bodies.
#pragma once

#include "commands/command.h"

#include <functional>
#include <string_view>

namespace korvanta {

// Called once per command, on the runtime thread: resolve with the JSON text of the answer, or
// reject with the error text.
struct CommandReply {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string text)> reject;
};

// Starts the command as a task on the runtime and returns true; false (untouched) when the name
// is not one of the application's.
bool dispatch_command(rt::Executor ex, const CommandContext& ctx, std::string_view name,
                      nlohmann::json args, CommandReply reply);

// Runs a command body to its answer and hands it to the reply: a thrown exception rejects with its
// text, and an answer that is not valid UTF-8 goes out with replacement characters, so the page's
// call is always settled.
rt::Task<void> deliver_answer(rt::Task<CommandAnswer> body, CommandReply reply);

}  // namespace korvanta
