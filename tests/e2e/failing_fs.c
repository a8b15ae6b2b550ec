/* A file system that fails, for the end-to-end tests of the upload receiver:
 * loaded into the service with LD_PRELOAD, it makes the calls on a file
 * whose name ends in ".part" fail as a full or broken medium would.
 *
 *   TQ_FAIL_WRITE_AFTER=N  writes (write, writev) past the first N bytes fail
 *                          with ENOSPC
 *                          (the write that crosses N stores what fits)
 *   TQ_FAIL_FSYNC=1        fsync fails with EIO
 *   TQ_FAIL_RENAME=1       rename fails with EROFS
 *
 * Every other file, and every call when a variable is unset, goes through
 * unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int ends_in_part(const char *name) {
  size_t len = strlen(name);
  return len >= 5 && strcmp(name + len - 5, ".part") == 0;
}

static int fd_is_part(int fd) {
  char link[64], name[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, name, sizeof(name) - 1);
  if (n <= 0) return 0;
  name[n] = '\0';
  return ends_in_part(name);
}

static long long setting(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0' ? atoll(v) : -1;
}

static long long s_written;  /* bytes written to temporary files so far */

/* For a single-buffer write of *len bytes to fd: 0 when the limit does not
 * apply; 1 with *len cut to what fits, which the caller adds to s_written;
 * -1 with errno ENOSPC when nothing fits. */
static int limit_write(int fd, size_t *len) {
  long long limit = setting("TQ_FAIL_WRITE_AFTER");
  if (limit < 0 || fd <= 2 || !fd_is_part(fd)) return 0;
  if (s_written >= limit) {
    errno = ENOSPC;
    return -1;
  }
  if ((long long) *len > limit - s_written) *len = (size_t) (limit - s_written);
  return 1;
}

static ssize_t counted(ssize_t n) {
  if (n > 0) s_written += n;
  return n;
}

ssize_t write(int fd, const void *buf, size_t len) {
  static ssize_t (*real)(int, const void *, size_t);
  if (real == NULL) real = (ssize_t (*)(int, const void *, size_t)) dlsym(RTLD_NEXT, "write");
  int limited = limit_write(fd, &len);
  if (limited < 0) return -1;
  ssize_t n = real(fd, buf, len);
  return limited ? counted(n) : n;
}

/* The same limit over the bytes of all the buffers. */
ssize_t writev(int fd, const struct iovec *iov, int count) {
  static ssize_t (*real)(int, const struct iovec *, int);
  if (real == NULL) real = (ssize_t (*)(int, const struct iovec *, int)) dlsym(RTLD_NEXT, "writev");
  long long limit = setting("TQ_FAIL_WRITE_AFTER");
  if (limit < 0 || fd <= 2 || !fd_is_part(fd)) return real(fd, iov, count);
  if (s_written >= limit) {
    errno = ENOSPC;
    return -1;
  }
  struct iovec fits[16];
  long long room = limit - s_written;
  int n = 0;
  for (int i = 0; i < count && n < 16 && room > 0; i++) {
    fits[n] = iov[i];
    if ((long long) fits[n].iov_len > room) fits[n].iov_len = (size_t) room;
    room -= (long long) fits[n].iov_len;
    n++;
  }
  ssize_t r = real(fd, fits, n);
  if (r > 0) s_written += r;
  return r;
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int)) dlsym(RTLD_NEXT, "fsync");
  if (setting("TQ_FAIL_FSYNC") > 0 && fd_is_part(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (real == NULL) real = (int (*)(const char *, const char *)) dlsym(RTLD_NEXT, "rename");
  if (setting("TQ_FAIL_RENAME") > 0 && ends_in_part(from)) {
    errno = EROFS;
    return -1;
  }
  return real(from, to);
}
