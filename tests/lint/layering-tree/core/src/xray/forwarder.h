// Reaches sideways into the other engine.
#include "naive/naive_config.h"
