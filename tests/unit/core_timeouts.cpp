// Timeouts of a connection: which one applies in which state, what the peer
// sees when it fires, and the states that never time out.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "core_server.h"

namespace {

class Timeouts : public Server {
 protected:
  void SetUp() override {
    Server::SetUp();
    mgr.limits.first_byte_ms = 100;
    mgr.limits.head_ms = 150;
    mgr.limits.body_ms = 200;
    mgr.limits.send_ms = 200;
    mgr.limits.keepalive_ms = 250;
  }

  size_t lines_with(const std::string &text) const {
    size_t n = 0;
    for (size_t at = log.text.find(text); at != std::string::npos;
         at = log.text.find(text, at + 1)) {
      n++;
    }
    return n;
  }
};

TEST_F(Timeouts, EachStateClosesWithItsOwnTimeout) {
  struct Case {
    const char *what;
    std::string sent;
    const char *reply_starts;  // what the peer gets before the close
    const char *log_line;
  };
  const Case cases[] = {
      {"silent connection", "", "", "first byte timeout"},
      {"partial head", "GET / HTTP/1.1\r\nHost:", "HTTP/1.1 408 ", "head timeout"},
      {"stalled body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "",
       "body timeout"},
      {"head complete, body never begun",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "", "body timeout"},
      {"idle keep-alive", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ",
       "keep-alive timeout"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    log.text.clear();
    int fd = client();
    if (!tc.sent.empty()) send_text(fd, tc.sent);
    std::string got = until_closed(fd);
    EXPECT_EQ(got.substr(0, strlen(tc.reply_starts)), tc.reply_starts);
    EXPECT_EQ(lines_with(tc.log_line), 1u) << log.text;
  }
  EXPECT_EQ(accepted(), 0u);
}

// The head counts from its first byte: bytes that trickle in do not extend
// it. A body counts from its last byte: one that keeps coming is never cut.
TEST_F(Timeouts, HeadTimeoutIsNotExtendedBodyTimeoutIs) {
  int head = client(), body = client();
  send_text(head, "GET / HTTP/1.1\r\n");
  send_text(body, "POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n");
  std::string got;
  bool head_closed = false, body_closed = false;
  uint64_t start = tq_millis();
  for (int i = 0; i < 8; i++) {  // 8 x 100 ms: past both timeouts
    poll_for_ms(100);
    if (!head_closed) {
      send(head, "X", 1, MSG_NOSIGNAL);
      got += take(head, &head_closed);
    }
    send_text(body, "b");
    take(body, &body_closed);
    ASSERT_FALSE(body_closed) << "after " << tq_millis() - start << " ms";
  }
  EXPECT_TRUE(head_closed);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 408 ");
  send_text(body, "y");  // the eighth byte
  std::string reply;
  ASSERT_TRUE(poll_until_received(body, "ok\n", &reply));
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ");
}

// A connection whose response is still being worked on is not idle, however
// long that takes; once answered it is idle again.
TEST_F(Timeouts, ResponseInProgressNeverTimesOut) {
  tq_conn *waiting = NULL;
  on_event = [&](tq_conn *c, int ev, void *) {
    if (ev == TQ_EV_HTTP_MSG) waiting = c;  // answered later
  };
  int fd = client();
  send_text(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(poll_until([&] { return waiting != NULL; }));
  poll_for_ms(600);  // past every timeout
  bool closed = false;
  EXPECT_EQ(take(fd, &closed), "");
  ASSERT_FALSE(closed);
  tq_http_reply(waiting, 200, "", "late\n");
  std::string got = until_closed(fd);  // then keep-alive ends it
  EXPECT_NE(got.find("late\n"), std::string::npos);
  EXPECT_EQ(lines_with("keep-alive timeout"), 1u);
}

// A peer that takes no byte of a pending response is closed; one that
// reads slowly is not.
TEST_F(Timeouts, SendTimeoutCountsOnlyWhileThePeerTakesNothing) {
  const std::string big(4 << 20, 'x');
  on_event = [&](tq_conn *c, int ev, void *) {
    if (ev == TQ_EV_ACCEPT) {
      int small = 4096;
      setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    if (ev == TQ_EV_HTTP_MSG) tq_http_reply(c, 200, "", "%s", big.c_str());
  };
  int stalled = client("127.0.0.1", 4096), slow = client("127.0.0.1", 4096);
  send_text(stalled, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  send_text(slow, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool stalled_closed = false, slow_closed = false;
  size_t slow_got = 0;
  char buf[2048];
  for (int i = 0; i < 12; i++) {  // 1.2 s
    poll_for_ms(100);
    std::string got = take(slow, &slow_closed);
    slow_got += got.size();
  }
  EXPECT_FALSE(slow_closed);
  EXPECT_GT(slow_got, 0u);
  // The stalled one is gone: its unread data ends in a reset or a close.
  std::string rest;
  for (int i = 0; i < 400 && !stalled_closed; i++) {
    ssize_t r = recv(stalled, buf, sizeof(buf), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN)) stalled_closed = true;
  }
  EXPECT_TRUE(stalled_closed);
  EXPECT_EQ(lines_with("send timeout"), 1u);
}

}  // namespace
