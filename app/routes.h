// The routes of the device service, called by the dispatcher in main.cpp.
#ifndef DEVICE_ROUTES_H
#define DEVICE_ROUTES_H

#include "net.h"

// control.cpp: fixed JSON answers and the external program.
void route_rest(tq_conn *c, tq_http_msg *hm);
void route_process_start(tq_conn *c, tq_http_msg *hm);
void route_device_info(tq_conn *c, tq_http_msg *hm);

// files.cpp: the photo and everything under the web root.
void route_take_photo(tq_conn *c, tq_http_msg *hm);
void route_web_root(tq_conn *c, tq_http_msg *hm);

// upload.cpp: one piece of the job file. Returns true when the body ended
// and was acknowledged with "ok\n".
bool upload_chunk(tq_conn *c, tq_http_msg *hm);
// A message event for the upload URI: ends an upload whose chunked body the
// owner's close cut short.
void upload_message(tq_conn *c);

// wifi.cpp: the WebSocket channel.
void route_websocket(tq_conn *c, tq_http_msg *hm);
void wifi_message(tq_conn *c, tq_ws_msg *wm);

#endif
