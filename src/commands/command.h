// What every command body gets and gives: the shell-provided state and application handle, the
// page's JSON arguments, and a JSON answer or an error text.
#pragma once

#include "manager/app_state.h"
#include "manager/services.h"
#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/runtime.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace korvanta {

struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<const Services> services;
};

using CommandAnswer = Result<nlohmann::ordered_json, std::string>;

// Argument decoding. A missing or undecodable page argument gives the text that names the
// argument and the command; the command's body does not run.
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);
Result<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                            std::string_view key);

}  // namespace korvanta
