// libFuzzer: a request URI through directory serving, over a file-system
// table that records every path it is asked about. However the URI is
// spelled (escapes, dots, separators, NUL bytes), every path stays below
// the served directory and holds no ".." segment.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <stdio.h>

#include "net.h"

static const char k_root[] = "/srv/root";

static void escaped(const char *path) {
  fprintf(stderr, "path outside the root: [%s]\n", path);
  abort();
}

static void check_path(const char *path) {
  size_t n = strlen(k_root);
  if (strncmp(path, k_root, n) != 0) escaped(path);
  if (path[n] != '\0' && path[n] != '/') escaped(path);
  for (const char *p = path + n; *p != '\0'; p++) {
    if (p[0] == '/' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0')) {
      escaped(path);
    }
  }
}

// Nothing exists: every URI ends in a 404 after the lookups.
static int f_stat(const char *path, uint32_t *, uint32_t *) {
  check_path(path);
  return 0;
}
static void f_list(const char *path, tq_fs_entry_fn, void *) { check_path(path); }
static void *f_open(const char *path, int) {
  check_path(path);
  return NULL;
}
static void f_close(void *) {}
static size_t f_read(void *, void *, size_t) { return 0; }
static size_t f_write(void *, const void *, size_t) { return 0; }
static size_t f_seek(void *, uint32_t) { return 0; }
static bool f_rename(const char *, const char *) { return false; }
static bool f_remove(const char *) { return false; }
static bool f_mkdir(const char *) { return false; }

static const tq_fs s_fs = {f_stat,  f_list,  f_open,   f_close,  f_read,
                           f_write, f_seek,  f_rename, f_remove, f_mkdir};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (tq_log_set_fn([](char, void *) {}, NULL), true);
  (void) quiet;
  char *uri = (char *) malloc(size == 0 ? 1 : size);
  if (size > 0) memcpy(uri, data, size);
  tq_mgr mgr;
  tq_mgr_init(&mgr);
  tq_conn *c = tq_alloc_conn(&mgr);
  tq_http_msg hm;
  memset(&hm, 0, sizeof(hm));
  hm.method = tq_str_s("GET");
  hm.uri = tq_str_n(uri, size);
  tq_serve_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.root = k_root;
  opts.fs = &s_fs;
  tq_http_serve_dir(c, &hm, &opts);
  tq_iobuf_free(&c->rx);
  tq_iobuf_free(&c->tx);
  free(c);
  if (mgr.wait_fd >= 0) close(mgr.wait_fd);
  free(uri);
  return 0;
}
