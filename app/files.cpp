// The photo route and the web root.
#include <stdlib.h>

#include "config.h"
#include "routes.h"

// Runs the photo program (a fixed command; its status is not examined) and
// sends whatever picture is on storage afterwards.
void route_take_photo(tq_conn *c, tq_http_msg *hm) {
  (void) system(DEVICE_DIR "/take_photo");
  tq_serve_opts opts = {};
  opts.extra_headers = "AA: bb\r\nCC: dd\r\n";
  opts.mime_overrides = "png=image/jpg";
  tq_http_serve_file(c, hm, DEVICE_DIR "/image.jpg", &opts);
}

void route_web_root(tq_conn *c, tq_http_msg *hm) {
  tq_serve_opts opts = {};
  opts.root = DEVICE_DIR "/web_root";
  tq_http_serve_dir(c, hm, &opts);
}
