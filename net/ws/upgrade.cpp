// Server side of the RFC 6455 opening handshake (section 4.2.2).
#include <stdarg.h>
#include <string.h>

#include "internal.h"

// RFC 6455, section 1.3: appended to the client's key before hashing.
static const char s_ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 of SHA-1(key + GUID): 28 characters and a NUL.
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

// RFC 6455 section 4.1: the key is the base64 of 16 bytes, 22 characters
// and "==", the last character's 4 low bits zero (RFC 4648 section 3.5).
static bool valid_key(const tq_str *key) {
  const char *digits = k_base64_standard;
  if (key->len != 24 || key->ptr[22] != '=' || key->ptr[23] != '=') return false;
  for (size_t i = 0; i < 22; i++) {
    const char *d = (const char *) memchr(digits, key->ptr[i], 64);
    if (d == NULL || key->ptr[i] == '\0') return false;
    if (i == 21 && ((d - digits) & 15) != 0) return false;
  }
  return true;
}

// RFC 9110 section 2.5: HTTP/1.0 cannot switch protocols (section 7.8:
// Upgrade is ignored in it). A request line without a version is 1.1.
static bool is_http10(const tq_http_msg *hm) {
  return TQ_VEQ(&hm->protocol, "HTTP/1.0");
}

// Refuses an upgrade that cannot be made with status (426 or 400) and
// closes: the client may have taken the request for a switch, so nothing
// that follows it is read, as HTTP or as frames. RFC 9110 sections 15.5.22
// and 7.8: a 426 names the protocol to upgrade to, and the upgrade option
// stands beside the close; RFC 6455 section 4.4: a version not spoken gets
// the one that is.
static void refuse_upgrade(tq_conn *c, int status, const char *headers,
                           const char *body) {
  if (status == 426) {
    http_reply_close_line(c, 426, "Connection: upgrade, close\r\n", headers, "%s", body);
  } else {
    tq_http_reply_close(c, status, headers, "%s", body);
  }
  proto_hand_over(c, http_discard_cb, NULL);
}

// What makes hm no opening handshake (RFC 6455 section 4.2.1); true when
// it was answered. Another method is an ordinary refusal (RFC 9110 section
// 15.5.6), after which the connection goes on as HTTP.
static bool refused_handshake(tq_conn *c, tq_http_msg *hm, const tq_str *key) {
  if (!TQ_VEQ(&hm->method, "GET")) {
    tq_http_reply(c, 405, "Allow: GET\r\n", "method not allowed\n");
    return true;
  }
  if (is_http10(hm) || key == NULL || !http_lists(hm, "Upgrade", "websocket") ||
      !http_lists(hm, "Connection", "upgrade")) {
    refuse_upgrade(c, 426, "Upgrade: websocket\r\n", "WS upgrade expected\n");
    return true;
  }
  tq_str *version = HTTP_HEADER(hm, "Sec-WebSocket-Version");
  if (version == NULL || !TQ_VEQ(version, "13")) {
    refuse_upgrade(c, 426, "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
                   "WS version 13 expected\n");
    return true;
  }
  if (!valid_key(key)) {
    refuse_upgrade(c, 400, "", "Bad request\n");
    return true;
  }
  return false;
}

// RFC 6455 section 4.2.2 point 5.4: the server selects one of the
// protocols the client offered: the first element of the first list.
// False when none is offered.
static bool chosen_protocol(tq_http_msg *hm, tq_str *out) {
  tq_str *offered = HTTP_HEADER(hm, "Sec-WebSocket-Protocol");
  if (offered == NULL) return false;
  tq_str list = *offered, e;
  while (tq_split(&list, &e, NULL, ',')) {
    while (e.len > 0 && (*e.ptr == ' ' || *e.ptr == '\t')) e = tq_str_n(e.ptr + 1, e.len - 1);
    while (e.len > 0 && (e.ptr[e.len - 1] == ' ' || e.ptr[e.len - 1] == '\t')) e.len--;
    if (e.len > 0) {
      *out = e;
      return true;
    }
  }
  return false;
}

void tq_ws_upgrade(tq_conn *c, tq_http_msg *hm, const char *fmt, ...) {
  tq_str *key = tq_http_get_header(hm, "Sec-WebSocket-Key");
  if (refused_handshake(c, hm, key)) return;
  if (over_ws_limit(c)) {
    TQ_DEBUG(("%lu %M: WebSocket limit reached", (unsigned long) c->id,
              tq_print_ip, &c->peer));
    tq_http_reply_close(c, 503, "", "Too many WebSocket connections\n");
    return proto_hand_over(c, http_discard_cb, NULL);
  }
  proto_hand_over(c, tq_ws_cb, NULL);
  ws_state_reset(c);
  tq_str wsproto = {NULL, 0};
  bool has_proto = chosen_protocol(hm, &wsproto);
  char accept[29];
  accept_value(*key, accept);
  char status[STATUS_LINE_SIZE];
  int n = (int) http_answer_line(c, status, 101);
  // The head goes out whole or not at all: a 101 cut by a refused growth
  // would leave the client between two protocols.
  size_t start = c->tx.length;
  bool whole = printf_whole(c,
                            "%.*s"
                            "Upgrade: websocket\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: %s\r\n",
                            n, status, accept);
  if (whole && fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    whole = vprintf_whole(c, fmt, &ap);
    va_end(ap);
  }
  if (whole && has_proto) {
    whole = printf_whole(c, "Sec-WebSocket-Protocol: %.*s\r\n", (int) wsproto.len,
                         wsproto.ptr);
  }
  if (!whole || !tq_send(c, "\r\n", 2)) {
    tq_iobuf_del(&c->tx, start, c->tx.length - start);
    return fail_growth(c);
  }
  c->websocket = 1;
  http_end_response(c);
  tq_call(c, TQ_EV_WS_OPEN, hm);
}
