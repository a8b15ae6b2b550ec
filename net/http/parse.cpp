// HTTP/1.x message heads (RFC 9112 section 2): the head is split into views
// over the caller's bytes; nothing is copied and nothing is allocated.
#include <limits.h>
#include <string.h>

#include "internal.h"

// The delivery word of the protocol handler counts body bytes in 31 bits, so
// no Content-Length may exceed this.
static const int64_t k_max_body = 0x7fffffff;

// Delimiter classes of the head's tokens, one bit each, so that a byte is
// tested against a whole delimiter set with one table look-up.
enum { D_SP = 1, D_COLON = 2, D_CR = 4, D_LF = 8 };

struct delim_table {
  unsigned char cls[256];
};

static constexpr delim_table make_delims() {
  delim_table t = {};
  t.cls[(unsigned char) ' '] = D_SP;
  t.cls[(unsigned char) ':'] = D_COLON;
  t.cls[(unsigned char) '\r'] = D_CR;
  t.cls[(unsigned char) '\n'] = D_LF;
  return t;
}

static constexpr delim_table s_delims = make_delims();

// Token from s up to the first LF or byte of the delimiter set, bounded by
// end; then the delimiters that follow are passed over (LF only when it is
// one of them).
static const char *skip(const char *s, const char *end, unsigned set,
                        tq_str *v) {
  const unsigned stop = set | D_LF;
  v->ptr = s;
  while (s < end && !(s_delims.cls[(unsigned char) *s] & stop)) s++;
  v->len = (size_t) (s - v->ptr);
  while (s < end && (s_delims.cls[(unsigned char) *s] & set)) s++;
  return s;
}

// The bytes from 0x20 up at the front of p[0, n): a word at a time on a
// little-endian host. A word holds a byte below 0x20 exactly when
// (x - 0x20..20) & ~x & 0x80..80 is not zero, and its lowest set bit marks
// the first such byte (a borrow only ever spoils the bits above it).
static size_t plain_run(const unsigned char *p, size_t n) {
  size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const size_t ones = ~(size_t) 0 / 255;
  for (; n - i >= sizeof(size_t); i += sizeof(size_t)) {
    size_t x;
    memcpy(&x, p + i, sizeof(x));
    size_t low = (x - ones * 0x20) & ~x & (ones * 0x80);
    if (low != 0) return i + (size_t) __builtin_ctzl(low) / 8;
  }
#endif
  while (i < n && p[i] >= 0x20) i++;
  return i;
}

int http_head_end(const unsigned char *buf, size_t len, size_t *scanned,
                  const char **why) {
  // The result is an int: a head that does not end within INT_MAX bytes is
  // refused rather than reported with a wrapped length.
  size_t limit = len < (size_t) INT_MAX ? len : (size_t) INT_MAX;
  size_t i = *scanned;
  *why = NULL;
  for (; i < limit; i++) {
    i += plain_run(buf + i, limit - i);  // nearly every byte: a word at a time
    if (i == limit) break;
    unsigned char ch = buf[i];
    if (ch == '\r') {
      if (i + 1 == len) break;  // the next byte decides whether this CR is bare
      if (buf[i + 1] != '\n') {
        // RFC 9112 section 2.2: a bare CR must not be read as a line end by
        // one party and as data by another.
        *why = "bare CR in the head";
        return -1;
      }
      if (i + 1 == limit) continue;
      ch = buf[++i];  // its LF, looked at at once
    }
    if (ch != '\n') return -1;
    if ((i > 0 && buf[i - 1] == '\n') ||
        (i > 3 && buf[i - 1] == '\r' && buf[i - 2] == '\n')) {
      *scanned = i;  // a later call finds the same end at once
      return (int) (i + 1);
    }
  }
  *scanned = i;
  return len > limit ? -1 : 0;
}

