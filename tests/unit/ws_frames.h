// RFC 6455 frames as a peer sends them, and a connection as an upgrade
// leaves it that records the messages, control frames and errors it raises.
#ifndef TQ_TESTS_WS_FRAMES_H
#define TQ_TESTS_WS_FRAMES_H

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "conn_fixture.h"

struct WsEvent {
  int ev;
  int flags;  // first byte of the message's frame; 0 for an error
  std::string data;
};

inline void ws_record(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) c;
  auto *events = static_cast<std::vector<WsEvent> *>(fn_data);
  if (ev == TQ_EV_WS_MSG || ev == TQ_EV_WS_CTL) {
    auto *m = static_cast<tq_ws_msg *>(ev_data);
    events->push_back({ev, m->flags, std::string(m->data.ptr, m->data.len)});
  } else if (ev == TQ_EV_ERROR) {
    events->push_back({ev, 0, static_cast<const char *>(ev_data)});
  }
}

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += (char) b;
  return s;
}

// One frame as a peer sends it. code_bytes forces the length encoding
// (0: the shortest), so that long encodings of short lengths are covered.
inline std::string frame(uint8_t b0, const std::string &payload, bool masked = true,
                         int code_bytes = 0) {
  static const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  size_t n = payload.size();
  std::string f(1, (char) b0);
  uint8_t mask = masked ? 0x80 : 0;
  if (code_bytes == 0) code_bytes = n < 126 ? 1 : n < 65536 ? 2 : 8;
  if (code_bytes == 1) {
    f += (char) (mask | n);
  } else if (code_bytes == 2) {
    f += (char) (mask | 126);
    f += (char) (n >> 8);
    f += (char) n;
  } else {
    f += (char) (mask | 127);
    for (int i = 7; i >= 0; i--) f += (char) ((uint64_t) n >> (8 * i));
  }
  if (!masked) return f + payload;
  f.append((const char *) key, 4);
  for (size_t i = 0; i < n; i++) f += (char) (payload[i] ^ key[i % 4]);
  return f;
}

// A connection as an upgrade leaves it, the recorder as its user handler.
// Its receive buffer has exact-size storage: a read past the last received
// byte hits ASan.
struct WsConn : TestConn<std::vector<WsEvent>> {
  WsConn() : TestConn<std::vector<WsEvent>>(ws_record) {
    c->proto = tq_ws_cb;
    c->websocket = 1;
    c->rx.granule = 0;
  }
};

#endif  // TQ_TESTS_WS_FRAMES_H
