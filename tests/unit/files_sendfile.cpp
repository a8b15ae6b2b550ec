// Bodies of posix files on a connection with a socket: sent from the file
// straight to the socket, byte for byte what the piece path through tx sends.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "files_fixture.h"
#include "log_capture.h"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) (i * 13 % 251);
  return s;
}

// A connection whose socket is one end of a socket pair; the test reads the
// other end as the client would. Events come as the loop raises them: a
// write event after tx went out, poll events with the socket writable.
struct SockConn : Conn {
  int sock = -1, peer = -1;
  size_t max_step = 0;    // the most body bytes one event moved
  bool tx_used = false;   // a body byte passed through tx

  // A local socket pair, or with tcp a loopback connection whose accepted
  // end has TCP_NODELAY, as the listener gives every connection.
  explicit SockConn(bool tcp = false) {
    int sv[2];
    if (tcp) {
      tcp_pair(sv);
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    sock = c->sock = sv[0];
    peer = sv[1];
    // Another connection waits: the base turn, which these tests count.
    mgr.priv.waiting = 1;
    mgr.limits.sendfile_turn = 65536;

    fcntl(sock, F_SETFL, O_NONBLOCK);
    fcntl(peer, F_SETFL, O_NONBLOCK);
  }
  ~SockConn() {
    if (c != nullptr) close();
    ::close(sock);
    if (peer >= 0) ::close(peer);
  }
  static void tcp_pair(int sv[2]) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(l, (sockaddr *) &a, sizeof(a)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, (sockaddr *) &a, &len), 0);
    sv[1] = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(sv[1], (sockaddr *) &a, sizeof(a)), 0);
    sv[0] = accept(l, nullptr, nullptr);
    ::close(l);
    int on = 1;
    setsockopt(sv[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  bool nodelay() const {
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    return v != 0;
  }
  std::string drain_peer() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), 0)) > 0) got.append(buf, (size_t) n);
    return got;
  }
  // The head as the loop sends it, then the body as the events move it;
  // between events, `between` runs once the body has begun.
  std::string respond(const std::function<void()> &between = nullptr) {
    std::string out = take_tx();
    long sent = (long) out.size();
    tq_call(c, TQ_EV_WRITE, &sent);
    uint64_t now = 0;
    for (int i = 0; i < 100000 && c->proto == static_cb && !c->closing; i++) {
      std::string step = drain_peer();
      max_step = std::max(max_step, step.size());
      out += step;
      if (between && i == 1) between();
      if (c->tx.length > 0) tx_used = true;
      out += take_tx();
      c->writable = 1;
      tq_call(c, TQ_EV_POLL, &now);
    }
    out += drain_peer() + take_tx();
    EXPECT_NE(c->proto, static_cb) << "body did not end";
    return out;
  }
};

struct SendFile : ::testing::Test {
  TempDir d;
  tq_serve_opts opts = {};
  void SetUp() override { fcache_drop_all(); }
  void TearDown() override { fcache_drop_all(); }
};

// The same requests over a socket and over a record without one (the tx
// path): the same bytes, and over the socket no body byte in tx and at most
// 64 KiB per event.
TEST_F(SendFile, SameBytesAsThePiecePath) {
  std::string content = pattern(300000);
  d.write("big.bin", content);
  d.write("app.js.gz", pattern(100000));
  set_mtime(d / "big.bin", 1234);
  static const struct {
    const char *path, *headers;
  } cases[] = {
      {"big.bin", ""},
      {"big.bin", "Range: bytes=0-99999\r\n"},
      {"big.bin", "Range: bytes=70000-\r\n"},
      {"big.bin", "Range: bytes=299999-\r\n"},
      {"big.bin", "Range: bytes=300000-\r\n"},
      {"big.bin", "If-None-Match: \"1234.300000\"\r\n"},
      {"app.js", ""},
      {"app.js", "Range: bytes=1-70000\r\n"},
  };
  for (const auto &tc : cases) {
    for (const char *method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + tc.path + " " + tc.headers);
      std::string path = d / tc.path;
      Conn plain;
      tq_http_serve_file(plain.c, plain.request(method, "/x", tc.headers),
                         path.c_str(), &opts);
      std::string want = plain.take_tx() + plain.stream();
      SockConn sc;
      tq_http_serve_file(sc.c, sc.request(method, "/x", tc.headers),
                         path.c_str(), &opts);
      std::string got = sc.respond();
      EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
      // Only a body that fits one piece with its head passes through tx.
      EXPECT_EQ(sc.tx_used, Response(want).body.size() + Response(want).head.size() <= 2048 &&
                                !Response(want).body.empty());
      EXPECT_LE(sc.max_step, 65536u);
      EXPECT_EQ(sc.c->draining, plain.c->draining);
      EXPECT_FALSE(sc.c->streaming);
      EXPECT_FALSE(sc.c->responding);
    }
  }
}

