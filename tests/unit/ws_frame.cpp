// RFC 6455 framing: decoding in place, reassembly inside rx, control frames
// and the frames tq_ws_send builds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"
#include "log_capture.h"
#include "ws_frames.h"

namespace {

using Event = WsEvent;

// A connection as an upgrade leaves it, the recorder as user handler.
class WsFrame : public ::testing::Test {
 protected:
  void feed(const std::string &s) { conn.feed(s); }
  std::string tx() const { return conn.tx(); }
  // proto_data serves as a counter here, not as a pointer: it holds how many bytes at the front of
  // rx belong to the message being gathered, its first header byte included. Zero means that no
  // fragmented message is under way.
  size_t gathered() const { return (size_t) (uintptr_t) c->proto_data; }

  // conn must stay the first member: c and events are initialised from it, and members are
  // initialised in the order of declaration.
  WsConn conn;
  tq_conn *c = conn.c;
  std::vector<Event> &events = conn.seen;
};

TEST_F(WsFrame, SingleFramesWholeAndSplitAtEveryOffset) {
  std::string p300(300, 'q'), p70000(70000, 'z');
  p70000[0] = 'A';
  p70000[69999] = 'Z';
  const struct {
    const char *what;
    std::string wire;
    int flags;
    std::string payload;
    bool every_offset;
  } cases[] = {
      {"masked text", frame(0x81, "hello"), 0x81, "hello", true},
      {"empty binary", frame(0x82, ""), 0x82, "", true},
      {"125 bytes, 7-bit length", frame(0x82, std::string(125, 'x')), 0x82,
       std::string(125, 'x'), true},
      {"short length in 16 bits", frame(0x81, "abc", true, 2), 0x81, "abc",
       true},
      {"short length in 64 bits", frame(0x81, "abc", true, 8), 0x81, "abc",
       true},
      {"300 bytes, 16-bit length", frame(0x82, p300), 0x82, p300, true},
      {"70000 bytes, 64-bit length", frame(0x82, p70000), 0x82, p70000, false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<size_t> cuts;
    if (tc.every_offset) {
      for (size_t i = 0; i <= tc.wire.size(); i++) cuts.push_back(i);
    } else {
      cuts = {0, 1, 2, 9, 10, 13, 14, 15, tc.wire.size() - 1};
    }
    for (size_t cut : cuts) {
      SCOPED_TRACE(cut);
      events.clear();
      Reads pieces = cut_at(tc.wire, {cut});
      feed(pieces[0]);
      if (cut < tc.wire.size()) {
        EXPECT_TRUE(events.empty());
        feed(pieces[1]);
      }
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].ev, TQ_EV_WS_MSG);
      EXPECT_EQ(events[0].flags, tc.flags);
      EXPECT_TRUE(events[0].data == tc.payload);
      EXPECT_EQ(c->rx.length, 0u);
      EXPECT_EQ(gathered(), 0u);
    }
  }
  EXPECT_EQ(c->tx.length, 0u);
}

TEST_F(WsFrame, AllEightBytesOfA64BitLengthCount) {
  // Bytes 2 to 5 are part of the length: this frame announces far more
  // than the receive limit, so it is refused, never read as "abc".
  std::string wire = bytes({0x81, 0xff, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 3, 1,
                            2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3});
  // The announced length is 0x1234567800000003. A decoder that kept only the low four bytes would
  // see 3, and the payload unmasks to "abc" with the key 1, 2, 3, 4, so the mistake would show up
  // as a message.
  feed(wire);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(tx(), bytes({0x88, 0x02, 0x03, 0xf1}));  // close, status 1009
  EXPECT_TRUE(c->draining);
}

