// The application may include the engine and the shell.
#include "shell/hooks.h"
#include "transport/ports.h"
