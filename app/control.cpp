// Control routes: one-line JSON answers.
#include <stdio.h>
#include <stdlib.h>

#include "config.h"
#include "routes.h"

static const char *const s_result_fmt = "{\"result\": %d}\n";

void route_rest(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  tq_http_reply(c, 200, "", s_result_fmt, 123);
}

// Runs the device's program through the command interpreter and reports the
// raw wait status (256 for exit code 1, 32512 when the program is missing).
// The command is fixed: nothing from the request goes into it. The whole
// service waits while it runs.
void route_process_start(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  int status = system(DEVICE_DIR "/hello");
  printf("hello ret:%d\n", status);
  tq_http_reply(c, 200, "", s_result_fmt, status);
}

void route_device_info(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  tq_http_reply(c, 200, "", "{\"name\":\"%s\",\"version\":\"%s\"}\n", "velmor",
                "001");
}
