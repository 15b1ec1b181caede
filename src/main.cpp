#include "run.h"

int main() { korvanta::run(); }
