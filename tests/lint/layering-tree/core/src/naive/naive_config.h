// An engine may include the layers below it.
#include "transport/ports.h"
