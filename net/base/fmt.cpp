// The formatter: printf-like conversions written character by character to a
// sink, with its own number conversions (no C library formatting), plus the
// conversions M (a print function that consumes its own arguments), q and Q
// (JSON-escaped text), H (quoted hex) and V (quoted Base64, RFC 4648). The
// sinks that grow a buffer are the buffer's own (net/core/iobuf.cpp); the
// walk stores runs of text into them directly.
//
// The argument list travels as a pointer to one va_list so that a %M print
// function and the walk consume the same list.
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "internal.h"

enum { WORK_AREA = 40 };  // a number's text is at most 39 characters

// ---------------------------------------------------------------------------
// Sinks
// ---------------------------------------------------------------------------

// Appends ch and keeps a NUL behind the data (outside length). When there is
// no room for both, the last free byte becomes a NUL and ch is lost.
static void put_bounded(tq_iobuf *io, char ch) {
  if (io->capacity - io->length >= 2) {
    io->data[io->length++] = (unsigned char) ch;
    io->data[io->length] = '\0';
  } else if (io->length < io->capacity) {
    io->data[io->length++] = '\0';
  }
}

void tq_putchar_iobuf_static(char ch, void *param) {
  put_bounded((tq_iobuf *) param, ch);
}

void put_growing(char ch, void *param) {
  const growing_buf *g = (const growing_buf *) param;
  tq_iobuf *io = g->io;
  if (io->capacity - io->length < 2 && io->length <= (size_t) -1 - 2) {
    g->grow(io, io->length + 2);
  }
  put_bounded(io, ch);
}

// The buffer a sink of this file fills, or null for any other sink.
static tq_iobuf *buffer_of(tq_pfn out, void *param) {
  if (out == tq_putchar_iobuf_static) return (tq_iobuf *) param;
  if (out == put_growing) return ((const growing_buf *) param)->io;
  return NULL;
}

// Writes n bytes through out. The two buffer sinks take them in runs: while
// two bytes are free (the character and the NUL kept behind it) a run is
// stored at once, exactly as character by character; a character that finds
// less room goes through the sink, which grows the buffer or drops the
// character as it always does.
static void emit(tq_pfn out, void *param, const char *s, size_t n) {
  tq_iobuf *io = buffer_of(out, param);
  if (io == NULL) {
    for (size_t i = 0; i < n; i++) out(s[i], param);
    return;
  }
  while (n > 0) {
    size_t room = io->capacity - io->length;
    if (room < 2) {
      out(*s++, param);
      n--;
      continue;
    }
    size_t k = room - 1 < n ? room - 1 : n;
    memcpy(io->data + io->length, s, k);
    io->length += k;
    io->data[io->length] = '\0';
    s += k;
    n -= k;
  }
}

void put_text(tq_pfn out, void *param, const char *s, size_t n) {
  emit(out, param, s, n);
}

// ---------------------------------------------------------------------------
// Text writers: all stop early at a NUL within the given length.
// ---------------------------------------------------------------------------

static size_t scpy(tq_pfn out, void *param, const char *buf, size_t len) {
  const char *nul = len == 0 ? NULL : (const char *) memchr(buf, '\0', len);
  size_t n = nul != NULL ? (size_t) (nul - buf) : len;
  emit(out, param, buf, n);
  return n;
}

// JSON escape of one byte: the escape letter, or 0 when written unchanged.
static char json_escape(char c) {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\\': return '\\';
    case '"': return '"';
    default: return 0;
  }
}

static size_t qcpy(tq_pfn out, void *param, const char *buf, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i < len && buf[i] != '\0'; i++) {
    char esc = json_escape(buf[i]);
    if (esc != 0) {
      out('\\', param);
      out(esc, param);
      n += 2;
    } else {
      out(buf[i], param);
      n++;
    }
  }
  return n;
}

static size_t Qcpy(tq_pfn out, void *param, const char *buf, size_t len) {
  out('"', param);
  size_t n = qcpy(out, param, buf, len);
  out('"', param);
  return n + 2;
}

static size_t write_hex(tq_pfn out, void *param, const unsigned char *p,
                        size_t len) {
  out('"', param);
  for (size_t i = 0; i < len; i++) {
    out(k_hex_digits[p[i] >> 4], param);
    out(k_hex_digits[p[i] & 15], param);
  }
  out('"', param);
  return 2 + 2 * len;
}

