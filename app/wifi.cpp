// The Wi-Fi command of the channel: "wifi=SSID;PASSWORD" stores the
// credentials and runs the connect program.
//
// The password goes only to the configuration file and to the connect
// program: never to standard output or the log.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "programs.h"
#include "routes.h"

#define WIFI_CONF DEVICE_DIR "/wifi.conf"

extern char **environ;

// The connect program's runs, one at a time.
static program_queue s_connect;

// A run's own area: whether the line was stored, whether the program
// started, then the SSID and the password, each NUL-terminated (neither
// holds a NUL: such commands are refused before they queue).
enum { AREA_STORED, AREA_STARTED, AREA_SSID };

// The last command's outcome, for the state: its SSID (cut to 32 bytes) and
// the reply it got; never the password. Null: no command yet.
static char s_ssid[33];
static const char *s_result;

// The whole line, or false; the file is always closed. A new file is
// readable and writable by its owner only.
static bool store_config(const char *line, size_t len) {
  int fd = open(WIFI_CONF, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = tq_write_all(fd, line, len);
  bool ok = close(fd) == 0 && done == len;
  return ok;
}

// "PROGRAM SSID PASSWORD" without line end. The file is for use outside the
// service; whoever reads it must never hand it to a shell.
static char *config_line(const char *ssid, const char *password, size_t *len) {
  size_t n = strlen(DEVICE_WIFI_CONNECT) + 1 + strlen(ssid) + 1 +
             strlen(password);
  char *line = (char *) malloc(n + 1);
  if (line == NULL) return NULL;
  tq_snprintf(line, n + 1, "%s %s %s", DEVICE_WIFI_CONNECT, ssid, password);
  *len = n;
  return line;
}

// The command's turn has come: the SSID goes to standard output, the line
// to the file, and the connect program starts directly, without a command
// interpreter, with the SSID and the password as its two arguments. The
// program runs even when the line could not be stored, as it always has.
static int start_connect(void *arg, pid_t *pid) {
  char *area = (char *) arg;
  char *ssid = area + AREA_SSID;
  char *password = ssid + strlen(ssid) + 1;
  size_t line_len = 0;
  char *line = config_line(ssid, password, &line_len);
  if (line == NULL) return ENOMEM;
  // Escaped: an SSID can never forge a console line.
  tq_console("ssid:%M", tq_print_escaped, ssid);
  tq_console("str1 len:%d", (int) line_len);
  bool stored = store_config(line, line_len);
  if (!stored) TQ_ERROR(("%s: cannot store, errno %d", WIFI_CONF, errno));
  area[AREA_STORED] = stored;
  tq_free_wiped(line, line_len);  // it holds the password
  char prog[] = DEVICE_WIFI_CONNECT;
  char *argv[] = {prog, ssid, password, NULL};
  int err = posix_spawn(pid, prog, NULL, NULL, argv, environ);
  if (err != 0) TQ_ERROR(("%s: cannot start, errno %d", prog, err));
  area[AREA_STARTED] = err == 0;
  return err;
}

static void send_text(tq_conn *c, const char *text) {
  tq_ws_send(c, text, strlen(text), TQ_WS_OP_TEXT);
}

size_t wifi_print(tq_pfn out, void *param, va_list *ap) {
  (void) ap;
  if (s_result == NULL) return tq_xprintf(out, param, "null");
  return tq_xprintf(out, param, "{\"ssid\":%Q,\"result\":%Q}", s_ssid, s_result);
}

// The command's reply, kept for the state and told as a wifi event with the
// connect program's exit status (status: its decimal text, or "null" when
// it did not run).
static void reply(tq_conn *c, const char *ssid, size_t ssid_len, const char *text,
                  const char *status) {
  if (ssid_len > sizeof(s_ssid) - 1) ssid_len = sizeof(s_ssid) - 1;
  memcpy(s_ssid, ssid, ssid_len);
  s_ssid[ssid_len] = '\0';
  s_result = text;
  events_emit("wifi", "{\"ssid\":%Q,\"result\":%Q,\"status\":%s}", s_ssid, text, status);
  if (c != NULL) send_text(c, text);
}

// The reply does not carry the connect program's status (the channel's
// callers read "setwifi" alone); the wifi event does.
static void connect_done(tq_conn *c, int status, void *arg, size_t arg_len) {
  (void) arg_len;
  const char *area = (const char *) arg;
  char code[16] = "null";
  const char *text = "wifi: connect program could not be started";
  if (area[AREA_STARTED]) {
    tq_snprintf(code, sizeof(code), "%d", status);
    text = area[AREA_STORED] ? "setwifi" : "wifi: configuration could not be stored";
  }
  reply(c, area + AREA_SSID, strlen(area + AREA_SSID), text, code);
  if (c != NULL) tq_ws_release(c);
}

static const program_ops s_connect_ops = {start_connect, connect_done,
                                           "wifi_connect", false};

// A NUL would cut the credentials short, and a CR or LF would end the line
// of the configuration file and of the console early.
static bool holds_line_breaks(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\0' || s[i] == '\r' || s[i] == '\n') return true;
  }
  return false;
}

