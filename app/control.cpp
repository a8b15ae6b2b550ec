// Control routes: one-line JSON answers.
#include <stdio.h>

#include "config.h"
#include "programs.h"
#include "routes.h"
#include "version.h"

static const char *const s_result_fmt = "{\"result\": %d}\n";

void route_rest(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  tq_http_reply(c, 200, "", s_result_fmt, 123);
}

// The runs of the device's program, one at a time.
static program_queue s_hello;

// The command is fixed: nothing from the request goes into it.
static int start_hello(void *arg, pid_t *pid) {
  (void) arg;
  return program_spawn_shell(DEVICE_DIR "/hello", pid);
}

// The raw wait status, as system() reports it: 256 for exit code 1, 32512
// when the program is missing.
static void hello_done(tq_conn *c, int status, void *arg, size_t arg_len) {
  (void) arg;
  (void) arg_len;
  tq_console("hello ret:%d", status);
  if (c != NULL) tq_http_reply(c, 200, "", s_result_fmt, status);
}

static const program_ops s_hello_ops = {start_hello, hello_done, "hello", true};

// Runs the device's program through the command interpreter; the response
// stays pending until it ends, while every other connection is served.
void route_process_start(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  if (program_busy(&s_hello, c)) {
    tq_http_reply(c, 503, "", "device busy\n");
    return;
  }
  if (!program_queue_run(&s_hello, c, &s_hello_ops, NULL, 0)) {
    hello_done(c, program_spawn_failed(), NULL, 0);
  }
}

// Answers at once; the clients of the stopped runs get their answers as
// their runs end.
void route_process_stop(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  tq_http_reply(c, 200, "", "{\"stopped\":%u}\n", programs_stop());
}

void route_device_info(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  tq_http_reply(c, 200, "", "{\"name\":\"%s\",\"version\":\"%s\"}\n", DEVICE_NAME,
                DEVICE_VERSION);
}
