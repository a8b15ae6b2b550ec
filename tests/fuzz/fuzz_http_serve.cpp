// libFuzzer: requests from arbitrary bytes, split into arbitrary reads,
// answered from a directory tree of an in-memory file-system table, with
// file bodies streamed by the poll events as the loop would drive them.
// Ranges, validators, HEAD, listings, redirects and precompressed variants
// are all reached; every open file must be closed by the end (LeakSanitizer
// sees the handles), and nothing may read out of bounds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "internal.h"

struct object {
  const char *path;
  int flags;
  uint32_t size;
};

static const char s_bytes[1200] = "0123456789abcdef";
static const object s_tree[] = {
    {"/srv/root", 7, 0},
    {"/srv/root/a.txt", 3, 1000},
    {"/srv/root/app.js.gz", 3, 20},
    {"/srv/root/page.shtml", 3, 5},
    {"/srv/root/sub", 7, 0},
    {"/srv/root/sub/x.js", 3, 10},
    {"/srv/root/sub/<b>&.txt", 3, 0},
    {"/srv/root/sub/index.html.gz", 3, 30},
};

static const object *find(const char *path) {
  for (const object &o : s_tree) {
    if (strcmp(o.path, path) == 0) return &o;
  }
  return NULL;
}

struct handle {
  uint32_t size, pos;
};

static int m_stat(const char *path, uint32_t *size, uint32_t *mtime) {
  const object *o = find(path);
  if (o == NULL) return 0;
  if (size) *size = o->size;
  if (mtime) *mtime = 1000;
  return o->flags;
}
static void m_list(const char *path, tq_fs_entry_fn fn, void *ud) {
  size_t n = strlen(path);
  for (const object &o : s_tree) {
    if (strncmp(o.path, path, n) == 0 && o.path[n] == '/' &&
        strchr(o.path + n + 1, '/') == NULL) {
      fn(o.path + n + 1, ud);
    }
  }
}
static void *m_open(const char *path, int) {
  const object *o = find(path);
  if (o == NULL || (o->flags & TQ_FS_IS_DIR)) return NULL;
  handle *h = (handle *) calloc(1, sizeof(handle));
  h->size = o->size;
  return h;
}
static void m_close(void *fd) { free(fd); }
static size_t m_read(void *fd, void *buf, size_t len) {
  handle *h = (handle *) fd;
  size_t left = h->pos < h->size ? h->size - h->pos : 0;
  if (len > left) len = left;
  memcpy(buf, s_bytes + h->pos, len);
  h->pos += (uint32_t) len;
  return len;
}
static size_t m_write(void *, const void *, size_t) { return 0; }
static size_t m_seek(void *fd, uint32_t ofs) { return ((handle *) fd)->pos = ofs; }
static bool m_rename(const char *, const char *) { return false; }
static bool m_remove(const char *) { return false; }
static bool m_mkdir(const char *) { return false; }

static const tq_fs s_fs = {m_stat,  m_list, m_open,   m_close,  m_read,
                           m_write, m_seek, m_rename, m_remove, m_mkdir};

static tq_mgr s_mgr;

static bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// RFC 9110 sections 14.1.1 and 14.2, checked apart from the file server on
// the Range the request sent and the head it got: a set that breaks the
// grammar (an element other than digits '-' digits, blanks only next to
// commas) gets neither 206 nor 416, and a set with an int-range that starts
// inside the file never gets 416.
static void check_range_answer(const tq_str *range, uint32_t size, const char *head,
                               size_t head_len) {
  if (head_len < 12 || memcmp(head, "HTTP/1.1 ", 9) != 0) return;
  bool partial = memcmp(head + 9, "206", 3) == 0, none = memcmp(head + 9, "416", 3) == 0;
  if (!partial && !none) return;
  if (range == NULL || range->len < 6 || strncasecmp(range->ptr, "bytes=", 6) != 0) abort();
  const char *p = range->ptr + 6, *end = range->ptr + range->len;
  bool satisfiable = false;
  for (const char *a = p; a <= end;) {
    const char *b = a;
    while (b < end && *b != ',') b++;
    const char *x = a, *y = b;
    if (a != p) while (x < y && is_blank(*x)) x++;
    if (b != end) while (y > x && is_blank(y[-1])) y--;
    const char *q = x;
    uint64_t first = 0, last = 0;
    bool has_first = false, has_last = false;
    for (; q < y && *q >= '0' && *q <= '9'; q++, has_first = true) {
      if (first < (1ull << 40)) first = first * 10 + (uint64_t) (*q - '0');
    }
    if (x < y) {
      if (q == y || *q != '-') abort();
      for (q++; q < y && *q >= '0' && *q <= '9'; q++, has_last = true) {
        if (last < (1ull << 40)) last = last * 10 + (uint64_t) (*q - '0');
      }
      if (q != y || (!has_first && !has_last)) abort();
      if (has_first && first < size && (!has_last || last >= first)) satisfiable = true;
    }
    if (b == end) break;
    a = b + 1;
  }
  if (none && satisfiable) abort();
}

