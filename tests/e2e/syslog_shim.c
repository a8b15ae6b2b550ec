/* A syslog(3) that writes to a file instead of /dev/log, preloaded into the
 * service by test_syslog.py: each openlog and each message is one line of
 * TQ_SYSLOG_RECORD ("openlog IDENT OPTION FACILITY", "syslog PRIORITY
 * TEXT"), so that the test reads what the service sent and the machine's
 * real log never sees it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char *line) {
  const char *path = getenv("TQ_SYSLOG_RECORD");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void) !write(fd, line, strlen(line));
  close(fd);
}

void openlog(const char *ident, int option, int facility) {
  char line[256];
  snprintf(line, sizeof(line), "openlog %s %d %d\n", ident, option, facility);
  record(line);
}

void closelog(void) {}

void vsyslog(int priority, const char *fmt, va_list ap) {
  char text[1024], line[1100];
  vsnprintf(text, sizeof(text), fmt, ap);
  snprintf(line, sizeof(line), "syslog %d %s\n", priority, text);
  record(line);
}

void syslog(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

/* What a fortified build calls instead of syslog and vsyslog. */
void __syslog_chk(int priority, int flag, const char *fmt, ...) {
  (void) flag;
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap) {
  (void) flag;
  vsyslog(priority, fmt, ap);
}
