// RFC 6455 framing at its limits: frames that could never fit the receive
// buffer (close 1009), a new message inside a fragmented one (close 1002),
// nothing decoded after the last close, and answers held in message order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

struct Event {
  int ev;
  std::string data;
};

void record(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) c;
  auto *events = static_cast<std::vector<Event> *>(fn_data);
  if (ev == TQ_EV_WS_MSG || ev == TQ_EV_WS_CTL) {
    auto *m = static_cast<tq_ws_msg *>(ev_data);
    events->push_back({ev, std::string(m->data.ptr, m->data.len)});
  } else if (ev == TQ_EV_ERROR) {
    events->push_back({ev, static_cast<const char *>(ev_data)});
  }
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += (char) b;
  return s;
}

// A masked header announcing len bytes in the 64-bit length form.
std::string header64(uint8_t b0, uint64_t len) {
  std::string h = bytes({b0, 0xff});
  for (int i = 7; i >= 0; i--) h += (char) (len >> (8 * i));
  return h + bytes({1, 2, 3, 4});
}

// A whole unmasked frame in the shortest length form.
std::string frame(uint8_t b0, const std::string &payload) {
  size_t n = payload.size();
  std::string f(1, (char) b0);
  if (n < 126) {
    f += (char) n;
  } else if (n < 65536) {
    f += bytes({126, (int) (n >> 8) & 0xff, (int) n & 0xff});
  } else {
    f += (char) 127;
    for (int i = 7; i >= 0; i--) f += (char) ((uint64_t) n >> (8 * i));
  }
  return f + payload;
}

const std::string kClose1009 = bytes({0x88, 0x02, 0x03, 0xf1});
const std::string kClose1002 = bytes({0x88, 0x02, 0x03, 0xea});

class WsLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_mgr_init(&mgr);
    c = tq_alloc_conn(&mgr);
    ASSERT_NE(c, nullptr);
    c->handler = record;
    c->handler_data = &events;
    c->proto = tq_ws_cb;
    c->websocket = 1;
    c->accepted = 1;  // only an accepted connection can hold an answer
    c->rx.granule = 0;  // exact-size storage: ASan catches over-reads
  }
  void TearDown() override {
    tq_iobuf_free(&c->rx);
    tq_iobuf_free(&c->tx);
    free(c);
    tq_mgr_free(&mgr);
  }
  void feed(const std::string &s) {
    ASSERT_EQ(tq_iobuf_add(&c->rx, c->rx.length, s.data(), s.size()), s.size());
    long n = (long) s.size();
    tq_call(c, TQ_EV_READ, &n);
  }
  std::string tx() const {
    return std::string((const char *) c->tx.data, c->tx.length);
  }
  // The connection failed with the given close frame and decodes nothing
  // more: a frame behind the failure raises no event and gets no answer.
  void expect_failed_with(const std::string &close) {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tx(), close);
    EXPECT_TRUE(c->draining);
    EXPECT_FALSE(c->closing);
    EXPECT_EQ(c->rx.length, 0u);
    feed(frame(0x81, "later") + frame(0x89, "ping"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tx(), close);
    EXPECT_EQ(c->rx.length, 0u);
  }

  tq_mgr mgr;
  tq_conn *c = nullptr;
  std::vector<Event> events;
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
    TearDown();
    events.clear();
    SetUp();
    feed(header64(0x82, tc.len) + tc.tail);
    expect_failed_with(kClose1009);
  }
}

TEST_F(WsLimits, FrameOfTheReceiveLimitWaitsForItsPayload) {
  feed(header64(0x82, TQ_MAX_RECV_BUF) + "abc");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c->tx.length, 0u);
  EXPECT_FALSE(c->draining);
  EXPECT_EQ(c->rx.length, 14u + 3u);
}

// A fragment that could never join the message gathered in front of it.
TEST_F(WsLimits, FragmentBeyondTheLimitWithTheGatheredMessageFails) {
  std::string first = frame(0x02, std::string(1000, 'a'));
  feed(first);
  ASSERT_EQ((size_t) (uintptr_t) c->proto_data, 1001u);
  feed(header64(0x00, TQ_MAX_RECV_BUF - 1000));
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
       frame(0x01, "AAAA") + bytes({0x81, 0x7e})},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    SetUp();
    feed(tc.wire);
    // A continuation's own event may come before the failure; no message
    // is ever delivered, so nothing spliced reaches the application.
    for (const Event &e : events) EXPECT_EQ(e.ev, TQ_EV_WS_CTL);
    events.clear();
    expect_failed_with(kClose1002);
  }
}

TEST_F(WsLimits, ControlFramesBetweenFragmentsStayAllowed) {
  feed(frame(0x01, "ab") + frame(0x8a, "p") + frame(0x80, "cd"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].ev, TQ_EV_WS_MSG);
  EXPECT_EQ(events[2].data, "abcd");
  EXPECT_FALSE(c->draining);
}

TEST_F(WsLimits, NothingIsDecodedOrAnsweredAfterTheClose) {
  feed(frame(0x88, bytes({0x03, 0xe8})) + frame(0x89, "in the same read"));
  feed(frame(0x81, "in a later read") + frame(0x89, "ping"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev, TQ_EV_WS_CTL);
  EXPECT_EQ(tx(), bytes({0x88, 0x02, 0x03, 0xe8}));
  EXPECT_EQ(c->rx.length, 0u);
}

// A handler that holds its answer leaves the later frames undecoded until
// it releases the connection; they are then decoded in order.
TEST_F(WsLimits, HeldAnswerKeepsLaterFramesWaiting) {
  c->handler = [](tq_conn *cc, int ev, void *ev_data, void *fn_data) {
    record(cc, ev, ev_data, fn_data);
    auto *m = static_cast<tq_ws_msg *>(ev_data);
    if (ev == TQ_EV_WS_MSG && m->data.len > 0 && m->data.ptr[0] == 'H') {
      tq_ws_hold(cc);
    }
  };
  std::string later = frame(0x81, "two") + frame(0x89, "p");
  feed(frame(0x81, "Hold") + later);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(c->rx.length, later.size());
  EXPECT_EQ(c->tx.length, 0u);  // not even the ping is answered yet
  feed(frame(0x81, "three"));
  EXPECT_EQ(events.size(), 1u);
  tq_ws_release(c);
  long zero = 0;
  tq_call(c, TQ_EV_READ, &zero);  // what the loop does when a response ends
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].data, "two");
  EXPECT_EQ(events[2].data, "p");
  EXPECT_EQ(events[3].data, "three");
  EXPECT_EQ(c->rx.length, 0u);
}

}  // namespace
