// Device service: start-up, the endless poll loop and the event dispatcher.
#include <stdio.h>

#include "config.h"
#include "net.h"
#include "routes.h"

typedef void (*route_fn)(tq_conn *c, tq_http_msg *hm);

// HTTP message routes, tested in this order; the first match wins. No
// pattern holds a wildcard, so each names one exact path.
static const struct {
  const char *pattern;
  route_fn fn;
} s_routes[] = {
    {"/websocket", route_websocket},          // upgrade to the command channel
    {"/rest", route_rest},                    // fixed result
    {"/process/start", route_process_start},  // run the device program
    {"/device/info", route_device_info},      // name and version
    {"/camera/take_photo", route_take_photo}, // take and send a picture
};

static void dispatch_message(tq_conn *c, tq_http_msg *hm) {
  if (tq_http_match_uri(hm, "/upload")) upload_message(c);
  for (size_t i = 0; i < sizeof(s_routes) / sizeof(s_routes[0]); i++) {
    if (tq_http_match_uri(hm, s_routes[i].pattern)) {
      s_routes[i].fn(c, hm);
      return;
    }
  }
  route_web_root(c, hm);
}

// The application handler of every connection. It sees every event before
// the protocol handler and reacts to three kinds only.
static void cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == TQ_EV_HTTP_MSG) {
    dispatch_message(c, (tq_http_msg *) ev_data);
  } else if (ev == TQ_EV_HTTP_CHUNK) {
    tq_http_msg *hm = (tq_http_msg *) ev_data;
    if (tq_http_match_uri(hm, "/upload") && upload_chunk(c, hm)) {
      TQ_INFO(("Last chunk received, sending response"));
    }
  } else if (ev == TQ_EV_WS_MSG) {
    wifi_message(c, (tq_ws_msg *) ev_data);
  }
}

int main(void) {
  // A supervisor captures standard output: every line must reach it as it
  // is written, also when it is a pipe or a file.
  setvbuf(stdout, NULL, _IOLBF, 0);
  tq_mgr mgr;
  tq_mgr_init(&mgr);
  tq_log_set(DEVICE_LOG_LEVEL);
  tq_http_listen(&mgr, DEVICE_LISTEN_URL, cb, NULL);
  for (;;) tq_mgr_poll(&mgr, DEVICE_POLL_MS);
  return 0;
}
