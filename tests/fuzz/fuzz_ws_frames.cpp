// The WebSocket framing layer fed arbitrary bytes in arbitrary pieces.
//
// Input: byte 0 holds options (bit 7: the connection is the client side,
// which takes unmasked frames and masks its echo; bit 6: a hostile handler deletes rx bytes during control
// events; bit 5: the stream is frame records, see below; bit 4: a message
// that starts with 'H' is held until the next piece arrives; bits 0-2: how
// many split sizes follow), then that many split sizes, then the byte
// stream, fed piece by piece with one read event per piece. Every message
// is echoed with tq_ws_send and its own opcode.
//
// As records, the stream is a first header byte, a length byte and up to
// that many payload bytes each, made into frames (masked for a server) with
// lengths in their shortest form, so that the fuzzer spends its time on
// opcodes, fragments, text and close bodies rather than on framing.
//
// What the application is handed is checked against RFC 6455 by the
// target's own rules (unless the hostile handler has changed the bytes
// under the decoder): only whole text or binary messages without reserved
// bits, text that is UTF-8 by an independent decoder (RFC 3629), control
// frames of at most 125 bytes, and close bodies that are empty or a code
// the peer may send with a UTF-8 reason.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

struct Options {
  bool shrink_rx;
  bool hold;
};

// RFC 3629, section 4, by the bits of each character.
bool valid_utf8(const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || n - i < len) return false;
    uint32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// RFC 6455, section 7.4.
bool valid_close_body(const unsigned char *p, size_t n) {
  if (n == 0) return true;
  if (n == 1) return false;
  unsigned code = ((unsigned) p[0] << 8) | p[1];
  bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                 (code >= 3000 && code <= 4999);
  return allowed && valid_utf8(p + 2, n - 2);
}

void check_message(const tq_ws_msg *m) {
  int op = m->flags & 0x0f;
  const unsigned char *p = (const unsigned char *) m->data.ptr;
  if ((m->flags & 0x70) != 0 || (op != TQ_WS_OP_TEXT && op != TQ_WS_OP_BINARY)) abort();
  if (op == TQ_WS_OP_TEXT && !valid_utf8(p, m->data.len)) abort();
}

void check_control(const tq_ws_msg *m) {
  int op = m->flags & 0x0f;
  if ((m->flags & 0x70) != 0) abort();
  if (op == TQ_WS_OP_CONTINUE) return;  // a fragment: the message is checked whole
  if (op < TQ_WS_OP_CLOSE || op > TQ_WS_OP_PONG || !(m->flags & 0x80)) abort();
  if (m->data.len > 125) abort();
  if (op == TQ_WS_OP_CLOSE &&
      !valid_close_body((const unsigned char *) m->data.ptr, m->data.len)) {
    abort();
  }
}

void echo(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  const Options *opt = static_cast<const Options *>(fn_data);
  if (ev == TQ_EV_WS_MSG) {
    const tq_ws_msg *m = static_cast<const tq_ws_msg *>(ev_data);
    if (!opt->shrink_rx) check_message(m);
    tq_ws_send(c, m->data.ptr, m->data.len, m->flags & 0x0f);
    if (opt->hold && m->data.len > 0 && m->data.ptr[0] == 'H') tq_ws_hold(c);
  } else if (ev == TQ_EV_WS_CTL) {
    if (!opt->shrink_rx) check_control(static_cast<const tq_ws_msg *>(ev_data));
    if (opt->shrink_rx) tq_iobuf_del(&c->rx, 0, 3);
  }
}

tq_mgr *manager() {
  static tq_mgr *mgr;
  if (mgr == nullptr) {
    mgr = static_cast<tq_mgr *>(calloc(1, sizeof(tq_mgr)));
    tq_mgr_init(mgr);
    tq_log_set(TQ_LOG_NONE);
  }
  return mgr;
}

// The records of in[0, n) as frames, masked as a client sends them (to a
// server) or not (to a client, RFC 6455 section 5.1); the caller frees the
// result.
uint8_t *records_to_frames(const uint8_t *in, size_t n, size_t *out_len, bool masked) {
  static const uint8_t key[4] = {0x5a, 0xc3, 0x0f, 0x96};
  uint8_t *out = static_cast<uint8_t *>(malloc(n / 2 * 14 + n + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; n - i >= 2;) {
    uint8_t b0 = in[i], len = in[i + 1];
    i += 2;
    size_t take = len < n - i ? len : n - i;
    uint8_t h[14];
    size_t hl = mkhdr(take, 0, masked, h);
    h[0] = b0;  // FIN, reserved bits and opcode as the record has them
    if (masked) memcpy(h + hl - 4, key, 4);
    memcpy(out + o, h, hl);
    o += hl;
    for (size_t k = 0; k < take; k++) out[o + k] = in[i + k] ^ (masked ? key[k & 3] : 0);
    o += take;
    i += take;
  }
  *out_len = o;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  size_t nsplits = flags & 7;
  if (size < 1 + nsplits) return 0;
  const uint8_t *splits = data + 1;
  const uint8_t *stream = data + 1 + nsplits;
  size_t len = size - 1 - nsplits;
  uint8_t *built = nullptr;
  if (flags & 0x20) {
    built = records_to_frames(stream, len, &len, (flags & 0x80) == 0);
    if (built == nullptr) return 0;
    stream = built;
  }

  Options opt = {(flags & 0x40) != 0, (flags & 0x10) != 0};
  tq_conn *c = tq_alloc_conn(manager());
  if (c == nullptr) {
    free(built);
    return 0;
  }
  c->handler = echo;
  c->handler_data = &opt;
  c->proto = tq_ws_cb;
  c->websocket = 1;
  c->accepted = opt.hold;  // only an accepted connection holds an answer
  c->outbound = (flags & 0x80) != 0;
  c->rx.granule = 0;  // exact-size storage: over-reads hit ASan

  for (size_t at = 0, k = 0; at < len; k++) {
    size_t piece = nsplits > 0 ? (size_t) splits[k % nsplits] + 1 : len;
    if (piece > len - at) piece = len - at;
    if (c->responding) tq_ws_release(c);  // the held answer is out
    if (tq_iobuf_add(&c->rx, c->rx.length, stream + at, piece) != piece) break;
    at += piece;
    long n = (long) piece;
    tq_call(c, TQ_EV_READ, &n);
    tq_iobuf_del(&c->tx, 0, c->tx.length);  // as if sent
  }
  tq_iobuf_free(&c->rx);
  tq_iobuf_free(&c->tx);
  free(c);
  free(built);
  return 0;
}
