// RFC 6455 framing at its limits: frames that could never fit the receive
// buffer (close 1009), a new message inside a fragmented one (close 1002),
// nothing decoded after the last close, and answers held in message order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "ws_frames.h"

namespace {

using Event = WsEvent;

// A masked header announcing len bytes in the 64-bit length form: 14 bytes.
std::string header64(uint8_t b0, uint64_t len) {
  std::string h = bytes({b0, 0xff});
  for (int i = 7; i >= 0; i--) h += (char) (len >> (8 * i));
  return h + bytes({1, 2, 3, 4});
}

const std::string kClose1009 = bytes({0x88, 0x02, 0x03, 0xf1});
const std::string kClose1002 = bytes({0x88, 0x02, 0x03, 0xea});

class WsLimits : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new connection in place of the last one, which closes first. It is
  // accepted: only an accepted connection can hold an answer.
  void fresh() {
    conn.reset();
    conn = std::make_unique<WsConn>();
    c = conn->c;
    c->accepted = 1;
  }
  void feed(const std::string &s) { conn->feed(s); }
  std::string tx() const { return conn->tx(); }
  std::vector<Event> &events() { return conn->seen; }
  // The connection failed with the given close frame and decodes nothing
  // more: a frame behind the failure raises no event and gets no answer.
  void expect_failed_with(const std::string &close) {
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(tx(), close);
    EXPECT_TRUE(c->draining);
    EXPECT_FALSE(c->closing);
    EXPECT_EQ(c->rx.length, 0u);
    feed(frame(0x81, "later") + frame(0x89, "ping"));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(tx(), close);
    EXPECT_EQ(c->rx.length, 0u);
  }

  std::unique_ptr<WsConn> conn;
  tq_conn *c = nullptr;
};

// The whole 64-bit length is compared with the limit before it is narrowed
// to size_t: on a 32-bit device 2^32 + 5 is not 5.
TEST_F(WsLimits, LengthsBeyondTheReceiveLimitFailWith1009AtOnce) {
  const uint64_t max = TQ_MAX_RECV_BUF;
  const struct {
    const char *what;
    uint64_t len;
    std::string tail;  // bytes behind the header in the same read
  } cases[] = {
      {"2^63 - 1", 0x7fffffffffffffffull, ""},
      {"2^64 - 1", ~0ull, ""},
      {"2^32 + 5, with 5 bytes and a frame behind", 0x100000005ull,
       "abcde" + frame(0x81, "x")},
      {"1 GiB + 1", 0x40000001ull, ""},
      {"receive limit + 1", max + 1, "abc"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    fresh();
    feed(header64(0x82, tc.len) + tc.tail);
    expect_failed_with(kClose1009);
  }
}

// The limit counts the header: a frame whose header and payload fill the
// receive buffer exactly waits for its payload, one byte more could never
// fit rx and fails at its header (it once passed the check, filled rx and
// got a reset with no close frame).
TEST_F(WsLimits, FrameFillingTheReceiveBufferWithItsHeaderWaitsOneMoreFails) {
  feed(header64(0x82, TQ_MAX_RECV_BUF - 14) + "abc");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(c->tx.length, 0u);
  EXPECT_FALSE(c->draining);
  EXPECT_EQ(c->rx.length, 14u + 3u);
  for (uint64_t len : {(uint64_t) TQ_MAX_RECV_BUF - 13, (uint64_t) TQ_MAX_RECV_BUF}) {
    SCOPED_TRACE(len);
    fresh();
    feed(header64(0x82, len) + "abc");
    expect_failed_with(kClose1009);
  }
}

// A fragment that could never join the message gathered in front of it.
TEST_F(WsLimits, FragmentBeyondTheLimitWithTheGatheredMessageFails) {
  std::string first = frame(0x02, std::string(1000, 'a'));
  feed(first);
  ASSERT_EQ((size_t) (uintptr_t) c->proto_data, 1001u);
  feed(header64(0x00, TQ_MAX_RECV_BUF - 1000));
  expect_failed_with(kClose1009);
  // The gathered bytes and this header: exactly what rx holds.
  fresh();
  feed(first);
  feed(header64(0x00, TQ_MAX_RECV_BUF - 1001 - 14));
  EXPECT_FALSE(c->draining);
  fresh();
  feed(first);
  feed(header64(0x00, TQ_MAX_RECV_BUF - 1001 - 13));
  expect_failed_with(kClose1009);
}

TEST_F(WsLimits, NewDataFrameInsideAFragmentedMessageFailsWith1002) {
  const struct {
    const char *what;
    std::string wire;
  } cases[] = {
      {"text inside text", frame(0x01, "AAAA") + frame(0x81, "CCCC") +
                               frame(0x80, "BBBB")},
      {"binary inside text", frame(0x01, "AAAA") + frame(0x02, "CC")},
      {"text inside binary, after a continuation",
       frame(0x02, "AA") + frame(0x00, "BB") + frame(0x01, "CC")},
      {"header only: refused before its payload arrives",
       frame(0x01, "AAAA") + bytes({0x81, 0xfe})},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    fresh();
    feed(tc.wire);
    // A continuation's own event may come before the failure; no message
    // is ever delivered, so nothing spliced reaches the application.
    for (const Event &e : events()) EXPECT_EQ(e.ev, TQ_EV_WS_CTL);
    events().clear();
    expect_failed_with(kClose1002);
  }
}

TEST_F(WsLimits, ControlFramesBetweenFragmentsStayAllowed) {
  feed(frame(0x01, "ab") + frame(0x8a, "p") + frame(0x80, "cd"));
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[2].ev, TQ_EV_WS_MSG);
  EXPECT_EQ(events()[2].data, "abcd");
  EXPECT_FALSE(c->draining);
}

