// The photo route and the web root.
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "programs.h"
#include "routes.h"

// The device's fixed extra header lines of the photo response, kept as
// they are: clients of the device may rely on them.
static const char s_photo_headers[] = "AA: bb\r\nCC: dd\r\n";
// The device's fixed content-type override of the photo response, kept as
// it is (it never applies to image.jpg, whose extension is not png).
static const char s_photo_types[] = "png=image/jpg";

// The runs of the photo program, one at a time.
static program_queue s_photo;

// The command is fixed: nothing from the request goes into it.
static int start_photo(void *arg, pid_t *pid) {
  (void) arg;
  return program_spawn_shell(DEVICE_DIR "/take_photo", pid);
}

static void send_photo(tq_conn *c, tq_http_msg *hm) {
  tq_serve_opts opts = {};
  opts.extra_headers = s_photo_headers;
  opts.mime_overrides = s_photo_types;
  tq_http_serve_file(c, hm, DEVICE_DIR "/image.jpg", &opts);
}

// arg is a copy of the request's head: the request has left rx by now, and
// the file server still reads its method and its validator and range
// headers. A failed run never sends a picture, which could be an old one.
static void photo_done(tq_conn *c, int status, void *arg, size_t arg_len) {
  events_emit("photo", "{\"state\":%Q,\"status\":%d}", status ? "failed" : "taken", status);
  if (status != 0) {
    TQ_ERROR(("%lu photo program ended with status %d",
              c != NULL ? (unsigned long) c->id : 0ul, status));
    if (c != NULL) {
      tq_http_reply(c, 500, s_photo_headers, "photo could not be taken\n");
    }
    return;
  }
  if (c == NULL) return;
  tq_http_msg hm;
  if (tq_http_parse((const char *) arg, arg_len, &hm) <= 0) {
    tq_http_reply(c, 500, s_photo_headers, "photo could not be taken\n");
    return;
  }
  send_photo(c, &hm);
}

static const program_ops s_photo_ops = {start_photo, photo_done, "take_photo", true};

// Runs the photo program; the response stays pending until it ends, while
// every other connection is served. A status of 0 sends whatever picture
// is on storage afterwards (404 when there is none).
void route_take_photo(tq_conn *c, tq_http_msg *hm) {
  if (program_busy(&s_photo, c)) {
    tq_http_reply(c, 503, s_photo_headers, "device busy\n");
    return;
  }
  char *head = (char *) malloc(hm->head.len);
  if (head != NULL) memcpy(head, hm->head.ptr, hm->head.len);
  if (head == NULL ||
      !program_queue_run(&s_photo, c, &s_photo_ops, head, hm->head.len)) {
    photo_done(c, program_spawn_failed(), NULL, 0);
  }
}

// The web root is read-only: a method that would change a file (PUT,
// DELETE, PATCH, ...) is refused, never answered with the file as if it
// had been done (RFC 9110 sections 9.3.4, 9.3.5 and 15.5.6). Methods are
// case-sensitive (section 9.1).
static bool reads_only(const tq_http_msg *hm) {
  return (hm->method.len == 3 && memcmp(hm->method.ptr, "GET", 3) == 0) ||
         (hm->method.len == 4 && memcmp(hm->method.ptr, "HEAD", 4) == 0);
}

void route_web_root(tq_conn *c, tq_http_msg *hm) {
  if (!reads_only(hm)) {
    tq_http_reply(c, 405, "Allow: GET, HEAD\r\n", "method not allowed\n");
    return;
  }
  tq_serve_opts opts = {};
  opts.root = DEVICE_DIR "/web_root";
  tq_http_serve_dir(c, hm, &opts);
}
