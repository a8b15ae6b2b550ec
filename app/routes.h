// The routes of the device service, called by the dispatcher in main.cpp.
#ifndef DEVICE_ROUTES_H
#define DEVICE_ROUTES_H

#include "net.h"

// A message route answers a complete request; a body route takes each
// piece of a request's body as it arrives and returns true when it has
// answered the end of the body.
typedef void (*route_fn)(tq_conn *c, tq_http_msg *hm);
typedef bool (*body_fn)(tq_conn *c, tq_http_msg *hm);

// What a row with a methods list does with a request of another method.
enum route_unlisted {
  UNLISTED_405,       // 405 Method Not Allowed with the row's list in Allow
  UNLISTED_WEB_ROOT,  // the request goes on as if the row were not there
};

struct route {
  const char *pattern;  // the exact path (tq_http_match_uri)
  const char *methods;  // comma list such as "POST,PUT"; null: every method
  route_fn message;     // null: the message goes on to the web root
  body_fn body;         // null: pieces stay in rx for the message event
  route_unlisted unlisted;  // other methods, when methods is not null
  // It starts, writes, takes or upgrades something: a browser's request for
  // it must come from the device's own page (guard.cpp).
  bool action;
};

// guard.cpp: refuses, with 421 and a close, a request whose Host no outside
// DNS can make the device's (DNS rebinding), and with 403 an action that a
// browser says another site sent. Returns true when it has answered.
bool guard_refuses(tq_conn *c, tq_http_msg *hm, bool action);

// control.cpp: fixed JSON answers and the external program.
void route_rest(tq_conn *c, tq_http_msg *hm);
void route_process_start(tq_conn *c, tq_http_msg *hm);
void route_device_info(tq_conn *c, tq_http_msg *hm);

// files.cpp: the photo and everything under the web root.
void route_take_photo(tq_conn *c, tq_http_msg *hm);
void route_web_root(tq_conn *c, tq_http_msg *hm);

// upload.cpp: one piece of the job file. Returns true when the body ended,
// the job file was replaced and "ok\n" answered.
bool upload_chunk(tq_conn *c, tq_http_msg *hm);
// Every TQ_EV_POLL: an upload that c owns and that has fallen below the
// minimum rate (limits.upload_min_rate) is aborted with 408.
void upload_poll(tq_conn *c, uint64_t now);
// The connection's last event: an upload it owns whose body never ended is
// aborted.
void upload_closed(tq_conn *c);

// channel.cpp: the WebSocket command channel.
void route_websocket(tq_conn *c, tq_http_msg *hm);
void channel_message(tq_conn *c, tq_ws_msg *wm);

// wifi.cpp: the "wifi=SSID;PASSWORD" command; text is the whole message,
// len its length (a NUL in it is refused). The answer may come later: the
// connection's later messages wait for it.
void wifi_command(tq_conn *c, const char *text, size_t len);

#endif
