// The event stream: its head, its queue of whole events on tx and the
// resync once a lost stream has drained.
#include <gtest/gtest.h>

#include <string>

#include "../../net/core/core.h"
#include "conn_fixture.h"
#include "log_capture.h"

namespace {

using Conn = TestConn<>;

int s_resyncs;
void count_resync(tq_conn *) { s_resyncs++; }

void poll_once(Conn &k) {
  uint64_t now = tq_millis();
  tq_call(k.c, TQ_EV_POLL, &now);
}

bool send_text(Conn &k, const std::string &s) {
  return tq_sse_send(k.c, s.data(), s.size());
}

// Sends of nothing queue nothing and lose nothing; an event that would pass
// queue_bytes drops the queue behind the event going out, nothing is queued
// until the peer has taken that, and then resync is called once.
TEST(Sse, QueueHoldsWholeEventsAndResyncsOnceDrained) {
  const tq_sse_opts opts = {40, 0, 0, count_resync};
  s_resyncs = 0;
  Conn k;
  k.as_http();
  tq_http_msg hm = {};
  ASSERT_TRUE(tq_sse_start(k.c, &hm, &opts));
  EXPECT_EQ(k.take_tx(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Cache-Control: no-store\r\n\r\n");
  EXPECT_TRUE(tq_sse_is_stream(k.c));

  EXPECT_TRUE(tq_sse_send(k.c, "", 0));
  EXPECT_TRUE(tq_sse_send(k.c, nullptr, 0));
  EXPECT_EQ(k.tx(), "");
  const std::string first = "data: a\n\n", next = "data: bb\n\n";
  EXPECT_TRUE(send_text(k, first));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(send_text(k, next));  // 39 bytes
  EXPECT_FALSE(send_text(k, next));
  EXPECT_EQ(k.tx(), first);
  EXPECT_FALSE(send_text(k, next));
  poll_once(k);
  EXPECT_EQ(s_resyncs, 0);  // the peer has not taken the first event yet
  k.take_tx();
  poll_once(k);
  poll_once(k);
  EXPECT_EQ(s_resyncs, 1);
  EXPECT_TRUE(send_text(k, next));
  EXPECT_EQ(k.tx(), next);
}

// A head the budget cannot take leaves nothing of itself behind what waited
// in tx and fails the connection: its events would otherwise follow a cut
// head, or none.
TEST(Sse, HeadTheBudgetRefusesIsNotQueuedAtAll) {
  const tq_sse_opts opts = {4096, 0, 0, count_resync};
  LogCapture log(TQ_LOG_ERROR);
  Conn k;
  k.as_http();
  const std::string waiting(2040, 'w');  // the head needs tx to grow
  tq_send(k.c, waiting.data(), waiting.size());
  k.mgr.limits.buffer_budget = 1;
  k.mgr.limits.buffer_floor = 0;
  tq_conn *was = iobuf_bill_to(k.c);
  tq_http_msg hm = {};
  bool started = tq_sse_start(k.c, &hm, &opts);
  iobuf_bill_to(was);
  EXPECT_FALSE(started);
  EXPECT_EQ(k.tx(), waiting);
  EXPECT_TRUE(k.c->closing);
  EXPECT_FALSE(tq_sse_is_stream(k.c));
  EXPECT_NE(log.text.find("buffer budget exceeded"), std::string::npos) << log.text;
}

}  // namespace
