#include "commands/rotation.h"

namespace korvanta::commands {

rt::Task<void> rotate_transport(CommandContext, std::string) { co_return; }

}  // namespace korvanta::commands
