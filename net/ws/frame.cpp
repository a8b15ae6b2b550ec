// RFC 6455 framing, server side (section 5). Frames are decoded and
// unmasked in place in rx; a fragmented message is gathered at the front of
// rx by deleting the headers of its frames, so no payload is ever copied.
//
// Reassembly state: proto_data holds the number of bytes at the front of rx
// that belong to a message being gathered (0 when none is): the first
// header byte of its first frame, then the payloads of its fragments so far.
// Frames are always parsed from that position on.
//
// The frame at that position is unmasked as its bytes arrive, and a text
// message's bytes are checked as UTF-8 then, so that bad text fails the
// connection at its first bad byte (ws_state, in scratch).
//
// Once the connection has sent its last frame (the answer to the peer's
// close, or a close of its own that fails the connection), proto_data is
// k_closed and nothing more from the peer is decoded. While the application
// holds the answer to a message (tq_ws_hold), the connection is responding
// and later frames wait undecoded.
//
// A connection is failed (section 7.1.7) only by a close frame of its own
// queued behind everything already on tx (the 101, the answers to the
// frames before), and the socket closes once tx is out.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

enum {
  WS_FIN = 0x80,
  WS_RSV = 0x70,  // no extension is ever negotiated: always 0
  WS_OPCODE = 0x0f,
  WS_CONTROL = 0x08,  // opcodes 8 to 15 are control frames
  WS_MASK = 0x80,
  WS_LEN = 0x7f,
};

// Status codes of a close frame (RFC 6455, section 7.4.1).
enum {
  WS_CLOSE_GOING_AWAY = 1001,  // a pinged peer that answers nothing
  WS_CLOSE_PROTOCOL_ERROR = 1002,
  WS_CLOSE_BAD_DATA = 1007,  // text that is not UTF-8
  WS_CLOSE_TOO_BIG = 1009,
};

// RFC 6455, section 5.5: a control frame's payload.
enum { WS_CONTROL_MAX = 125 };

// A frame must fit rx, whose content the loop bounds by TQ_MAX_RECV_BUF,
// together with its header and the message gathered in front of it; a
// longer one could never arrive. The bound also keeps header + payload far from wrapping a
// 32-bit size_t.
static_assert(TQ_MAX_RECV_BUF <= 0x40000000, "frame sums must not wrap");

// proto_data of a connection whose last frame is out.
static const uintptr_t k_closed = UINTPTR_MAX;

// What the decoder keeps beside proto_data, in scratch from WS_STATE_AT on.
// The front of scratch stays the HTTP handler's (tq_ws_hold and
// tq_ws_release keep its state), and so does the file streamer's last word.
struct ws_state {
  // Payload bytes of the frame at the decode position already unmasked
  // (and checked, in a text message): the frame is unmasked piece by piece
  // as it arrives, each byte once. 0 once the frame has been consumed.
  uint32_t unmasked;
  uint8_t utf8;  // UTF-8 state of the text message in progress
  uint8_t pinged;  // a ping of the idle timer is unanswered
};
enum { WS_STATE_AT = 16 };
static_assert(WS_STATE_AT + sizeof(ws_state) + sizeof(uint32_t) <=
                  sizeof(((tq_conn *) 0)->scratch),
              "the WebSocket state leaves scratch's last word alone");

// memcpy: scratch has no alignment guarantee.
static ws_state state_get(const tq_conn *c) {
  ws_state st;
  memcpy(&st, c->scratch + WS_STATE_AT, sizeof(st));
  return st;
}

static void state_set(tq_conn *c, ws_state st) {
  memcpy(c->scratch + WS_STATE_AT, &st, sizeof(st));
}

void ws_state_reset(tq_conn *c) {
  ws_state st = {0, UTF8_OK, 0};
  state_set(c, st);
}

struct ws_frame {
  size_t header_len;  // 2, 4 or 10, plus 4 with a masking key
  uint64_t wire_len;  // the payload length as sent, all 64 bits of it
  size_t payload_len;  // wire_len, once it is known to fit
  bool masked;
};

