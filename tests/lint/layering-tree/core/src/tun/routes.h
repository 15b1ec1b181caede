// Reaches up into an engine.
#include "platform/result.h"
#include "xray/forwarder.h"
