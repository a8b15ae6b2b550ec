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

size_t print_log_safe(tq_pfn out, void *param, va_list *ap) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char *s = va_arg(*ap, const unsigned char *);
  size_t n = 0;
  for (; s != NULL && *s != '\0'; s++) {
    if (*s >= 0x20 && *s != 0x7F) {
      out((char) *s, param);
      n++;
      continue;
    }
    out('\\', param);
    out('x', param);
    out(hex[*s >> 4], param);
    out(hex[*s & 15], param);
    n += 4;
  }
  return n;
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
  c->proto_data = NULL;
  c->proto = http_cb;
  c->responding = 0;
}

// Reads the next piece of the file straight into the free tail of tx.
static void send_piece(tq_conn *c, tq_open_file *fp) {
  if (c->tx.capacity < 2048) tq_iobuf_resize(&c->tx, 2048);
  if (c->tx.length >= c->tx.capacity) return;  // full, or no storage at all
  uint32_t left = remaining(c);
  size_t n = c->tx.capacity - c->tx.length;
  if (n > left) n = left;
  size_t got = n == 0 ? 0 : fp->fs->read(fp->handle, c->tx.data + c->tx.length, n);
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
