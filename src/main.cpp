/*
 * Marks inherited descriptors close-on-exec before running the application.
 */
#include "platform/process.h"
#include "run.h"

int main() {
  korvanta::close_inherited_descriptors_on_exec();
  korvanta::run();
}
