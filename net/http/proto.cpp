// The HTTP/1.1 protocol handler of a connection: turns the front of rx into
// chunk and message events, one pipelined request after another (RFC 9112).
//
// proto_data is the delivery word of the message at the front of rx:
// bits 0-30 the delivered count, bit 31 the deleted mark. It is 0 between
// messages. On hosts with 64-bit pointers only its low 32 bits are used.
//
// The handler's other state lives at the start of scratch (http_state): how
// far the search for the end of the head at the front of rx got, and what
// the request there and the response in progress need. The file streamer
// uses only the last word of scratch while it holds the connection.
//
// The parsed head of one message whose body arrives in pieces is kept
// (s_kept), so that a body is not paid for by parsing its head again before
// every piece.
#include <stdint.h>
#include <string.h>

#include "internal.h"

uint32_t delivery_word(const tq_conn *c) {
  return (uint32_t) (uintptr_t) c->proto_data;
}

void set_delivery_word(tq_conn *c, uint32_t w) {
  c->proto_data = (void *) (uintptr_t) w;
}

struct http_state {
  uint32_t scanned;  // bytes of the head at the front of rx searched; 0 between messages
  uint32_t flags;
};

enum {
  HS_SEEN = 1,        // the head at the front of rx was complete and looked at
  HS_HEAD = 2,        // the response in progress answers HEAD: no body
  HS_CLOSE = 4,       // the connection closes once the response ends
  HS_KEEP_ALIVE = 8,  // an HTTP/1.0 request asked to keep the connection
  HS_DONE = 16,       // a closing response ended: nothing more is read
  HS_KEPT = 32,       // s_kept was filled from the head at the front of rx
};
static const uint32_t k_response_flags = HS_HEAD | HS_CLOSE | HS_KEEP_ALIVE;

static_assert(sizeof(http_state) + sizeof(uint32_t) <= sizeof(((tq_conn *) 0)->scratch),
              "the HTTP state and the file streamer's word share scratch");

// memcpy: scratch has no alignment guarantee.
static http_state state_get(const tq_conn *c) {
  http_state st;
  memcpy(&st, c->scratch, sizeof(st));
  return st;
}

static void state_set(tq_conn *c, http_state st) {
  memcpy(c->scratch, &st, sizeof(st));
}

// The message at the front of rx has left it: the next head is searched
// from its first byte.
static void next_request(tq_conn *c) {
  http_state st = state_get(c);
  st.scanned = 0;
  st.flags &= ~(uint32_t) (HS_SEEN | HS_KEPT);
  state_set(c, st);
}

// The head of the message at the front of one connection's rx, parsed, while
// its body is delivered. Its views point into that rx: they hold while the
// head stays at the front (HS_KEPT is cleared whenever the message leaves)
// and rx's storage has not moved. A connection's scratch starts zeroed, so a
// new connection at the address of a freed one never takes it for its own.
// One slot: a body long enough to arrive in many pieces is rare beside
// another; two at once take turns and parse their heads again as before.
struct kept_head {
  const tq_conn *conn;
  const unsigned char *rx_data;
  size_t len;    // of the head
  bool chunked;
  tq_http_msg hm;
};

static kept_head s_kept;

// The kept head of the front message of c into *hm: its length, or 0.
static size_t kept_head_get(const tq_conn *c, tq_http_msg *hm, bool *chunked) {
  if (!(state_get(c).flags & HS_KEPT) || s_kept.conn != c ||
      s_kept.rx_data != c->rx.data || s_kept.len > c->rx.length) {
    return 0;
  }
  *hm = s_kept.hm;  // a copy: the events below may change their record
  *chunked = s_kept.chunked;
  return s_kept.len;
}

// Keeps the head when its body has not all arrived: the rest comes in
// later reads, each of which would parse it again.
static void kept_head_set(tq_conn *c, const tq_http_msg *hm, size_t h, bool chunked) {
  if (!chunked && hm->body.len != (size_t) -1 && c->rx.length - h >= hm->body.len) {
    return;
  }
  s_kept.conn = c;
  s_kept.rx_data = c->rx.data;
  s_kept.len = h;
  s_kept.chunked = chunked;
  s_kept.hm = *hm;
  http_state st = state_get(c);
  st.flags |= HS_KEPT;
  state_set(c, st);
}