// Reads the header at p (n bytes available, n >= 2). False while the bytes
// of the extended length have not all arrived.
static bool read_header(const unsigned char *p, size_t n, ws_frame *f) {
  unsigned code = p[1] & WS_LEN;
  f->masked = (p[1] & WS_MASK) != 0;
  f->payload_len = 0;
  if (code < 126) {
    f->header_len = 2;
    f->wire_len = code;
  } else if (code == 126) {
    if (n < 4) return false;
    f->header_len = 4;
    f->wire_len = ((uint64_t) p[2] << 8) | p[3];
  } else {
    if (n < 10) return false;
    // All eight bytes count: on a 32-bit size_t the length is compared
    // with the limit before it is narrowed.
    f->header_len = 10;
    f->wire_len = 0;
    for (int i = 2; i < 10; i++) f->wire_len = (f->wire_len << 8) | p[i];
  }
  if (f->masked) f->header_len += 4;
  return true;
}

// RFC 6455, section 5.3: byte i is XORed with key byte i mod 4.
static void unmask(unsigned char *p, size_t n, const unsigned char *key) {
  uint32_t k;
  memcpy(&k, key, 4);
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint32_t w;
    memcpy(&w, p + i, 4);
    w ^= k;
    memcpy(p + i, &w, 4);
  }
  for (; i < n; i++) p[i] ^= key[i & 3];
}

// Unmasks payload bytes [from, to): the key turned to byte `from`.
static void unmask_range(unsigned char *payload, size_t from, size_t to,
                         const unsigned char *key) {
  unsigned char turned[4];
  for (int i = 0; i < 4; i++) turned[i] = key[(from + i) & 3];
  unmask(payload + from, to - from, turned);
}

// A handler may have changed rx during an event; the frame at ofs must
// still lie wholly inside it before it is touched again.
static bool frame_intact(tq_conn *c, size_t ofs, const ws_frame *f) {
  if (c->rx.length >= ofs &&
      c->rx.length - ofs >= f->header_len + f->payload_len) {
    return true;
  }
  tq_error(c, "WS frame lost");
  c->proto_data = (void *) k_closed;
  return false;
}

// RFC 6455, section 7.1.7: fails the connection with a close frame of its
// own, queued behind what tx holds, and closes once all of it is sent.
// Nothing more is decoded.
static void fail_connection(tq_conn *c, int code, const char *why) {
  TQ_LOG_AS(TQ_LOG_ERROR, "tq_ws_cb",
            ("%lu WS %s: close %d", (unsigned long) c->id, why, code));
  uint8_t status[2] = {(uint8_t) (code >> 8), (uint8_t) code};
  if (tq_ws_send(c, status, sizeof(status), TQ_WS_OP_CLOSE) == 0) {
    c->closing = 1;
  }
  c->draining = 1;
  c->proto_data = (void *) k_closed;
  tq_iobuf_del(&c->rx, 0, c->rx.length);
  ws_state_reset(c);
}

// RFC 6455, section 7.4: the codes a peer may send. 1004 to 1006 and 1015
// are reserved or never sent, the rest below 3000 is unassigned.
static bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

// RFC 6455, section 5.5.1: a close body is empty, or a code and a UTF-8
// reason. The code the connection fails with, or 0 when the body is good.
static int close_fault(tq_str body, const char **why) {
  const unsigned char *p = (const unsigned char *) body.ptr;
  if (body.len == 0) return 0;
  *why = "close body of one byte";
  if (body.len == 1) return WS_CLOSE_PROTOCOL_ERROR;
  *why = "close code not allowed";
  if (!valid_close_code(((unsigned) p[0] << 8) | p[1])) {
    return WS_CLOSE_PROTOCOL_ERROR;
  }
  *why = "close reason not UTF-8";
  if (utf8_check(UTF8_OK, p + 2, body.len - 2) != UTF8_OK) {
    return WS_CLOSE_BAD_DATA;
  }
  return 0;
}

