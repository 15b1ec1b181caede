// Commands may include start-up.
#include "lib/setup.h"
