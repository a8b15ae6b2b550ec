// libFuzzer: the HTTP protocol handler on a connection without a socket.
// The first bytes choose the handler's behaviour and how the rest is split
// into reads; each read is appended to rx and raised as TQ_EV_READ, as the
// poll loop would, and the run ends with the close step. Every view an
// event carries must lie inside rx, and nothing may leak.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

enum {
  OPT_REPLY = 1,     // answer messages at once (else the answer completes later)
  OPT_SWITCH = 2,    // /websocket switches to another protocol handler
  OPT_ACCEPTED = 4,  // the connection came from a listener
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

static void on_message(tq_conn *c, tq_http_msg *hm, unsigned opts) {
  if (!inside_rx(c, hm->head) || hm->message.len > c->rx.length) abort();
  if (hm->message.len < hm->head.len || !inside_rx(c, hm->body)) abort();
  if ((opts & OPT_SWITCH) && tq_http_match_uri(hm, "/websocket")) {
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
  tq_close_conn(c);  // not listed: raises TQ_EV_CLOSE and frees
  return 0;
}
