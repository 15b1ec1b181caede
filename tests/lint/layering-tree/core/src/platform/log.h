// Reaches above the platform layers.
#include "platform/result.h"
#include "transport/ports.h"
