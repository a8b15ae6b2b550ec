// What every holder of a secret needs: a comparison that tells nothing by
// its time, the kernel's randomness, and a wipe that stays in the code.
#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "net.h"

// The C library's memset through a pointer the compiler must load: it
// cannot prove the call dead, so a wipe right before free() or the end of
// a scope stays (the core's buffers use the same device, net/core/iobuf.cpp).
static void *(*volatile const s_memset)(void *, int, size_t) = memset;

void tq_wipe(void *p, size_t n) {
  if (p != NULL && n != 0) s_memset(p, 0, n);
}

// Every byte is read whatever the earlier ones held; the accumulator is
// volatile so that the compiler cannot stop at the first difference.
bool tq_equal_ct(const void *a, const void *b, size_t n) {
  const unsigned char *pa = (const unsigned char *) a;
  const unsigned char *pb = (const unsigned char *) b;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < n; i++) diff = (unsigned char) (diff | (pa[i] ^ pb[i]));
  return diff == 0;
}

// getrandom(2) without flags draws from the kernel's pool once it has been
// seeded (it waits for that only early at boot) and never fails for lack of
// entropy afterwards; a large request may come back short, and a signal may
// interrupt one above 256 bytes. Any other error (ENOSYS on a kernel before
// 3.17) is final: there is no weaker source to fall back to.
bool tq_random(void *buf, size_t n) {
  unsigned char *p = (unsigned char *) buf;
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      tq_wipe(buf, n);
      return false;
    }
    done += (size_t) got;
  }
  return true;
}
