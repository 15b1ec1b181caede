// The link commands: read, replace and clear the stored subscription link. None of them ever
// logs the link or puts it in an error text.
#pragma once

#include "commands/command.h"

#include <string>
#include <string_view>

namespace korvanta::commands {

// `set_subscription_url`'s answer to a link the credential store cannot hold; nothing is changed.
inline constexpr std::string_view kLinkWithNul = "the subscription link contains a NUL character and was not saved";

rt::Task<CommandAnswer> get_subscription_url(CommandContext ctx);
rt::Task<CommandAnswer> set_subscription_url(CommandContext ctx, std::string url);
rt::Task<CommandAnswer> clear_credentials(CommandContext ctx);

// Whether `text` holds nothing but Unicode White_Space characters (valid UTF-8 assumed).
bool is_blank(std::string_view text);

}  // namespace korvanta::commands
