// Server side of the RFC 6455 opening handshake (section 4.2.2).
#include <stdarg.h>
#include <string.h>

#include "internal.h"

// RFC 6455, section 1.3: appended to the client's key before hashing.
static const char s_ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 of SHA-1(key + GUID): 28 characters and a NUL. The key is hashed
// where it lies: it may be nearly as long as the receive buffer, so it is
// never copied into a fixed array together with the GUID.
static void accept_value(tq_str key, char out[29]) {
  tq_sha1_ctx ctx;
  unsigned char digest[20];
  tq_sha1_init(&ctx);
  tq_sha1_update(&ctx, key.ptr, key.len);
  tq_sha1_update(&ctx, s_ws_guid, sizeof(s_ws_guid) - 1);
  tq_sha1_final(&ctx, digest);
  tq_base64_encode(digest, sizeof(digest), out);
}

// A WebSocket session still open. The connection being upgraded is not one
// yet, so it never counts itself.
static bool open_websocket(const tq_conn *c) {
  return c->websocket && !c->draining;
}

// The sessions one machine may keep open.
static bool over_ws_limit(const tq_conn *c) {
  uint32_t max = c->owner == NULL ? 0 : c->owner->limits.max_ws_per_addr;
  return max != 0 && conns_from_addr(c->owner, c->peer.addr4, max, open_websocket) >= max;
}

void tq_ws_upgrade(tq_conn *c, tq_http_msg *hm, const char *fmt, ...) {
  tq_str *key = tq_http_get_header(hm, "Sec-WebSocket-Key");
  if (key == NULL) {
    // RFC 9110 sections 15.5.22 and 7.8: the protocol to upgrade to, and
    // the upgrade option beside the close. Nothing that follows is read,
    // as HTTP or as frames: the client has not switched protocols, so no
    // frame may follow the answer.
    http_reply_close_line(c, 426, "Connection: upgrade, close\r\n",
                          "Upgrade: websocket\r\n", "WS upgrade expected\n");
    return proto_hand_over(c, http_discard_cb, NULL);
  }
  if (over_ws_limit(c)) {
    TQ_DEBUG(("%lu %M: WebSocket limit reached", (unsigned long) c->id,
              tq_print_ip, &c->peer));
    tq_http_reply_close(c, 503, "", "Too many WebSocket connections\n");
    return proto_hand_over(c, http_discard_cb, NULL);
  }
  proto_hand_over(c, tq_ws_cb, NULL);
  ws_state_reset(c);
  tq_str *wsproto = tq_http_get_header(hm, "Sec-WebSocket-Protocol");
  char accept[29];
  accept_value(*key, accept);
  char status[STATUS_LINE_SIZE];
  int n = (int) http_status_line(status, 101, NULL);
  iobuf_printf(&c->tx,
               "%.*s"
               "Upgrade: websocket\r\n"
               "Connection: Upgrade\r\n"
               "Sec-WebSocket-Accept: %s\r\n",
               n, status, accept);
  if (fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    iobuf_vprintf(&c->tx, fmt, &ap);
    va_end(ap);
  }
  if (wsproto != NULL) {
    tq_printf(c, "Sec-WebSocket-Protocol: %.*s\r\n", (int) wsproto->len,
              wsproto->ptr);
  }
  tq_send(c, "\r\n", 2);
  c->websocket = 1;
  http_end_response(c);
  tq_call(c, TQ_EV_WS_OPEN, hm);
}