TEST_F(WsFrame, FramesOfOneReadAreHandledInOrder) {
  feed(frame(0x81, "one") + frame(0x82, "two") + frame(0x81, "thr"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "one");
  EXPECT_EQ(events[1].data, "two");
  EXPECT_EQ(events[1].flags, 0x82);
  EXPECT_EQ(events[2].data, "thr");
  EXPECT_EQ(c->rx.length, 0u);
}

TEST_F(WsFrame, OtherEventsDecodeNothing) {
  // The bytes go into rx directly because feed would have them decoded at once. The frame is 2
  // header bytes, 4 key bytes and 1 payload byte, hence 7.
  ASSERT_EQ(tq_iobuf_add(&c->rx, 0, frame(0x81, "x").data(), 7), 7u);
  uint64_t now = 0;
  tq_call(c, TQ_EV_POLL, &now);
  tq_call(c, TQ_EV_WRITE, nullptr);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c->rx.length, 7u);
}

TEST_F(WsFrame, FragmentsAreGatheredInsideRx) {
  std::string wire =
      frame(0x01, "abc") + frame(0x00, "def") + frame(0x80, "ghi");
  // The first pass delivers everything in one read, the second one byte per read, so the gathering
  // state also has to survive between reads.
  for (size_t step : {wire.size(), (size_t) 1}) {
    SCOPED_TRACE(step);
    events.clear();
    for (size_t at = 0; at < wire.size(); at += step)
      feed(wire.substr(at, step));
    ASSERT_EQ(events.size(), 3u);
    // The first fragment raises no event. Each continuation raises a control event with its own
    // payload, and the final one is followed by the whole message, which carries the flags of the
    // first frame: 0x01, without the FIN bit.
    EXPECT_EQ(events[0].ev, TQ_EV_WS_CTL);
    EXPECT_EQ(events[0].data, "def");
    EXPECT_EQ(events[1].ev, TQ_EV_WS_CTL);
    EXPECT_EQ(events[1].data, "ghi");
    EXPECT_EQ(events[2].ev, TQ_EV_WS_MSG);
    EXPECT_EQ(events[2].flags, 0x01);
    EXPECT_EQ(events[2].data, "abcdefghi");
    EXPECT_EQ(c->rx.length, 0u);
    EXPECT_EQ(gathered(), 0u);
  }
}

TEST_F(WsFrame, PartlyGatheredMessageSitsAtTheFrontOfRx) {
  feed(frame(0x02, "ab") + frame(0x00, "cd") + frame(0x80, "x").substr(0, 3));
  // 19 bytes arrive: two frames of 8 and 3 bytes of a third. Gathering drops the second header
  // byte and the key of the first frame and the whole header of the second, which leaves 5
  // gathered bytes and the 3 waiting ones.
  EXPECT_EQ(gathered(), 5u);  // first header byte and four payload bytes
  ASSERT_GE(c->rx.length, 5u);
  // The literal is split because a hex escape takes in all hex digits after it: "\x02abcd" would
  // be read as one escape.
  EXPECT_EQ(std::string((const char *) c->rx.data, 5),
            "\x02"
            "abcd");
  EXPECT_EQ(c->rx.length, 8u);  // and the three bytes of the next frame
}