static size_t write_base64(tq_pfn out, void *param, const unsigned char *p,
                           size_t len) {
  size_t n = 2;
  out('"', param);
  for (size_t i = 0; i < len; i += 3, n += 4) {
    char group[4];
    base64_group(p + i, len - i, group);
    for (size_t k = 0; k < sizeof(group); k++) out(group[k], param);
  }
  out('"', param);
  return n;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// "00" to "99": two digits per division.
static const char k_digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// Decimal digits of v, no NUL; at most 20. 32-bit division where it fits
// (the device has no 64-bit divide), two digits per division below.
static size_t put_udec(char *buf, uint64_t v) {
  char tmp[20];
  char *p = tmp + sizeof(tmp);
  for (; v > 0xFFFFFFFFu; v /= 10) *--p = (char) ('0' + v % 10);
  uint32_t w = (uint32_t) v;
  for (; w >= 100; w /= 100) {
    p -= 2;
    memcpy(p, k_digit_pairs + 2 * (w % 100), 2);
  }
  if (w >= 10) {
    p -= 2;
    memcpy(p, k_digit_pairs + 2 * w, 2);
  } else {
    *--p = (char) ('0' + w);
  }
  size_t n = (size_t) (tmp + sizeof(tmp) - p);
  memcpy(buf, p, n);
  return n;
}

size_t tq_lld(char *buf, int64_t val, bool is_signed, bool is_hex) {
  size_t s = 0, n = 0;
  uint64_t v = (uint64_t) val;
  if (is_signed && val < 0) {
    buf[s++] = '-';
    v = (uint64_t) 0 - v;  // the most negative value keeps its magnitude
  }
  if (!is_hex) return s + put_udec(buf + s, v);
  do {
    buf[s + n++] = k_hex_digits[v & 15];
    v >>= 4;
  } while (v != 0);
  for (size_t i = 0; i < n / 2; i++) {
    char t = buf[s + i];
    buf[s + i] = buf[s + n - 1 - i];
    buf[s + n - 1 - i] = t;
  }
  return s + n;
}

// 'e', the sign, then at least two exponent digits: e+06, e-07, e+308.
static size_t exponent_text(char *buf, int e) {
  size_t n = 0;
  buf[n++] = 'e';
  buf[n++] = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e < 10) buf[n++] = '0';
  return n + tq_lld(buf + n, e, false, false);
}

// The same cut as tq_snprintf(dst, dstlen, "%s", text): at most dstlen - 1
// bytes and a NUL; returns the whole length.
static size_t copy_out(char *dst, size_t dstlen, const char *text, size_t n) {
  if (dstlen > 0) {
    size_t k = n < dstlen - 1 ? n : dstlen - 1;
    memcpy(dst, text, k);
    dst[k] = '\0';
  }
  return n;
}

// Plain form of v (already rounded) with integer digits from the power t=m
// down, then fraction digits until prec significant digits or 39 characters.
static size_t plain_text(char *buf, size_t n, double v, double m, int prec) {
  int digits = 0;
  for (double t = m; t >= 1.0 && n < WORK_AREA; t /= 10.0) {
    int d = (int) (v / t);
    if (d < 0) d = 0;  // rounding noise must not produce a non-digit
    if (d > 9) d = 9;
    if (d != 0 || digits != 0) buf[n++] = (char) ('0' + d), digits++;
    v -= d * t;
  }
  if (digits == 0) buf[n++] = '0';  // a leading zero, not a digit
  size_t dot = n;
  if (n < WORK_AREA) buf[n++] = '.';
  for (double t = 0.1; n < WORK_AREA && digits < prec; t /= 10.0) {
    int d = (int) (v / t);
    if (d < 0) d = 0;
    if (d > 9) d = 9;
    buf[n++] = (char) ('0' + d), digits++;
    v -= d * t;
  }
  // Trailing zeros go only behind the point: integer zeros are value.
  if (dot < n) {
    while (n > dot + 1 && buf[n - 1] == '0') n--, digits--;
    if (n == dot + 1 && digits > 0) n--;
  }
  return n < WORK_AREA - 1 ? n : WORK_AREA - 1;
}

// Sign, the mantissa (formatted with the same precision), the exponent. A
// long mantissa is cut, never the exponent: that would change the magnitude.
static size_t exponent_form(char *buf, size_t s, double mant, int e,
                            int prec) {
  char digits[WORK_AREA], exp[8];
  size_t en = exponent_text(exp, e);
  size_t mn = tq_dtoa(digits, sizeof(digits), mant, prec);
  if (mn > WORK_AREA - 1 - s - en) mn = WORK_AREA - 1 - s - en;
  memcpy(buf + s, digits, mn);
  memcpy(buf + s + mn, exp, en);
  return s + mn + en;
}

