// A manager and one connection without a socket, for driving the handlers
// as the poll loop would: bytes are put into rx and a read event raised.
#ifndef TQ_TESTS_CONN_FIXTURE_H
#define TQ_TESTS_CONN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "net.h"
#include "splits.h"

struct NoHandlerData {};

// The connection is not listed in the manager. It ends through the core's
// close step (tq_close_conn), at close() or at the latest at destruction, so
// that the user and protocol handlers get TQ_EV_CLOSE as on a real close and
// release what they hold. Data is what the user handler records: it is the
// first member, so that it outlives that last close event.
template <typename Data = NoHandlerData>
struct TestConn {
  Data seen;
  tq_mgr mgr;
  tq_conn *c = nullptr;

  TestConn() {
    tq_mgr_init(&mgr);
    c = tq_alloc_conn(&mgr);
    EXPECT_NE(c, nullptr);
  }
  // With a user handler that gets &seen as its data.
  explicit TestConn(tq_event_fn handler) : TestConn() {
    c->handler = handler;
    c->handler_data = &seen;
  }
  ~TestConn() {
    if (c != nullptr) close();
    tq_mgr_free(&mgr);
  }
  TestConn(const TestConn &) = delete;
  TestConn &operator=(const TestConn &) = delete;

  // The connection as an accepted one with HTTP as its protocol handler, as
  // the listener leaves it.
  void as_http() {
    c->accepted = 1;
    c->proto = http_cb;
  }

  // The peer ends its side in order (orderly = true, a FIN) or the
  // connection ends otherwise (a reset, a close of the service's own): the
  // core's close step, after which c is null.
  void close(bool orderly = true) {
    c->peer_closed = orderly;
    tq_close_conn(c);
    c = nullptr;
  }
  // The bytes arrive: appended to rx, then a read event of their count.
  void feed(const std::string &bytes) {
    ASSERT_EQ(tq_iobuf_add(&c->rx, c->rx.length, bytes.data(), bytes.size()), bytes.size());
    long n = (long) bytes.size();
    tq_call(c, TQ_EV_READ, &n);
  }
  // Feeds the bytes split at the given offsets.
  void feed_split(const std::string &bytes, const std::vector<size_t> &cuts) {
    for (const std::string &piece : cut_at(bytes, cuts)) feed(piece);
  }
  std::string rx() const { return text(c->rx); }
  std::string tx() const { return text(c->tx); }
  // What the connection has queued, which leaves tx as the socket took it.
  std::string take_tx() {
    std::string s = tx();
    tq_iobuf_del(&c->tx, 0, c->tx.length);
    return s;
  }
  static std::string text(const tq_iobuf &b) {
    return std::string(reinterpret_cast<const char *>(b.data), b.length);
  }
};

#endif  // TQ_TESTS_CONN_FIXTURE_H