TEST_F(WsFrame, PingBetweenFragmentsIsAnsweredAndTheMessageStaysWhole) {
  // The ping has its FIN bit set too, but that must not end the text message; only the
  // continuation 0x80 does. The ping's payload must not end up in the gathered text either.
  feed(frame(0x01, "abc") + frame(0x89, "x") + frame(0x80, "def"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ev, TQ_EV_WS_CTL);
  EXPECT_EQ(events[0].flags, 0x89);
  EXPECT_EQ(events[0].data, "x");
  EXPECT_EQ(events[1].data, "def");
  EXPECT_EQ(events[2].ev, TQ_EV_WS_MSG);
  EXPECT_EQ(events[2].data, "abcdef");
  EXPECT_EQ(tx(), bytes({0x8a, 0x01, 'x'}));
  EXPECT_EQ(c->rx.length, 0u);
}

TEST_F(WsFrame, PingIsAnsweredWithPongBeforeItsEvent) {
  // 99 is neither 0 nor the expected 3, so a handler that never ran is told apart from one that
  // ran before the pong was queued.
  size_t tx_at_event = 99;
  c->handler_data = &tx_at_event;
  // The lambda replaces the recorder, so events stays empty in this test. It captures nothing, as
  // it has to convert to a plain function pointer, and reaches the local variable through
  // handler_data.
  c->handler = [](tq_conn *cc, int ev, void *, void *fn_data) {
    if (ev == TQ_EV_WS_CTL) *static_cast<size_t *>(fn_data) = cc->tx.length;
  };
  feed(frame(0x89, "x"));
  EXPECT_EQ(tx_at_event, 3u);
  EXPECT_EQ(tx(), bytes({0x8a, 0x01, 'x'}));
  EXPECT_FALSE(c->draining);
}

TEST_F(WsFrame, PongOnlyRaisesAnEvent) {
  feed(frame(0x8a, "p"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev, TQ_EV_WS_CTL);
  EXPECT_EQ(events[0].flags, 0x8a);
  EXPECT_EQ(c->tx.length, 0u);
}

TEST_F(WsFrame, CloseIsEchoedThenDrainsAndLaterFramesAreNotDecoded) {
  // 0x03e8 is status 1000; the echo has to carry the same two bytes. The text frame behind it
  // arrives in the same read and must raise no event.
  feed(frame(0x88, bytes({0x03, 0xe8})) + frame(0x81, "after"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev, TQ_EV_WS_CTL);
  EXPECT_EQ(events[0].flags, 0x88);
  EXPECT_EQ(events[0].data, bytes({0x03, 0xe8}));
  EXPECT_EQ(tx(), bytes({0x88, 0x02, 0x03, 0xe8}));
  EXPECT_TRUE(c->draining);
  EXPECT_FALSE(c->closing);
}

// RFC 6455, sections 5.2, 5.4 and 5.5: frames that fail the connection
// with 1002 from their header alone. The message before goes to the
// application, the bad frame raises no event, its close frame follows what
// tx held, and nothing behind it is decoded. Without its payload the
// header fails all the same.
TEST_F(WsFrame, ProtocolErrorsFailWith1002AfterWhatCameBefore) {
  const std::string close1002 = bytes({0x88, 0x02, 0x03, 0xea});
  const struct {
    const char *what;
    std::string bad;
  } cases[] = {
      {"opcode 3", frame(0x83, "zz")},
      {"opcode 7", frame(0x87, "")},
      {"opcode 11", frame(0x8b, "zz")},
      {"opcode 15", frame(0x8f, "")},
      {"RSV1 on text", frame(0xc1, "r")},
      {"RSV2 on binary", frame(0xa2, "r")},
      {"RSV3 on a ping", frame(0x99, "r")},
      {"all RSV on a close", frame(0xf8, "")},
      {"ping without FIN", frame(0x09, "p")},
      {"pong without FIN", frame(0x0a, "p")},
      {"close without FIN", frame(0x08, "")},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p'))},
      {"ping of 3 bytes in the 16-bit form", frame(0x89, "abc", true, 2)},
      {"bare final continuation", bytes({0x80, 0x80, 1, 2, 3, 4})},
      // RFC 6455 section 5.1: a server fails an unmasked frame.
      {"unmasked text", frame(0x81, "hello", false)},
      {"unmasked ping", frame(0x89, "p", false)},
      {"unmasked close", frame(0x88, "", false)},
      {"non-final continuation", frame(0x00, "abc")},
  };
  for (const auto &tc : cases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(::testing::Message() << tc.what << (whole ? "" : ", header only"));
      WsConn fresh;
      // "before" is sent in two fragments: the bad frame comes when no
      // message is being gathered any more.
      std::string wire = frame(0x01, "bef") + frame(0x80, "ore") +
                         (whole ? tc.bad : tc.bad.substr(0, 2)) + frame(0x89, "next");
      fresh.feed(wire);
      ASSERT_EQ(fresh.seen.size(), 2u);  // the continuation's event, the message
      EXPECT_EQ(fresh.seen[1].ev, TQ_EV_WS_MSG);
      EXPECT_EQ(fresh.seen[1].data, "before");
      // A continuation without a first frame once made the gathered length
      // 0 - 1 and delivered a 4 GiB message.
      for (const Event &e : fresh.seen) {
        EXPECT_NE(e.ev, TQ_EV_ERROR);
        EXPECT_LE(e.data.size(), 6u);
      }
      EXPECT_EQ(fresh.tx(), close1002);
      EXPECT_TRUE(fresh.c->draining);
      EXPECT_FALSE(fresh.c->closing);
      EXPECT_EQ(fresh.c->rx.length, 0u);
    }
  }
}

// RFC 6455, section 8.1: a text message is checked as its bytes arrive,
// across fragments and reads, and fails with 1007 at the read that brings
// its first bad byte (fails_at: the offset of that byte in the wire); the
// application never sees it. Binary bytes are not text. Each row is fed a
// byte at a time, then whole and cut at every offset.
TEST_F(WsFrame, TextIsCheckedAsItArrives) {
  const size_t kValid = std::string::npos;
  const std::string kosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";
  const size_t hl = 6;  // a short masked frame's header
  const struct {
    const char *what;
    std::string wire;
    size_t fails_at;
    std::string delivered;
  } cases[] = {
      {"whole", frame(0x81, kosme), kValid, kosme},
      {"a character across fragments, a ping between",
       frame(0x01, "\xce") + frame(0x89, "p") + frame(0x80, "\xba"), kValid, "\xce\xba"},
      {"empty fragments", frame(0x01, "") + frame(0x00, "") + frame(0x80, ""), kValid, ""},
      {"binary is not checked", frame(0x82, "\xff\xc0"), kValid, "\xff\xc0"},
      {"binary fragments", frame(0x02, "\xce") + frame(0x80, "\xff"), kValid, "\xce\xff"},
      {"a bad byte", frame(0x81, "ab\xff" "cd"), hl + 2, ""},
      {"a surrogate, bad at its second byte", frame(0x81, "\xed\xa0\x80"), hl + 1, ""},
      {"past U+10FFFF in a later fragment",
       frame(0x01, kosme) + frame(0x00, "\xf4\x90\x80\x80") + frame(0x80, "x"),
       hl + kosme.size() + hl + 1, ""},
      {"a message that ends inside a character", frame(0x81, "ab\xce"), hl + 2, ""},
      {"a last fragment that ends inside a character",
       frame(0x01, "a") + frame(0x80, "\xe1\xbd"), hl + 1 + hl + 1, ""},
      {"an overlong form across fragments", frame(0x01, "\xe0") + frame(0x80, "\x80\x80"),
       hl + 1 + hl, ""},
  };
  const std::string close1007 = bytes({0x88, 0x02, 0x03, 0xef});
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    {
      WsConn one;  // byte by byte: the failure comes with the bad byte
      for (size_t i = 0; i < tc.wire.size(); i++) {
        one.feed(tc.wire.substr(i, 1));
        EXPECT_EQ((bool) one.c->draining, tc.fails_at != kValid && i >= tc.fails_at) << i;
      }
    }
    for (size_t cut = 0; cut <= tc.wire.size(); cut++) {
      SCOPED_TRACE(cut);
      WsConn fresh;
      fresh.feed_split(tc.wire, {cut});
      std::vector<std::string> messages;
      for (const Event &e : fresh.seen) {
        if (e.ev == TQ_EV_WS_MSG) messages.push_back(e.data);
      }
      if (tc.fails_at == kValid) {
        EXPECT_EQ(messages, std::vector<std::string>{tc.delivered});
        EXPECT_EQ(fresh.tx().find('\x88'), std::string::npos);
      } else {
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(fresh.tx(), close1007);
        EXPECT_TRUE(fresh.c->draining);
      }
    }
  }
}

// RFC 6455, sections 5.5.1 and 7.4: a good close body is echoed after its
// event; a bad one fails the connection without an event.
TEST_F(WsFrame, CloseBodiesAreCheckedBeforeTheyAreEchoed) {
  auto code = [](unsigned v, const std::string &reason = "") {
    return bytes({(int) (v >> 8), (int) (v & 0xff)}) + reason;
  };
  const struct {
    std::string body;
    int fails_with;  // 0: echoed
  } cases[] = {
      {"", 0},          {code(1000), 0},       {code(1000, "bye"), 0},
      {code(1003), 0},  {code(1007), 0},       {code(1011), 0},
      {code(3000), 0},  {code(4999), 0},       {code(1000, "\xce\xba"), 0},
      {"\x03", 1002},   {code(0), 1002},       {code(999), 1002},
      {code(1004), 1002}, {code(1005), 1002},  {code(1006), 1002},
      {code(1012), 1002}, {code(1015), 1002},  {code(2999), 1002},
      {code(5000), 1002}, {code(65535), 1002}, {code(1000, "\xff"), 1007},
      {code(1000, "\xce"), 1007},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.body));
    WsConn fresh;
    fresh.feed(frame(0x88, tc.body));
    EXPECT_TRUE(fresh.c->draining);
    if (tc.fails_with == 0) {
      ASSERT_EQ(fresh.seen.size(), 1u);
      EXPECT_EQ(fresh.seen[0].ev, TQ_EV_WS_CTL);
      EXPECT_EQ(fresh.tx(), bytes({0x88, (int) tc.body.size()}) + tc.body);
    } else {
      EXPECT_TRUE(fresh.seen.empty());
      EXPECT_EQ(fresh.tx(), bytes({0x88, 0x02}) + code((unsigned) tc.fails_with));
    }
  }
}