// Close (RFC 6455, section 5.5.1): a good body is echoed, and the
// connection closes once it is sent. Returns false when rx no longer holds
// the frame, or the body fails the connection.
static bool answer_close(tq_conn *c, tq_ws_msg *msg, size_t ofs,
                         const ws_frame *f) {
  const char *why = NULL;
  int fault = close_fault(msg->data, &why);
  if (fault != 0) {
    fail_connection(c, fault, why);
    return false;
  }
  TQ_LOG_AS(TQ_LOG_DEBUG, "tq_ws_cb", ("%lu WS CLOSE", (unsigned long) c->id));
  tq_call(c, TQ_EV_WS_CTL, msg);
  if (!frame_intact(c, ofs, f)) return false;
  tq_ws_send(c, c->rx.data + ofs + f->header_len, f->payload_len,
             TQ_WS_OP_CLOSE);
  c->draining = 1;
  return true;
}

// Returns false when decoding must stop. The header was checked before
// (header_fault): the opcode is one of the six.
static bool act_on_frame(tq_conn *c, tq_ws_msg *msg, size_t ofs,
                         const ws_frame *f) {
  switch (msg->flags & WS_OPCODE) {
    case TQ_WS_OP_CONTINUE:
      tq_call(c, TQ_EV_WS_CTL, msg);
      break;
    case TQ_WS_OP_TEXT:
    case TQ_WS_OP_BINARY:
      // Without FIN this is the first frame of a fragmented message.
      if (msg->flags & WS_FIN) tq_call(c, TQ_EV_WS_MSG, msg);
      break;
    case TQ_WS_OP_CLOSE:
      return answer_close(c, msg, ofs, f);
    case TQ_WS_OP_PING:
      TQ_LOG_AS(TQ_LOG_DEBUG, "tq_ws_cb", ("WS PONG"));
      tq_ws_send(c, msg->data.ptr, msg->data.len, TQ_WS_OP_PONG);
      tq_call(c, TQ_EV_WS_CTL, msg);
      break;
    default:  // a pong
      tq_call(c, TQ_EV_WS_CTL, msg);
      break;
  }
  return frame_intact(c, ofs, f);
}

// The last fragment is in place: deliver the gathered message, whose flags
// are the first header byte of its first frame, then drop it.
static void deliver_gathered(tq_conn *c, size_t gathered) {
  tq_ws_msg msg;
  msg.flags = c->rx.data[0];
  msg.data = tq_str_n((const char *) c->rx.data + 1, gathered - 1);
  tq_call(c, TQ_EV_WS_MSG, &msg);
  tq_iobuf_del(&c->rx, 0, gathered);
  c->proto_data = 0;
}

// Removes the frame at ofs from rx, or, for a fragment, only its header, so
// that its payload joins the message gathered in front of it.
static void consume_frame(tq_conn *c, size_t ofs, uint8_t flags,
                          const ws_frame *f) {
  int op = flags & WS_OPCODE;
  size_t hl = f->header_len;
  if ((flags & WS_FIN) && op != TQ_WS_OP_CONTINUE) {
    tq_iobuf_del(&c->rx, ofs, hl + f->payload_len);
    return;
  }
  if (op != TQ_WS_OP_CONTINUE) {  // first frame: keep its first header byte
    ofs++;
    hl--;
  }
  tq_iobuf_del(&c->rx, ofs, hl);
  ofs += f->payload_len;
  c->proto_data = (void *) (uintptr_t) ofs;
  if ((flags & WS_FIN) && op == TQ_WS_OP_CONTINUE) deliver_gathered(c, ofs);
}

static bool known_opcode(int op) {
  return op <= TQ_WS_OP_BINARY || (op >= TQ_WS_OP_CLOSE && op <= TQ_WS_OP_PONG);
}