int tq_http_get_request_len(const unsigned char *buf, size_t buf_len) {
  size_t scanned = 0;
  const char *why;
  return http_head_end(buf, buf_len, &scanned, &why);
}

// What the header lines say about the body, gathered over every line.
struct framing {
  bool has_length;
  size_t length;
  int te_count;
  tq_str te;
};

// A Content-Length the 31-bit body counter can hold: one or more digits and
// nothing else (RFC 9110 section 8.6).
static bool content_length(tq_str v, size_t *out) {
  if (v.len == 0) return false;
  int64_t n = 0;
  for (size_t i = 0; i < v.len; i++) {
    if (v.ptr[i] < '0' || v.ptr[i] > '9') return false;
    n = n * 10 + (v.ptr[i] - '0');
    if (n > k_max_body) return false;
  }
  *out = (size_t) n;
  return true;
}

// Notes a Content-Length or Transfer-Encoding line; a reason when the line
// makes the body's extent unknowable (RFC 9112 section 6.3).
static const char *note_framing(tq_str name, tq_str value, framing *f) {
  if (TQ_VCASEEQ(&name, "Transfer-Encoding")) {
    f->te_count++;
    f->te = value;
    return NULL;
  }
  if (!TQ_VCASEEQ(&name, "Content-Length")) return NULL;
  size_t n = 0;
  if (!content_length(value, &n)) return "unusable Content-Length";
  if (f->has_length && f->length != n) return "two different Content-Length values";
  f->has_length = true;
  f->length = n;
  return NULL;
}

// One header line, without its line end: name and value, or a reason.
static const char *header_line(const char *s, const char *e, tq_str *name,
                               tq_str *value) {
  if (*s == ' ') return "folded header line";  // RFC 9112 section 5.2
  const char *colon = (const char *) memchr(s, ':', (size_t) (e - s));
  if (colon == NULL) return "header line without a colon";
  if (colon == s) return "header line without a name";
  s = skip(s, e, D_COLON | D_SP, name);
  // The value runs to the first CR or LF: [s, e) holds no LF, and a CR
  // only where the head has a bare one.
  const char *cr = (const char *) memchr(s, '\r', (size_t) (e - s));
  *value = tq_str_n(s, (size_t) ((cr != NULL ? cr : e) - s));
  while (value->len > 0 && value->ptr[value->len - 1] == ' ') value->len--;
  return NULL;
}

// Header lines after the first line, up to the blank line. Only the first
// TQ_MAX_HTTP_HEADERS are stored, but every line is checked, so that no
// framing header can hide behind them.
static const char *parse_headers(const char *s, const char *end, tq_http_msg *hm,
                                 framing *f) {
  for (int k = 0; s < end; k++) {
    const char *lf = (const char *) memchr(s, '\n', (size_t) (end - s));
    const char *e = lf != NULL ? lf : end;
    const char *next = lf != NULL ? lf + 1 : end;
    if (e > s && e[-1] == '\r') e--;  // a CR in the head is always before LF
    if (e == s) break;                 // the blank line ends the list
    tq_str name, value;
    const char *why = header_line(s, e, &name, &value);
    if (why == NULL) why = note_framing(name, value, f);
    if (why != NULL) return why;
    if (k < TQ_MAX_HTTP_HEADERS) {
      hm->headers[k].name = name;
      hm->headers[k].value = value;
    }
    s = next;
  }
  if (f->has_length && f->te_count > 0) return "Content-Length with Transfer-Encoding";
  if (f->te_count > 1 || (f->te_count == 1 && tq_vcasecmp(&f->te, "chunked") != 0)) {
    return "Transfer-Encoding other than chunked";
  }
  return NULL;
}

static void set_known_body(tq_http_msg *hm, size_t body_len) {
  hm->body.len = body_len;
  hm->message.len = hm->head.len + body_len;
}

