// The file cache's wall clock, alone in its file: a test program that
// defines fcache_wall_s itself links its own clock instead of this one
// (tests/unit/files_clock.cpp), and the service carries no hook for it.
#include <time.h>

#include "internal.h"

uint32_t fcache_wall_s(void) {
  return (uint32_t) time(NULL);
}