// RFC 6455, sections 5.1, 5.2, 5.4 and 5.5: what the first two header
// bytes alone make a protocol error, so that it fails before the payload
// comes. ofs is the decode position: not 0 while a message is being
// gathered; client: c is the client side, which takes unmasked frames only
// (a server takes masked ones only).
static const char *header_fault(size_t ofs, bool client, uint8_t b0, uint8_t b1) {
  int op = b0 & WS_OPCODE;
  if (((b1 & WS_MASK) != 0) == client) {
    return client ? "masked frame from the server" : "unmasked frame from the client";
  }
  if (b0 & WS_RSV) return "reserved bits without an extension";
  if (!known_opcode(op)) return "unknown opcode";
  if (op & WS_CONTROL) {
    if (!(b0 & WS_FIN)) return "fragmented control frame";
    if ((b1 & WS_LEN) > WS_CONTROL_MAX) return "control frame over 125 bytes";
    return NULL;
  }
  // A continuation without a first frame would make the gathered length
  // 0 - 1.
  if (op == TQ_WS_OP_CONTINUE && ofs == 0) return "continuation without start";
  if (op != TQ_WS_OP_CONTINUE && ofs != 0) {
    return "data frame inside a fragmented message";
  }
  return NULL;
}

// The frame at ofs, header and payload, fits rx behind the message gathered
// in front of it: rx holds the whole frame before it is handled, and the
// loop fails a connection whose rx reaches TQ_MAX_RECV_BUF, resetting it
// without a close frame. A frame that could not fit is refused at its
// header instead, with 1009.
static bool fits_rx(size_t ofs, const ws_frame *f) {
  size_t room = ofs <= TQ_MAX_RECV_BUF ? TQ_MAX_RECV_BUF - ofs : 0;
  return f->header_len <= room && f->wire_len <= room - f->header_len;
}

// The frame at ofs (header complete) belongs to a text message.
static bool in_text(const tq_conn *c, size_t ofs, uint8_t b0) {
  int op = b0 & WS_OPCODE;
  if (op == TQ_WS_OP_TEXT) return true;
  return op == TQ_WS_OP_CONTINUE && ofs != 0 &&
         (c->rx.data[0] & WS_OPCODE) == TQ_WS_OP_TEXT;
}

// Unmasks what has arrived of the payload at p (the frame at ofs) since the
// last look, and checks it when it is text (RFC 6455, section 8.1: fail at
// once). False when the connection failed.
static bool take_arrived(tq_conn *c, size_t ofs, unsigned char *p,
                         const ws_frame *f, size_t arrived) {
  ws_state st = state_get(c);
  if (st.unmasked > arrived) {
    tq_error(c, "WS state corrupt");
    c->proto_data = (void *) k_closed;
    return false;
  }
  unsigned char *payload = p + f->header_len;
  if (f->masked) unmask_range(payload, st.unmasked, arrived, payload - 4);
  if (in_text(c, ofs, p[0])) {
    if ((p[0] & WS_OPCODE) == TQ_WS_OP_TEXT && st.unmasked == 0) {
      st.utf8 = UTF8_OK;  // a new message
    }
    st.utf8 = utf8_check(st.utf8, payload + st.unmasked, arrived - st.unmasked);
    bool ends = arrived == f->payload_len && (p[0] & WS_FIN);
    if (st.utf8 == UTF8_BAD || (ends && st.utf8 != UTF8_OK)) {
      fail_connection(c, WS_CLOSE_BAD_DATA, "text not UTF-8");
      return false;
    }
  }
  st.unmasked = (uint32_t) arrived;
  state_set(c, st);
  return true;
}

// True while frames may be decoded; drops what the peer still sends after
// the connection's last frame.
static bool may_decode(tq_conn *c) {
  if ((uintptr_t) c->proto_data == k_closed) {
    tq_iobuf_del(&c->rx, 0, c->rx.length);
    return false;
  }
  return !c->responding;
}

// The complete frame at ofs: its event or answer, then out of rx. False
// when decoding must stop.
static bool handle_frame(tq_conn *c, size_t ofs, const ws_frame *f) {
  unsigned char *p = c->rx.data + ofs;
  uint8_t flags = p[0];
  tq_ws_msg msg;
  msg.flags = flags;
  msg.data = tq_str_n((const char *) p + f->header_len, f->payload_len);
  ws_state st = state_get(c);
  st.unmasked = 0;  // whatever the events do, this frame has been looked at
  state_set(c, st);
  if (!act_on_frame(c, &msg, ofs, f)) return false;
  consume_frame(c, ofs, flags, f);
  // RFC 6455, section 5.5.1: after the close is answered, the peer's
  // further frames are not ours to handle.
  if ((flags & WS_OPCODE) == TQ_WS_OP_CLOSE) c->proto_data = (void *) k_closed;
  return true;
}

