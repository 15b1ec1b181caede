/*
 * Decodes the page's string arguments and turns each failure into one error text that names both
 * the command and the key.
 */
#include "commands/command.h"

#include <fmt/format.h>

namespace korvanta {

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Result<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                            std::string_view key) {
  if (!args.is_object()) return err(argument_error(command, key, "arguments must be an object"));
  auto it = args.find(key);
  // A key whose value is JSON null is treated the same as a missing key.
  if (it == args.end() || it->is_null())
    return err(argument_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  // A number, for example, gives "invalid type: number, expected a string".
  if (!it->is_string())
    return err(argument_error(command, key, fmt::format("invalid type: {}, expected a string", it->type_name())));
  return it->get<std::string>();
}

}  // namespace korvanta
