// Server-sent events (WHATWG HTML, "Server-sent events"): the head of a
// text/event-stream response, then the events the application queues, for
// as long as the connection lasts.
//
// The handler owns the connection after the head. proto_data is the
// caller's tq_sse_opts; scratch holds one byte at SSE_LOST_AT: the stream
// has dropped events and queues nothing until its peer has taken the rest.
// The queue is tx: whole events appended at its end, sent from its front,
// so the end of the event going out is the first blank line in tx (an
// event holds none inside: its data is one line).
#include "internal.h"

enum { SSE_LOST_AT = 16 };

static const tq_sse_opts *opts_of(const tq_conn *c) {
  return (const tq_sse_opts *) c->proto_data;
}

bool tq_sse_is_stream(const tq_conn *c) {
  return c->proto == sse_cb && !c->closing && !c->draining;
}

// Drops every event behind the one going out; the stream is lost until the
// peer has taken that one.
// The end of the first event in tx, its blank line included, or 0.
static size_t first_event_end(const tq_conn *c) {
  for (size_t i = 1; i < c->tx.length; i++) {
    if (c->tx.data[i] == '\n' && c->tx.data[i - 1] == '\n') return i + 1;
  }
  return 0;
}

static void drop_queue(tq_conn *c) {
  size_t keep = first_event_end(c);
  if (keep != 0) tq_iobuf_del(&c->tx, keep, c->tx.length - keep);
  c->scratch[SSE_LOST_AT] = 1;
  TQ_DEBUG(("%lu event stream not read: events dropped", (unsigned long) c->id));
}

bool tq_sse_send(tq_conn *c, const void *buf, size_t len) {
  if (!tq_sse_is_stream(c) || c->scratch[SSE_LOST_AT]) return false;
  // Nothing to queue is no overflow (tq_send refuses 0 bytes).
  if (len == 0 || (c->tx.length + len <= opts_of(c)->queue_bytes && tq_send(c, buf, len))) {
    return true;
  }
  drop_queue(c);
  return false;
}

// Between events the stream waits on the idle timer; output pending is the
// loop's send timeout. A comment line (a line that starts with ':') shows
// the peer that the stream is alive.
static void stream_poll(tq_conn *c, uint64_t now) {
  const tq_sse_opts *o = opts_of(c);
  if (c->closing || c->draining || c->timer == TQ_TIMER_SEND) return;
  if (c->tx.length == 0 && c->scratch[SSE_LOST_AT]) {
    c->scratch[SSE_LOST_AT] = 0;
    o->resync(c);
    return;
  }
  if (c->timer != TQ_TIMER_WS_IDLE) return timer_arm(c, TQ_TIMER_WS_IDLE, o->comment_ms, now);
  if (c->deadline == 0 || now < c->deadline) return;
  tq_send(c, ":\n\n", 3);
  timer_disarm(c);
}

void sse_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == TQ_EV_READ) tq_iobuf_del(&c->rx, 0, c->rx.length);
  if (ev == TQ_EV_POLL && c->owner != NULL) stream_poll(c, *(const uint64_t *) ev_data);
}

static const char s_stream_head[] =
    "Content-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n";

bool tq_sse_start(tq_conn *c, tq_http_msg *hm, const tq_sse_opts *opts) {
  (void) hm;
  uint32_t max = opts->max_per_addr;
  if (max != 0 && c->owner != NULL &&
      conns_from_addr(c->owner, c->peer.addr4, max, tq_sse_is_stream) >= max) {
    http_answer_and_discard(c, 503, "too many event streams\n");
    return false;
  }
  // The head goes out whole or not at all: events behind a cut head would
  // read as garbage.
  char line[STATUS_LINE_SIZE];
  int n = (int) http_answer_line(c, line, 200);
  if (!printf_whole(c, "%.*s%s", n, line, s_stream_head)) {
    fail_growth(c);
    return false;
  }
  // The connection is the stream's from now on: nothing of it is read as a
  // request again, and the response ends for the HTTP handler without the
  // close a request may have asked for (the stream ends with the close).
  proto_hand_over(c, sse_cb, (void *) opts);
  http_end_response(c);
  c->scratch[SSE_LOST_AT] = 0;
  return true;
}
