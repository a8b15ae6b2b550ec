// RFC 6455 framing, server side (section 5). Frames are decoded and
// unmasked in place in rx; a fragmented message is gathered at the front of
// rx by deleting the headers of its frames, so no payload is ever copied.
//
// Reassembly state: proto_data holds the number of bytes at the front of rx
// that belong to a message being gathered (0 when none is): the first
// header byte of its first frame, then the payloads of its fragments so far.
// Frames are always parsed from that position on.
//
// Once the connection has sent its last frame (the answer to the peer's
// close, or a close of its own that fails the connection), proto_data is
// k_closed and nothing more from the peer is decoded. While the application
// holds the answer to a message (tq_ws_hold), the connection is responding
// and later frames wait undecoded.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

enum {
  WS_FIN = 0x80,
  WS_OPCODE = 0x0f,
  WS_MASK = 0x80,
  WS_LEN = 0x7f,
};

// Status codes of a close frame (RFC 6455, section 7.4.1).
enum {
  WS_CLOSE_PROTOCOL_ERROR = 1002,
  WS_CLOSE_TOO_BIG = 1009,
};

// A frame must fit rx, whose content the loop bounds by TQ_MAX_RECV_BUF,
// together with the message gathered in front of it; a longer one could
// never arrive. The bound also keeps header + payload far from wrapping a
// 32-bit size_t.
static_assert(TQ_MAX_RECV_BUF <= 0x40000000, "frame sums must not wrap");

// proto_data of a connection whose last frame is out.
static const uintptr_t k_closed = UINTPTR_MAX;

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

// A handler may have changed rx during an event; the frame at ofs must
// still lie wholly inside it before it is touched again.
static bool frame_intact(tq_conn *c, size_t ofs, const ws_frame *f) {
  if (c->rx.length >= ofs &&
      c->rx.length - ofs >= f->header_len + f->payload_len) {
    return true;
  }
  tq_error(c, "WS frame lost");
  return false;
}

// Close (RFC 6455, section 5.5.1): echo the payload and close once it is
// sent. Returns false when rx no longer holds the frame.
static bool answer_close(tq_conn *c, tq_ws_msg *msg, size_t ofs,
                         const ws_frame *f) {
  TQ_LOG_AS(TQ_LOG_DEBUG, "tq_ws_cb", ("%lu WS CLOSE", (unsigned long) c->id));
  tq_call(c, TQ_EV_WS_CTL, msg);
  if (!frame_intact(c, ofs, f)) return false;
  tq_ws_send(c, c->rx.data + ofs + f->header_len, f->payload_len,
             TQ_WS_OP_CLOSE);
  c->draining = 1;
  return true;
}

// Returns false when decoding must stop.
static bool act_on_frame(tq_conn *c, tq_ws_msg *msg, size_t ofs,
                         const ws_frame *f) {
  int op = msg->flags & WS_OPCODE;
  switch (op) {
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
    case TQ_WS_OP_PONG:
      tq_call(c, TQ_EV_WS_CTL, msg);
      break;
    default:
      tq_error(c, "unknown WS op %d", op);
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

// RFC 6455, section 5.4: a continuation needs a first frame before it.
// Without one the gathered length would be taken as 0 - 1.
static bool stray_continuation(tq_conn *c, size_t ofs, uint8_t flags,
                               const ws_frame *f) {
  if ((flags & WS_OPCODE) != TQ_WS_OP_CONTINUE || ofs != 0) return false;
  tq_error(c, "WS continuation without start");
  tq_iobuf_del(&c->rx, ofs, f->header_len + f->payload_len);
  return true;
}

// RFC 6455, section 7.1.7: fails the connection with a close frame of its
// own, and closes once it is sent. Nothing more is decoded.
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
}

// RFC 6455, section 5.4: the fragments of a message are not interleaved
// with another message's first frame.
static bool new_message_while_gathering(size_t ofs, uint8_t flags) {
  int op = flags & WS_OPCODE;
  return ofs != 0 && (op == TQ_WS_OP_TEXT || op == TQ_WS_OP_BINARY);
}

static bool fits_rx(size_t ofs, uint64_t wire_len) {
  return ofs <= TQ_MAX_RECV_BUF && wire_len <= TQ_MAX_RECV_BUF - ofs;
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

// Handles every complete frame in rx, in order of arrival.
static void decode_frames(tq_conn *c) {
  while (may_decode(c)) {
    size_t ofs = (size_t) (uintptr_t) c->proto_data;
    if (ofs > c->rx.length) {
      tq_error(c, "WS state corrupt");
      return;
    }
    size_t n = c->rx.length - ofs;
    if (n < 2) return;
    unsigned char *p = c->rx.data + ofs;
    if (new_message_while_gathering(ofs, p[0])) {
      return fail_connection(c, WS_CLOSE_PROTOCOL_ERROR,
                             "data frame inside a fragmented message");
    }
    ws_frame f;
    if (!read_header(p, n, &f)) return;
    if (!fits_rx(ofs, f.wire_len)) {
      return fail_connection(c, WS_CLOSE_TOO_BIG, "frame too big");
    }
    f.payload_len = (size_t) f.wire_len;
    if (n < f.header_len + f.payload_len) return;
    unsigned char *payload = p + f.header_len;
    if (f.masked) unmask(payload, f.payload_len, payload - 4);
    uint8_t flags = p[0];
    if (stray_continuation(c, ofs, flags, &f)) continue;
    tq_ws_msg msg;
    msg.flags = flags;
    msg.data = tq_str_n((const char *) payload, f.payload_len);
    if (!act_on_frame(c, &msg, ofs, &f)) return;
    consume_frame(c, ofs, flags, &f);
    // RFC 6455, section 5.5.1: after the close is answered, the peer's
    // further frames are not ours to handle.
    if ((flags & WS_OPCODE) == TQ_WS_OP_CLOSE) {
      c->proto_data = (void *) k_closed;
    }
  }
}

void tq_ws_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  (void) fn_data;
  if (ev == TQ_EV_READ) decode_frames(c);
}

// A held answer is a response in progress, kept by the same operations as
// an HTTP one: the loop looks at what waited in the turn in which it ends.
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

// Queues one frame; header and payload go on tx together or not at all, so
// a failed growth never leaves a header without its payload on the wire.
size_t tq_ws_send(tq_conn *c, const void *buf, size_t len, int op) {
  uint8_t header[14];
  size_t hl = mkhdr(len, op, c->outbound, header);
  if (!tq_send(c, header, hl)) return 0;
  int shown = len > INT_MAX ? INT_MAX : (int) len;
  TQ_VERBOSE(("WS out: %d [%.*s]", shown, shown, (const char *) buf));
  if (len > 0 && !tq_send(c, buf, len)) {
    tq_iobuf_del(&c->tx, c->tx.length - hl, hl);
    return 0;
  }
  if (c->outbound) mask_sent_payload(c, len, header + hl - 4);
  return hl + len;
}