// The interim answer 100 (Continue): a head of its status line alone.
static void send_continue(tq_conn *c) {
  char head[STATUS_LINE_SIZE + 2];
  size_t n = http_status_line(head, 100, NULL);
  memcpy(head + n, "\r\n", 2);
  tq_send(c, head, n + 2);
}

// The request bytes go into the log: control bytes are escaped so that a
// request cannot start a forged log line. An error text keeps 63
// characters, so only as many bytes are escaped as can show.
// The fields that carry a credential: a malformed request must not put a
// session token or a key into the log.
static const char *const k_secret_fields[] = {"cookie:", "authorization:", "x-api-key:"};

// The length of the secret field's name and colon that the line at p
// begins with, or 0.
static size_t secret_field(const unsigned char *p, size_t len) {
  for (const char *name : k_secret_fields) {
    size_t n = strlen(name);
    if (len >= n && tq_ncasecmp((const char *) p, name, n) == 0) return n;
  }
  return 0;
}

// Up to room bytes of the head into dst, each secret field's value left
// out: its line keeps its name and a "~".
static size_t redacted(const unsigned char *src, size_t len, unsigned char *dst,
                       size_t room) {
  size_t i = 0, n = 0;
  while (i < len && n < room) {
    size_t name = (i == 0 || src[i - 1] == '\n') ? secret_field(src + i, len - i) : 0;
    if (name == 0) {
      dst[n++] = src[i++];
      continue;
    }
    size_t take = name < room - n ? name : room - n;
    memcpy(dst + n, src + i, take);
    n += take;
    if (n < room) dst[n++] = '~';
    for (i += name; i < len && src[i] != '\r' && src[i] != '\n';) i++;
  }
  return n;
}

static void head_text(const tq_conn *c, char text[64]) {
  static const char prefix[] = "HTTP parse:\n";
  size_t n = sizeof(prefix) - 1;
  unsigned char shown[63];
  memcpy(text, prefix, n);
  size_t len = redacted(c->rx.data, c->rx.length, shown, 63 - n);
  n += log_escape(shown, len, text + n, 63 - n, NULL);
  text[n] = '\0';
}

void parse_error(tq_conn *c) {
  char text[64];
  head_text(c, text);
  tq_error(c, "%s", text);
}

void raise_chunk(tq_conn *c, tq_http_msg *hm, size_t ofs, size_t len) {
  hm->chunk = tq_str_n((const char *) c->rx.data + ofs, len);
  tq_call(c, TQ_EV_HTTP_CHUNK, hm);
}

// Drops a message whose body a handler deleted: its head and the body bytes
// still known to be kept right after it leave rx, no message event.
body_delivery drop_message(tq_conn *c, size_t h, size_t kept) {
  tq_iobuf_del(&c->rx, 0, h + kept);
  set_delivery_word(c, 0);
  return BODY_DROPPED;
}

// The final empty chunk event of a body by length. A deletion during it
// counts like one before it: the handler has taken the message over.
static body_delivery finish_by_length(tq_conn *c, tq_http_msg *hm, size_t h,
                                 uint32_t n, uint32_t w) {
  size_t kept = (w & k_deleted) ? 0 : n;
  raise_chunk(c, hm, h, 0);
  bool deleted = (delivery_word(c) & k_deleted) != 0;
  set_delivery_word(c, 0);
  if (deleted) return drop_message(c, h, kept);
  return BODY_DELIVERED;
}

// Bodies with a Content-Length, of length 0, or open-ended: every new byte
// after the head goes out as one chunk event, up to the body's length.
static body_delivery deliver_by_length(tq_conn *c, tq_http_msg *hm, size_t h) {
  uint32_t w = delivery_word(c);
  uint32_t n = w & k_count_mask;
  size_t ofs = h, len = c->rx.length - h;
  if (!(w & k_deleted)) {
    // Undeleted delivered bytes are still in rx; anything else is a stale
    // word that would make the piece start outside the buffer.
    if (n > len) {
      parse_error(c);
      return BODY_FAILED;
    }
    ofs += n;
    len -= n;
  }
  size_t left = hm->body.len > n ? hm->body.len - n : 0;
  if (len > left) len = left;
  if (len > (size_t) (k_count_mask - n)) {  // only an open-ended body gets here
    tq_error(c, "HTTP body too large");
    return BODY_FAILED;
  }
  if (len > 0) raise_chunk(c, hm, ofs, len);
  n += (uint32_t) len;
  w = delivery_word(c);
  if (n < hm->body.len) {
    set_delivery_word(c, n | (w & k_deleted));
    return BODY_WAIT;
  }
  return finish_by_length(c, hm, h, n, w);
}


