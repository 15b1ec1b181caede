// One command call from the page as the shell hands it to the application's command handler.
#pragma once

#include "commands/command.h"
#include "lib/dispatcher.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace korvanta::shell {

struct Invocation {
  std::string cmd;
  nlohmann::json args;
  std::string window;
  CommandContext ctx;
  CommandReply reply;  // may be called from any thread
};

// Gives true when it took the call over; false leaves the reply to the shell.
using InvokeHandler = std::function<bool(Invocation)>;

}  // namespace korvanta::shell
