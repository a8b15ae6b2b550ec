// The HTTP/1.1 protocol handler of a connection: turns the front of rx into
// chunk and message events, one pipelined request after another (RFC 9112).
//
// proto_data is the delivery word of the message at the front of rx:
// bits 0-30 the delivered count, bit 31 the deleted mark. It is 0 between
// messages. On hosts with 64-bit pointers only its low 32 bits are used.
#include <stdint.h>
#include <string.h>

#include "internal.h"

static const uint32_t k_deleted = 0x80000000u;
static const uint32_t k_count_mask = 0x7fffffffu;

// What a body delivery leaves for the main loop.
enum delivery { DELIVERED, WAIT, DROPPED, FAILED };

static uint32_t word_get(const tq_conn *c) {
  return (uint32_t) (uintptr_t) c->proto_data;
}

static void word_set(tq_conn *c, uint32_t w) {
  c->proto_data = (void *) (uintptr_t) w;
}

// The request bytes go into the log: control bytes are escaped so that a
// request cannot start a forged log line. tq_error keeps 63 characters, so
// only as many bytes are escaped as can show.
static void parse_error(tq_conn *c) {
  static const char hex[] = "0123456789abcdef";
  char text[64];
  size_t room = sizeof(text) - 13;  // 63 minus "HTTP parse:\n"
  size_t n = 0;
  for (size_t i = 0; i < c->rx.length && n < room; i++) {
    unsigned char ch = c->rx.data[i];
    if (ch >= 0x20 && ch != 0x7f) {
      text[n++] = (char) ch;
      continue;
    }
    if (room - n < 4) break;
    text[n++] = '\\';
    text[n++] = 'x';
    text[n++] = hex[ch >> 4];
    text[n++] = hex[ch & 15];
  }
  tq_error(c, "HTTP parse:\n%.*s", (int) n, text);
}

static bool is_chunked(tq_http_msg *hm) {
  tq_str *te = tq_http_get_header(hm, "Transfer-Encoding");
  return te != NULL && tq_vcasecmp(te, "chunked") == 0;
}

static void raise_chunk(tq_conn *c, tq_http_msg *hm, size_t ofs, size_t len) {
  hm->chunk = tq_str_n((const char *) c->rx.data + ofs, len);
  tq_call(c, TQ_EV_HTTP_CHUNK, hm);
}

// Drops a message whose body a handler deleted: its head and the body bytes
// still known to be kept right after it leave rx, no message event.
static delivery drop(tq_conn *c, size_t h, size_t kept) {
  tq_iobuf_del(&c->rx, 0, h + kept);
  word_set(c, 0);
  return DROPPED;
}

// The final empty chunk event of a body by length. A deletion during it
// counts like one before it: the handler has taken the message over.
static delivery finish_by_length(tq_conn *c, tq_http_msg *hm, size_t h,
                                 uint32_t n, uint32_t w) {
  size_t kept = (w & k_deleted) ? 0 : n;
  raise_chunk(c, hm, h, 0);
  bool deleted = (word_get(c) & k_deleted) != 0;
  word_set(c, 0);
  if (deleted) return drop(c, h, kept);
  return DELIVERED;
}

// Bodies with a Content-Length, of length 0, or open-ended: every new byte
// after the head goes out as one chunk event, up to the body's length.
static delivery deliver_by_length(tq_conn *c, tq_http_msg *hm, size_t h) {
  uint32_t w = word_get(c);
  uint32_t n = w & k_count_mask;
  size_t ofs = h, len = c->rx.length - h;
  if (!(w & k_deleted)) {
    // Undeleted delivered bytes are still in rx; anything else is a stale
    // word that would make the piece start outside the buffer.
    if (n > len) {
      parse_error(c);
      return FAILED;
    }
    ofs += n;
    len -= n;
  }
  size_t left = hm->body.len > n ? hm->body.len - n : 0;
  if (len > left) len = left;
  if (len > (size_t) (k_count_mask - n)) {  // only an open-ended body gets here
    tq_error(c, "HTTP body too large");
    return FAILED;
  }
  if (len > 0) raise_chunk(c, hm, ofs, len);
  n += (uint32_t) len;
  w = word_get(c);
  if (n < hm->body.len) {
    word_set(c, n | (w & k_deleted));
    return WAIT;
  }
  return finish_by_length(c, hm, h, n, w);
}

// One complete chunk at rx[pos] (RFC 9112 section 7.1): size line, CR LF,
// data, CR LF. The whole size line is read as hex, so chunk extensions yield
// a size that never arrives; the last chunk must be "0" CR LF CR LF, with no
// trailer fields. False while the chunk has not fully arrived.
static bool next_chunk(const tq_iobuf *rx, size_t pos, size_t *line,
                       uint32_t *size) {
  if (pos > rx->length) return false;
  const char *p = (const char *) rx->data + pos;
  size_t avail = rx->length - pos, ll = 0;
  while (ll < avail && p[ll] != '\r' && p[ll] != '\n') ll++;
  if (avail - ll < 4) return false;
  uint32_t s = tq_unhexn(p, ll);
  if (s > avail - ll - 4) return false;  // no sum that could wrap
  if (p[ll] != '\r' || p[ll + 1] != '\n') return false;
  if (p[ll + 2 + s] != '\r' || p[ll + 3 + s] != '\n') return false;
  *line = ll;
  *size = s;
  return true;
}

// The end of a chunked body: its length is what the walk kept; the framing
// is gone, so the message event sees the decoded body right after the head.
static delivery finish_chunked(tq_conn *c, tq_http_msg *hm, size_t h,
                               uint32_t n, bool deleted) {
  word_set(c, 0);
  if (deleted) return drop(c, h, n);
  hm->body.len = n;
  hm->message.len = h + n;
  return DELIVERED;
}

