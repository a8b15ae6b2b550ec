// The levelled log: one line per statement, a 40-character prefix (clock in
// hex, level, file:line:function), the message, a line feed. Characters go
// one at a time to a replaceable sink, standard output by default. Text that
// comes from outside goes in escaped (log_escape, %M tq_print_escaped).
#include <string.h>

#include "internal.h"

enum { PREFIX_LEN = 40 };

static int s_level = TQ_LOG_INFO;
static tq_pfn s_log_func = tq_pfn_stdout;
static void *s_log_func_param = NULL;
// The tap (tq_log_set_tap): its level, the level of the line being written,
// and whether it runs now (a line it logs itself is not given to it).
static tq_log_tap_fn s_tap;
static int s_tap_level, s_line_level;
static bool s_tapping;

void logc(unsigned char c) {
  s_log_func((char) c, s_log_func_param);
}

void logs(const char *buf, size_t len) {
  for (size_t i = 0; i < len; i++) logc((unsigned char) buf[i]);
}

void tq_log_set_fn(tq_pfn fn, void *param) {
  s_log_func = fn != NULL ? fn : tq_pfn_stdout;
  s_log_func_param = fn != NULL ? param : NULL;
}

void tq_log_set_tap(int level, tq_log_tap_fn fn) {
  s_tap = fn;
  s_tap_level = level;
}

void tq_log_set(int level) {
  TQ_DEBUG(("Setting log level to %d", level));
  s_level = level;
}

// The part behind the last '/', else behind the last '\\', else all of it.
static const char *base_name(const char *file) {
  if (file == NULL) return "";
  const char *p = strrchr(file, '/');
  if (p == NULL) p = strrchr(file, '\\');
  return p != NULL ? p + 1 : file;
}

bool tq_log_prefix(int level, const char *file, int line, const char *fname) {
  if (level > s_level) return false;
  s_line_level = level;
  char buf[PREFIX_LEN + 1];
  size_t n = tq_snprintf(buf, sizeof(buf), "%-6llx %d %s:%d:%s",
                         (uint64_t) tq_millis(), level, base_name(file), line,
                         fname);
  // A long prefix is cut to 39 characters so that at least one space
  // separates it from the message, which always starts in column 41.
  if (n > PREFIX_LEN - 1) n = PREFIX_LEN - 1;
  memset(buf + n, ' ', PREFIX_LEN - n);
  logs(buf, PREFIX_LEN);
  return true;
}

void tq_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  tq_vxprintf(s_log_func, s_log_func_param, fmt, &ap);
  va_end(ap);
  logc('\n');
  if (s_tap != NULL && s_line_level <= s_tap_level && !s_tapping) {
    char text[256];
    tq_vsnprintf(text, sizeof(text), fmt, &again);
    s_tapping = true;
    s_tap(s_line_level, text);
    s_tapping = false;
  }
  va_end(again);
}

// Bytes from 0x20 up stay as they are, 0x7F apart.
static bool is_log_safe(unsigned char c) {
  return c >= 0x20 && c != 0x7F;
}

size_t log_escape(const unsigned char *src, size_t len, char *dst, size_t room,
                  size_t *used) {
  size_t i = 0, n = 0;
  for (; i < len && n < room; i++) {
    unsigned char c = src[i];
    if (is_log_safe(c)) {
      dst[n++] = (char) c;
      continue;
    }
    if (room - n < 4) break;
    dst[n++] = '\\';
    dst[n++] = 'x';
    dst[n++] = k_hex_digits[c >> 4];
    dst[n++] = k_hex_digits[c & 15];
  }
  if (used != NULL) *used = i;
  return n;
}

size_t tq_print_escaped(tq_pfn out, void *param, va_list *ap) {
  const unsigned char *s = va_arg(*ap, const unsigned char *);
  size_t left = s == NULL ? 0 : strlen((const char *) s), n = 0;
  while (left > 0) {
    char piece[64];
    size_t used = 0, k = log_escape(s, left, piece, sizeof(piece), &used);
    for (size_t i = 0; i < k; i++) out(piece[i], param);
    s += used;
    left -= used;
    n += k;
  }
  return n;
}