// IEEE 802.11: an SSID is 1 to 32 bytes; a WPA passphrase is 8 to 63
// characters, or the 256-bit key itself as 64 hexadecimal digits. An empty
// password stands for an open network, which has none. Anything else no
// access point can match, and it would only reach the connect program and
// the configuration file.
static bool is_hex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char ch = s[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
      return false;
    }
  }
  return true;
}

static const char *bad_credentials(size_t ssid_len, const char *pw, size_t pw_len) {
  if (ssid_len < 1 || ssid_len > 32) return "wifi: the SSID must have 1 to 32 bytes";
  if (pw_len == 0 || (pw_len >= 8 && pw_len <= 63)) return NULL;
  if (pw_len == 64 && is_hex(pw, pw_len)) return NULL;
  return "wifi: the password must have 8 to 63 characters or 64 hexadecimal digits";
}

// The run's area for "wifi=SSID;PASSWORD", semi at the first ';'.
static char *make_area(const char *text, size_t len, size_t semi,
                       size_t *area_len) {
  size_t ssid_len = semi - 5, pw_len = len - semi - 1;
  *area_len = AREA_SSID + ssid_len + 1 + pw_len + 1;
  char *area = (char *) calloc(1, *area_len);
  if (area == NULL) return NULL;
  memcpy(area + AREA_SSID, text + 5, ssid_len);
  memcpy(area + AREA_SSID + ssid_len + 1, text + semi + 1, pw_len);
  return area;
}

// The channel's later messages wait until this one is answered, so that
// the answers keep the order of the messages.
// A command refused before it runs: its SSID is what precedes the ';' (none
// without one: the text may be a password alone).
void wifi_command(tq_conn *c, const char *text, size_t len) {
  const char *semi = (const char *) memchr(text, ';', len);
  if (semi == NULL) return reply(c, "", 0, "wifi: expected wifi=SSID;PASSWORD", "null");
  size_t at = (size_t) (semi - text);
  const char *bad = holds_line_breaks(text + 5, len - 5)
                        ? "wifi: SSID and password must not hold NUL, CR or LF"
                        : bad_credentials(at - 5, semi + 1, len - at - 1);
  if (bad == NULL && program_busy(&s_connect, c)) bad = "wifi: device busy";
  if (bad != NULL) return reply(c, text + 5, at - 5, bad, "null");
  size_t area_len = 0;
  char *area = make_area(text, len, at, &area_len);
  if (area == NULL ||
      !program_queue_run(&s_connect, c, &s_connect_ops, area, area_len)) {
    return reply(c, text + 5, at - 5, "wifi: configuration could not be stored", "null");
  }
  tq_ws_hold(c);
}
