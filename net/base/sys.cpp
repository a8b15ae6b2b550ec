// The system calls the layers share: the millisecond clock of the loop's
// deadlines and of the log prefix, and the write that finishes what it
// starts.
#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "net.h"

// The raw monotonic clock: neither a change of the wall time nor the
// frequency corrections of time synchronisation move a deadline.
uint64_t tq_millis(void) {
  struct timespec ts;
  memset(&ts, 0, sizeof(ts));
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}

size_t tq_write_all(int fd, const void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, (const char *) buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // a file system that takes nothing is full
      break;
    }
    done += (size_t) n;
  }
  return done;
}

// The system calls themselves: the C library's ioctl() and setsockopt() of
// a 32-bit musl target also convert the time64 requests and options of the
// old ABI (1.3 KB of the device's flash together), and none of the
// service's is one of those.
int tq_ioctl(int fd, unsigned long request, void *arg) {
  return (int) syscall(SYS_ioctl, fd, request, arg);
}

int tq_setsockopt(int fd, int level, int name, const void *value, unsigned len) {
  return (int) syscall(SYS_setsockopt, fd, level, name, value, len);
}
