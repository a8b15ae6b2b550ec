// The levelled log: one line per statement, a 40-character prefix (clock in
// hex, level, file:line:function), the message, a line feed. Characters go
// one at a time to a replaceable sink, standard output by default. Text that
// comes from outside goes in escaped (log_escape, %M tq_print_escaped).
//
// Standard output is written through a bounded buffer, whole lines at a
// time: once tq_log_nonblocking has made it non-blocking, a slow reader (a
// serial console) never holds the loop; what does not fit is dropped and
// counted in a later line. Each statement (file:line) writes at most
// SITE_BURST lines in a row, then one per SITE_REFILL_MS: a flood of refused requests writes a few hundred KB an
// hour, not megabytes a second, to a device's small medium. The lines it
// holds back are counted in the next one it writes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

enum { PREFIX_LEN = 40 };

static int s_level = TQ_LOG_INFO;
static void stdout_char(char c, void *param);
static tq_pfn s_log_func = stdout_char;
static void *s_log_func_param = NULL;
// The tap (tq_log_set_tap): its level, the level of the line being written,
// and whether it runs now (a line it logs itself is not given to it).
static tq_log_tap_fn s_tap;
static int s_tap_level, s_line_level;
static bool s_tapping;

enum {
  OUT_SIZE = 8192,        // bytes of lines waiting for standard output
  SITES = 64,             // statements whose rate is followed at once
  SITE_WAYS = 4,          // places a statement may take among them
  SITE_BURST = 64,        // lines of one statement in a row
  SITE_REFILL_MS = 20000  // then one line of it per this
};

static char s_out[OUT_SIZE];
static size_t s_out_len, s_line_start;  // s_out[0, s_line_start): whole lines
static bool s_dropping;                 // the current line did not fit
static unsigned long s_dropped;         // lines dropped, not yet told

// Writes the whole lines waiting, as far as standard output takes them.
static void flush_lines(void) {
  size_t done = 0;
  while (done < s_line_start) {
    ssize_t n = write(1, s_out + done, s_line_start - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t) n;
  }
  memmove(s_out, s_out + done, s_out_len - done);
  s_out_len -= done;
  s_line_start -= done;
}

static void stdout_char(char c, void *param) {
  (void) param;
  if (s_dropping) {
    s_dropping = c != '\n';
    return;
  }
  if (s_out_len == OUT_SIZE) flush_lines();
  if (s_out_len == OUT_SIZE) {  // the line so far goes, the rest of it too
    s_out_len = s_line_start;
    s_dropping = c != '\n';
    s_dropped++;
    return;
  }
  s_out[s_out_len++] = c;
  if (c == '\n') {
    s_line_start = s_out_len;
    flush_lines();
  }
}

void tq_log_nonblocking(void) {
  int flags = fcntl(1, F_GETFL);
  if (flags >= 0) fcntl(1, F_SETFL, flags | O_NONBLOCK);
}

void tq_console(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tq_vxprintf(stdout_char, NULL, fmt, &ap);
  va_end(ap);
  stdout_char('\n', NULL);
}


// One statement's lines: those it may still write in a row, when they were
// last counted up, and those held back.
struct log_site {
  const char *file;
  int line;
  const char *fname;
  int level;
  uint64_t held_ms;  // when a line was last held back
  uint32_t tokens;
  uint64_t refilled;
  unsigned long held;
};
static log_site s_sites[SITES];

// The statement's record among SITE_WAYS places; a new statement takes
// the place of the one that has written least lately (the most tokens),
// so that the statements of a flood keep their counts.
static log_site *site_of(const char *file, int line, uint64_t now) {
  unsigned first = (unsigned) ((uintptr_t) file / 8 + (unsigned) line);
  log_site *s = NULL;
  for (unsigned i = 0; i < SITE_WAYS; i++) {
    log_site *w = &s_sites[(first + i) % SITES];
    if (w->file == file && w->line == line) return w;
    if (s == NULL || (s->file != NULL && (w->file == NULL || w->tokens > s->tokens))) {
      s = w;
    }
  }
  memset(s, 0, sizeof(*s));  // a statement's history is forgotten
  s->file = file;
  s->line = line;
  s->tokens = SITE_BURST;
  s->refilled = now;
  return s;
}

// Whether the statement may write a line now; counts it either way.
static bool site_admits(log_site *s, uint64_t now) {
  uint64_t gained = (now - s->refilled) / SITE_REFILL_MS;
  if (gained > 0) {
    uint64_t t = s->tokens + gained;
    s->tokens = t > SITE_BURST ? (uint32_t) SITE_BURST : (uint32_t) t;
    s->refilled += gained * SITE_REFILL_MS;
  }
  if (s->tokens == 0) {
    s->held++;
    s->held_ms = now;
    return false;
  }
  s->tokens--;
  return true;
}

void logc(unsigned char c) {
  s_log_func((char) c, s_log_func_param);
}

void logs(const char *buf, size_t len) {
  for (size_t i = 0; i < len; i++) logc((unsigned char) buf[i]);
}

void tq_log_set_fn(tq_pfn fn, void *param) {
  s_log_func = fn != NULL ? fn : stdout_char;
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

static void write_prefix(int level, const char *file, int line,
                         const char *fname, uint64_t now) {
  s_line_level = level;  // for the tap, once the line is written
  char buf[PREFIX_LEN + 1];
  size_t n = tq_snprintf(buf, sizeof(buf), "%-6llx %d %s:%d:%s", now, level,
                         base_name(file), line, fname);
  // A long prefix is cut to 39 characters so that at least one space
  // separates it from the message, which always starts in column 41.
  if (n > PREFIX_LEN - 1) n = PREFIX_LEN - 1;
  memset(buf + n, ' ', PREFIX_LEN - n);
  logs(buf, PREFIX_LEN);
}

static void tell_held(log_site *s, uint64_t now) {
  unsigned long n = s->held;
  s->held = 0;
  write_prefix(s->level, s->file, s->line, s->fname, now);
  tq_log("%lu similar lines suppressed", n);
}

// The lines dropped or held back, told before the next line written.
static void tell_lost(const char *file, int line, const char *fname,
                      uint64_t now, log_site *site) {
  if (s_dropped > 0) {
    unsigned long n = s_dropped;
    s_dropped = 0;
    write_prefix(TQ_LOG_ERROR, file, line, fname, now);
    tq_log("%lu log lines dropped: standard output was full", n);
  }
  if (site->held > 0) tell_held(site, now);
}


// A statement that has held nothing back for a second tells its count
// then; one that goes on holding tells it with its next line.
void tq_log_flush(void) {
  static uint64_t s_next_check;
  uint64_t now = (uint64_t) tq_millis();
  if (now >= s_next_check) {
    s_next_check = now + 1000;
    for (log_site &s : s_sites) {
      if (s.held > 0 && now - s.held_ms >= 1000) tell_held(&s, now);
    }
  }
  if (s_line_start > 0) flush_lines();
}

bool tq_log_prefix(int level, const char *file, int line, const char *fname) {
  if (level > s_level) return false;
  uint64_t now = (uint64_t) tq_millis();
  if (s_log_func == stdout_char) {  // the device's own log; tests see all
    log_site *site = site_of(file, line, now);
    site->fname = fname;
    site->level = level;
    if (!site_admits(site, now)) return false;
    tell_lost(file, line, fname, now, site);
  }
  write_prefix(level, file, line, fname, now);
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
