#include "lib/run.h"

int main() { korvanta::run(); }