// A message handler switched protocols (a WebSocket upgrade): the bytes
// behind the request belong to the new handler, which gets them at once.
static void pass_leftover(tq_conn *c, int ev) {
  if (ev != TQ_EV_READ || c->rx.length == 0) return;
  conn_rescan_rx(c);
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

void http_discard_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  (void) fn_data;
  if (ev == TQ_EV_READ) tq_iobuf_del(&c->rx, 0, c->rx.length);
}

void http_answer_and_discard(tq_conn *c, int status, const char *body) {
  tq_iobuf_del(&c->rx, 0, c->rx.length);
  tq_http_reply_close(c, status, "", "%s", body);
  proto_hand_over(c, http_discard_cb, NULL);
}

// Rejects the request at the front of rx: the reason goes to the log, the
// client gets the status, and nothing after it is parsed. Of the rejected
// request only the method counts, and only the first bytes tell it: a HEAD
// gets no body.
static void reject_request(tq_conn *c, int status, const char *why,
                           const char *body) {
  TQ_LOG_AS(TQ_LOG_ERROR, "http_bad_request",
            ("%lu bad request: %s", (unsigned long) c->id, why));
  http_state st = {0, 0};
  if (c->rx.length >= 5 && tq_ncasecmp((const char *) c->rx.data, "HEAD ", 5) == 0) {
    st.flags = HS_HEAD;
  }
  state_set(c, st);
  http_answer_and_discard(c, status, body);
}

bool http_lists(const tq_http_msg *hm, const char *name, const char *option) {
  size_t n = strlen(name);
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
    const tq_str *k = &hm->headers[i].name;
    if (k->len != n || tq_ncasecmp(k->ptr, name, n) != 0) continue;
    tq_str list = hm->headers[i].value, e;
    while (tq_split(&list, &e, NULL, ',')) {
      while (e.len > 0 && (*e.ptr == ' ' || *e.ptr == '\t')) e = tq_str_n(e.ptr + 1, e.len - 1);
      while (e.len > 0 && (e.ptr[e.len - 1] == ' ' || e.ptr[e.len - 1] == '\t')) e.len--;
      if (tq_vcasecmp(&e, option) == 0) return true;
    }
  }
  return false;
}

static bool has_option(const tq_http_msg *hm, const char *option) {
  return http_lists(hm, "Connection", option);
}

// RFC 9112 section 6.3: a request with neither Content-Length nor chunked
// coding has no body, except where the application reads it until the
// close (the parser leaves only POST and PUT open-ended).
static void no_body_unless_open_ended(const tq_conn *c, tq_http_msg *hm,
                                      bool chunked) {
  if (hm->body.len != (size_t) -1 || chunked) return;
  const char *glob = c->owner != NULL ? c->owner->http_open_ended : NULL;
  if (glob != NULL && tq_http_match_uri(hm, glob)) return;
  hm->body.len = 0;
  hm->message.len = hm->head.len;
}

// The first look at a complete head: what its response owes it (RFC 9110
// section 9.3.2, RFC 9112 section 9.3), and the interim answer that a
// client waiting to send its body asked for (RFC 9110 section 10.1.1; never
// to HTTP/1.0, and only before any of the body has come).
static void begin_request(tq_conn *c, tq_http_msg *hm, size_t h, int ev, bool chunked) {
  http_state st = state_get(c);
  if (st.flags & HS_SEEN) return;
  bool v10 = TQ_VEQ(&hm->protocol, "HTTP/1.0");
  st.flags = HS_SEEN | (st.flags & HS_DONE);
  if (TQ_VCASEEQ(&hm->method, "HEAD")) st.flags |= HS_HEAD;
  if (has_option(hm, "close") || (v10 && !has_option(hm, "keep-alive"))) {
    st.flags |= HS_CLOSE;
  } else if (v10) {
    st.flags |= HS_KEEP_ALIVE;
  }
  state_set(c, st);
  bool has_body = chunked || hm->body.len > 0;
  if (v10 || !has_body || c->rx.length != h || ev == TQ_EV_CLOSE || c->peer_closed) return;
  tq_str *expect = HTTP_HEADER(hm, "Expect");
  if (expect != NULL && TQ_VCASEEQ(expect, "100-continue")) {
    send_continue(c);
  }
}