// Chunked bodies are decoded in place: rx holds the head, the n decoded
// bytes kept so far, stale framing, then the undecoded stream, which thus
// starts at h + n + framing whether or not a handler deleted its piece.
static delivery deliver_chunked(tq_conn *c, tq_http_msg *hm, size_t h, int ev) {
  uint32_t n = word_get(c) & k_count_mask;
  if (n > c->rx.length - h) {
    parse_error(c);
    return FAILED;
  }
  size_t framing = 0, line = 0;
  uint32_t s = 0;
  bool last = false;
  while (!last && next_chunk(&c->rx, h + n + framing, &line, &s)) {
    if (s > k_count_mask - n) {
      tq_error(c, "HTTP body too large");
      return FAILED;
    }
    size_t before = c->rx.length;
    memmove(c->rx.data + h + n, c->rx.data + h + n + framing + line + 2, s);
    raise_chunk(c, hm, h + n, s);
    framing += line + 4;
    if (c->rx.length == before) n += s;
    last = s == 0;
  }
  tq_iobuf_del(&c->rx, h + n, framing);
  uint32_t mark = word_get(c) & k_deleted;
  if (last) return finish_chunked(c, hm, h, n, mark != 0);
  word_set(c, n | mark);
  if (ev != TQ_EV_CLOSE) return WAIT;
  // The peer is gone: whatever arrived is the message.
  hm->message.len = c->rx.length;
  hm->body.len = c->rx.length - h;
  return DELIVERED;
}

// A message handler switched protocols (a WebSocket upgrade): the bytes
// behind the request belong to the new handler, which gets them at once.
static void hand_over(tq_conn *c, int ev) {
  if (ev != TQ_EV_READ || c->rx.length == 0) return;
  long zero = 0;
  tq_call(c, TQ_EV_READ, &zero);
}

// The message event. A handler that wrote its answer by other means than
// the reply and file operations has not ended the response: say so once,
// since the connection's later requests now wait until it closes.
static void raise_message(tq_conn *c, tq_http_msg *hm) {
  size_t tx_before = c->tx.length;
  http_begin_response(c);
  tq_call(c, TQ_EV_HTTP_MSG, hm);
  if (c->responding && proto_is_http(c) && c->tx.length != tx_before) {
    TQ_DEBUG(("%lu response not ended: later requests wait",
              (unsigned long) c->id));
  }
}

static void handle_messages(tq_conn *c, int ev) {
  for (;;) {
    if (c->rx.data == NULL || c->rx.length == 0) return;
    tq_http_msg hm;
    int h = tq_http_parse((const char *) c->rx.data, c->rx.length, &hm);
    if (h < 0) {
      // The read event that brought these bytes has reported them already.
      if (ev != TQ_EV_CLOSE) parse_error(c);
      return;
    }
    if (h == 0 || c->responding) return;
    if (ev == TQ_EV_CLOSE) {
      hm.message.len = c->rx.length;
      hm.body.len = c->rx.length - (size_t) h;
    }
    delivery d = is_chunked(&hm) ? deliver_chunked(c, &hm, (size_t) h, ev)
                                 : deliver_by_length(c, &hm, (size_t) h);
    if (d == DROPPED) continue;
    if (d != DELIVERED || c->rx.length < hm.message.len) return;
    raise_message(c, &hm);
    tq_iobuf_del(&c->rx, 0, hm.message.len);
    if (!proto_is_http(c)) {  // proto_data now belongs to the new handler
      hand_over(c, ev);
      return;
    }
    word_set(c, 0);
  }
}

void http_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  (void) fn_data;
  if (ev == TQ_EV_READ || ev == TQ_EV_CLOSE) handle_messages(c, ev);
  http_timeouts(c, ev, ev_data);
}

size_t tq_http_delete_chunk(tq_conn *c, tq_http_msg *hm) {
  size_t removed = 0;
  uintptr_t base = (uintptr_t) c->rx.data, at = (uintptr_t) hm->chunk.ptr;
  if (hm->chunk.len > 0 && c->rx.data != NULL && at >= base &&
      at - base <= c->rx.length) {
    removed = tq_iobuf_del(&c->rx, at - base, hm->chunk.len);
  }
  word_set(c, word_get(c) | k_deleted);
  return removed;
}

void http_begin_response(tq_conn *c) {
  // Only an accepted connection answers; a test's bare record has no peer
  // that could end a response.
  if (c->accepted) c->responding = 1;
}

void http_end_response(tq_conn *c) {
  c->responding = 0;
}

void proto_hand_over(tq_conn *c, tq_event_fn fn, void *data) {
  c->proto = fn;
  c->proto_data = data;
}

void proto_give_back(tq_conn *c) {
  c->proto = http_cb;
  c->proto_data = NULL;
}

bool proto_is_http(const tq_conn *c) {
  return c->proto == http_cb;
}

// Takes a refused connection's input and drops it until the close.
static void discard_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  (void) fn_data;
  if (ev == TQ_EV_READ) tq_iobuf_del(&c->rx, 0, c->rx.length);
}

void http_bad_request(tq_conn *c, const char *why) {
  TQ_ERROR(("%lu bad request: %s", (unsigned long) c->id, why));
  tq_iobuf_del(&c->rx, 0, c->rx.length);
  tq_http_reply(c, 400, "", "Bad request\n");
  proto_hand_over(c, discard_cb, NULL);
  c->draining = 1;
}
