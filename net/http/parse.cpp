// HTTP/1.x message heads (RFC 9112 section 2): the head is split into views
// over the caller's bytes; nothing is copied and nothing is allocated.
#include <limits.h>
#include <string.h>

#include "net.h"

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

int tq_http_get_request_len(const unsigned char *buf, size_t buf_len) {
  // The result is an int: a head that does not end within INT_MAX bytes is
  // refused rather than reported with a wrapped length.
  size_t limit = buf_len < (size_t) INT_MAX ? buf_len : (size_t) INT_MAX;
  for (size_t i = 0; i < limit; i++) {
    unsigned char ch = buf[i];
    if (ch >= 0x20) continue;  // nearly every byte: one test
    if (ch == '\n') {
      if (i > 0 && buf[i - 1] == '\n') return (int) (i + 1);
      if (i > 3 && buf[i - 1] == '\r' && buf[i - 2] == '\n') return (int) (i + 1);
    } else if (ch != '\r') {
      return -1;
    }
  }
  return buf_len > limit ? -1 : 0;
}

// Header lines after the first line, at most TQ_MAX_HTTP_HEADERS of them.
// A line without a colon still counts and leaves its slot empty, so the
// work per head is bounded by the slot count whatever its lines hold.
static void parse_headers(const char *s, const char *end, tq_http_msg *hm) {
  for (int k = 0; k < TQ_MAX_HTTP_HEADERS; k++) {
    const char *lf = (const char *) memchr(s, '\n', (size_t) (end - s));
    size_t line_len = (size_t) ((lf != NULL ? lf : end) - s);
    const char *e = lf != NULL ? lf : end;
    while (e < end && *e == '\n') e++;
    tq_str name, value;
    s = skip(s, e, D_COLON | D_SP | D_CR | D_LF, &name);
    s = skip(s, e, D_CR | D_LF, &value);
    while (value.len > 0 && value.ptr[value.len - 1] == ' ') value.len--;
    if (name.len == line_len) continue;  // no separator, or an empty line
    if (name.len == 0) break;            // the blank line ends the list
    hm->headers[k].name = name;
    hm->headers[k].value = value;
  }
}

// A Content-Length the 31-bit body counter can hold. A sign, an overflow or
// a larger value is refused; a value without digits counts as 0.
static bool content_length(tq_str v, size_t *out) {
  size_t i = 0;
  while (i < v.len && (v.ptr[i] == ' ' || v.ptr[i] == '\t')) i++;
  if (i < v.len && v.ptr[i] == '-') return false;
  bool nonzero = false;
  for (size_t j = i; j < v.len && v.ptr[j] >= '0' && v.ptr[j] <= '9'; j++) {
    if (v.ptr[j] != '0') nonzero = true;
  }
  int64_t n = tq_to64(v);
  if (n < 0 || n > k_max_body || (n == 0 && nonzero)) return false;
  *out = (size_t) n;
  return true;
}

static void set_known_body(tq_http_msg *hm, size_t body_len) {
  hm->body.len = body_len;
  hm->message.len = hm->head.len + body_len;
}

// Body extent from the head (RFC 9112 section 6.3, without chunked coding,
// which the protocol handler decides): Content-Length, else 0 for requests
// other than PUT/POST and for 204 responses, else open-ended.
static bool set_body_extent(const char *s, tq_http_msg *hm) {
  tq_str *cl = tq_http_get_header(hm, "Content-Length");
  if (cl != NULL) {
    size_t n = 0;
    if (!content_length(*cl, &n)) return false;
    set_known_body(hm, n);
    return true;
  }
  bool response = hm->head.len >= 5 && tq_ncasecmp(s, "HTTP/", 5) == 0;
  if (!response) {
    if (tq_vcasecmp(&hm->method, "PUT") != 0 &&
        tq_vcasecmp(&hm->method, "POST") != 0) {
      set_known_body(hm, 0);
    }
  } else if (tq_vcasecmp(&hm->uri, "204") == 0) {
    set_known_body(hm, 0);
  }
  return true;
}

int tq_http_parse(const char *s, size_t len, tq_http_msg *hm) {
  int h = tq_http_get_request_len((const unsigned char *) s, len);
  memset(hm, 0, sizeof(*hm));
  if (h <= 0) return h;

  const char *end = s + h;
  hm->head = tq_str_n(s, (size_t) h);
  hm->message = tq_str_n(s, (size_t) -1);
  hm->body = tq_str_n(end, (size_t) -1);
  hm->chunk = tq_str_n(end, 0);

  const char *p = skip(s, end, D_SP, &hm->method);
  p = skip(p, end, D_SP, &hm->uri);
  p = skip(p, end, D_CR | D_LF, &hm->protocol);
  if (hm->method.len == 0 || hm->uri.len == 0) return -1;

  const char *q = (const char *) memchr(hm->uri.ptr, '?', hm->uri.len);
  if (q != NULL) {
    hm->query = tq_str_n(q + 1, (size_t) (hm->uri.ptr + hm->uri.len - q - 1));
    hm->uri.len = (size_t) (q - hm->uri.ptr);
  }

  parse_headers(p, end, hm);
  if (!set_body_extent(s, hm)) return -1;
  return h;
}

tq_str *tq_http_get_header(tq_http_msg *h, const char *name) {
  size_t n = strlen(name);
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS; i++) {
    tq_str *k = &h->headers[i].name;
    if (k->len == 0) return NULL;
    if (k->len == n && tq_ncasecmp(k->ptr, name, n) == 0) return &h->headers[i].value;
  }
  return NULL;
}
