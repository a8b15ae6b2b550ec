// File responses: content type, entity tag, If-None-Match, one byte range
// (RFC 9110 sections 8.8.3, 13.1.2 and 14), the precompressed variant, and
// the streaming of the body from the file into tx, one piece per event.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "net.h"

#define STR(s) {s, sizeof(s) - 1}

struct known_type {
  tq_str ext;
  tq_str type;
};

// Extension to content type; the first match wins, a null extension ends it.
static const known_type s_known_types[] = {
    {STR("html"), STR("text/html; charset=utf-8")},
    {STR("htm"), STR("text/html; charset=utf-8")},
    {STR("css"), STR("text/css; charset=utf-8")},
    {STR("js"), STR("text/javascript; charset=utf-8")},
    {STR("gif"), STR("image/gif")},
    {STR("png"), STR("image/png")},
    {STR("jpg"), STR("image/jpeg")},
    {STR("jpeg"), STR("image/jpeg")},
    {STR("woff"), STR("font/woff")},
    {STR("ttf"), STR("font/ttf")},
    {STR("svg"), STR("image/svg+xml")},
    {STR("txt"), STR("text/plain; charset=utf-8")},
    {STR("avi"), STR("video/x-msvideo")},
    {STR("csv"), STR("text/csv")},
    {STR("doc"), STR("application/msword")},
    {STR("exe"), STR("application/octet-stream")},
    {STR("gz"), STR("application/gzip")},
    {STR("ico"), STR("image/x-icon")},
    {STR("json"), STR("application/json")},
    {STR("mov"), STR("video/quicktime")},
    {STR("mp3"), STR("audio/mpeg")},
    {STR("mp4"), STR("video/mp4")},
    {STR("mpeg"), STR("video/mpeg")},
    {STR("pdf"), STR("application/pdf")},
    {STR("shtml"), STR("text/html; charset=utf-8")},
    {STR("tgz"), STR("application/tar-gz")},
    {STR("wav"), STR("audio/wav")},
    {STR("webp"), STR("image/webp")},
    {STR("zip"), STR("application/zip")},
    {STR("3gp"), STR("video/3gpp")},
    {{NULL, 0}, {NULL, 0}},
};

static const tq_str s_default_type = STR("text/plain; charset=utf-8");

// While a body streams, the last word of scratch counts the bytes still to
// be sent. memcpy: scratch has no alignment guarantee.
enum { REMAINING_AT = sizeof(((tq_conn *) 0)->scratch) - sizeof(uint32_t) };

static uint32_t remaining(const tq_conn *c) {
  uint32_t n;
  memcpy(&n, c->scratch + REMAINING_AT, sizeof(n));
  return n;
}

static void set_remaining(tq_conn *c, uint32_t n) {
  memcpy(c->scratch + REMAINING_AT, &n, sizeof(n));
}

tq_str guess_content_type(tq_str path, const char *extra) {
  tq_str ext = path;
  for (size_t i = path.len; i > 0; i--) {
    if (path.ptr[i - 1] == '.') {
      ext = tq_str_n(path.ptr + i, path.len - i);
      break;
    }
  }
  tq_str list = tq_str_s(extra), k, v;
  while (tq_commalist(&list, &k, &v)) {
    if (tq_strcmp(k, ext) == 0) return v;
  }
  for (const known_type *t = s_known_types; t->ext.ptr != NULL; t++) {
    if (tq_strcmp(t->ext, ext) == 0) return t->type;
  }
  return s_default_type;
}

char *tq_http_etag(char *buf, size_t len, uint32_t size, uint32_t mtime) {
  tq_snprintf(buf, len, "\"%lld.%lld\"", (int64_t) mtime, (int64_t) size);
  return buf;
}

void tq_http_serve_ssi(tq_conn *c, const char *root, const char *fullpath) {
  (void) root;
  (void) fullpath;
  tq_http_reply(c, 501, NULL, "SSI not enabled");
}

