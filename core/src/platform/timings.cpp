/*
 * Gives every caller the same Timings, built on first use.
 */
#include "platform/timings.h"

namespace korvanta {

Timings& timings() {
  static Timings t;
  return t;
}

}  // namespace korvanta
