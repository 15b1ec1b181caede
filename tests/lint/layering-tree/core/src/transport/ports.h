// Reaches into the desktop program.
#include "platform/log.h"
#include "lib/setup.h"
#include <vector>
