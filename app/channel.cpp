// The WebSocket command channel on /websocket: each message, text or
// binary, is handed to the first command whose prefix it starts with; a
// message that names no command is sent back as it came, text as text and
// binary as binary (RFC 6455, section 5.6: binary bytes need not be UTF-8,
// and a text frame that is not would fail the client).
#include <string.h>

#include "routes.h"

typedef void (*command_fn)(tq_conn *c, const char *text, size_t len);

// The commands of the channel; a new command is one row here.
static const struct {
  const char *prefix;  // matched byte for byte, case-sensitively
  command_fn fn;       // gets the whole message, prefix included
} s_commands[] = {
    {"wifi=", wifi_command},  // store Wi-Fi credentials, run the connect program
};

void route_websocket(tq_conn *c, tq_http_msg *hm) {
  tq_ws_upgrade(c, hm, NULL);
}

// The opcode of the message's first frame: the framing layer delivers only
// text and binary messages, without reserved bits.
static void echo(tq_conn *c, const tq_ws_msg *wm) {
  tq_ws_send(c, wm->data.ptr, wm->data.len, wm->flags & 0x0f);
}

void channel_message(tq_conn *c, tq_ws_msg *wm) {
  // A command gets every byte of the message, NULs included, and refuses
  // what it cannot take.
  for (size_t i = 0; i < sizeof(s_commands) / sizeof(s_commands[0]); i++) {
    size_t n = strlen(s_commands[i].prefix);
    if (wm->data.len >= n && memcmp(wm->data.ptr, s_commands[i].prefix, n) == 0) {
      s_commands[i].fn(c, wm->data.ptr, wm->data.len);
      return;
    }
  }
  echo(c, wm);
}
