// The HTTP handler's timeouts: which one applies follows from the state a
// connection is in, looked at on every poll event.
//
//   nothing in flight, rx empty            keep-alive, from when it went idle
//   a head begun, not complete             head, from its first byte: 408
//   the head complete, its body incomplete body, from the last byte received
//   responding (a program runs, a file     none: the device is the slow side,
//     streams, a WebSocket)                 and output the peer leaves
//                                           untaken is the loop's send timeout
//
// The loop arms the first-byte and send timeouts and closes the connection
// when any timeout but the head's passes (net/core/loop.cpp).
#include "internal.h"

static bool is_http_timer(unsigned kind) {
  return kind == TQ_TIMER_HEAD || kind == TQ_TIMER_BODY ||
         kind == TQ_TIMER_KEEPALIVE;
}

static void head_timeout(tq_conn *c) {
  TQ_ERROR(("%lu head timeout", (unsigned long) c->id));
  timer_disarm(c);
  http_answer_and_discard(c, 408, "Request timeout\n");
}

// A request at the front of rx: the head's timeout runs from its first
// byte; once it has passed, a head that is complete after all is waiting
// for its body (only then is the head scanned, once).
static void request_timer(tq_conn *c, uint64_t now) {
  const tq_limits *l = &c->owner->limits;
  if (c->timer == TQ_TIMER_BODY) {
    timer_arm(c, TQ_TIMER_BODY, l->body_ms, c->recv_ms);
    return;
  }
  if (c->timer != TQ_TIMER_HEAD) timer_arm(c, TQ_TIMER_HEAD, l->head_ms, c->recv_ms);
  if (c->deadline == 0 || now < c->deadline) return;
  if (tq_http_get_request_len(c->rx.data, c->rx.length) > 0) {
    timer_arm(c, TQ_TIMER_BODY, l->body_ms, c->recv_ms);
    return;
  }
  head_timeout(c);
}

void http_timeouts(tq_conn *c, int ev, void *ev_data) {
  if (!proto_is_http(c)) {  // a file streamer or the WebSocket took over
    if (is_http_timer(c->timer)) timer_disarm(c);
    return;
  }
  // A request has begun: the idle time is over, and the next poll event
  // arms what the connection's state needs from then on, keep-alive again
  // if the answer went out in the same turn. Empty lines before a request,
  // which leave rx empty, begin none: they cannot keep a connection open.
  if (ev == TQ_EV_READ && *(const long *) ev_data > 0 &&
      c->timer == TQ_TIMER_KEEPALIVE &&
      (c->rx.length > 0 || c->responding || c->ended_in_turn)) {
    timer_disarm(c);
  }
  if (ev != TQ_EV_POLL || !c->accepted || c->closing || c->owner == NULL) {
    return;
  }
  // The loop's own: nothing received yet, or output pending.
  if (c->timer == TQ_TIMER_FIRST_BYTE || c->timer == TQ_TIMER_SEND) return;
  if (c->responding || c->tx.length > 0) {
    if (is_http_timer(c->timer)) timer_disarm(c);
    return;
  }
  uint64_t now = *(const uint64_t *) ev_data;
  if (c->rx.length > 0) {
    request_timer(c, now);
  } else if (c->timer != TQ_TIMER_KEEPALIVE) {
    timer_arm(c, TQ_TIMER_KEEPALIVE, c->owner->limits.keepalive_ms, now);
  }
}