// The head at the front of rx, parsed: its length, or 0 while it is
// incomplete and when it was refused. The search for its end goes on where
// the last one stopped.
// A head that has not ended within the limit is answered 431 (RFC 6585
// section 5), 414 when its request line has not ended either.
static int read_head(tq_conn *c, tq_http_msg *hm, int ev, bool *chunked) {
  http_state st = state_get(c);
  size_t max = c->owner->limits.max_head_size;
  size_t len = c->rx.length < max ? c->rx.length : max;
  size_t scanned = st.scanned <= len ? st.scanned : 0;
  const char *why = NULL;
  int h = http_head_end(c->rx.data, len, &scanned, &why);
  st.scanned = (uint32_t) scanned;
  state_set(c, st);
  if (h == 0) {
    if (c->rx.length >= max && ev != TQ_EV_CLOSE) {
      // RFC 9112 section 3: a request line longer than the head may be
      // is answered 414.
      if (memchr(c->rx.data, '\n', max) == NULL) {
        reject_request(c, 414, "request line too long", "URI too long\n");
      } else {
        reject_request(c, 431, "request head too large", "Request header too large\n");
      }
    }
    return 0;
  }
  if (h > 0) h = http_parse_head((const char *) c->rx.data, (size_t) h, hm, &why, chunked);
  // At the close nothing can be answered, and the read event that brought
  // these bytes has refused them already.
  if (h < 0 && ev != TQ_EV_CLOSE) {
    char text[64];
    if (why == NULL) head_text(c, text);
    if (why == k_unsupported_version) {
      reject_request(c, 505, why, "HTTP version not supported\n");
    } else {
      http_bad_request(c, why != NULL ? why : text);
    }
  }
  return h < 0 ? 0 : h;
}

// RFC 9112 section 2.2: empty lines before a request line are ignored (a
// client may send a CR LF after a body). Only the front of rx between
// requests is looked at; a CR whose LF has not come waits for it.
static void drop_empty_lines(tq_conn *c) {
  size_t n = 0;
  const unsigned char *p = c->rx.data;
  for (;;) {
    if (n < c->rx.length && p[n] == '\n') {
      n++;
    } else if (c->rx.length - n >= 2 && p[n] == '\r' && p[n + 1] == '\n') {
      n += 2;
    } else {
      break;
    }
  }
  if (n > 0) tq_iobuf_del(&c->rx, 0, n);
}

static void handle_messages(tq_conn *c, int ev) {
  for (;;) {
    if (c->rx.data == NULL || c->rx.length == 0) return;
    if (state_get(c).flags & HS_DONE) {
      tq_iobuf_del(&c->rx, 0, c->rx.length);
      return;
    }
    if (c->responding) return;
    tq_http_msg hm;
    bool chunked = false;
    size_t h = kept_head_get(c, &hm, &chunked);
    if (h == 0 && state_get(c).scanned == 0) {
      drop_empty_lines(c);
      if (c->rx.length == 0) return;
    }
    if (h == 0) {
      h = (size_t) read_head(c, &hm, ev, &chunked);
      if (h == 0) return;
      no_body_unless_open_ended(c, &hm, chunked);
      begin_request(c, &hm, h, ev, chunked);
      kept_head_set(c, &hm, h, chunked);
    }
    if ((ev == TQ_EV_CLOSE || ev == TQ_EV_READ) && !chunked &&
        hm.body.len == (size_t) -1 && c->peer_closed) {
      // Only a body that runs until the close ends at the close, and only
      // at the peer's orderly end of its side: a reset, or a close of the
      // service's own (a timeout, the budget), cuts it short. The loop
      // tells of that end by a read event while the answer can still go
      // out. One by length or in chunks that has not ended raises nothing
      // more either, so the user handler's close is where a body handler
      // learns of it.
      hm.message.len = c->rx.length;
      hm.body.len = c->rx.length - h;
    }
    body_delivery d = chunked ? deliver_chunked(c, &hm, h) : deliver_by_length(c, &hm, h);
    if (d == BODY_DROPPED) {
      next_request(c);
      continue;
    }
    if (d != BODY_DELIVERED || c->rx.length < hm.message.len) return;
    raise_message(c, &hm);
    tq_iobuf_del(&c->rx, 0, hm.message.len);
    next_request(c);
    if (!proto_is_http(c)) {  // proto_data now belongs to the new handler
      pass_leftover(c, ev);
      return;
    }
    set_delivery_word(c, 0);
  }
}

