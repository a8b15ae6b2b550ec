// File-system table over the C library's descriptor and directory calls,
// and the open-file record that remembers which table opened a file.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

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
static void posix_file_init(posix_file *pf, int fd, int slot, bool embedded) {
  pf->fd = fd;
  pf->slot = slot;
  pf->embedded = embedded;
  pf->pos = 0;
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

// The kept bytes of the file from pos on: the same bytes pread would give
// (fcache.cpp keeps them only while they are the file's).
static size_t read_kept(posix_file *pf, const unsigned char *kept,
                        size_t size, void *buf, size_t len) {
  size_t n = pf->pos < size ? size - (size_t) pf->pos : 0;
  if (n > len) n = len;
  if (n == 0) return 0;
  memcpy(buf, kept + pf->pos, n);
  pf->pos += n;
  return n;
}

// As fread: as many bytes as asked for unless the file ends or fails first.
static size_t p_read(void *fp, void *buf, size_t len) {
  posix_file *pf = (posix_file *) fp;
  size_t size;
  const unsigned char *kept = pf->slot >= 0 ? fcache_kept(pf->slot, &size) : NULL;
  if (kept != NULL) return read_kept(pf, kept, size, buf, len);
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
  return tq_write_all(((posix_file *) fp)->fd, buf, len);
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

// The open-file record and its handle in one allocation.
struct posix_open {
  tq_open_file rec;  // first: tq_fs_close frees the block through it
  posix_file pf;
};

static tq_open_file *wrap(int fd, int slot) {
  posix_open *po = (posix_open *) calloc(1, sizeof(*po));
  if (po == NULL) return NULL;
  posix_file_init(&po->pf, fd, slot, true);
  po->rec.handle = &po->pf;
  po->rec.fs = &tq_fs_posix;
  return &po->rec;
}

tq_open_file *posix_open_cached(const char *path, const posix_stat *known,
                                posix_stat *st) {
  int slot = -1;
  int fd = fcache_open(path, known, st, &slot);
  if (fd < 0) return NULL;
  tq_open_file *fp = wrap(fd, slot);
  if (fp != NULL) return fp;
  if (slot >= 0) {
    fcache_release(slot);
  } else {
    close(fd);
  }
  return NULL;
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

bool posix_kept(const tq_open_file *fp) {
  if (fp->fs != &tq_fs_posix) return false;
  const posix_file *pf = (const posix_file *) fp->handle;
  size_t size;
  return pf->slot >= 0 && fcache_kept(pf->slot, &size) != NULL;
}
