// libFuzzer: the HTTP protocol handler on a connection without a socket.
// The first bytes choose the handler's behaviour and how the rest is split
// into reads; each read is appended to rx and raised as TQ_EV_READ, as the
// poll loop would, and the run ends with the close step. Every view an
// event carries must lie inside rx, and nothing may leak.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "internal.h"

enum {
  OPT_REPLY = 1,     // answer messages at once (else the answer completes later)
  OPT_SWITCH = 2,    // /websocket switches to another protocol handler
  OPT_ACCEPTED = 4,  // the connection came from a listener
  OPT_UPGRADE = 8,   // /websocket is the WebSocket upgrade (before OPT_SWITCH)
  OPT_PEER_END = 16, // the peer ends its side in order after the last read
};

static tq_mgr s_mgr;

static bool inside_rx(const tq_conn *c, tq_str v) {
  uintptr_t lo = (uintptr_t) c->rx.data, at = (uintptr_t) v.ptr;
  return v.ptr != NULL && at >= lo && at - lo <= c->rx.length &&
         v.len <= c->rx.length - (at - lo);
}

// Takes over the connection's rx after a switch, as a framing layer would.
static void consuming_proto(tq_conn *c, int ev, void *, void *) {
  if (ev == TQ_EV_READ) tq_iobuf_del(&c->rx, 0, c->rx.length);
}

static void on_chunk(tq_conn *c, tq_http_msg *hm) {
  if (!inside_rx(c, hm->chunk) || !inside_rx(c, hm->head)) abort();
  if (hm->chunk.ptr < hm->head.ptr + hm->head.len) abort();
  if (!tq_http_match_uri(hm, "/upload")) return;
  // The upload receiver: every piece leaves memory, and the empty last one
  // is answered.
  size_t len = hm->chunk.len;
  if (tq_http_delete_chunk(c, hm) != len) abort();
  if (len == 0) tq_http_reply(c, 200, "", "ok\n");
}

// True when a header line named name holds token in its comma list, any
// letter case: written apart from the library's own list reader.
static bool lists_token(tq_http_msg *hm, const char *name, const char *token) {
  size_t n = strlen(name), t = strlen(token);
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
    tq_str k = hm->headers[i].name, v = hm->headers[i].value;
    if (k.len != n || strncasecmp(k.ptr, name, n) != 0) continue;
    for (size_t a = 0; a < v.len;) {
      size_t b = a;
      while (b < v.len && v.ptr[b] != ',') b++;
      size_t x = a, y = b;
      while (x < y && (v.ptr[x] == ' ' || v.ptr[x] == '\t')) x++;
      while (y > x && (v.ptr[y - 1] == ' ' || v.ptr[y - 1] == '\t')) y--;
      if (y - x == t && strncasecmp(v.ptr + x, token, t) == 0) return true;
      a = b + 1;
    }
  }
  return false;
}

// RFC 6455 section 4.2.1: what a request must hold to get 101.
static bool is_handshake(tq_http_msg *hm) {
  tq_str *key = tq_http_get_header(hm, "Sec-WebSocket-Key");
  tq_str *version = tq_http_get_header(hm, "Sec-WebSocket-Version");
  return hm->method.len == 3 && memcmp(hm->method.ptr, "GET", 3) == 0 &&
         !(hm->protocol.len == 8 && memcmp(hm->protocol.ptr, "HTTP/1.0", 8) == 0) &&
         lists_token(hm, "Upgrade", "websocket") && lists_token(hm, "Connection", "upgrade") &&
         version != NULL && version->len == 2 && memcmp(version->ptr, "13", 2) == 0 &&
         key != NULL && key->len == 24 && key->ptr[22] == '=' && key->ptr[23] == '=';
}

// The real upgrade: a 101 only for a handshake, and only with the framing
// handler taking the connection; every refusal leaves it with another.
static void upgrade(tq_conn *c, tq_http_msg *hm) {
  bool handshake = is_handshake(hm);
  size_t before = c->tx.length;
  tq_ws_upgrade(c, hm, NULL);
  bool switched = c->tx.length - before >= 12 &&
                  memcmp(c->tx.data + before, "HTTP/1.1 101", 12) == 0;
  if (switched != (c->proto == tq_ws_cb) || (switched && !handshake)) abort();
}

static void on_message(tq_conn *c, tq_http_msg *hm, unsigned opts) {
  if (!inside_rx(c, hm->head) || hm->message.len > c->rx.length) abort();
  if (hm->message.len < hm->head.len || !inside_rx(c, hm->body)) abort();
  if ((opts & OPT_UPGRADE) && tq_http_match_uri(hm, "/websocket")) {
    upgrade(c, hm);
  } else if ((opts & OPT_SWITCH) && tq_http_match_uri(hm, "/websocket")) {
    c->proto = consuming_proto;
    c->proto_data = NULL;
    tq_http_reply(c, 101, "Upgrade: websocket\r\n", "");
  } else if (opts & OPT_REPLY) {
    tq_http_reply(c, 200, NULL, "%d\n", (int) hm->body.len);
  }
}

static void handler(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  unsigned opts = (unsigned) (uintptr_t) fn_data;
  if (ev == TQ_EV_HTTP_CHUNK) on_chunk(c, (tq_http_msg *) ev_data);
  if (ev == TQ_EV_HTTP_MSG) on_message(c, (tq_http_msg *) ev_data, opts);
  if (ev == TQ_EV_ERROR && strlen((const char *) ev_data) > 63) abort();
}

// RFC 9112 section 9.6: an answer that says the connection closes is its
// last, and the connection is closing once it is queued.
static void check_answers(const tq_conn *c) {
  static const char k_close[] = "\r\nConnection: close\r\n";
  if (c->tx.length > 0 && !c->draining && !c->closing &&
      memmem(c->tx.data, c->tx.length, k_close, sizeof(k_close) - 1) != NULL) {
    abort();
  }
}

static void read_event(tq_conn *c, const uint8_t *bytes, size_t len) {
  if (len > 0 && tq_iobuf_add(&c->rx, c->rx.length, bytes, len) != len) abort();
  long n = (long) len;
  tq_call(c, TQ_EV_READ, &n);
  check_answers(c);
  tq_iobuf_del(&c->tx, 0, c->tx.length);  // as if sent
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  if (s_mgr.last_conn_id == 0) {
    tq_mgr_init(&s_mgr);
    tq_log_set(TQ_LOG_NONE);  // every parse error would be logged
  }
  unsigned opts = data[0];
  const uint8_t *sizes = data + 1;  // read sizes 1 to 256, used in turn
  tq_conn *c = tq_alloc_conn(&s_mgr);
  if (c == NULL) return 0;
  c->accepted = (opts & OPT_ACCEPTED) ? 1 : 0;
  c->handler = handler;
  c->handler_data = (void *) (uintptr_t) opts;
  c->proto = http_cb;
  size_t at = 5;
  for (int i = 0; at < size && !c->closing; i++) {
    size_t len = (size_t) sizes[i % 4] + 1;
    if (len > size - at) len = size - at;
    read_event(c, data + at, len);
    at += len;
    if (c->responding && !(opts & OPT_REPLY) && c->proto == http_cb) {
      c->responding = 0;  // a streamed answer completed: the loop's READ(0)
      read_event(c, NULL, 0);
    }
  }
  if ((opts & OPT_PEER_END) && !c->closing) {
    c->peer_closed = 1;  // the loop's read of the end: a read of nothing
    read_event(c, NULL, 0);
  }
  tq_close_conn(c);  // not listed: raises TQ_EV_CLOSE and frees
  return 0;
}
