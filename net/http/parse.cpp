// HTTP/1.x message heads (RFC 9112 section 2): the head is split into views
// over the caller's bytes; nothing is copied and nothing is allocated.
#include <limits.h>
#include <string.h>

#include "internal.h"

// The delivery word of the protocol handler counts body bytes in 31 bits, so
// no Content-Length may exceed this.
static const int64_t k_max_body = 0x7fffffff;

// The bytes of a token (RFC 9110 section 5.6.2: a method, a field name):
// letters, digits and !#$%&'*+-.^_`|~, one table look-up each.
struct tchar_table {
  bool in[256];
};

static constexpr tchar_table make_tchars() {
  tchar_table t = {};
  for (int ch = '0'; ch <= '9'; ch++) t.in[ch] = true;
  for (int ch = 'a'; ch <= 'z'; ch++) t.in[ch] = t.in[ch - 'a' + 'A'] = true;
  for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++) t.in[(unsigned char) *p] = true;
  return t;
}

static constexpr tchar_table s_tchars = make_tchars();

// True when [s, e) is one or more token bytes.
static bool is_token(const char *s, const char *e) {
  if (s == e) return false;
  for (; s < e; s++) {
    if (!s_tchars.in[(unsigned char) *s]) return false;
  }
  return true;
}

static bool is_ows(char ch) {
  return ch == ' ' || ch == '\t';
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
    if (ch == '\t') continue;  // HTAB may stand in a field value and around it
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
  int host_count;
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

static bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}

// RFC 3986 section 2.3 and 2.2: unreserved and sub-delims, the bytes a
// reg-name holds beside percent-encodings.
// The punctuation among them as a mask over the bytes 0x20 to 0x3f (the
// rest of them is letters, digits, '_' and '~').
static constexpr uint32_t reg_name_marks(const char *marks) {
  uint32_t m = 0;
  for (; *marks != '\0'; marks++) m |= 1u << (*marks - 0x20);
  return m;
}

static bool is_reg_name_char(char ch) {
  static constexpr uint32_t k_marks = reg_name_marks("-.!$&'()*+,;=");
  unsigned char u = (unsigned char) ch;
  if (u >= 0x20 && u < 0x40) return is_digit(ch) || ((k_marks >> (u - 0x20)) & 1) != 0;
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '~';
}

// The end of an IP-literal at p, "[" IPv6address or IPvFuture "]" (RFC 3986
// section 3.2.2), judged by its bytes: hexadecimal digits, ':' and '.', or
// "v" HEXDIG "." and the bytes of a reg-name or ':'. Null when it is none.
static const char *ip_literal_end(const char *p, const char *e) {
  const char *close = (const char *) memchr(p, ']', (size_t) (e - p));
  if (close == NULL || close == p + 1) return NULL;
  bool future = p[1] == 'v' || p[1] == 'V';
  for (const char *q = p + 1; q < close; q++) {
    bool ok = future ? is_reg_name_char(*q) || *q == ':' : isx((unsigned char) *q) || *q == ':' || *q == '.';
    if (!ok) return NULL;
  }
  return close + 1;
}

// RFC 9112 section 3.2 and RFC 3986 section 3.2.2: uri-host [ ":" port ],
// the host an IP-literal or a reg-name (an IPv4 address is one too, by its
// bytes) and the port digits. A Host that is none is no host at all: it
// cannot be routed, only refused.
// A comma, which a reg-name may hold, is refused too: Host is a singleton
// (RFC 9110 section 5.3), and "a, b" or "a,b" is two of them made a list.
static bool valid_host(tq_str v) {
  const char *p = v.ptr, *e = v.ptr + v.len;
  if (memchr(p, ',', v.len) != NULL) return false;
  if (p < e && *p == '[') {
    if ((p = ip_literal_end(p, e)) == NULL) return false;
  } else {
    for (; p < e && *p != ':'; p++) {
      if (*p == '%') {
        if (e - p < 3 || !isx((unsigned char) p[1]) || !isx((unsigned char) p[2])) return false;
        p += 2;
      } else if (!is_reg_name_char(*p)) {
        return false;
      }
    }
  }
  if (p == e) return true;
  if (*p++ != ':') return false;
  for (; p < e; p++) {
    if (!is_digit(*p)) return false;
  }
  return true;
}

