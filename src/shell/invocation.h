// One command call from the page as the shell hands it to the application's command handler.
#pragma once

#include "platform/app_handle.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace korvanta::shell {

// Settles the page's call, once, from any thread.
struct InvocationReply {
  std::function<void(std::string json)> resolve;  // the JSON text of the answer
  std::function<void(std::string text)> reject;   // the error text
};

struct Invocation {
  std::string cmd;
  nlohmann::json args;
  std::string window;
  std::shared_ptr<AppHandle> app;  // how the command reaches the desktop
  InvocationReply reply;
};

// Gives true when it took the call over; false leaves the reply to the shell.
using InvokeHandler = std::function<bool(Invocation)>;

}  // namespace korvanta::shell