static void handler(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  if (ev != TQ_EV_HTTP_MSG) return;
  tq_serve_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.root = "/srv/root,/sub=/srv/root/sub";
  opts.fs = &s_fs;
  unsigned bits = (unsigned) (uintptr_t) fn_data;
  if (bits & 1) opts.ssi_glob = "#.shtml";
  if (bits & 2) opts.page_404 = "/srv/root/a.txt";
  if (bits & 4) opts.extra_headers = "A: b\r\n";
  if (bits & 8) opts.mime_overrides = "txt=x/y,js";
  tq_http_msg *hm = (tq_http_msg *) ev_data;
  size_t before = c->tx.length;
  tq_http_serve_dir(c, hm, &opts);
  // Only a.txt and x.js are files that a range can be asked of here.
  uint32_t size = tq_http_match_uri(hm, "/a.txt") ? 1000 : 10;
  if (tq_http_match_uri(hm, "/a.txt") || tq_http_match_uri(hm, "/sub/x.js")) {
    check_range_answer(tq_http_get_header(hm, "Range"), size,
                       (const char *) c->tx.data + before, c->tx.length - before);
  }
}

// The value of the header line name (with its ": ") in [p, e), or null.
static const char *field(const char *p, const char *e, const char *name) {
  size_t n = strlen(name);
  const char *at = (const char *) memmem(p, (size_t) (e - p), name, n);
  return at != NULL ? at + n : NULL;
}

// RFC 9110 sections 14.4 and 15.4.5 on every head in tx (the tree's files
// and names hold no "HTTP/"): a 206 names a range inside the file with the
// length it sends, and a 304 carries the tag and no Content-Length.
static void check_heads(const tq_conn *c) {
  const char *tx = (const char *) c->tx.data, *end = tx + c->tx.length;
  for (const char *p = tx; p != NULL && p < end; p++) {
    p = (const char *) memmem(p, (size_t) (end - p), "HTTP/1.1 ", 9);
    if (p == NULL) return;
    const char *e = (const char *) memmem(p, (size_t) (end - p), "\r\n\r\n", 4);
    if (e == NULL) abort();  // a head goes onto tx whole
    if (memcmp(p + 9, "304", 3) == 0) {
      if (!field(p, e, "\r\nEtag: \"") || field(p, e, "\r\nContent-Length:")) abort();
    }
    if (memcmp(p + 9, "206", 3) == 0) {
      const char *r = field(p, e, "\r\nContent-Range: bytes ");
      const char *l = field(p, e, "\r\nContent-Length: ");
      if (r == NULL || l == NULL) abort();
      unsigned long first = strtoul(r, (char **) &r, 10), last = strtoul(r + 1, (char **) &r, 10);
      unsigned long size = strtoul(r + 1, NULL, 10), length = strtoul(l, NULL, 10);
      if (first > last || last >= size || length != last - first + 1) abort();
    }
  }
}

// Poll events while a body streams, draining tx as the socket would; the
// loop's read restart once the answer is complete.
static void stream(tq_conn *c) {
  uint64_t now = 0;
  for (int i = 0; i < 64 && c->proto == static_cb && !c->closing; i++) {
    tq_call(c, TQ_EV_POLL, &now);
    check_heads(c);
    tq_iobuf_del(&c->tx, 0, c->tx.length);
  }
  if (c->proto == static_cb) return;
  long zero = 0;
  if (!c->responding) tq_call(c, TQ_EV_READ, &zero);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  if (s_mgr.last_conn_id == 0) {
    tq_mgr_init(&s_mgr);
    tq_log_set(TQ_LOG_NONE);
  }
  tq_conn *c = tq_alloc_conn(&s_mgr);
  if (c == NULL) return 0;
  c->accepted = 1;
  c->handler = handler;
  c->handler_data = (void *) (uintptr_t) data[0];
  c->proto = http_cb;
  size_t at = 2;
  while (at < size && !c->closing) {
    size_t len = (size_t) data[1] + 1;
    if (len > size - at) len = size - at;
    tq_iobuf_add(&c->rx, c->rx.length, data + at, len);
    at += len;
    long n = (long) len;
    tq_call(c, TQ_EV_READ, &n);
    check_heads(c);
    tq_iobuf_del(&c->tx, 0, c->tx.length);
    stream(c);
  }
  tq_close_conn(c);  // a body still streaming is closed here
  return 0;
}
