// Reaches into the application, once by a relative path.
#include "commands/command.h"
#include "../lib/setup.h"
#include "platform/result.h"
#include "generated_settings.h"