// A body that fits one piece with its head, or one whose bytes the cache
// keeps, goes with it through tx: one send, no call for the body alone.
// Others of more than a piece go from the file.
TEST_F(SendFile, SmallBodyGoesWithItsHead) {
  static const struct {
    size_t size;
    bool settled;  // old enough for its bytes to be kept
    bool with_head;
  } cases[] = {
      {1024, false, true}, {1024, true, true},  {4096, true, true},
      {4096, false, false}, {4097, true, false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.size) + (tc.settled ? " settled" : " new"));
    fcache_drop_all();
    files_clock_ahead = tc.settled ? 100 : 0;
    std::string f = d.write("small.txt", pattern(tc.size));
    for (int again = 0; again < 2; again++) {
      SockConn sc;
      tq_http_serve_file(sc.c, sc.request("GET", "/small.txt"), f.c_str(), &opts);
      EXPECT_EQ(sc.c->streaming, !tc.with_head);
      uint64_t now = 0;
      tq_call(sc.c, TQ_EV_POLL, &now);
      if (tc.with_head) {
        Response r(sc.take_tx());
        EXPECT_TRUE(r.body == pattern(tc.size));  // in one event
      } else {
        EXPECT_TRUE(Response(sc.respond()).body == pattern(tc.size));
      }
    }
  }
  files_clock_ahead = 0;
}

// A poll event on a socket the wait did not report writable moves nothing.
TEST_F(SendFile, NothingMovesUntilTheSocketIsWritable) {
  std::string f = d.write("big.bin", pattern(100000));
  SockConn sc;
  tq_http_serve_file(sc.c, sc.request("GET", "/big.bin"), f.c_str(), &opts);
  EXPECT_TRUE(sc.c->streaming);
  sc.take_tx();
  uint64_t now = 0;
  sc.c->writable = 0;
  tq_call(sc.c, TQ_EV_POLL, &now);
  EXPECT_EQ(sc.drain_peer(), "");
  sc.c->writable = 1;
  tq_call(sc.c, TQ_EV_POLL, &now);
  EXPECT_EQ(sc.drain_peer().size(), 65536u);
}

// The turns the limits give: while another connection is open or waits in
// the turn, at most sendfile_turn per write event; while no other is open
// and none waits, up to sendfile_turn_alone, never below sendfile_turn.
// The body arrives whole each way.
TEST_F(SendFile, TheTurnIsLongOnlyWhileNobodyElseWaits) {
  std::string content = pattern(400000);
  std::string f = d.write("big.bin", content);
  static const struct {
    uint32_t turn, alone;
    unsigned long waiting, open;
    size_t step;  // the largest step
  } cases[] = {
      {30000, 120000, 1, 1, 30000},  // someone waits: the base turn
      {30000, 120000, 3, 0, 30000},  // (a connection to accept)
      {30000, 120000, 0, 2, 30000},  // others open, quiet: the base turn
      {30000, 120000, 0, 0, 120000}, // alone: the long turn
      {30000, 10000, 0, 0, 30000},   // below the base: the base
      {30000, 0, 0, 0, 30000},       // no long turn at all
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.turn) + "/" + std::to_string(tc.alone) + " waiting " +
                 std::to_string(tc.waiting) + " open " + std::to_string(tc.open));
    SockConn sc(true);
    sc.mgr.limits.sendfile_turn = tc.turn;
    sc.mgr.limits.sendfile_turn_alone = tc.alone;
    sc.mgr.priv.waiting = tc.waiting;
    sc.mgr.priv.others_open = tc.open;
    tq_http_serve_file(sc.c, sc.request("GET", "/big.bin"), f.c_str(), &opts);
    Response r(sc.respond());
    EXPECT_EQ(sc.max_step, tc.step);
    EXPECT_TRUE(r.body == content);
  }
}