// Handles every complete frame in rx, in order of arrival, and takes what
// has arrived of the next one.
static void decode_frames(tq_conn *c) {
  while (may_decode(c)) {
    size_t ofs = (size_t) (uintptr_t) c->proto_data;
    if (ofs > c->rx.length) {
      tq_error(c, "WS state corrupt");
      c->proto_data = (void *) k_closed;
      return;
    }
    size_t n = c->rx.length - ofs;
    if (n < 2) return;
    unsigned char *p = c->rx.data + ofs;
    const char *why = header_fault(ofs, c->outbound, p[0], p[1]);
    if (why != NULL) return fail_connection(c, WS_CLOSE_PROTOCOL_ERROR, why);
    ws_frame f;
    if (!read_header(p, n, &f)) return;
    if (!fits_rx(ofs, &f)) {
      return fail_connection(c, WS_CLOSE_TOO_BIG, "frame too big");
    }
    f.payload_len = (size_t) f.wire_len;
    if (n < f.header_len) return;
    size_t arrived = n - f.header_len;
    if (arrived > f.payload_len) arrived = f.payload_len;
    if (!take_arrived(c, ofs, p, &f, arrived)) return;
    if (arrived < f.payload_len) return;
    if (!handle_frame(c, ofs, &f)) return;
  }
}

// ---------------------------------------------------------------------------
// The idle timer: a connection with nothing in flight for ws_idle_ms is sent
// a ping; one that then sends nothing for ws_pong_ms is closed with 1001.
// Any bytes from the peer answer (a pong, or any other frame): the peer is
// there. While the application holds an answer the device is the slow side,
// and while output is pending the loop's send timeout runs instead; the
// timer starts again when either ends, and a ping that went out stays owed.
// ---------------------------------------------------------------------------

static bool is_ws_timer(unsigned kind) {
  return kind == TQ_TIMER_WS_IDLE || kind == TQ_TIMER_WS_PONG;
}

static void heard_from_peer(tq_conn *c) {
  ws_state st = state_get(c);
  st.pinged = 0;
  state_set(c, st);
  if (is_ws_timer(c->timer) && c->owner != NULL) {
    timer_arm(c, TQ_TIMER_WS_IDLE, c->owner->limits.ws_idle_ms, c->owner->now);
  }
}

static void arm_idle_timer(tq_conn *c, uint64_t now) {
  const tq_limits *l = &c->owner->limits;
  if (state_get(c).pinged) {
    timer_arm(c, TQ_TIMER_WS_PONG, l->ws_pong_ms, now);
  } else {
    timer_arm(c, TQ_TIMER_WS_IDLE, l->ws_idle_ms, now);
  }
}

static void send_idle_ping(tq_conn *c, uint64_t now) {
  TQ_LOG_AS(TQ_LOG_DEBUG, "tq_ws_cb", ("%lu WS idle: ping", (unsigned long) c->id));
  if (tq_ws_send(c, NULL, 0, TQ_WS_OP_PING) == 0) return;
  ws_state st = state_get(c);
  st.pinged = 1;
  state_set(c, st);
  arm_idle_timer(c, now);
}

static void idle_timer(tq_conn *c, uint64_t now) {
  if (!c->accepted || c->closing || c->draining || c->owner == NULL ||
      (uintptr_t) c->proto_data == k_closed) {
    return;
  }
  if (c->timer == TQ_TIMER_SEND) return;  // the loop's own
  if (c->responding) {
    if (is_ws_timer(c->timer)) timer_disarm(c);
    return;
  }
  if (!is_ws_timer(c->timer)) return arm_idle_timer(c, now);
  if (c->deadline == 0 || now < c->deadline) return;
  if (c->timer == TQ_TIMER_WS_IDLE) return send_idle_ping(c, now);
  fail_connection(c, WS_CLOSE_GOING_AWAY, "no answer to a ping");
}

