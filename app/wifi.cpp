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
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "routes.h"

#define WIFI_CONF DEVICE_DIR "/wifi.conf"

extern char **environ;

// A new NUL-terminated copy of text[from, to), stopping early at a NUL; null
// when memory is exhausted. The caller frees it.
static char *substr(const char *text, size_t from, size_t to) {
  size_t n = 0;
  while (from + n < to && text[from + n] != '\0') n++;
  char *s = (char *) malloc(n + 1);
  if (s == NULL) return NULL;
  memcpy(s, text + from, n);
  s[n] = '\0';
  return s;
}

// Wipes a secret before its memory is released.
static void free_secret(char *s) {
  if (s == NULL) return;
  for (volatile char *p = s; *p != '\0'; p++) *p = '\0';
  free(s);
}

// The whole line, or false; the file is always closed. A new file is
// readable and writable by its owner only.
static bool store_config(const char *line, size_t len) {
  int fd = open(WIFI_CONF, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, line + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t) n;
  }
  bool ok = close(fd) == 0 && done == len;
  return ok;
}

// Starts the connect program directly, without a command interpreter, with
// the SSID and the password as its two arguments, and waits for its end.
static void run_connect(char *ssid, char *password) {
  char prog[] = DEVICE_WIFI_CONNECT;
  char *argv[] = {prog, ssid, password, NULL};
  pid_t pid;
  int err = posix_spawn(&pid, prog, NULL, NULL, argv, environ);
  if (err != 0) {
    TQ_ERROR(("%s: cannot start, errno %d", prog, err));
    return;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// "PROGRAM SSID PASSWORD" without line end. The file is for use outside the
// service; whoever reads it must never hand it to a shell.
static char *config_line(const char *ssid, const char *password, size_t *len) {
  size_t n = strlen(DEVICE_WIFI_CONNECT) + 1 + strlen(ssid) + 1 +
             strlen(password);
  char *line = (char *) malloc(n + 1);
  if (line == NULL) return NULL;
  snprintf(line, n + 1, "%s %s %s", DEVICE_WIFI_CONNECT, ssid, password);
  *len = n;
  return line;
}

void wifi_command(tq_conn *c, const char *text, size_t len) {
  const char *semi = (const char *) memchr(text, ';', len);
  if (semi == NULL) {
    static const char reply[] = "wifi: expected wifi=SSID;PASSWORD";
    tq_ws_send(c, reply, sizeof(reply) - 1, TQ_WS_OP_TEXT);
    return;
  }
  size_t at = (size_t) (semi - text);
  char *ssid = substr(text, 5, at);
  char *password = substr(text, at + 1, len);
  size_t line_len = 0;
  char *line = ssid && password ? config_line(ssid, password, &line_len) : NULL;
  bool stored = false;
  if (line != NULL) {
    printf("ssid:%s\n", ssid);
    printf("str1 len:%d\n", (int) line_len);
    stored = store_config(line, line_len);
    if (!stored) TQ_ERROR(("%s: cannot store, errno %d", WIFI_CONF, errno));
    run_connect(ssid, password);
  }
  if (stored) {
    tq_ws_send(c, "setwifi", 7, TQ_WS_OP_TEXT);
  } else {
    static const char reply[] = "wifi: configuration could not be stored";
    tq_ws_send(c, reply, sizeof(reply) - 1, TQ_WS_OP_TEXT);
  }
  free_secret(line);
  free_secret(password);
  free(ssid);
}
