// The string member of a JSON text (RFC 8259) that is one object: what the
// owner's requests carry (a password, a key's name). The whole text is
// checked before anything is taken from it, so that the service and any
// other reader of the same bytes cannot disagree on what they say: one
// object, valid UTF-8 (RFC 3629), no lone surrogate, no name twice in an
// object, at most JSON_DEPTH open containers.
//
// The walk is iterative: the containers open at a point are a stack of
// JSON_DEPTH positions, never recursion. Every byte read is inside
// [ptr, ptr + len). The names of an object are compared with the earlier
// names of the same object by going over it again, so the time grows with
// the members times the text's length: callers bound the text (a request
// body of a few kilobytes).
#include <limits.h>

#include "internal.h"

enum { JSON_DEPTH = 16 };

struct json_walk {
  const unsigned char *p, *end;
  const unsigned char *open[JSON_DEPTH];  // past the '{' or '[' of each
  int depth;                              // containers open now
  const char *name;                       // the member sought
  const unsigned char *found;             // its value (null: none yet)
};

// What the walk takes next.
enum json_next { JSON_VALUE, JSON_MEMBER, JSON_AFTER_VALUE };

static bool is_ws(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

static const unsigned char *past_ws(const unsigned char *p, const unsigned char *e) {
  while (p < e && is_ws(*p)) p++;
  return p;
}

// One UTF-8 character (RFC 3629 section 4: no overlong form, no surrogate,
// nothing above U+10FFFF): 1 with *cp and *pp past it, or -1.
static int utf8_next(const unsigned char **pp, const unsigned char *e, uint32_t *cp) {
  const unsigned char *p = *pp;
  unsigned char c = p[0];
  int more;
  uint32_t least;
  if (c < 0x80) {
    more = 0, least = 0, *cp = c;
  } else if (c >= 0xc2 && c <= 0xdf) {
    more = 1, least = 0x80, *cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    more = 2, least = 0x800, *cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    more = 3, least = 0x10000, *cp = c & 0x07;
  } else {
    return -1;
  }
  if (e - p <= more) return -1;
  for (int i = 1; i <= more; i++) {
    if ((p[i] & 0xc0) != 0x80) return -1;
    *cp = (*cp << 6) | (p[i] & 0x3f);
  }
  if (*cp < least || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return -1;
  *pp = p + 1 + more;
  return 1;
}

// The four hex digits of a \u escape at p: their value, or -1.
static long hex4(const unsigned char *p, const unsigned char *e) {
  if (e - p < 4) return -1;
  for (int i = 0; i < 4; i++) {
    if (!isx(p[i])) return -1;
  }
  return (long) tq_unhexn((const char *) p, 4);
}

// \uXXXX at p (past the backslash and the 'u'), a surrogate pair as one
// escape after the other (RFC 8259 section 7): 1 with *cp, or -1 for a
// lone surrogate.
static int unicode_escape(const unsigned char **pp, const unsigned char *e,
                          uint32_t *cp) {
  const unsigned char *p = *pp;
  long hi = hex4(p, e);
  if (hi < 0 || (hi >= 0xdc00 && hi <= 0xdfff)) return -1;
  p += 4;
  *cp = (uint32_t) hi;
  if (hi >= 0xd800 && hi <= 0xdbff) {
    if (e - p < 2 || p[0] != '\\' || p[1] != 'u') return -1;
    long lo = hex4(p + 2, e);
    if (lo < 0xdc00 || lo > 0xdfff) return -1;
    *cp = 0x10000 + (((uint32_t) hi - 0xd800) << 10) + ((uint32_t) lo - 0xdc00);
    p += 6;
  }
  *pp = p;
  return 1;
}

// The next character of the string whose bytes go on at *pp: 1 with *cp,
// 0 at its closing quote (*pp past it), -1 for what RFC 8259 section 7
// refuses there (a control byte, an unknown escape, the text's end).
static int string_next(const unsigned char **pp, const unsigned char *e, uint32_t *cp) {
  static const char k_escaped[] = "\"\\/bfnrt";
  static const char k_meant[] = "\"\\/\b\f\n\r\t";
  const unsigned char *p = *pp;
  if (p >= e || *p < 0x20) return -1;
  if (*p == '"') {
    *pp = p + 1;
    return 0;
  }
  if (*p != '\\') return utf8_next(pp, e, cp);
  if (e - p < 2 || p[1] == 0) return -1;
  if (p[1] == 'u') {
    *pp = p + 2;
    return unicode_escape(pp, e, cp);
  }
  const char *at = strchr(k_escaped, p[1]);
  if (at == NULL) return -1;
  *cp = (unsigned char) k_meant[at - k_escaped];
  *pp = p + 2;
  return 1;
}

// cp as UTF-8 into out; returns its bytes.
static size_t utf8_put(uint32_t cp, unsigned char out[4]) {
  if (cp < 0x80) {
    out[0] = (unsigned char) cp;
    return 1;
  }
  size_t n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static const unsigned char k_lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
  for (size_t i = n - 1; i > 0; i--, cp >>= 6) out[i] = (unsigned char) (0x80 | (cp & 0x3f));
  out[0] = (unsigned char) (k_lead[n] | cp);
  return n;
}

// Past the string whose opening quote is at p, checked; null when invalid.
static const unsigned char *past_string(const unsigned char *p, const unsigned char *e) {
  p++;
  uint32_t cp;
  int r;
  while ((r = string_next(&p, e, &cp)) > 0) {
  }
  return r == 0 ? p : NULL;
}

// The decoded length of the checked string at s, its bytes written to dst
// unless that is null.
static size_t decode(const unsigned char *s, const unsigned char *e, char *dst) {
  size_t n = 0;
  uint32_t cp;
  s++;
  while (string_next(&s, e, &cp) > 0) {
    unsigned char u[4];
    size_t k = utf8_put(cp, u);
    if (dst != NULL) memcpy(dst + n, u, k);
    n += k;
  }
  return n;
}

// The checked strings at a and b decode to the same characters.
static bool same_string(const unsigned char *a, const unsigned char *b,
                        const unsigned char *e) {
  a++, b++;
  for (;;) {
    uint32_t ca = 0, cb = 0;
    int ra = string_next(&a, e, &ca), rb = string_next(&b, e, &cb);
    if (ra != rb || ca != cb) return false;
    if (ra <= 0) return ra == 0;
  }
}

// The checked string at s decodes to the bytes of name.
static bool string_is(const unsigned char *s, const unsigned char *e, const char *name) {
  const unsigned char *n = (const unsigned char *) name;
  uint32_t cp;
  int r;
  s++;
  while ((r = string_next(&s, e, &cp)) > 0) {
    if (cp == 0) return false;  // name ends at its NUL
    unsigned char u[4];
    size_t k = utf8_put(cp, u);
    for (size_t i = 0; i < k; i++) {
      if (n[i] != u[i]) return false;  // stops at name's NUL: u has none
    }
    n += k;
  }
  return r == 0 && *n == 0;
}

// Past the checked string at p (the text's end for any other).
static const unsigned char *past_checked_string(const unsigned char *p,
                                                const unsigned char *e) {
  p = past_string(p, e);
  return p != NULL ? p : e;
}

// Past a checked value at p: a string, a container up to its matching end,
// or a number or literal up to the byte that ends it.
static const unsigned char *past_checked(const unsigned char *p, const unsigned char *e) {
  if (*p == '"') return past_checked_string(p, e);
  if (*p != '{' && *p != '[') {
    while (p < e && !is_ws(*p) && *p != ',' && *p != '}' && *p != ']') p++;
    return p;
  }
  int open = 0;
  do {
    if (*p == '"') {
      p = past_checked_string(p, e);
      continue;
    }
    if (*p == '{' || *p == '[') open++;
    if (*p == '}' || *p == ']') open--;
    p++;
  } while (open > 0 && p < e);
  return p;
}

// The name at `name` was the object's before: the members from the start
// of the innermost open object, all checked, are gone over again.
static bool named_before(const json_walk *w, const unsigned char *name) {
  const unsigned char *p = past_ws(w->open[w->depth - 1], w->end);
  while (p < name) {
    if (same_string(p, name, w->end)) return true;
    p = past_ws(past_checked_string(p, w->end), w->end);  // at the ':'
    p = past_checked(past_ws(p + 1, w->end), w->end);
    p = past_ws(past_ws(p, w->end) + 1, w->end);          // past the ','
  }
  return false;
}

// "-"? int frac? exp? (RFC 8259 section 6); past it, or null.
static const unsigned char *past_digits(const unsigned char *p, const unsigned char *e) {
  if (p == NULL || p >= e || !is_digit(*p)) return NULL;
  while (p < e && is_digit(*p)) p++;
  return p;
}

static const unsigned char *past_number(const unsigned char *p, const unsigned char *e) {
  if (p < e && *p == '-') p++;
  if (p < e && *p == '0') {
    p++;
  } else {
    p = past_digits(p, e);
  }
  if (p != NULL && p < e && *p == '.') p = past_digits(p + 1, e);
  if (p != NULL && p < e && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < e && (*p == '+' || *p == '-')) p++;
    p = past_digits(p, e);
  }
  return p;
}

static const unsigned char *past_scalar(const unsigned char *p, const unsigned char *e) {
  static const char *const k_literals[] = {"true", "false", "null"};
  for (const char *lit : k_literals) {
    size_t n = strlen(lit);
    if ((size_t) (e - p) >= n && memcmp(p, lit, n) == 0) return p + n;
  }
  return past_number(p, e);
}

// A container opens at w->p: one more on the stack, unless JSON_DEPTH are.
static bool open_container(json_walk *w, json_next *next) {
  if (w->depth == JSON_DEPTH) return false;
  bool object = *w->p == '{';
  w->open[w->depth++] = ++w->p;
  w->p = past_ws(w->p, w->end);
  if (w->p < w->end && *w->p == (object ? '}' : ']')) {
    w->p++;
    w->depth--;
    *next = JSON_AFTER_VALUE;
  } else {
    *next = object ? JSON_MEMBER : JSON_VALUE;
  }
  return true;
}

static bool take_value(json_walk *w, json_next *next) {
  if (*w->p == '{' || *w->p == '[') return open_container(w, next);
  w->p = *w->p == '"' ? past_string(w->p, w->end) : past_scalar(w->p, w->end);
  *next = JSON_AFTER_VALUE;
  return w->p != NULL;
}

// A name, checked against the object's earlier ones, and its colon. The
// outer object's member of the name sought is remembered.
static bool take_member(json_walk *w, json_next *next) {
  const unsigned char *name = w->p;
  if (*name != '"') return false;
  const unsigned char *p = past_string(name, w->end);
  if (p == NULL || named_before(w, name)) return false;
  p = past_ws(p, w->end);
  if (p == w->end || *p != ':') return false;
  w->p = past_ws(p + 1, w->end);
  if (w->depth == 1 && string_is(name, w->end, w->name)) w->found = w->p;
  *next = JSON_VALUE;
  return true;
}

// ',' or the end of the innermost container.
static bool take_separator(json_walk *w, json_next *next) {
  bool object = w->open[w->depth - 1][-1] == '{';
  unsigned char c = *w->p++;
  if (c == ',') {
    *next = object ? JSON_MEMBER : JSON_VALUE;
    return true;
  }
  if (c != (object ? '}' : ']')) return false;
  w->depth--;
  *next = JSON_AFTER_VALUE;
  return true;
}

// The whole text: one object, whitespace around it.
static bool walk_text(json_walk *w) {
  w->p = past_ws(w->p, w->end);
  if (w->p == w->end || *w->p != '{') return false;
  json_next next = JSON_VALUE;
  for (;;) {
    if (next == JSON_AFTER_VALUE && w->depth == 0) {
      return past_ws(w->p, w->end) == w->end;
    }
    w->p = past_ws(w->p, w->end);
    if (w->p == w->end) return false;
    bool ok = next == JSON_VALUE    ? take_value(w, &next)
              : next == JSON_MEMBER ? take_member(w, &next)
                                    : take_separator(w, &next);
    if (!ok) return false;
  }
}

long tq_json_string(tq_str json, const char *name, char *dst, size_t dst_len) {
  json_walk w;
  memset(&w, 0, sizeof(w));
  w.p = (const unsigned char *) json.ptr;
  w.end = w.p + json.len;
  w.name = name;
  if (dst_len > 0) dst[0] = '\0';
  if (json.ptr == NULL || !walk_text(&w)) return -2;
  if (w.found == NULL || *w.found != '"') return -1;
  size_t n = decode(w.found, w.end, NULL);
  if (n >= dst_len || n > (size_t) LONG_MAX) return -2;
  decode(w.found, w.end, dst);
  dst[n] = '\0';
  return (long) n;
}