// Body extent from the head (RFC 9112 section 6.3, without chunked coding,
// which the protocol handler decides): Content-Length, else 0 for requests
// other than PUT/POST and for 204 responses, else open-ended.
static void set_body_extent(const char *s, const framing *f, tq_http_msg *hm) {
  if (f->has_length) return set_known_body(hm, f->length);
  bool response = hm->head.len >= 5 && tq_ncasecmp(s, "HTTP/", 5) == 0;
  if (!response) {
    if (!TQ_VCASEEQ(&hm->method, "PUT") && !TQ_VCASEEQ(&hm->method, "POST")) {
      set_known_body(hm, 0);
    }
  } else if (tq_vcasecmp(&hm->uri, "204") == 0) {
    set_known_body(hm, 0);
  }
}

// The end of [s, e) at the first ch in it: memchr, or e.
static const char *until(const char *s, const char *e, char ch) {
  const char *at = (const char *) memchr(s, ch, (size_t) (e - s));
  return at != NULL ? at : e;
}

// The request line: method and URI each up to the first SP or LF, and the
// SPs behind them passed over; the protocol up to the first CR or LF, and
// every CR and LF behind it passed over. What skip() over the delimiter
// sets would give, with the line's end found once and the tokens' ends by
// memchr. Returns where the header lines start.
static const char *request_line(const char *s, const char *end, tq_http_msg *hm) {
  const char *le = until(s, end, '\n');  // no LF before it: SP alone ends a token
  const char *p = until(s, le, ' ');
  hm->method = tq_str_n(s, (size_t) (p - s));
  while (p < end && *p == ' ') p++;
  const char *q = until(p, le, ' ');
  hm->uri = tq_str_n(p, (size_t) (q - p));
  while (q < end && *q == ' ') q++;
  p = until(q, le, '\r');
  hm->protocol = tq_str_n(q, (size_t) (p - q));
  while (p < end && (*p == '\r' || *p == '\n')) p++;
  return p;
}

int http_parse_head(const char *s, size_t h, tq_http_msg *hm, const char **why,
                    bool *chunked) {
  const char *end = s + h;
  zero_bytes(hm, sizeof(*hm));
  *why = NULL;
  hm->head = tq_str_n(s, h);
  hm->message = tq_str_n(s, (size_t) -1);
  hm->body = tq_str_n(end, (size_t) -1);
  hm->chunk = tq_str_n(end, 0);

  const char *p = request_line(s, end, hm);
  if (hm->method.len == 0 || hm->uri.len == 0) return -1;

  const char *q = (const char *) memchr(hm->uri.ptr, '?', hm->uri.len);
  if (q != NULL) {
    hm->query = tq_str_n(q + 1, (size_t) (hm->uri.ptr + hm->uri.len - q - 1));
    hm->uri.len = (size_t) (q - hm->uri.ptr);
  }

  framing f = {};
  *why = parse_headers(p, end, hm, &f);
  if (*why != NULL) return -1;
  // Every line was looked at, stored or not: a coding line behind the
  // stored ones still makes the body chunked.
  if (chunked != NULL) *chunked = f.te_count == 1;
  set_body_extent(s, &f, hm);
  return (int) h;
}

int tq_http_parse(const char *s, size_t len, tq_http_msg *hm) {
  int h = tq_http_get_request_len((const unsigned char *) s, len);
  if (h <= 0) {
    memset(hm, 0, sizeof(*hm));
    return h;
  }
  const char *why;  // http_parse_head clears hm itself
  return http_parse_head(s, (size_t) h, hm, &why, NULL);
}

tq_str *tq_http_get_header(tq_http_msg *h, const char *name) {
  return http_get_header_n(h, name, strlen(name));
}

tq_str *http_get_header_n(tq_http_msg *h, const char *name, size_t n) {
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS; i++) {
    tq_str *k = &h->headers[i].name;
    if (k->len == 0) return NULL;
    if (k->len == n && tq_ncasecmp(k->ptr, name, n) == 0) return &h->headers[i].value;
  }
  return NULL;
}