// Notes a Content-Length, Transfer-Encoding or Host line; a reason when the
// line makes the body's extent unknowable (RFC 9112 section 6.3) or the
// host ambiguous.
static const char *note_framing(tq_str name, tq_str value, framing *f) {
  if (TQ_VCASEEQ(&name, "Host")) {
    // RFC 9112 section 3.2: which of two hosts a request names must never
    // be a question.
    if (++f->host_count > 1) return "two Host lines";
    return valid_host(value) ? NULL : "Host is no uri-host [ \":\" port ]";
  }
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

const char *http_field_line(const char *s, const char *e, tq_str *name,
                            tq_str *value) {
  if (is_ows(*s)) return "folded header line";  // RFC 9112 section 5.2
  const char *colon = (const char *) memchr(s, ':', (size_t) (e - s));
  if (colon == NULL) return "header line without a colon";
  if (colon == s) return "header line without a name";
  // RFC 9112 section 5.1: whitespace before the colon is refused, never
  // trimmed, since a proxy that reads the name otherwise would frame the
  // body otherwise ("Transfer-Encoding : chunked").
  if (is_ows(colon[-1])) return "whitespace before the colon";
  if (!is_token(s, colon)) return "field name is not a token";
  *name = tq_str_n(s, (size_t) (colon - s));
  // The value without the OWS around it (RFC 9110 section 5.5). It runs to
  // the first CR: [s, e) holds no LF, and a CR only where the head has a
  // bare one.
  s = colon + 1;
  while (s < e && is_ows(*s)) s++;
  const char *cr = (const char *) memchr(s, '\r', (size_t) (e - s));
  *value = tq_str_n(s, (size_t) ((cr != NULL ? cr : e) - s));
  while (value->len > 0 && is_ows(value->ptr[value->len - 1])) value->len--;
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
    const char *why = http_field_line(s, e, &name, &value);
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
static void set_body_extent(bool response, const framing *f, tq_http_msg *hm) {
  if (f->has_length) return set_known_body(hm, f->length);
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

// The request line: method and target each up to the first SP or LF, and
// the SPs behind them passed over; the protocol up to the first CR or LF,
// and every CR and LF behind it passed over. Returns where the header
// lines start.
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

const char k_unsupported_version[] = "unsupported HTTP version";

// RFC 9112 section 2.3: "HTTP/" DIGIT "." DIGIT, the name in upper case.
// HTTP/1.x is served (a minor version above 1 as 1.1, RFC 9110 section
// 2.5), another major version is not implemented. A line without a
// protocol is served as HTTP/1.1.
static const char *version_fault(const tq_str *v) {
  if (v->len == 0) return NULL;
  if (v->len != 8 || memcmp(v->ptr, "HTTP/", 5) != 0 || !is_digit(v->ptr[5]) ||
      v->ptr[6] != '.' || !is_digit(v->ptr[7])) {
    return "malformed HTTP version";
  }
  return v->ptr[5] == '1' ? NULL : k_unsupported_version;
}

// What the request line holds that no request may: a method that is no
// token, HTAB in the target (it is allowed in field values only), a target
// with an encoded NUL, which would cut the path where it is decoded.
static const char *request_line_fault(const tq_http_msg *hm) {
  if (!is_token(hm->method.ptr, hm->method.ptr + hm->method.len)) {
    return "method is not a token";
  }
  const char *t = hm->uri.ptr, *te = hm->uri.ptr + hm->uri.len;
  if (memchr(t, '\t', hm->uri.len) != NULL) return "HTAB in the request line";
  for (const char *p = t; (p = (const char *) memchr(p, '%', (size_t) (te - p))) != NULL; p++) {
    if (te - p >= 3 && p[1] == '0' && p[2] == '0') return "encoded NUL in the target";
  }
  return version_fault(&hm->protocol);
}

// RFC 9112 section 3.2.2: an absolute-form target ("http://host:81/rest")
// is served as its path (an empty one is "/"), and its authority stands
// for the host in place of any Host line. The query is already split off.
static const char *absolute_form(tq_http_msg *hm) {
  tq_str *u = &hm->uri;
  size_t n = 0;
  if (u->len > 7 && tq_ncasecmp(u->ptr, "http://", 7) == 0) n = 7;
  if (u->len > 8 && tq_ncasecmp(u->ptr, "https://", 8) == 0) n = 8;
  if (n == 0) return NULL;
  const char *a = u->ptr + n, *end = u->ptr + u->len;
  const char *path = until(a, end, '/');
  hm->authority = tq_str_n(a, (size_t) (path - a));
  // RFC 9110 section 4.2.1 and 4.2.4: no empty host, no user information
  // (which no uri-host holds).
  if (hm->authority.len == 0 || !valid_host(hm->authority)) {
    return "absolute-form target without a plain host";
  }
  *u = path < end ? tq_str_n(path, (size_t) (end - path)) : tq_str_n("/", 1);
  return NULL;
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
  // A response's status line splits into the same three views.
  bool response = h >= 5 && tq_ncasecmp(s, "HTTP/", 5) == 0;
  if (!response && (*why = request_line_fault(hm)) != NULL) return -1;

  const char *q = (const char *) memchr(hm->uri.ptr, '?', hm->uri.len);
  if (q != NULL) {
    hm->query = tq_str_n(q + 1, (size_t) (hm->uri.ptr + hm->uri.len - q - 1));
    hm->uri.len = (size_t) (q - hm->uri.ptr);
  }
  if (!response && (*why = absolute_form(hm)) != NULL) return -1;

  framing f = {};
  *why = parse_headers(p, end, hm, &f);
  if (*why != NULL) return -1;
  // Every line was looked at, stored or not: a coding line behind the
  // stored ones still makes the body chunked.
  if (chunked != NULL) *chunked = f.te_count == 1;
  set_body_extent(response, &f, hm);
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

tq_str *tq_http_host(tq_http_msg *hm) {
  if (hm->authority.len > 0) return &hm->authority;
  return HTTP_HEADER(hm, "Host");
}

tq_str *http_get_header_n(tq_http_msg *h, const char *name, size_t n) {
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS; i++) {
    tq_str *k = &h->headers[i].name;
    if (k->len == 0) return NULL;
    if (k->len == n && tq_ncasecmp(k->ptr, name, n) == 0) return &h->headers[i].value;
  }
  return NULL;
}
