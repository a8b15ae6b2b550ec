// Generated responses: the body is formatted once, straight into tx, behind a
// head whose Content-Length field is a fixed-width blank patched afterwards.
#include <stdarg.h>
#include <string.h>

#include "internal.h"

struct status_text {
  int code;
  const char *text;
};

// Reason phrases (RFC 9110 section 15, RFC 6585). Every code the service
// sends has its own; a code missing here, 200 included, goes out as "OK".
static const status_text s_status_texts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {416, "Range Not Satisfiable"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {426, "Upgrade Required"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

// The placeholder ends the head: 12 spaces, room for a 32-bit length in ten
// columns with one space either side, then the blank line.
enum { REPLY_BLANK = 12, REPLY_WIDTH = 10 };

const char *tq_http_status_code_str(int status_code) {
  if (status_code == 200) return "OK";  // nearly every answer: no search
  for (size_t i = 0; i < sizeof(s_status_texts) / sizeof(s_status_texts[0]); i++) {
    if (s_status_texts[i].code == status_code) return s_status_texts[i].text;
  }
  return "OK";
}

size_t http_status_line(char *buf, int status, const char *reason) {
  static const char k_start[] = "HTTP/1.1 ";
  if (reason == NULL) reason = tq_http_status_code_str(status);
  char *p = buf;
  memcpy(p, k_start, sizeof(k_start) - 1);
  p += sizeof(k_start) - 1;
  if (status == 200) {  // nearly every answer
    memcpy(p, "200", 3);
    p += 3;
  } else {
    p += tq_lld(p, status, true, false);
  }
  *p++ = ' ';
  size_t room = STATUS_LINE_SIZE - 2 - (size_t) (p - buf), n = strlen(reason);
  if (n > room) n = room;
  memcpy(p, reason, n);
  p += n;
  *p++ = '\r';
  *p++ = '\n';
  return (size_t) (p - buf);
}

void patch_length(tq_iobuf *tx, size_t head_end, size_t blank, size_t width,
                  size_t n) {
  static const char k_end[] = "\r\n\r\n";
  size_t field_len = blank + sizeof(k_end) - 1;
  if (blank < width + 1 || head_end < field_len || head_end > tx->length) return;
  char *field = (char *) tx->data + head_end - field_len;
  for (size_t i = 0; i < blank; i++) {
    if (field[i] != ' ') return;
  }
  if (memcmp(field + blank, k_end, sizeof(k_end) - 1) != 0) return;
  char digits[24];  // 20 digits of a 64-bit count
  size_t k = tq_lld(digits, (int64_t) n, false, false);
  memcpy(field + 1, digits, k < width ? k : width);
}

// Writes the body length into the placeholder ending at head_end. If the head
// did not fully reach tx (out of memory), the placeholder is not there and
// nothing is overwritten.
static void patch_content_length(tq_iobuf *tx, size_t head_end, size_t body_len) {
  patch_length(tx, head_end, REPLY_BLANK, REPLY_WIDTH, body_len);
}

void http_count_answer(tq_conn *c, int status) {
  if (c->owner != NULL && c->owner->http_status_fn != NULL) c->owner->http_status_fn(c, status);
}

size_t http_answer_line(tq_conn *c, char *buf, int status) {
  http_count_answer(c, status);
  return http_status_line(buf, status, NULL);
}

static const char k_length_blank[] = "Content-Length:            \r\n\r\n";

// The head up to the body without reading a format: the status line, then
// connection (the persistence line), the caller's lines and the length's
// blank, through the formatter's own writer, so that tx grows and takes
// them as a "%s" each would.
static void put_reply_head(tq_conn *c, int status_code, const char *connection,
                           const char *headers) {
  tq_iobuf *tx = &c->tx;
  char line[STATUS_LINE_SIZE];
  iobuf_puts(tx, line, http_answer_line(c, line, status_code));
  iobuf_puts(tx, connection, strlen(connection));
  iobuf_puts(tx, headers, strlen(headers));
  if (status_code == 204) {
    iobuf_puts(tx, "\r\n", 2);
  } else {
    iobuf_puts(tx, k_length_blank, sizeof(k_length_blank) - 1);
  }
}

// The bytes put_reply_head writes.
static size_t reply_head_len(int status_code, const char *connection,
                             const char *headers) {
  char line[STATUS_LINE_SIZE];
  size_t n = http_status_line(line, status_code, NULL) + strlen(connection) + strlen(headers);
  return n + (status_code == 204 ? 2 : sizeof(k_length_blank) - 1);
}

// An answer is queued whole or not at all: a head or body cut by a refused
// growth is taken back out of tx and c fails, so that no client ever reads
// a cut head or a body shorter than its Content-Length says.
static bool queued_whole(tq_conn *c, size_t start, size_t want) {
  if (c->tx.length - start == want) return true;
  tq_iobuf_del(&c->tx, start, c->tx.length - start);
  fail_growth(c);
  return false;
}

// connection: the persistence line, right after the status line.
static void reply(tq_conn *c, int status_code, const char *connection,
                  const char *headers, const char *body_fmt, va_list *ap) {
  if (headers == NULL) headers = "";
  size_t start = c->tx.length;
  put_reply_head(c, status_code, connection, headers);
  size_t head_len = reply_head_len(status_code, connection, headers);
  if (!queued_whole(c, start, head_len)) return;
  // RFC 9110 sections 6.4.1 and 8.6: a 204 has neither a body nor a
  // Content-Length.
  if (status_code == 204) {
    http_end_response(c);
    return;
  }
  size_t head_end = c->tx.length;
  size_t body_want = iobuf_vprintf(&c->tx, body_fmt, ap);
  if (!queued_whole(c, start, head_len + body_want)) return;
  size_t body_len = c->tx.length - head_end;
  patch_content_length(&c->tx, head_end, body_len);
  // A HEAD answer has the length a GET would get, and no body.
  if (http_head_only(c)) tq_iobuf_del(&c->tx, head_end, body_len);
  http_end_response(c);
}

void tq_http_reply(tq_conn *c, int status_code, const char *headers,
                   const char *body_fmt, ...) {
  va_list ap;
  va_start(ap, body_fmt);
  reply(c, status_code, http_persistence_line(c), headers, body_fmt, &ap);
  va_end(ap);
}

// RFC 9112 section 9.6: a server that closes after an answer says so in it,
// and reads no request after it.
void tq_http_reply_close(tq_conn *c, int status_code, const char *headers,
                         const char *body_fmt, ...) {
  http_close_after_response(c);
  va_list ap;
  va_start(ap, body_fmt);
  reply(c, status_code, "Connection: close\r\n", headers, body_fmt, &ap);
  va_end(ap);
  c->draining = 1;
}

void http_reply_close_line(tq_conn *c, int status_code, const char *connection,
                           const char *headers, const char *body_fmt, ...) {
  http_close_after_response(c);
  va_list ap;
  va_start(ap, body_fmt);
  reply(c, status_code, connection, headers, body_fmt, &ap);
  va_end(ap);
  c->draining = 1;
}

bool tq_http_match_uri(const tq_http_msg *hm, const char *glob) {
  return tq_match(hm->uri, tq_str_s(glob));
}
