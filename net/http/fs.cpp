// File-system table over the C library's buffered streams and directory
// calls, and the open-file record that remembers which table opened a file.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "internal.h"

static_assert(sizeof(off_t) == 8, "a 64-bit off_t is required");
static_assert(sizeof(time_t) == 8, "a 64-bit time_t is required");

// Sizes leave this table as 32-bit counts. A file of 4 GiB or more would be
// announced and streamed with a wrapped length, so it is reported as one
// that cannot be examined (EOVERFLOW), never with its low 32 bits.
static int p_stat(const char *path, uint32_t *size, uint32_t *mtime) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  bool is_dir = (st.st_mode & 0xF000) == 0x4000;
  if (!is_dir && (uint64_t) st.st_size > 0xFFFFFFFFu) {
    errno = EOVERFLOW;
    return 0;
  }
  if (size != NULL) *size = (uint32_t) st.st_size;
  if (mtime != NULL) *mtime = (uint32_t) st.st_mtime;
  return is_dir ? TQ_FS_READABLE | TQ_FS_WRITABLE | TQ_FS_IS_DIR
                : TQ_FS_READABLE | TQ_FS_WRITABLE;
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

// Close-on-exec ("e"): the programs the service starts must not inherit the
// files it is serving or writing.
static void *p_open(const char *path, int flags) {
  return fopen(path, flags == TQ_FS_READABLE ? "rbe" : "a+be");
}

static void p_close(void *fp) {
  fclose((FILE *) fp);
}

static size_t p_read(void *fp, void *buf, size_t len) {
  return fread(buf, 1, len, (FILE *) fp);
}

static size_t p_write(void *fp, const void *buf, size_t len) {
  return fwrite(buf, 1, len, (FILE *) fp);
}

// The offset is zero-extended, so positions up to 4 GiB - 1 work with a
// 32-bit long too; ftello reports them where ftell would overflow.
static size_t p_seek(void *fp, uint32_t offset) {
  FILE *stream = (FILE *) fp;
  fseeko(stream, (off_t) offset, SEEK_SET);
  off_t pos = ftello(stream);
  return pos < 0 ? 0 : (size_t) pos;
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