// Nagle's rule holds the part of a segment each turn ends in while the body
// streams; the socket is back to TCP_NODELAY once it ends, in every way,
// so that the answers after it on the connection are not held back.
TEST_F(SendFile, NagleOnlyWhileTheBodyStreams) {
  std::string content = pattern(300000);
  std::string f = d.write("big.bin", content);
  for (off_t cut : {(off_t) -1, (off_t) 100000}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(truncate(f.c_str(), (off_t) content.size()), 0);
    SockConn sc(true);
    tq_http_serve_file(sc.c, sc.request("GET", "/big.bin"), f.c_str(), &opts);
    bool held = false;
    Response r(sc.respond([&] {
      held = !sc.nodelay();
      if (cut >= 0) {
        ASSERT_EQ(truncate(f.c_str(), cut), 0);
      }
    }));
    EXPECT_TRUE(held);
    EXPECT_TRUE(sc.nodelay());
    if (cut < 0) {
      EXPECT_TRUE(r.body == content);
    }
  }
}

TEST_F(SendFile, FileThatShrinksWhileStreamingEndsShortAndCloses) {
  std::string content = pattern(1000000);
  for (off_t to : {(off_t) 200000, (off_t) 10}) {
    SCOPED_TRACE(to);
    std::string f = d.write("photo.jpg", content);
    SockConn sc;
    tq_http_serve_file(sc.c, sc.request("GET", "/photo.jpg"), f.c_str(), &opts);
    LogCapture log(TQ_LOG_DEBUG);
    Response r(sc.respond([&] { ASSERT_EQ(truncate(f.c_str(), to), 0); }));
    EXPECT_EQ(r.header("Content-Length"), "1000000");
    // Up to the new end the file's bytes. Those beyond it went to the socket
    // before the cut without a copy, and the kernel may zero them with the
    // cut page cache: they are not compared.
    EXPECT_GE(r.body.size(), (size_t) to);
    EXPECT_LT(r.body.size(), content.size());
    EXPECT_TRUE(r.body.substr(0, (size_t) to) == content.substr(0, (size_t) to));
    EXPECT_TRUE(sc.c->draining);  // the rest of the body never comes
    EXPECT_FALSE(sc.c->responding);
    EXPECT_NE(log.text.find("body short by " +
                            std::to_string(content.size() - r.body.size())),
              std::string::npos)
        << log.text;
  }
}

TEST_F(SendFile, FileThatGrowsWhileStreamingSendsTheAnnouncedLength) {
  std::string content = pattern(200000);
  std::string f = d.write("log.txt", content);
  SockConn sc;
  tq_http_serve_file(sc.c, sc.request("GET", "/log.txt"), f.c_str(), &opts);
  Response r(sc.respond([&] {
    FILE *fp = fopen(f.c_str(), "a");
    fputs(std::string(100000, 'x').c_str(), fp);
    fclose(fp);
  }));
  EXPECT_TRUE(r.body == content);
  EXPECT_FALSE(sc.c->draining);
}

TEST_F(SendFile, PeerGoneClosesTheConnection) {
  std::string f = d.write("big.bin", pattern(500000));
  SockConn sc;
  tq_http_serve_file(sc.c, sc.request("GET", "/big.bin"), f.c_str(), &opts);
  sc.take_tx();
  ::close(sc.peer);
  sc.peer = -1;
  long zero = 0;
  tq_call(sc.c, TQ_EV_WRITE, &zero);
  EXPECT_TRUE(sc.c->closing);
  sc.close();  // the close event ends the body; the leak check sees the file
}

}  // namespace
