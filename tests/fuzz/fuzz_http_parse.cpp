// libFuzzer: the HTTP head parser over arbitrary bytes. The input is copied
// into an exact-size heap block so that ASan reports any read past its end;
// every view the parser returns must lie inside the head it reported.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "net.h"

static bool inside(tq_str v, const char *lo, const char *hi) {
  if (v.ptr == NULL) return v.len == 0;
  return v.ptr >= lo && v.ptr <= hi && v.len <= (size_t) (hi - v.ptr);
}

static bool is_token_byte(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
         (ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != NULL);
}

static bool is_token(tq_str v) {
  if (v.len == 0) return false;
  for (size_t i = 0; i < v.len; i++) {
    if (!is_token_byte((unsigned char) v.ptr[i])) return false;
  }
  return true;
}

static bool has_byte(tq_str v, char ch) {
  return v.len > 0 && memchr(v.ptr, ch, v.len) != NULL;
}

static bool has_nul_escape(tq_str v) {
  for (size_t i = 0; i + 2 < v.len; i++) {
    if (v.ptr[i] == '%' && v.ptr[i + 1] == '0' && v.ptr[i + 2] == '0') return true;
  }
  return false;
}

// RFC 9112 section 3.2 and RFC 3986 section 3.2.2, as a byte check apart
// from the parser's: a host of the bytes of a reg-name or a bracketed
// literal, no comma, no '@' or '/', and at most a port of digits after it.
static bool plain_host(tq_str v) {
  size_t i = 0;
  if (v.len > 0 && v.ptr[0] == '[') {
    while (i < v.len && v.ptr[i] != ']') i++;
    if (i == v.len) return false;
    i++;
  } else {
    for (; i < v.len && v.ptr[i] != ':'; i++) {
      unsigned char ch = (unsigned char) v.ptr[i];
      bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                (ch != 0 && strchr("-._~!$&'()*+;=%", ch) != NULL);
      if (!ok) return false;
    }
  }
  if (i == v.len) return true;
  if (v.ptr[i] != ':') return false;
  for (i++; i < v.len; i++) {
    if (v.ptr[i] < '0' || v.ptr[i] > '9') return false;
  }
  return true;
}

// What RFC 9110 and RFC 9112 let no accepted request hold: a method or a
// field name that is no token (whitespace before a colon included), OWS
// kept around a value, HTAB in the target, an encoded NUL, a version other
// than 1.x, two Host lines, a host that is no uri-host [ ":" port ]; and
// the host is the target's authority when it has one.
static void check_request(tq_http_msg *hm) {
  if (!is_token(hm->method)) abort();
  if (has_byte(hm->uri, '\t') || has_byte(hm->query, '\t')) abort();
  if (has_nul_escape(hm->uri) || has_nul_escape(hm->query)) abort();
  tq_str v = hm->protocol;
  if (v.len != 0 && (v.len != 8 || memcmp(v.ptr, "HTTP/1.", 7) != 0)) abort();
  int hosts = 0;
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
    tq_str n = hm->headers[i].name, val = hm->headers[i].value;
    if (!is_token(n)) abort();
    if (val.len > 0 && (val.ptr[0] == ' ' || val.ptr[0] == '\t' ||
                        val.ptr[val.len - 1] == ' ' || val.ptr[val.len - 1] == '\t')) {
      abort();
    }
    if (n.len == 4 && strncasecmp(n.ptr, "host", 4) == 0) hosts++;
  }
  if (hosts > 1) abort();
  tq_str *host = tq_http_host(hm);
  if (hm->authority.len > 0 && host != &hm->authority) abort();
  if (has_byte(hm->authority, '@')) abort();
  if (host != NULL && !plain_host(*host)) abort();
  tq_str *line = tq_http_get_header(hm, "Host");
  if (line != NULL && !plain_host(*line)) abort();
}

static void check_record(tq_http_msg *hm, const char *buf, int h) {
  const char *end = buf + h;
  if (hm->head.ptr != buf || hm->head.len != (size_t) h) abort();
  if (hm->method.len == 0) abort();  // the target may be all query
  // An absolute-form target without a path has the uri "/" of no buffer.
  bool root = hm->authority.len > 0 && hm->uri.len == 1 && hm->uri.ptr[0] == '/';
  if (!inside(hm->method, buf, end) || !(root || inside(hm->uri, buf, end)) ||
      !inside(hm->query, buf, end) || !inside(hm->protocol, buf, end) ||
      !inside(hm->authority, buf, end)) {
    abort();
  }
  if (!(h >= 5 && strncasecmp(buf, "HTTP/", 5) == 0)) check_request(hm);
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS; i++) {
    if (!inside(hm->headers[i].name, buf, end) || !inside(hm->headers[i].value, buf, end)) {
      abort();
    }
  }
  if (hm->body.ptr != end || hm->chunk.ptr != end || hm->chunk.len != 0) abort();
  // Either open-ended, or a body the 31-bit counter carries and a message
  // length that does not wrap below the head.
  bool open = hm->body.len == (size_t) -1 && hm->message.len == (size_t) -1;
  bool known = hm->body.len <= 0x7fffffffu && hm->message.len == (size_t) h + hm->body.len;
  if (!open && !known) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *buf = (char *) malloc(size == 0 ? 1 : size);
  if (size > 0) memcpy(buf, data, size);
  int len = tq_http_get_request_len((const unsigned char *) buf, size);
  tq_http_msg hm;
  int h = tq_http_parse(buf, size, &hm);
  if (h > 0 && h != len) abort();
  if (len <= 0 && h != len) abort();
  if (h > 0) {
    check_record(&hm, buf, h);
    tq_http_get_header(&hm, "Content-Length");
    tq_http_get_header(&hm, "Transfer-Encoding");
    // Route tests run on every request URI: they must end, whatever it holds.
    tq_http_match_uri(&hm, "/#");
    tq_http_match_uri(&hm, "/*/x*");
    tq_http_match_uri(&hm, "#.shtml");
  }
  free(buf);
  return 0;
}