void tq_ws_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == TQ_EV_READ) {
    if (*(const long *) ev_data > 0) heard_from_peer(c);
    decode_frames(c);
  } else if (ev == TQ_EV_POLL) {
    idle_timer(c, *(const uint64_t *) ev_data);
  }
}

// A held answer is a response in progress, kept by the same operations as
// an HTTP one: the loop looks at what waited in the turn in which it ends.
void tq_ws_close(tq_conn *c, int code) {
  if (c->proto_data == (void *) k_closed) return;  // failed or closing already
  fail_connection(c, code, "closed by the service");
}

void tq_ws_hold(tq_conn *c) {
  http_begin_response(c);
}

void tq_ws_release(tq_conn *c) {
  http_end_response(c);
}

// RFC 6455, section 5.2. FIN is always set: nothing is sent in fragments.
size_t mkhdr(size_t len, int op, bool is_client, uint8_t *buf) {
  size_t n;
  buf[0] = (uint8_t) (WS_FIN | (op & WS_OPCODE));
  if (len < 126) {
    buf[1] = (uint8_t) len;
    n = 2;
  } else if (len < 65536) {
    buf[1] = 126;
    buf[2] = (uint8_t) (len >> 8);
    buf[3] = (uint8_t) len;
    n = 4;
  } else {
    // The full 64-bit length; on a 32-bit size_t bytes 2 to 5 are zero.
    uint64_t v = len;
    buf[1] = 127;
    for (int i = 0; i < 8; i++) buf[2 + i] = (uint8_t) (v >> (56 - 8 * i));
    n = 10;
  }
  if (is_client) {  // RFC 6455, section 5.3: clients mask every frame
    buf[1] |= WS_MASK;
    for (int i = 0; i < 4; i++) buf[n++] = (uint8_t) rand();
  }
  return n;
}

static void mask_sent_payload(tq_conn *c, size_t len, const uint8_t *key) {
  unmask(c->tx.data + c->tx.length - len, len, key);
}

// A frame of at least this many payload bytes, with nothing queued before
// it, goes to the socket at once, and only what the socket does not take
// is queued: an answer copied whole into tx would be held beside the
// message it answers (still in rx) against the buffer budget, and a large
// echo would then hold twice the share of an address that holds as much
// in many smaller messages. Smaller frames are queued, so that the frames
// of one turn leave in one send.
enum { WS_DIRECT_PAYLOAD = 16384 };

// The bytes of the frame the socket takes at once: none unless it is large
// and nothing waits in tx before it.
static size_t send_at_once(tq_conn *c, const uint8_t *header, size_t hl,
                           const void *buf, size_t len) {
  if (len < WS_DIRECT_PAYLOAD || c->tx.length > 0 || c->outbound ||
      c->sock < 0 || c->closing || c->draining) {
    return 0;
  }
  long n = io_send_two(c, header, hl, buf, len);
  return n > 0 ? (size_t) n : 0;
}

// Sends or queues one frame; header and payload go out together or not at
// all, so that a failed growth never leaves a header without its payload
// on the wire (a frame the socket took in part and tx cannot take the rest
// of closes the connection: its stream is cut, and the refused growth of
// tx has logged why).
size_t tq_ws_send(tq_conn *c, const void *buf, size_t len, int op) {
  uint8_t header[14];
  size_t hl = mkhdr(len, op, c->outbound, header);
  int shown = len > INT_MAX ? INT_MAX : (int) len;
  TQ_VERBOSE(("WS out: %d [%.*s]", shown, shown, (const char *) buf));
  size_t sent = send_at_once(c, header, hl, buf, len);
  size_t hs = sent < hl ? sent : hl, ps = sent - hs;  // header, payload sent
  size_t at = c->tx.length;
  if ((hs < hl && !tq_send(c, header + hs, hl - hs)) ||
      (len > ps && !tq_send(c, (const uint8_t *) buf + ps, len - ps))) {
    if (sent > 0) c->closing = 1;  // cut on the wire: the refused growth logged why
    tq_iobuf_del(&c->tx, at, c->tx.length - at);
    return 0;
  }
  if (c->outbound) mask_sent_payload(c, len, header + hl - 4);
  return hl + len;
}