TEST_F(WsFrame, GatheredLengthBeyondRxIsCorruptState) {
  std::string wire = frame(0x81, "hi");
  ASSERT_EQ(tq_iobuf_add(&c->rx, 0, wire.data(), wire.size()), wire.size());
  // The frame takes 8 bytes and the count claims 9, one more than rx holds. The state has to be
  // set up between filling rx and raising the read event, so feed cannot be used.
  c->proto_data = (void *) (uintptr_t) (wire.size() + 1);
  long n = (long) wire.size();
  tq_call(c, TQ_EV_READ, &n);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev, TQ_EV_ERROR);
  EXPECT_TRUE(c->closing);
  // With a count that cannot be right, the decoder must leave rx as it is instead of moving or
  // deleting bytes by it.
  EXPECT_EQ(c->rx.length, wire.size());
}

TEST_F(WsFrame, SendPicksTheShortestHeader) {
  const struct {
    size_t len;
    std::string header;
  } cases[] = {
      {0, bytes({0x81, 0x00})},
      {125, bytes({0x81, 0x7d})},
      {126, bytes({0x81, 0x7e, 0x00, 0x7e})},
      {65535, bytes({0x81, 0x7e, 0xff, 0xff})},
      {65536, bytes({0x81, 0x7f, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.len);
    // Emptying tx for each row makes tx() hold exactly one frame. The rows sit on both sides of
    // each change of encoding: 125 and 126, 65535 and 65536.
    tq_iobuf_free(&c->tx);
    std::string payload(tc.len, 'p');
    EXPECT_EQ(tq_ws_send(c, payload.data(), payload.size(), TQ_WS_OP_TEXT),
              tc.header.size() + tc.len);
    EXPECT_TRUE(tx() == tc.header + payload);
  }
}

TEST_F(WsFrame, MkhdrOpcodesAndClientMask) {
  // 14 bytes is the largest header: 2 fixed bytes, 8 of length and 4 of mask key.
  uint8_t h[14];
  EXPECT_EQ(mkhdr(3, TQ_WS_OP_PONG, false, h), 2u);
  EXPECT_EQ(h[0], 0x8a);
  EXPECT_EQ(h[1], 3);
  EXPECT_EQ(mkhdr(70000, TQ_WS_OP_BINARY, true, h), 14u);
  EXPECT_EQ(h[0], 0x82);
  EXPECT_EQ(h[1], 0xff);
  // 70000 is 0x11170, most significant byte first. The mask key in the last four bytes is not
  // compared.
  EXPECT_EQ(std::string((char *) h + 2, 8),
            bytes({0, 0, 0, 0, 0, 1, 0x11, 0x70}));
}

// What tq_ws_send writes, masked (client) or not, decodes back to the
// same message at the other side.
TEST_F(WsFrame, SentFramesDecodeBack) {
  for (bool client : {false, true}) {
    for (size_t len : {0, 5, 125, 126, 65535, 65536, 70001}) {
      SCOPED_TRACE(::testing::Message()
                   << "client " << client << " len " << len);
      tq_iobuf_free(&c->tx);
      events.clear();
      std::string payload(len, 'm');
      for (size_t i = 0; i < len; i++) payload[i] = (char) (i * 31 + 7);
      // Sent by one side, decoded by the other: a client masks, a server
      // does not, and each takes only what the other sends.
      c->outbound = client;
      tq_ws_send(c, payload.data(), len, TQ_WS_OP_BINARY);
      c->outbound = !client;
      feed(tx());
      c->outbound = 0;
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].flags, 0x82);
      EXPECT_TRUE(events[0].data == payload);
    }
  }
}

