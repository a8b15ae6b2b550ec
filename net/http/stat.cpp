// The C library's calls under the files of tq_fs_posix: the stat that knows
// a file's identity, the stats the requests of one turn share, and the
// descriptor a file is opened with.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "internal.h"

static_assert(sizeof(off_t) == 8, "a 64-bit off_t is required");
static_assert(sizeof(time_t) == 8, "a 64-bit time_t is required");

// Sizes leave this table as 32-bit counts. A file of 4 GiB or more would be
// announced and streamed with a wrapped length, so it is reported as one
// that cannot be examined (EOVERFLOW), never with its low 32 bits.
static int stat_flags(const struct stat *st, posix_stat *out) {
  bool is_dir = (st->st_mode & 0xF000) == 0x4000;
  if (!is_dir && (uint64_t) st->st_size > 0xFFFFFFFFu) {
    errno = EOVERFLOW;
    out->err = EOVERFLOW;
    return out->flags = 0;
  }
  out->dev = (uint64_t) st->st_dev;
  out->ino = (uint64_t) st->st_ino;
  out->size = (uint32_t) st->st_size;
  out->mtime = (uint32_t) st->st_mtime;
  out->ctime = (uint32_t) st->st_ctime;
  out->regular = (st->st_mode & 0xF000) == 0x8000;
  out->err = 0;
  return out->flags = is_dir ? TQ_FS_READABLE | TQ_FS_WRITABLE | TQ_FS_IS_DIR
                             : TQ_FS_READABLE | TQ_FS_WRITABLE;
}

int posix_stat_ex(const char *path, posix_stat *out) {
  struct stat st;
  if (stat(path, &st) != 0) {
    out->err = errno;
    return out->flags = 0;
  }
  return stat_flags(&st, out);
}

int posix_fstat_ex(int fd, posix_stat *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    out->err = errno;
    return out->flags = 0;
  }
  return stat_flags(&st, out);
}

// The requests a turn answers were reported by its wait: their bytes had
// arrived when it returned. (A request pipelined behind one answered in the
// turn may have been sent later; the directory server does not share for
// it.) A stat made during the turn is so made after the request arrived and
// before it is answered, as a stat of its own would be: it shows the file as
// it was while the request was pending, and a file replaced before the
// request was sent is never served from an old descriptor. Many clients
// asking for the same file in one turn (a page's scripts when many browsers
// load it, a load test) then cost one stat instead of one each. A few short
// paths are kept; longer ones are asked for every time.
static constexpr int SHARED_STATS = 4;
static constexpr int SHARED_PATH = 128;
struct shared_stat {
  uint64_t turn;
  size_t len;
  char path[SHARED_PATH];
  posix_stat st;
};
static shared_stat s_shared[SHARED_STATS];
static unsigned s_shared_next;

int posix_stat_in_turn(uint64_t turn, const char *path, posix_stat *st) {
  if (turn == 0) return posix_stat_ex(path, st);
  size_t len = strlen(path);
  for (const shared_stat &e : s_shared) {
    if (e.turn == turn && e.len == len && memcmp(e.path, path, len) == 0) {
      *st = e.st;
      return st->flags;
    }
  }
  int flags = posix_stat_ex(path, st);
  if (len < SHARED_PATH) {
    shared_stat &e = s_shared[s_shared_next++ % SHARED_STATS];
    e.turn = turn;
    e.len = len;
    memcpy(e.path, path, len);
    e.st = *st;
  }
  return flags;
}

// Close-on-exec: the programs the service starts must not inherit the files
// it is serving or writing. Anything but reading opens for appending, and
// creates the file (0666 less the umask, as fopen's "a+" does).
int posix_open_fd(const char *path, int flags) {
  int fd;
  do {
    fd = flags == TQ_FS_READABLE
             ? open(path, O_RDONLY | O_CLOEXEC)
             : open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