TEST_F(WsLimits, NothingIsDecodedOrAnsweredAfterTheClose) {
  feed(frame(0x88, bytes({0x03, 0xe8})) + frame(0x89, "in the same read"));
  feed(frame(0x81, "in a later read") + frame(0x89, "ping"));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].ev, TQ_EV_WS_CTL);
  EXPECT_EQ(tx(), bytes({0x88, 0x02, 0x03, 0xe8}));
  EXPECT_EQ(c->rx.length, 0u);
}

// A handler that holds its answer leaves the later frames undecoded until
// it releases the connection; they are then decoded in order.
TEST_F(WsLimits, HeldAnswerKeepsLaterFramesWaiting) {
  c->handler = [](tq_conn *cc, int ev, void *ev_data, void *fn_data) {
    ws_record(cc, ev, ev_data, fn_data);
    auto *m = static_cast<tq_ws_msg *>(ev_data);
    if (ev == TQ_EV_WS_MSG && m->data.len > 0 && m->data.ptr[0] == 'H') {
      tq_ws_hold(cc);
    }
  };
  std::string later = frame(0x81, "two") + frame(0x89, "p");
  feed(frame(0x81, "Hold") + later);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(c->rx.length, later.size());
  EXPECT_EQ(c->tx.length, 0u);  // not even the ping is answered yet
  feed(frame(0x81, "three"));
  EXPECT_EQ(events().size(), 1u);
  tq_ws_release(c);
  long zero = 0;
  tq_call(c, TQ_EV_READ, &zero);  // what the loop does when a response ends
  ASSERT_EQ(events().size(), 4u);
  EXPECT_EQ(events()[1].data, "two");
  EXPECT_EQ(events()[2].data, "p");
  EXPECT_EQ(events()[3].data, "three");
  EXPECT_EQ(c->rx.length, 0u);
}

// The idle timer: silent for ws_idle_ms, a ping; then silent for
// ws_pong_ms, close 1001. Any frame answers; a held answer or output the
// loop is sending stops the timer, and a ping that went out stays owed.
TEST_F(WsLimits, IdleConnectionIsPingedThenClosedWith1001) {
  tq_mgr *mgr = c->owner;
  mgr->limits.ws_idle_ms = 1000;
  mgr->limits.ws_pong_ms = 500;
  const std::string ping = bytes({0x89, 0x00});
  auto poll_at = [&](uint64_t now) {
    mgr->now = now;
    tq_call(c, TQ_EV_POLL, &now);
  };
  poll_at(0);
  EXPECT_EQ(c->timer, (unsigned) TQ_TIMER_WS_IDLE);
  poll_at(999);
  EXPECT_EQ(conn->take_tx(), "");
  poll_at(1000);
  EXPECT_EQ(conn->take_tx(), ping);
  EXPECT_EQ(c->timer, (unsigned) TQ_TIMER_WS_PONG);
  EXPECT_EQ(c->deadline, 1500u);

  mgr->now = 1200;
  feed(frame(0x8a, ""));  // the pong: idle again from now
  EXPECT_EQ(c->timer, (unsigned) TQ_TIMER_WS_IDLE);
  EXPECT_EQ(c->deadline, 2200u);
  mgr->now = 2000;
  feed(frame(0x81, "text"));  // any frame answers
  EXPECT_EQ(c->deadline, 3000u);

  // The loop sends meanwhile (its send timer), then tx is out: the ping
  // is still owed, from when the timer can run again.
  poll_at(3000);
  EXPECT_EQ(conn->take_tx(), ping);
  c->timer = TQ_TIMER_SEND;
  poll_at(3400);
  EXPECT_EQ(c->timer, (unsigned) TQ_TIMER_SEND);
  timer_disarm(c);
  poll_at(3450);
  EXPECT_EQ(c->timer, (unsigned) TQ_TIMER_WS_PONG);
  EXPECT_EQ(c->deadline, 3950u);

  // A held answer: the device is the slow side.
  tq_ws_hold(c);
  poll_at(5000);
  EXPECT_EQ(c->timer, (unsigned) TQ_TIMER_NONE);
  EXPECT_EQ(conn->take_tx(), "");
  tq_ws_release(c);
  poll_at(5000);
  poll_at(5499);
  EXPECT_FALSE(c->draining);
  poll_at(5500);
  EXPECT_EQ(conn->take_tx(), bytes({0x88, 0x02, 0x03, 0xe9}));
  EXPECT_TRUE(c->draining);
  poll_at(9000);
  EXPECT_EQ(conn->take_tx(), "");
}

}  // namespace
