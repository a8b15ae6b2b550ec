// The readiness mask the kernel holds for a descriptor.
#ifndef TQ_TESTS_EPOLL_MASK_H
#define TQ_TESTS_EPOLL_MASK_H

#include <stdio.h>

// The epoll event mask registered for fd in the set epfd, or -1 when fd is
// not in the set. Read from the kernel's fdinfo listing of the set.
inline int epoll_mask_of(int epfd, int fd) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", epfd);
  FILE *f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  int mask = -1;
  while (fgets(line, sizeof(line), f) != NULL) {
    int tfd;
    unsigned events;
    if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) {
      mask = static_cast<int>(events);
    }
  }
  fclose(f);
  return mask;
}

#endif  // TQ_TESTS_EPOLL_MASK_H
