// The levelled log: one line per statement, a 40-character prefix (clock in
// hex, level, file:line:function), the message, a line feed. Characters go
// one at a time to a replaceable sink, standard output by default.
#include <string.h>

#include "internal.h"

enum { PREFIX_LEN = 40 };

static int s_level = TQ_LOG_INFO;
static tq_pfn s_log_func = tq_pfn_stdout;
static void *s_log_func_param = NULL;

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
  tq_vxprintf(s_log_func, s_log_func_param, fmt, &ap);
  va_end(ap);
  logc('\n');
}
