// The photo route and the web root.
#include <stdlib.h>

#include "config.h"
#include "routes.h"

// The device's fixed extra header lines of the photo response, kept as
// they are: clients of the device may rely on them.
static const char s_photo_headers[] = "AA: bb\r\nCC: dd\r\n";
// The device's fixed content-type override of the photo response, kept as
// it is (it never applies to image.jpg, whose extension is not png).
static const char s_photo_types[] = "png=image/jpg";

// Runs the photo program (a fixed command; its status is not examined) and
// sends whatever picture is on storage afterwards.
void route_take_photo(tq_conn *c, tq_http_msg *hm) {
  (void) system(DEVICE_DIR "/take_photo");
  tq_serve_opts opts = {};
  opts.extra_headers = s_photo_headers;
  opts.mime_overrides = s_photo_types;
  tq_http_serve_file(c, hm, DEVICE_DIR "/image.jpg", &opts);
}

void route_web_root(tq_conn *c, tq_http_msg *hm) {
  tq_serve_opts opts = {};
  opts.root = DEVICE_DIR "/web_root";
  tq_http_serve_dir(c, hm, &opts);
}
