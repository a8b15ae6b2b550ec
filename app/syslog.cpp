// A copy of every log line for syslog(3), when the build sets
// DEVICE_LOG_SYSLOG: a board whose init keeps no standard output (or one
// that collects logs from the network) still gets them. Standard output
// keeps its own format; syslog gets the text after the prefix, with its own
// time stamp and the level mapped. Without the setting nothing of syslog
// is linked, so the default device build does not grow.
#include "config.h"
#include "routes.h"

#if DEVICE_LOG_SYSLOG
#include <syslog.h>

// Log levels 1 to 4 (error, info, debug, verbose). The service's info lines
// are the notices a board's log keeps (an upload aborted, a refusal
// burst), so they go one step above syslog's info.
static const int k_priorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};

void syslog_init(void) {
  openlog("device-service", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void syslog_line(int level, const char *text) {
  if (level < 1) level = 1;
  if (level > 4) level = 4;
  syslog(k_priorities[level - 1], "%s", text);
}
#else
void syslog_init(void) {}
void syslog_line(int level, const char *text) {
  (void) level, (void) text;
}
#endif
