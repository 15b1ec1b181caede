// A folder missing from the layers.
#include "platform/result.h"