size_t tq_dtoa(char *dst, size_t dstlen, double d, int width) {
  char buf[WORK_AREA];
  size_t s = 0;
  if (width <= 0) width = 1;  // the exponent form would never end otherwise
  if (d == 0.0) return copy_out(dst, dstlen, "0", 1);
  if (isnan(d)) return copy_out(dst, dstlen, "nan", 3);
  if (isinf(d)) {
    return d > 0 ? copy_out(dst, dstlen, "inf", 3)
                 : copy_out(dst, dstlen, "-inf", 4);
  }
  if (d < 0.0) d = -d, buf[s++] = '-';
  double saved = d, m = 1.0, t;
  while (d >= 10.0 && d / m >= 10.0) m *= 10.0;
  while (d <= 1.0 && d / m <= 1.0) m /= 10.0;
  t = m * 5.0;
  int divisions = width;
  if (isinf(t)) t = m / 2.0, divisions--;  // m * 5 / 10 without the overflow
  for (int i = 0; i < divisions; i++) t /= 10.0;
  d += t;
  if (isinf(d)) d = DBL_MAX;  // rounding up next to the largest double
  int e = 0;
  for (m = 1.0; d >= 10.0 && d / m >= 10.0; e++) m *= 10.0;
  // Near the smallest subnormals m would underflow to 0; it stops above and
  // the mantissa is brought into [1, 10) by scaling instead.
  for (; d < 1.0 && d / m < 1.0 && m / 10.0 > 0.0; e--) m /= 10.0;
  double mant = saved / m;
  if (d < 1.0 && d / m < 1.0) {
    while (mant < 1.0) mant *= 10.0, e--;
  }
  // Integer digits that cannot fit the work area with a point behind them
  // take the exponent form too (only reachable with precisions above 37).
  if (e >= width || e <= -width || e >= WORK_AREA - 2 - (int) s) {
    return copy_out(dst, dstlen, buf, exponent_form(buf, s, mant, e, width));
  }
  return copy_out(dst, dstlen, buf, plain_text(buf, s, d, m, width));
}

// ---------------------------------------------------------------------------
// The format walk
// ---------------------------------------------------------------------------

// One conversion directive, as read from the format.
struct conversion {
  bool hash, left, has_prec;
  char fill;
  size_t width;
  int prec;
  int lengths;  // 0 int, 1 long, 2 64-bit
};

static const char *read_decimal(const char *f, size_t *out) {
  size_t v = 0;
  for (; *f >= '0' && *f <= '9'; f++) {
    // Saturate: an absurd width must not wrap into a small one.
    v = v > ((size_t) -1 - 9) / 10 ? (size_t) -1 : v * 10 + (size_t) (*f - '0');
  }
  *out = v;
  return f;
}

// Flags in the fixed order '#', '-', '0', width, precision, length.
static const char *read_spec(const char *f, conversion *sp, va_list *ap) {
  memset(sp, 0, sizeof(*sp));
  sp->fill = ' ';
  if (*f == '#') sp->hash = true, f++;
  if (*f == '-') sp->left = true, f++;
  if (*f == '0') sp->fill = '0', f++;
  f = read_decimal(f, &sp->width);
  if (*f == '.') {
    sp->has_prec = true;
    f++;
    if (*f == '*') {
      sp->prec = va_arg(*ap, int);
      f++;
    } else {
      size_t p;
      f = read_decimal(f, &p);
      sp->prec = p > 0x7fffffff ? 0x7fffffff : (int) p;
    }
  }
  while (*f == 'h') f++;
  if (*f == 'l') {
    sp->lengths = 1, f++;
    if (*f == 'l') sp->lengths = 2, f++;
  }
  return f;
}

static size_t repeat(tq_pfn out, void *param, char c, size_t n) {
  if (n == 0) return 0;  // the usual field: no padding
  char run[16];
  memset(run, c, sizeof(run));
  for (size_t left = n; left > 0;) {
    size_t k = left < sizeof(run) ? left : sizeof(run);
    emit(out, param, run, k);
    left -= k;
  }
  return n;
}

// Numeric field: padding, the "0x" prefix, zero fill, the text T.
static size_t numeric_field(tq_pfn out, void *param, const conversion *sp,
                            bool prefix, const char *t, size_t tn) {
  size_t n = 0, pn = prefix ? 2 : 0;
  size_t w = sp->width > pn ? sp->width - pn : 0;
  size_t pad = w > tn ? w - tn : 0;
  if (sp->fill == ' ' && !sp->left) n += repeat(out, param, ' ', pad);
  if (prefix) out('0', param), out('x', param), n += 2;
  if (sp->fill == '0') n += repeat(out, param, '0', pad);
  n += scpy(out, param, t, tn);
  if (sp->fill == ' ' && sp->left) n += repeat(out, param, ' ', pad);
  return n;
}

static int64_t int_arg(const conversion *sp, bool is_signed, va_list *ap) {
  if (sp->lengths == 2) {
    return is_signed ? va_arg(*ap, int64_t) : (int64_t) va_arg(*ap, uint64_t);
  }
  if (sp->lengths == 1) {
    return is_signed ? (int64_t) va_arg(*ap, long)
                     : (int64_t) va_arg(*ap, unsigned long);
  }
  return is_signed ? (int64_t) va_arg(*ap, int)
                   : (int64_t) va_arg(*ap, unsigned int);
}

