// Limits of what one client may hold: connections per address, idle
// connections given up under descriptor pressure, buffer growth that stays
// linear, and the budget of all connection buffers.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_server.h"

namespace {

class Limits : public Server {};

bool is_closed(int fd) {
  bool closed = false;
  Server::take(fd, &closed);
  return closed;
}

TEST_F(Limits, ConnectionsPerAddressAreCountedPerAddressAndLoggedPerBurst) {
  mgr.limits.max_conns_per_addr = 2;
  std::vector<int> first = {client("127.0.0.1"), client("127.0.0.1")};
  ASSERT_TRUE(poll_until([&] { return accepted() == 2; }));
  // One at a time: the listen backlog is short.
  for (int i = 0; i < 5; i++) {
    int fd = client("127.0.0.1");
    ASSERT_TRUE(poll_until([&] { return is_closed(fd); }));
  }
  int other = client("127.0.0.2");
  ASSERT_TRUE(poll_until([&] { return accepted() == 3; }));
  EXPECT_FALSE(is_closed(first[0]));
  EXPECT_FALSE(is_closed(other));
  // A refusal from the second address ends the first one's burst.
  client("127.0.0.2");
  ASSERT_TRUE(poll_until([&] { return accepted() == 4; }));
  int third = client("127.0.0.2");
  ASSERT_TRUE(poll_until([&] { return is_closed(third); }));
  std::vector<std::string> lines = log.messages("accept_conn");
  std::vector<std::string> limit_lines;
  for (const std::string &l : lines) {
    if (l.find("refus") != std::string::npos) limit_lines.push_back(l);
  }
  ASSERT_EQ(limit_lines.size(), 3u) << log.text;
  EXPECT_EQ(limit_lines[0], "127.0.0.1: more than 2 connections, refusing");
  EXPECT_EQ(limit_lines[1], "127.0.0.1: 5 connections refused");
  EXPECT_EQ(limit_lines[2], "127.0.0.2: more than 2 connections, refusing");
  // A closed connection makes room again.
  shutdown(first[0], SHUT_RDWR);
  ASSERT_TRUE(poll_until([&] { return accepted() == 3; }));
  int again = client("127.0.0.1");
  ASSERT_TRUE(poll_until([&] { return accepted() == 4; }));
  EXPECT_FALSE(is_closed(again));
}

// Out of descriptors (the process limit, or the 1024 ceiling), the HTTP
// connection idle longest makes room for the new one; a connection with a
// request under way is never taken.
TEST_F(Limits, DescriptorPressureClosesTheConnectionIdleLongest) {
  for (bool ceiling : {false, true}) {
    SCOPED_TRACE(ceiling ? "1024 ceiling" : "EMFILE");
    log.text.clear();
    int oldest = client();
    ASSERT_TRUE(poll_until([&] { return accepted() == 1; }));
    poll_for_ms(20);
    int busy = client(), idle = client();
    ASSERT_TRUE(poll_until([&] { return accepted() == 3; }));
    send_text(busy, "GET / HTTP/1.1\r\n");  // a head under way
    send_text(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // answered, idle
    ASSERT_TRUE(poll_until([&] { return newest()->tx.length == 0 && mgr.connections->timer == TQ_TIMER_KEEPALIVE; }));
    poll_until([&] { return is_closed(oldest); }, 2);
    int fresh = -1;
    {
      RlimitGuard limits;
      if (ceiling) {
        if (!limits.set_soft(limits.saved.rlim_cur > 1200 ? limits.saved.rlim_cur : 1200)) {
          GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 1200";
        }
        limits.fill(1024);
      } else {
        ASSERT_TRUE(limits.set_soft(256));
        limits.fill(1 << 30);
        close(limits.fillers.back());  // room for the client's own socket
        limits.fillers.pop_back();
      }
      fresh = client();
      for (int i = 0; i < 10; i++) tq_mgr_poll(&mgr, 5);
    }
    EXPECT_TRUE(is_closed(oldest)) << "the silent connection, idle longest";
    EXPECT_FALSE(is_closed(busy));
    EXPECT_FALSE(is_closed(idle));
    EXPECT_EQ(accepted(), 3u);
    EXPECT_LT(newest()->sock, 1024);
    send_text(fresh, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(poll_until_received(fresh, "ok\n"));
    EXPECT_FALSE(lsn->accept_paused);
    for (int fd : {busy, idle, fresh}) shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(poll_until([&] { return accepted() == 0; }));
  }
}

// Records every capacity a buffer takes while it is filled, and the bytes
// each growth copied.
struct Growth {
  size_t changes = 0, copied = 0, last = 0;
  void see(const tq_iobuf &io, size_t length_before) {
    if (io.capacity == last) return;
    changes++;
    copied += length_before;
    last = io.capacity;
  }
};

TEST(BufferGrowth, IsGeometricAndShrinksBackToTheRoundedNeed) {
  const size_t total = 3 << 20;
  // Character by character through the formatter's buffer sink.
  tq_iobuf fmt = {nullptr, 0, 0, 2048};
  Growth g;
  for (size_t i = 0; i < total; i++) {
    size_t before = fmt.length;
    tq_pfn_iobuf('x', &fmt);
    g.see(fmt, before);
  }
  ASSERT_EQ(fmt.length, total);
  EXPECT_LT(g.changes, 40u);
  EXPECT_LT(g.copied, 3 * total);
  // Piece by piece with tq_iobuf_add.
  tq_iobuf add = {nullptr, 0, 0, 2048};
  Growth a;
  const std::string piece(100, 'y');
  while (add.length < total) {
    size_t before = add.length;
    ASSERT_EQ(tq_iobuf_add(&add, add.length, piece.data(), piece.size()), 100u);
    a.see(add, before);
  }
  EXPECT_LT(a.changes, 40u);
  EXPECT_LT(a.copied, 3 * total);
  // Drained, the next insertion leaves exactly the rounded need.
  tq_iobuf_del(&add, 0, add.length);
  tq_iobuf_add(&add, 0, "abcde", 5);
  EXPECT_EQ(add.capacity, 2048u);
  tq_iobuf_free(&fmt);
  tq_iobuf_free(&add);
}

// A 3 MiB message received into rx: growth is geometric, and once the
// message is consumed the idle connection keeps no buffer.
TEST_F(Limits, ReceiveBufferGrowsGeometricallyAndIsGivenBackWhenIdle) {
  Growth g;
  size_t before = 0;
  const size_t total = 3 << 20;
  bool consume = false;
  mgr.limits.buffer_budget = 0;  // not the subjects here
  mgr.limits.max_head_size = UINT32_MAX;
  on_event = [&](tq_conn *c, int ev, void *ev_data) {
    if (ev == TQ_EV_READ && *(long *) ev_data > 0) {
      g.see(c->rx, before);
      before = c->rx.length;
      if (consume) tq_iobuf_del(&c->rx, 0, c->rx.length);
    }
  };
  int fd = client();
  ASSERT_TRUE(poll_until([&] { return accepted() == 1; }));
  tq_conn *c = newest();
  std::string data(total - 1, 'z');
  size_t sent = 0;
  ASSERT_TRUE(poll_until([&] {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
    if (n > 0) sent += (size_t) n;
    return c->rx.length == total - 1;
  }, 100000));
  EXPECT_LT(g.changes, 40u);
  EXPECT_LT(g.copied, 3 * total);
  EXPECT_LE(c->rx.capacity, 3u << 20);
  consume = true;
  send_text(fd, "!");
  ASSERT_TRUE(poll_until([&] { return c->rx.length == 0; }));
  tq_mgr_poll(&mgr, 5);
  EXPECT_EQ(c->rx.capacity, 0u);
  EXPECT_EQ(c->tx.capacity, 0u);
  EXPECT_EQ(mgr.buffer_total, 0u);
}

// A connection whose buffer would grow past the budget is failed; the
// others go on, and the count of all buffers comes back to zero.
TEST_F(Limits, BufferBudgetFailsTheConnectionThatWouldPassIt) {
  mgr.limits.buffer_budget = 256 * 1024;
  const std::string big(300 * 1024, 'r');
  on_event = [&](tq_conn *c, int ev, void *ev_data) {
    if (ev == TQ_EV_HTTP_MSG) {
      tq_http_msg *hm = (tq_http_msg *) ev_data;
      if (tq_vcmp(&hm->uri, "/big") == 0) {
        tq_http_reply(c, 200, "", "%s", big.c_str());
      } else {
        tq_http_reply(c, 200, "", "ok\n");
      }
    }
  };
  int hog = client(), reply_hog = client(), good = client();
  ASSERT_TRUE(poll_until([&] { return accepted() == 3; }));
  // A body that gathers in rx until rx would pass the budget.
  std::string endless = "POST / HTTP/1.1\r\nContent-Length: 409600\r\n\r\n" +
                        std::string(400 * 1024, 'h');
  size_t sent = 0;
  bool hog_closed = false;
  ASSERT_TRUE(poll_until([&] {
    ssize_t n = send(hog, endless.data() + sent, endless.size() - sent,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += (size_t) n;
    take(hog, &hog_closed);
    return hog_closed;
  }, 100000));
  send_text(reply_hog, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string big_got = until_closed(reply_hog);
  EXPECT_EQ(big_got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_LE(mgr.buffer_total, mgr.limits.buffer_budget);

  send_text(good, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(poll_until_received(good, "ok\n"));
  std::vector<std::string> errors = log.messages("tq_error");
  ASSERT_EQ(errors.size(), 2u) << log.text;
  for (const std::string &e : errors) {
    EXPECT_NE(e.find(" buffer budget exceeded"), std::string::npos) << e;
  }
  close(good);
  ASSERT_TRUE(poll_until([&] { return accepted() == 0; }));
  EXPECT_EQ(mgr.buffer_total, 0u);
}

}  // namespace