// Ends the body: the file goes, the HTTP handler comes back, and the next
// pipelined request may be parsed.
static void end_body(tq_conn *c, tq_open_file *fp) {
  tq_fs_close(fp);
  proto_give_back(c);
  http_end_response(c);
}

// Reads the next piece of the file straight into the free tail of tx.
static void send_piece(tq_conn *c, tq_open_file *fp) {
  if (c->tx.capacity < 2048) tq_iobuf_resize(&c->tx, 2048);
  if (c->tx.length >= c->tx.capacity) return;  // full, or no storage at all
  uint32_t left = remaining(c);
  size_t n = c->tx.capacity - c->tx.length;
  if (n > left) n = left;
  unsigned char *tail = c->tx.data + c->tx.length;
  size_t got = n == 0 ? 0 : fp->fs->read(fp->handle, tail, n);
  if (got > n) got = n;  // a table that claims more than asked
  c->tx.length += got;
  set_remaining(c, left - (uint32_t) got);
  if (got != 0) return;
  if (left != 0) {
    // The head announced more than the file gave (read error, or a file
    // that shrank after stat). The client would take the next answer for
    // the rest of this body: close once the bytes sent so far are out.
    TQ_DEBUG(("%lu body short by %lu", (unsigned long) c->id,
              (unsigned long) left));
    c->draining = 1;
  }
  end_body(c, fp);
}

void static_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  tq_open_file *fp = (tq_open_file *) fn_data;
  if (ev == TQ_EV_POLL || ev == TQ_EV_WRITE) {
    send_piece(c, fp);
  } else if (ev == TQ_EV_CLOSE) {
    end_body(c, fp);
  }
}

struct file_range {
  int status;        // 200, 206 or 416
  uint64_t length;   // bytes of body announced
  int64_t start;     // first byte sent, for 206
  char line[100];    // the Content-Range line, or empty
};

static bool starts_with_digit(tq_str s) {
  return s.len > 0 && s.ptr[0] >= '0' && s.ptr[0] <= '9';
}

// The text after the first "bytes=" that has at least one byte behind it.
static bool find_bytes_unit(const tq_str *v, tq_str *set) {
  for (size_t i = 0; i + 6 < v->len; i++) {
    if (memcmp(v->ptr + i, "bytes=", 6) == 0) {
      *set = tq_str_n(v->ptr + i + 6, v->len - i - 6);
      return true;
    }
  }
  return false;
}

// RFC 9110 section 14.2, narrowed: only the first range of the list, no
// suffix range; whatever is not understood gets the whole file (200).
static void apply_range(const tq_str *v, uint32_t size, file_range *r) {
  tq_str p;
  if (!find_bytes_unit(v, &p)) return;
  int count = starts_with_digit(p) ? 1 : 0;
  int64_t start = tq_to64(p);
  size_t i = 0;
  while (i < p.len && p.ptr[i] >= '0' && p.ptr[i] <= '9') i++;
  if (i < p.len && p.ptr[i] == '-') i++;
  tq_str rest = tq_str_n(p.ptr + i, p.len - i);
  int64_t end = tq_to64(rest);
  if (starts_with_digit(rest)) count++;
  if (count == 0 || start < 0 || end < 0) return;
  if (count == 1) end = (int64_t) size - 1;
  if (end < start || end >= (int64_t) size) {
    r->status = 416;
    r->length = 0;
    tq_snprintf(r->line, sizeof(r->line), "Content-Range: bytes */%lld\r\n",
                (int64_t) size);
    return;
  }
  r->status = 206;
  r->length = (uint64_t) (end - start + 1);
  r->start = start;
  tq_snprintf(r->line, sizeof(r->line),
              "Content-Range: bytes %lld-%lld/%lld\r\n", start, end,
              (int64_t) size);
}

