// File-system table over the C library's descriptor and directory calls,
// and the open-file record that remembers which table opened a file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

static int p_stat(const char *path, uint32_t *size, uint32_t *mtime) {
  posix_stat st;
  if (posix_stat_ex(path, &st) == 0) return 0;
  if (size != NULL) *size = st.size;
  if (mtime != NULL) *mtime = st.mtime;
  return st.flags;
}

static void p_list(const char *dir, tq_fs_entry_fn fn, void *userdata) {
  DIR *dirp = opendir(dir);
  if (dirp == NULL) return;
  struct dirent *dp;
  while ((dp = readdir(dirp)) != NULL) {
    if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0) continue;
    fn(dp->d_name, userdata);
  }
  closedir(dirp);
}

// A file of this table is a descriptor and a position of its own: reads
// are positioned (pread), so one descriptor of the open-file cache serves
// every connection that sends the file at the same time, and no stdio
// stream (its buffer and its fstat) stands in between.
void posix_file_init(posix_file *pf, int fd, int slot, bool embedded) {
  pf->fd = fd;
  pf->slot = slot;
  pf->embedded = embedded;
  pf->pos = 0;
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

static void *p_open(const char *path, int flags) {
  int fd = posix_open_fd(path, flags);
  if (fd < 0) return NULL;
  posix_file *pf = (posix_file *) malloc(sizeof(*pf));
  if (pf == NULL) {
    close(fd);
    return NULL;
  }
  posix_file_init(pf, fd, -1, false);
  return pf;
}

static void p_close(void *fp) {
  posix_file *pf = (posix_file *) fp;
  if (pf->slot >= 0) {
    fcache_release(pf->slot);
  } else {
    close(pf->fd);
  }
  if (!pf->embedded) free(pf);
}

// As fread: as many bytes as asked for unless the file ends or fails first.
static size_t p_read(void *fp, void *buf, size_t len) {
  posix_file *pf = (posix_file *) fp;
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(pf->fd, (char *) buf + got, len - got, pf->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t) n;
    pf->pos += (uint64_t) n;
  }
  return got;
}

// Every write goes to the end (O_APPEND), whatever the position.
static size_t p_write(void *fp, const void *buf, size_t len) {
  posix_file *pf = (posix_file *) fp;
  size_t put = 0;
  while (put < len) {
    ssize_t n = write(pf->fd, (const char *) buf + put, len - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += (size_t) n;
  }
  return put;
}

// The offset is zero-extended, so positions up to 4 GiB - 1 work with a
// 32-bit size_t too. A position beyond the end is allowed; reads there give
// nothing.
static size_t p_seek(void *fp, uint32_t offset) {
  posix_file *pf = (posix_file *) fp;
  pf->pos = offset;
  return (size_t) offset;
}

static bool p_rename(const char *from, const char *to) {
  return rename(from, to) == 0;
}

static bool p_remove(const char *path) {
  return remove(path) == 0;
}

static bool p_mkdir(const char *path) {
  return mkdir(path, 0775) == 0;
}

const tq_fs tq_fs_posix = {
    p_stat,    // stat: flags, size and mtime; 0 when missing
    p_list,    // list: every entry but "." and ".."
    p_open,    // open: 1 reads, anything else appends
    p_close,   // close
    p_read,    // read: 0 at end of file or on error
    p_write,   // write
    p_seek,    // seek: position after the seek
    p_rename,  // rename
    p_remove,  // remove
    p_mkdir,   // mkdir: 0775, no parents
};

const tq_fs *fs_of(const tq_serve_opts *opts) {
  return opts->fs != NULL ? opts->fs : &tq_fs_posix;
}

tq_open_file *tq_fs_open(const tq_fs *fs, const char *path, int flags) {
  tq_open_file *fp = (tq_open_file *) calloc(1, sizeof(*fp));
  if (fp == NULL) return NULL;
  fp->handle = fs->open(path, flags);
  fp->fs = fs;
  if (fp->handle == NULL) {
    free(fp);
    return NULL;
  }
  return fp;
}

void tq_fs_close(tq_open_file *fp) {
  if (fp == NULL) return;
  fp->fs->close(fp->handle);
  free(fp);
}

int posix_fd(const void *handle) {
  return ((const posix_file *) handle)->fd;
}
