// The file cache's wall clock for the file tests, linked in place of
// net/http/fcache_clock.cpp's: time(2) plus files_clock_ahead, so that a
// test can make a file just written count as settled.
#include <time.h>

#include "files_fixture.h"

uint32_t files_clock_ahead;

uint32_t fcache_wall_s(void) {
  return (uint32_t) time(nullptr) + files_clock_ahead;
}
