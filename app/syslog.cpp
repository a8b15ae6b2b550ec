// A copy of every log line for the system log, when the build sets
// DEVICE_LOG_SYSLOG: a board whose init keeps no standard output still gets
// them. Standard output keeps its own format; the system log gets the text
// after the prefix as a datagram on DEVICE_LOG_SYSLOG_PATH, as the C
// library's syslog(3) would send it (RFC 3164: "<PRI>TAG[PID]: TEXT", no
// time stamp: the log daemon stamps what it receives), facility daemon, the
// level mapped. The datagram is sent without waiting: a log daemon that is
// gone or full costs the line, never a wait of the loop. Written here, not
// through syslog(3), which would link the C library's printf family and
// time formatting (24 KB of the device's flash). Without the setting
// nothing of it is built.
#include "config.h"
#include "routes.h"

#if DEVICE_LOG_SYSLOG
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// RFC 3164 section 4.1.1: facility daemon (3) times 8 plus the severity.
// Log levels 1 to 4 (error, info, debug, verbose): the service's info lines
// are the notices a board's log keeps (an upload aborted, a refusal
// burst), so they go one step above the log's info.
static constexpr int FACILITY_DAEMON = 3 << 3;
static const int k_severities[] = {3, 4, 6, 7};  // err, warning, info, debug

static int s_fd = -1;
static sockaddr_un s_addr;
static char s_tag[48];  // "device-service[PID]: "

void syslog_init(void) {
  static const char path[] = DEVICE_LOG_SYSLOG_PATH;
  static_assert(sizeof(path) <= sizeof(s_addr.sun_path), "the socket path is too long");
  s_addr.sun_family = AF_UNIX;
  memcpy(s_addr.sun_path, path, sizeof(path));
  tq_snprintf(s_tag, sizeof(s_tag), "device-service[%d]: ", (int) getpid());
  s_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void syslog_line(int level, const char *text) {
  if (s_fd < 0) return;
  if (level < 1) level = 1;
  if (level > 4) level = 4;
  char msg[320];
  size_t n = tq_snprintf(msg, sizeof(msg), "<%d>%s%s", FACILITY_DAEMON + k_severities[level - 1],
                         s_tag, text);
  if (n >= sizeof(msg)) n = sizeof(msg) - 1;
  // Sent to the address each time, so that a log daemon started again
  // after the service gets the lines from then on.
  sendto(s_fd, msg, n, MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr *) &s_addr, sizeof(s_addr));
}
#else
void syslog_init(void) {}
void syslog_line(int level, const char *text) {
  (void) level, (void) text;
}
#endif
