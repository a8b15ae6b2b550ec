// The WebSocket framing layer fed arbitrary bytes in arbitrary pieces.
//
// Input: byte 0 holds options (bit 7: the echo goes out masked as a client
// would send it; bit 6: a hostile handler deletes rx bytes during control
// events; bits 0-2: how many split sizes follow), then that many split
// sizes, then the byte stream, fed piece by piece with one read event per
// piece. Every message is echoed with tq_ws_send.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

struct Options {
  bool shrink_rx;
};

void echo(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  const Options *opt = static_cast<const Options *>(fn_data);
  if (ev == TQ_EV_WS_MSG) {
    const tq_ws_msg *m = static_cast<const tq_ws_msg *>(ev_data);
    tq_ws_send(c, m->data.ptr, m->data.len, TQ_WS_OP_TEXT);
  } else if (ev == TQ_EV_WS_CTL && opt->shrink_rx) {
    tq_iobuf_del(&c->rx, 0, 3);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  size_t nsplits = flags & 7;
  if (size < 1 + nsplits) return 0;
  const uint8_t *splits = data + 1;
  const uint8_t *stream = data + 1 + nsplits;
  size_t len = size - 1 - nsplits;

  Options opt = {(flags & 0x40) != 0};
  tq_conn *c = tq_alloc_conn(manager());
  if (c == nullptr) return 0;
  c->handler = echo;
  c->handler_data = &opt;
  c->proto = tq_ws_cb;
  c->websocket = 1;
  c->outbound = (flags & 0x80) != 0;
  c->rx.granule = 0;  // exact-size storage: over-reads hit ASan

  for (size_t at = 0, k = 0; at < len; k++) {
    size_t piece = nsplits > 0 ? (size_t) splits[k % nsplits] + 1 : len;
    if (piece > len - at) piece = len - at;
    if (tq_iobuf_add(&c->rx, c->rx.length, stream + at, piece) != piece) break;
    at += piece;
    long n = (long) piece;
    tq_call(c, TQ_EV_READ, &n);
    tq_iobuf_del(&c->tx, 0, c->tx.length);  // as if sent
  }
  tq_iobuf_free(&c->rx);
  tq_iobuf_free(&c->tx);
  free(c);
  return 0;
}