// Opens the file, else its ".gz" variant, else page_404; *path and *gzip
// follow whichever opened.
static tq_open_file *open_file(const tq_fs *fs, const char **path,
                               const tq_serve_opts *opts, char *gz,
                               size_t gz_size, bool *gzip) {
  tq_open_file *fp = tq_fs_open(fs, *path, TQ_FS_READABLE);
  if (fp != NULL) return fp;
  TQ_LOG_AS(TQ_LOG_DEBUG, "tq_http_serve_file", ("NULL [%M]", tq_print_escaped, *path));
  // Only a whole name is tried: a cut one could name some other file.
  if (tq_snprintf(gz, gz_size, "%s.gz", *path) < gz_size &&
      (fp = tq_fs_open(fs, gz, TQ_FS_READABLE)) != NULL) {
    *path = gz;
    *gzip = true;
    return fp;
  }
  if (opts->page_404 != NULL &&
      (fp = tq_fs_open(fs, opts->page_404, TQ_FS_READABLE)) != NULL) {
    *path = opts->page_404;
  }
  return fp;
}

static const tq_serve_opts s_no_opts = {NULL, NULL, NULL, NULL, NULL, NULL};

static void reply_not_found(tq_conn *c, const tq_serve_opts *opts) {
  tq_http_reply(c, 404, opts->extra_headers, "Not found\n");
}

static bool is_not_modified(tq_http_msg *hm, const char *etag) {
  tq_str *inm = tq_http_get_header(hm, "If-None-Match");
  return inm != NULL && tq_vcasecmp(inm, etag) == 0;
}

void tq_http_serve_file(tq_conn *c, tq_http_msg *hm, const char *path,
                        const tq_serve_opts *opts) {
  if (opts == NULL) opts = &s_no_opts;
  const tq_fs *fs = fs_of(opts);
  tq_str mime = guess_content_type(tq_str_s(path), opts->mime_overrides);
  char gz[4096], etag[64];
  bool gzip = false;
  uint32_t size = 0, mtime = 0;
  tq_open_file *fp = open_file(fs, &path, opts, gz, sizeof(gz), &gzip);
  if (fp == NULL) return reply_not_found(c, opts);
  if (fs->stat(path, &size, &mtime) == 0) {
    tq_fs_close(fp);
    return reply_not_found(c, opts);
  }
  tq_http_etag(etag, sizeof(etag), size, mtime);
  if (is_not_modified(hm, etag)) {
    tq_fs_close(fp);
    return tq_http_reply(c, 304, opts->extra_headers, "");
  }
  file_range r = {200, size, 0, ""};
  tq_str *range = tq_http_get_header(hm, "Range");
  if (range != NULL) apply_range(range, size, &r);
  // A failed seek would send the wrong bytes as the asked-for range.
  if (r.status == 206 &&
      fp->fs->seek(fp->handle, (uint32_t) r.start) != (size_t) r.start) {
    tq_fs_close(fp);
    return tq_http_reply(c, 500, opts->extra_headers, "");
  }
  // A HEAD answer closes the connection: it does not say it stays.
  bool head = tq_vcasecmp(&hm->method, "HEAD") == 0;
  if (!printf_whole(c,
                    "HTTP/1.1 %d %s\r\n%sContent-Type: %.*s\r\nEtag: %s\r\n"
                    "Content-Length: %llu\r\n%s%s%s\r\n",
                    r.status, tq_http_status_code_str(r.status),
                    head ? "" : http_keep_alive_line(c), (int) mime.len,
                    mime.ptr, etag, r.length,
                    gzip ? "Content-Encoding: gzip\r\n" : "", r.line,
                    opts->extra_headers != NULL ? opts->extra_headers : "")) {
    tq_fs_close(fp);
    return tq_error(c, "oom");
  }
  if (head) {
    // No body follows; the connection closes once the head is out.
    c->draining = 1;
    http_end_response(c);
    return tq_fs_close(fp);
  }
  proto_hand_over(c, static_cb, fp);
  set_remaining(c, (uint32_t) r.length);
}
