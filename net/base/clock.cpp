// The millisecond clock of the loop's deadlines and of the log prefix.
#include <string.h>
#include <time.h>

#include "net.h"

// The raw monotonic clock: neither a change of the wall time nor the
// frequency corrections of time synchronisation move a deadline.
uint64_t tq_millis(void) {
  struct timespec ts;
  memset(&ts, 0, sizeof(ts));
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}