typedef size_t (*writer_fn)(tq_pfn out, void *param, const char *buf,
                            size_t len);

// Text field: fill characters pass through the same writer as the text. A
// null text is empty; a negative precision counts as none (as in C).
static size_t text_field(tq_pfn out, void *param, const conversion *sp,
                         writer_fn w, const char *s) {
  size_t n = 0, len = 0;
  if (s != NULL) {
    len = sp->has_prec && sp->prec >= 0 ? (size_t) sp->prec : strlen(s);
  }
  if (!sp->left) {
    for (size_t i = len; i < sp->width; i++) n += w(out, param, &sp->fill, 1);
  }
  if (s != NULL && w == scpy && !sp->has_prec) {
    emit(out, param, s, len);  // strlen found the only NUL: no second scan
    n += len;
  } else if (s != NULL) {
    n += w(out, param, s, len);
  }
  if (sp->left) {
    for (size_t i = len; i < sp->width; i++) n += w(out, param, &sp->fill, 1);
  }
  return n;
}

// Byte conversions H and V: an int length, then a pointer.
static size_t bytes_conv(tq_pfn out, void *param, char conv, va_list *ap) {
  int len = va_arg(*ap, int);
  const unsigned char *p = va_arg(*ap, const unsigned char *);
  size_t n = len > 0 && p != NULL ? (size_t) len : 0;
  return conv == 'H' ? write_hex(out, param, p, n)
                     : write_base64(out, param, p, n);
}

// Converts one directive whose conversion character is c.
static size_t convert(tq_pfn out, void *param, conversion *sp, char c,
                      va_list *ap) {
  char t[WORK_AREA];
  size_t tn;
  switch (c) {
    case 'd': case 'u': case 'x': case 'X':
      tn = tq_lld(t, int_arg(sp, c == 'd', ap), c == 'd', c == 'x' || c == 'X');
      return numeric_field(out, param, sp, sp->hash, t, tn);
    case 'p':
      tn = tq_lld(t, (int64_t) (uintptr_t) va_arg(*ap, void *), false, true);
      return numeric_field(out, param, sp, true, t, tn);
    case 'f': case 'g': {
      int prec = !sp->has_prec ? 6 : sp->prec <= 0 ? 1 : sp->prec;
      tn = tq_dtoa(t, sizeof(t), va_arg(*ap, double), prec);
      if (tn > sizeof(t) - 1) tn = sizeof(t) - 1;
      return numeric_field(out, param, sp, sp->hash, t, tn);
    }
    case 'c':
      out((char) va_arg(*ap, int), param);
      return 1;
    case 's': return text_field(out, param, sp, scpy, va_arg(*ap, const char *));
    case 'q': return text_field(out, param, sp, qcpy, va_arg(*ap, const char *));
    case 'Q': return text_field(out, param, sp, Qcpy, va_arg(*ap, const char *));
    case 'H': case 'V': return bytes_conv(out, param, c, ap);
    case 'M': {
      tq_print_fn fn = va_arg(*ap, tq_print_fn);
      return fn(out, param, ap);
    }
    case '%':
      out('%', param);
      return 1;
    default:  // unrecognised: written literally, no argument taken
      out('%', param);
      out(c, param);
      return 2;
  }
}

size_t tq_vxprintf(tq_pfn out, void *param, const char *fmt, va_list *ap) {
  size_t n = 0;
  while (*fmt != '\0') {
    if (*fmt != '%') {
      size_t run = strcspn(fmt, "%");  // literal text up to the next conversion
      emit(out, param, fmt, run);
      fmt += run;
      n += run;
      continue;
    }
    conversion sp;
    fmt = read_spec(fmt + 1, &sp, ap);
    if (*fmt == '\0') {  // a directive cut off by the end of the format
      out('%', param);
      return n + 1;
    }
    n += convert(out, param, &sp, *fmt++, ap);
  }
  return n;
}

size_t tq_xprintf(tq_pfn out, void *param, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = tq_vxprintf(out, param, fmt, &ap);
  va_end(ap);
  return n;
}

size_t tq_vsnprintf(char *buf, size_t len, const char *fmt, va_list *ap) {
  tq_iobuf io = {(unsigned char *) buf, len, 0, 0};
  size_t n = tq_vxprintf(tq_putchar_iobuf_static, &io, fmt, ap);
  if (n < len) buf[n] = '\0';
  return n;
}

size_t tq_snprintf(char *buf, size_t len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = tq_vsnprintf(buf, len, fmt, &ap);
  va_end(ap);
  return n;
}