// A large frame with nothing queued before it goes to the socket at once,
// only what the socket does not take queued behind it, so that an answer
// is not held whole beside the message it answers; smaller frames, and any
// frame behind queued bytes, are queued whole. Either way the peer reads
// the frames whole and in order.
TEST_F(WsFrame, LargeFrameGoesToTheSocketAtOnceAndTheRestIsQueued) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  tq_set_non_blocking_mode(sv[0]);
  tq_set_non_blocking_mode(sv[1]);
  c->sock = sv[0];
  auto wire = [&] {
    std::string got;
    char buf[65536];
    long n;
    while ((n = (long) read(sv[1], buf, sizeof(buf))) > 0) got.append(buf, (size_t) n);
    return got;
  };
  uint8_t h[14];
  std::string big(100000, 'b'), little(100, 'l');
  std::string big_frame = std::string((char *) h, mkhdr(big.size(), TQ_WS_OP_BINARY, false, h)) + big;
  std::string little_frame =
      std::string((char *) h, mkhdr(little.size(), TQ_WS_OP_BINARY, false, h)) + little;

  EXPECT_EQ(tq_ws_send(c, big.data(), big.size(), TQ_WS_OP_BINARY), big_frame.size());
  std::string sent = wire();
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LT(c->tx.length, big_frame.size());
  EXPECT_TRUE(sent + tx() == big_frame);

  tq_iobuf_free(&c->tx);
  EXPECT_EQ(tq_ws_send(c, little.data(), little.size(), TQ_WS_OP_BINARY), little_frame.size());
  EXPECT_EQ(tq_ws_send(c, big.data(), big.size(), TQ_WS_OP_BINARY), big_frame.size());
  EXPECT_EQ(wire(), "");
  EXPECT_TRUE(tx() == little_frame + big_frame);
  c->sock = -1;
  close(sv[0]);
  close(sv[1]);
}

// The log lines pass their arguments through the project's formatter, which
// reads them by the types of the conversions.
TEST_F(WsFrame, ControlFramesAndSendsAreLogged) {
  LogCapture capture(TQ_LOG_VERBOSE);
  // A reference, not a copy: the lines are written only by the calls below.
  const std::string &log = capture.text;
  feed(frame(0x89, "x") + frame(0x88, ""));
  tq_ws_send(c, "abc", 3, TQ_WS_OP_TEXT);
  EXPECT_NE(log.find("WS PONG"), std::string::npos) << log;
  EXPECT_NE(log.find(std::to_string(c->id) + " WS CLOSE"), std::string::npos)
      << log;
  // The pong's payload, logged on its way out, so answers pass through the same log line as the
  // frames a caller sends.
  EXPECT_NE(log.find("WS out: 1 [x]"), std::string::npos) << log;
  EXPECT_NE(log.find("WS out: 3 [abc]"), std::string::npos) << log;
}

}  // namespace
