// The WebSocket command channel on /websocket: each message, text or
// binary, is handed to the first command it names (by prefix or as a whole
// word, as the row says); a message that names no command is sent back as
// it came, text as text and binary as binary (RFC 6455, section 5.6: binary
// bytes need not be UTF-8, and a text frame that is not would fail the
// client).
#include <string.h>

#include "routes.h"

typedef void (*command_fn)(tq_conn *c, const char *text, size_t len);

// How a row's name is matched, byte for byte and case-sensitively.
enum command_match {
  MATCH_PREFIX,  // the message begins with the name ("wifi=SSID;PASS")
  MATCH_WORD,    // the message is the name and nothing else ("ping", not "pingx")
};

// The commands of the channel; a new command is one row here.
static const struct {
  const char *name;
  command_match match;
  command_fn fn;  // gets the whole message, name included
} s_commands[] = {
    // store Wi-Fi credentials, run the connect program
    {"wifi=", MATCH_PREFIX, wifi_command},
};

void route_websocket(tq_conn *c, tq_http_msg *hm) {
  tq_ws_upgrade(c, hm, NULL);
}

// The opcode of the message's first frame: the framing layer delivers only
// text and binary messages, without reserved bits.
static void echo(tq_conn *c, const tq_ws_msg *wm) {
  tq_ws_send(c, wm->data.ptr, wm->data.len, wm->flags & 0x0f);
}

static bool names(tq_str msg, const char *name, command_match match) {
  size_t n = strlen(name);
  if (match == MATCH_WORD && msg.len != n) return false;
  return msg.len >= n && memcmp(msg.ptr, name, n) == 0;
}

void channel_message(tq_conn *c, tq_ws_msg *wm) {
  // A command gets every byte of the message, NULs included, and refuses
  // what it cannot take.
  for (size_t i = 0; i < sizeof(s_commands) / sizeof(s_commands[0]); i++) {
    if (names(wm->data, s_commands[i].name, s_commands[i].match)) {
      s_commands[i].fn(c, wm->data.ptr, wm->data.len);
      return;
    }
  }
  echo(c, wm);
}