void http_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == TQ_EV_READ || ev == TQ_EV_CLOSE) handle_messages(c, ev);
  http_timeouts(c, ev, ev_data);
}

size_t tq_http_delete_chunk(tq_conn *c, tq_http_msg *hm) {
  size_t removed = 0;
  uintptr_t base = (uintptr_t) c->rx.data, at = (uintptr_t) hm->chunk.ptr;
  if (hm->chunk.len > 0 && c->rx.data != NULL && at >= base &&
      at - base <= c->rx.length) {
    size_t ofs = at - base;
    if (c->rx_bulk && hm->chunk.len >= c->rx.length - ofs) {
      // A piece of a bulk-read body ends rx: dropped unwiped, since the
      // next read overwrites it (tq_conn.rx_bulk says what is wiped when).
      removed = c->rx.length - ofs;
      c->rx.length = ofs;
    } else {
      removed = tq_iobuf_del(&c->rx, ofs, hm->chunk.len);
    }
  }
  set_delivery_word(c, delivery_word(c) | k_deleted);
  return removed;
}

void http_begin_response(tq_conn *c) {
  // Only an accepted connection answers; a test's bare record has no peer
  // that could end a response.
  if (c->accepted) c->responding = 1;
}

void http_end_response(tq_conn *c) {
  c->responding = 0;
  c->ended_in_turn = 1;
  http_state st = state_get(c);
  bool close = (st.flags & HS_CLOSE) != 0 && proto_is_http(c);
  st.flags &= ~k_response_flags;
  if (close) {
    // RFC 9112 section 9.6: no request after this one is read, and the
    // connection closes once the response is out.
    st.flags |= HS_DONE;
    c->draining = 1;
  }
  state_set(c, st);
}

// The listener's protocol handler is what its accepted connections start
// with: every one begins with the HTTP handler.
tq_conn *tq_http_listen(tq_mgr *mgr, const char *url, tq_event_fn fn,
                        void *fn_data) {
  tq_conn *c = tq_listen(mgr, url, fn, fn_data);
  if (c != NULL) proto_give_back(c);
  return c;
}

void proto_hand_over(tq_conn *c, tq_event_fn fn, void *data) {
  c->proto = fn;
  c->proto_data = data;
  c->evictable = 0;
}

void proto_give_back(tq_conn *c) {
  c->proto = http_cb;
  c->proto_data = NULL;
  c->evictable = 1;
}

bool proto_is_http(const tq_conn *c) {
  return c->proto == http_cb;
}

void http_bad_request(tq_conn *c, const char *why) {
  reject_request(c, 400, why, "Bad request\n");
}

bool http_head_only(const tq_conn *c) {
  return (state_get(c).flags & HS_HEAD) != 0;
}

void http_close_after_response(tq_conn *c) {
  if (!proto_is_http(c)) return;  // scratch holds another handler's state
  http_state st = state_get(c);
  st.flags |= HS_CLOSE;
  state_set(c, st);
}

const char *http_persistence_line(const tq_conn *c) {
  // Another protocol handler's state is in scratch once it has taken over.
  if (!proto_is_http(c)) return "";
  uint32_t flags = state_get(c).flags;
  if (flags & HS_CLOSE) return "Connection: close\r\n";
  return (flags & HS_KEEP_ALIVE) ? "Connection: keep-alive\r\n" : "";
}
