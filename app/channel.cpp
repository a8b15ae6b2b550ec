// The WebSocket command channel on /websocket: each message is read as text
// and handed to the first command whose prefix it starts with; a message
// that names no command is sent back as a text message, binary ones
// included (the opcode is not examined).
#include <string.h>

#include "routes.h"

typedef void (*command_fn)(tq_conn *c, const char *text, size_t len);

// The commands of the channel; a new command is one row here.
static const struct {
  const char *prefix;  // matched byte for byte, case-sensitively
  command_fn fn;       // gets the whole text, prefix included
} s_commands[] = {
    {"wifi=", wifi_command},  // store Wi-Fi credentials, run the connect program
};

void route_websocket(tq_conn *c, tq_http_msg *hm) {
  tq_ws_upgrade(c, hm, NULL);
}

static void echo(tq_conn *c, const tq_ws_msg *wm) {
  tq_ws_send(c, wm->data.ptr, wm->data.len, TQ_WS_OP_TEXT);
}

void channel_message(tq_conn *c, tq_ws_msg *wm) {
  // A command is read as text: it ends at the first NUL, if any. The echo
  // sends every byte.
  const char *nul =
      wm->data.len == 0 ? NULL
                        : (const char *) memchr(wm->data.ptr, '\0', wm->data.len);
  size_t text_len = nul ? (size_t) (nul - wm->data.ptr) : wm->data.len;
  for (size_t i = 0; i < sizeof(s_commands) / sizeof(s_commands[0]); i++) {
    size_t n = strlen(s_commands[i].prefix);
    if (text_len >= n && memcmp(wm->data.ptr, s_commands[i].prefix, n) == 0) {
      s_commands[i].fn(c, wm->data.ptr, text_len);
      return;
    }
  }
  echo(c, wm);
}
