// String views, comparisons, decimal and hexadecimal conversion, and
// percent-coding (RFC 3986 section 2.1). Pure functions: nothing allocates,
// nothing keeps state. Bytes are compared as unsigned 8-bit values.
#include <limits.h>
#include <string.h>

#include "internal.h"

const char k_hex_digits[] = "0123456789abcdef";
const char k_hex_digits_upper[] = "0123456789ABCDEF";

tq_str tq_str_s(const char *s) {
  tq_str str = {s, s == NULL ? 0 : strlen(s)};
  return str;
}

tq_str tq_str_n(const char *s, size_t n) {
  tq_str str = {s, n};
  return str;
}

// ASCII folding only: bytes from 0x80 up stay as they are.
static int fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

int tq_lower(const char *s) {
  return fold((unsigned char) *s);
}

int tq_ncasecmp(const char *s1, const char *s2, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char x = (unsigned char) s1[i], y = (unsigned char) s2[i];
    if (x == 0) return -fold(y);  // never read past the first argument's terminator
    if (x == y) continue;         // the usual case: the same spelling
    int a = fold(x), b = fold(y);
    if (a != b) return a - b;
  }
  return 0;
}

// Signed length difference that keeps its sign however large the lengths are
// (a plain cast to int could turn a difference of 2^32 into "equal").
static int len_diff(size_t a, size_t b) {
  if (a == b) return 0;
  if (a > b) return a - b > (size_t) INT_MAX ? INT_MAX : (int) (a - b);
  return b - a > (size_t) INT_MAX ? -INT_MAX : -(int) (b - a);
}

int tq_vcmp(const tq_str *s1, const char *s2) {
  size_t m = strlen(s2), k = s1->len < m ? s1->len : m;
  int r = k == 0 ? 0 : strncmp(s1->ptr, s2, k);
  return r != 0 ? r : len_diff(s1->len, m);
}

int tq_vcasecmp(const tq_str *s1, const char *s2) {
  size_t m = strlen(s2), k = s1->len < m ? s1->len : m;
  int r = tq_ncasecmp(s1->ptr, s2, k);
  return r != 0 ? r : len_diff(s1->len, m);
}

int tq_strcmp(const tq_str str1, const tq_str str2) {
  for (size_t i = 0;; i++) {
    if (i == str1.len) return i >= str2.len ? 0 : -1;
    if (i == str2.len) return 1;
    unsigned char a = (unsigned char) str1.ptr[i];
    unsigned char b = (unsigned char) str2.ptr[i];
    if (a != b) return a < b ? -1 : 1;
  }
}

int64_t tq_to64(tq_str str) {
  // Above this the next digit could overflow; such numbers give 0.
  const uint64_t limit = (uint64_t) (INT64_MAX / 10 - 10);
  size_t i = 0;
  while (i < str.len && (str.ptr[i] == ' ' || str.ptr[i] == '\t')) i++;
  if (i == str.len) return 0;
  int64_t sign = 1;
  if (str.ptr[i] == '-') sign = -1, i++;
  uint64_t value = 0;
  for (; i < str.len && str.ptr[i] >= '0' && str.ptr[i] <= '9'; i++) {
    if (value > limit) return 0;
    value = value * 10 + (uint64_t) (str.ptr[i] - '0');
  }
  return (int64_t) value * sign;
}

char *tq_hex(const void *buf, size_t len, char *dst) {
  const unsigned char *p = (const unsigned char *) buf;
  char *out = dst;
  for (size_t i = 0; i < len; i++) {
    *out++ = k_hex_digits[p[i] >> 4];
    *out++ = k_hex_digits[p[i] & 15];
  }
  *out = '\0';
  return dst;
}

// No validation: a byte that is no hex digit contributes some 8-bit value.
static uint8_t hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return (uint8_t) (c - '0');
  if (c >= 'A' && c <= 'F') return (uint8_t) (c - 'A' + 10);
  return (uint8_t) (c - 'a' + 10);
}

uint32_t tq_unhexn(const char *s, size_t len) {
  uint32_t v = 0;
  for (size_t i = 0; i < len; i++) {
    v = (v << 4) | hex_value((unsigned char) s[i]);
  }
  return v;
}

// Writes len / 2 bytes. An odd trailing digit is ignored rather than paired
// with whatever byte lies behind the text.
void tq_unhex(const char *buf, size_t len, unsigned char *to) {
  for (size_t i = 0; i + 1 < len; i += 2) {
    to[i / 2] = (unsigned char) tq_unhexn(buf + i, 2);
  }
}

bool isx(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// On every return the destination is terminated when it has room, so that a
// caller building a path never picks up bytes that were already there.
int tq_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len,
                  int is_form_url_encoded) {
  if (!is_form_url_encoded && dst_len > 0 && memchr(src, '%', src_len) == NULL) {
    // Nothing to decode (a file name, mostly): the bytes as they are, as
    // many as fit with the NUL, with the result the loop below would give.
    size_t k = src_len < dst_len - 1 ? src_len : dst_len - 1;
    memmove(dst, src, k);
    dst[k] = '\0';
    return k == src_len && k <= (size_t) INT_MAX ? (int) k : -1;
  }
  size_t i = 0, j = 0;
  for (; j < src_len; i++) {
    if (i + 1 >= dst_len) break;  // keep room for this byte and the NUL
    if (src[j] == '%') {
      if (src_len - j <= 2 || !isx((unsigned char) src[j + 1]) ||
          !isx((unsigned char) src[j + 2])) {
        dst[i] = '\0';
        return -1;
      }
      tq_unhex(src + j + 1, 2, (unsigned char *) &dst[i]);
      j += 3;
    } else {
      dst[i] = is_form_url_encoded && src[j] == '+' ? ' ' : src[j];
      j++;
    }
  }
  if (i < dst_len) dst[i] = '\0';
  return j >= src_len && i < dst_len && i <= (size_t) INT_MAX ? (int) i : -1;
}

int tq_url_file_name(const char *src, size_t src_len, char *dst, size_t dst_len) {
  int n = tq_url_decode(src, src_len, dst, dst_len, 0);
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    unsigned char ch = (unsigned char) dst[i];
    if (ch < 0x20 || ch == 0x7F) n = -1;  // a name never forges a line
    if (ch == '/' || ch == '\\') at = (size_t) i + 1;
  }
  if (n > 0) {
    n -= (int) at;
    memmove(dst, dst + at, (size_t) n + 1);
  }
  // Neither climbs nor names the folder wherever the name is used.
  if (n <= 0 || (dst[0] == '.' && (n == 1 || (n == 2 && dst[1] == '.')))) n = -1;
  if (n < 0 && dst_len > 0) dst[0] = '\0';
  return n;
}

static bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

int tq_url_encode(const char *s, size_t n, char *buf, size_t len) {
  size_t i = 0;
  for (size_t j = 0; j < n; j++) {
    // The same room for every byte: three for an escape plus the NUL.
    if (len <= 4 || i >= len - 4 || i >= (size_t) INT_MAX - 4) return 0;
    unsigned char c = (unsigned char) s[j];
    if (is_unreserved(c)) {
      buf[i++] = (char) c;
    } else {
      buf[i++] = '%';
      buf[i++] = k_hex_digits[c >> 4];
      buf[i++] = k_hex_digits[c & 15];
    }
  }
  if (len != 0) {
    buf[i] = '\0';
    buf[len - 1] = '\0';
  }
  return (int) i;
}
