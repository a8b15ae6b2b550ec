// The poll loop over real loopback sockets: accept, reads, writes, closes,
// limits and the readiness masks registered in the epoll set.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core_server.h"

namespace {

const char *const kEventNames[] = {
    "ERROR", "OPEN", "POLL",  "RESOLVE",  "CONNECT", "ACCEPT",  "TLS_HS", "READ",
    "WRITE", "CLOSE", "HTTP_MSG", "HTTP_CHUNK", "WS_OPEN", "WS_MSG", "WS_CTL"};

struct Event {
  unsigned long id;
  std::string text;  // name, with the count or error text after a ':'
};

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Bare connections (tq_listen) whose events are recorded. The server's
// settings hold: one accept per poll, so that each poll's effects can be
// told apart (AcceptsABurstInOnePoll takes more), and no idle wait
// (IdleWaitLastsUntilTheNearestDeadline sets one).
class Loop : public Server {
 protected:
  void SetUp() override { start(tq_listen, record); }

  static void record(tq_conn *c, int ev, void *ev_data, void *fn_data) {
    // Server::start passes itself as a Server *.
    Loop *t = static_cast<Loop *>(static_cast<Server *>(fn_data));
    std::string text = kEventNames[ev];
    if (ev == TQ_EV_READ || ev == TQ_EV_WRITE) {
      text += ":" + std::to_string(*static_cast<long *>(ev_data));
    }
    if (ev == TQ_EV_ERROR) text += std::string(":") + (const char *) ev_data;
    if (ev != TQ_EV_POLL) t->events.push_back({c->id, text});
    if (t->on_event) t->on_event(c, ev, ev_data);
  }

  // The events of connection id, from the index-th event recorded on.
  std::string seq(unsigned long id, size_t from = 0) const {
    std::string out;
    for (size_t i = from; i < events.size(); i++) {
      if (events[i].id != id) continue;
      if (!out.empty()) out += ' ';
      out += events[i].text;
    }
    return out;
  }

  uint16_t port() const { return lsn->local.port; }

  void close_client(int fd) {
    for (int &c : clients) {
      if (c == fd) c = -1;
    }
    close(fd);
  }

  tq_conn *find(unsigned long id) {
    for (tq_conn *c = mgr.connections; c != NULL; c = c->next) {
      if (c->id == id) return c;
    }
    return NULL;
  }

  // Reads n bytes from fd while the loop keeps writing.
  std::string receive(int fd, size_t n) {
    std::string got;
    char buf[65536];
    for (int i = 0; i < 20000 && got.size() < n; i++) {
      tq_mgr_poll(&mgr, 1);
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) got.append(buf, (size_t) r);
      if (r == 0) break;
    }
    return got;
  }

  long written(unsigned long id, int *count) const {
    long sum = 0;
    *count = 0;
    for (const Event &e : events) {
      if (e.id == id && e.text.rfind("WRITE:", 0) == 0) {
        sum += std::stol(e.text.substr(6));
        (*count)++;
      }
    }
    return sum;
  }

  // Pins the thread to the CPU it runs on until the test ends, so that
  // every sample of a connection's input CPU finds the same one.
  void pin_here() {
    ASSERT_EQ(sched_getaffinity(0, sizeof(unpinned), &unpinned), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    pinned = true;
  }
  void TearDown() override {
    if (pinned) sched_setaffinity(0, sizeof(unpinned), &unpinned);
    Server::TearDown();
  }

  // n clients, each accepted before the next connects: connections 2 on.
  void open_accepted(int *fds, int n) {
    for (int i = 0; i < n; i++) {
      fds[i] = client();
      ASSERT_TRUE(poll_until([&] { return find(2 + i) != NULL; }));
    }
  }

  // The ids of the events recorded from the index-th on, in order.
  std::string ids_since(size_t mark) const {
    std::string ids;
    for (size_t i = mark; i < events.size(); i++) ids += std::to_string(events[i].id);
    return ids;
  }

  std::vector<Event> events;
  cpu_set_t unpinned;
  bool pinned = false;
};

int int_opt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// A burst of connections is taken in one poll, up to the limit per turn,
// so that the short listen backlog does not overflow.
TEST_F(Loop, AcceptsABurstInOnePoll) {
  mgr.limits.accepts_per_turn = 3;
  int fds[4];
  for (int &fd : fds) fd = client();
  usleep(20000);  // every handshake done: all four wait in the queue
  tq_mgr_poll(&mgr, 1000);
  EXPECT_NE(find(4), nullptr);
  EXPECT_EQ(find(5), nullptr) << "more than the limit in one poll";
  ASSERT_TRUE(poll_until([&] { return find(5) != NULL; }));
  EXPECT_TRUE(log.messages("accept_conn").size() == 4u) << log.text;
  EXPECT_EQ(log.text.find("accept failed"), std::string::npos);
}

// What a streaming body's turn is chosen by: each wait counts the
// connections it reported ready and those open, listeners and bodies
// streaming to their sockets left out of both.
TEST_F(Loop, EachWaitCountsTheConnectionsReadyAndOpen) {
  int a = client();
  client();
  ASSERT_TRUE(poll_until([&] { return accepted() == 2; }));
  tq_mgr_poll(&mgr, 1);
  EXPECT_EQ(mgr.priv.waiting, 0u);
  EXPECT_EQ(mgr.priv.others_open, 2u);

  size_t mark = events.size();
  send_text(a, "x");
  ASSERT_TRUE(poll_until([&] { return !seq(2, mark).empty(); }));
  EXPECT_EQ(mgr.priv.waiting, 1u);
  EXPECT_EQ(mgr.priv.others_open, 2u);

  // A body streaming from its file: writable in every turn, counted in
  // neither.
  find(3)->streaming = 1;
  tq_mgr_poll(&mgr, 1);
  EXPECT_EQ(mgr.priv.waiting, 0u);
  EXPECT_EQ(mgr.priv.others_open, 1u);
  find(3)->streaming = 0;

  client();  // a connection to accept waits; it is open from the next wait
  ASSERT_TRUE(poll_until([&] { return mgr.priv.waiting == 1 && accepted() == 3; }));
  EXPECT_EQ(mgr.priv.others_open, 2u);
  tq_mgr_poll(&mgr, 1);
  EXPECT_EQ(mgr.priv.others_open, 3u);
}

// The connections a wait reports take their turns in the order their input
// arrived, not in the list's (newest first).
TEST_F(Loop, TurnsFollowTheOrderTheInputArrived) {
  ASSERT_NO_FATAL_FAILURE(pin_here());
  int fds[3];
  ASSERT_NO_FATAL_FAILURE(open_accepted(fds, 3));
  size_t mark = events.size();
  for (int fd : fds) ASSERT_EQ(send(fd, "x", 1, 0), 1);  // 2, 3, 4
  tq_mgr_poll(&mgr, 1000);
  EXPECT_EQ(ids_since(mark), "234");
}

// A body streaming from its file takes its turn after the other connections
// the wait reported, even when its socket was ready first: a request that
// came in during its last call is answered before its next one.
TEST_F(Loop, StreamingBodyTakesItsTurnAfterTheOthersReported) {
  ASSERT_NO_FATAL_FAILURE(pin_here());
  int fds[3];
  ASSERT_NO_FATAL_FAILURE(open_accepted(fds, 3));
  find(2)->streaming = 1;  // writable in every wait, reported before the input
  tq_mgr_poll(&mgr, 1);
  size_t mark = events.size();
  for (int fd : fds) ASSERT_EQ(send(fd, "x", 1, 0), 1);  // 2, 3, 4
  tq_mgr_poll(&mgr, 1000);
  EXPECT_EQ(ids_since(mark), "342");
  find(2)->streaming = 0;
}

TEST_F(Loop, AcceptsOnePerPollReadsBurstsAndSeesPeerClose) {
  EXPECT_EQ(lsn->id, 1u);
  EXPECT_EQ(seq(1), "OPEN");
  EXPECT_TRUE(fcntl(mgr.wait_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, lsn->sock), 0x19);

  int a = client();
  int b = client();
  tq_mgr_poll(&mgr, 1000);
  EXPECT_EQ(seq(2), "OPEN ACCEPT");
  EXPECT_EQ(find(3), nullptr) << "two accepts in one poll";
  ASSERT_TRUE(poll_until([&] { return find(3) != NULL; }));
  EXPECT_EQ(seq(3), "OPEN ACCEPT");

  tq_conn *c = find(2);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->accepted);
  EXPECT_EQ(c->handler_data, this);
  EXPECT_EQ(memcmp(&c->local, &lsn->local, sizeof(tq_addr)), 0);
  EXPECT_TRUE(fcntl(c->sock, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(c->sock, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(int_opt(c->sock, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_opt(c->sock, SOL_SOCKET, SO_KEEPALIVE), 1);
  struct sockaddr_in mine;
  socklen_t len = sizeof(mine);
  getsockname(a, (struct sockaddr *) &mine, &len);
  EXPECT_EQ(c->peer.port, mine.sin_port);
  std::string accepted = " accepted 127.0.0.1:" +
                         std::to_string(ntohs(mine.sin_port)) +
                         " -> 127.0.0.1:" + std::to_string(ntohs(port()));
  std::vector<std::string> lines = log.messages("accept_conn");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(0, 4), "2 0x");
  EXPECT_NE(lines[0].find(accepted), std::string::npos) << lines[0];

  size_t mark = events.size();
  ASSERT_EQ(send(a, "hello", 5, 0), 5);
  ASSERT_TRUE(poll_until([&] { return !seq(2, mark).empty(); }));
  ASSERT_EQ(send(a, "abc", 3, 0), 3);
  c->hexdump = 1;
  tq_log_set(TQ_LOG_VERBOSE);
  ASSERT_TRUE(poll_until([&] { return seq(2, mark) != "READ:5"; }));
  tq_log_set(TQ_LOG_DEBUG);
  EXPECT_EQ(seq(2, mark), "READ:5 READ:3");
  EXPECT_EQ(std::string((char *) c->rx.data, c->rx.length), "helloabc");
  c->hexdump = 0;
  lines = log.messages("tq_mgr_poll");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "2 r- tchrc"), lines.end());
  std::string dump = "\n-- 2 127.0.0.1:" + std::to_string(ntohs(port())) +
                     " <- 127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) +
                     " 3\n0000  61 62 63";
  EXPECT_NE(log.text.find(dump), std::string::npos) << log.text;

  mark = events.size();
  // The peer's orderly end is told by a read of nothing, while the
  // connection could still answer, then the close.
  close_client(a);
  ASSERT_TRUE(poll_until([&] { return find(2) == NULL; }));
  EXPECT_EQ(seq(2, mark), "READ:0 CLOSE");
  EXPECT_EQ(seq(3), "OPEN ACCEPT");
  (void) b;
}

TEST_F(Loop, LargeResponseIsWrittenOverSeveralPollsThenMaskDropsOutput) {
  on_event = [](tq_conn *c, int ev, void *) {
    int small = 4096;  // far below the response, so one send cannot take it
    if (ev == TQ_EV_ACCEPT) {
      setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
  };
  int a = client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  tq_conn *c = find(2);
  const std::string body = pattern(512 * 1024);
  ASSERT_TRUE(tq_send(c, body.data(), body.size()));
  for (int i = 0; i < 4; i++) tq_mgr_poll(&mgr, 5);
  int writes;
  EXPECT_GT(written(2, &writes), 0);
  EXPECT_GT(c->tx.length, 0u);
  EXPECT_EQ(c->tx.length + (size_t) written(2, &writes), body.size());
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, c->sock), 0x1d);

  EXPECT_EQ(receive(a, body.size()), body);
  EXPECT_EQ((size_t) written(2, &writes), body.size());
  EXPECT_GT(writes, 1);
  EXPECT_EQ(c->tx.length, 0u);
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, c->sock), 0x19);

  // Draining: the last bytes go out, then the connection closes.
  tq_send(c, "bye", 3);
  c->draining = 1;
  ASSERT_TRUE(poll_until([&] { return find(2) == NULL; }));
  char buf[8];
  EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 3);
  EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 0);
}

// An answer queued in the turn of its request goes out in that turn: the
// connection is never registered for output unless the send falls short.
// Once it is answered and idle, the connection keeps no buffer.
TEST_F(Loop, OutputOfTheTurnIsSentAtOnceWithoutOutputInterest) {
  on_event = [](tq_conn *c, int ev, void *ev_data) {
    if (ev == TQ_EV_READ && *(long *) ev_data > 0) {
      tq_iobuf_del(&c->rx, 0, c->rx.length);
      tq_send(c, "pong", 4);
    }
  };
  int a = client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  tq_conn *c = find(2);
  for (int round = 0; round < 3; round++) {
    size_t mark = events.size();
    ASSERT_EQ(send(a, "ping", 4, 0), 4);
    ASSERT_TRUE(poll_until([&] { return seq(2, mark).size() > 0; }));
    EXPECT_EQ(seq(2, mark), "READ:4 WRITE:4");
    EXPECT_EQ(epoll_mask_of(mgr.wait_fd, c->sock), 0x19);
    tq_mgr_poll(&mgr, 5);  // a turn without a read: idle
    EXPECT_EQ(c->rx.capacity + c->tx.capacity, 0u);
    EXPECT_EQ(mgr.buffer_total, 0u);
    char buf[8];
    ASSERT_EQ(recv(a, buf, sizeof(buf), MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
  }
}

// While a body handler deletes every piece as it arrives (rx_bulk), one read
// takes up to limits.bulk_read and rx keeps that size between turns, in the
// budget's count; without the flag reads stay within one granule, and the
// idle connection gives rx back.
TEST_F(Loop, BulkReadsTakeLargePiecesWhileTheFlagIsSet) {
  struct Case {
    bool bulk;
    uint32_t limit;
    long most;  // the largest read allowed
  } cases[] = {{true, 65536, 65536}, {true, 16384, 16384}, {false, 65536, 2048}};
  const std::string data = pattern(1 << 20);
  unsigned long id = 1;
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.bulk) + " " + std::to_string(tc.limit));
    mgr.limits.bulk_read = tc.limit;
    long largest = 0;
    size_t got = 0, kept = 0;
    on_event = [&](tq_conn *c, int ev, void *ev_data) {
      if (ev == TQ_EV_ACCEPT) c->rx_bulk = tc.bulk;
      if (ev == TQ_EV_POLL && c->accepted && c->rx_bulk) {
        kept = std::max(kept, c->rx.capacity);
        EXPECT_EQ(mgr.buffer_total, c->rx.capacity + c->tx.capacity);
      }
      if (ev == TQ_EV_READ && *(long *) ev_data > 0) {
        largest = std::max(largest, *(long *) ev_data);
        got += c->rx.length;
        tq_iobuf_del(&c->rx, 0, c->rx.length);
      }
    };
    int a = client();
    id++;
    ASSERT_TRUE(poll_until([&] { return find(id) != NULL; }));
    size_t sent = 0;
    ASSERT_TRUE(poll_until([&] {
      ssize_t n = send(a, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += (size_t) n;
      return got == data.size();
    }, 100000));
    EXPECT_LE(largest, tc.most);
    EXPECT_GT(largest, tc.most / 2);
    tq_mgr_poll(&mgr, 5);  // a turn without a read
    tq_conn *c = find(id);
    EXPECT_EQ(kept, tc.bulk ? (size_t) tc.limit : 0u);
    EXPECT_EQ(c->rx.capacity, tc.bulk ? (size_t) tc.limit : 0u);
    c->rx_bulk = 0;  // the body has ended
    tq_mgr_poll(&mgr, 5);
    EXPECT_EQ(c->rx.capacity, 0u);
    EXPECT_EQ(mgr.buffer_total, 0u);
    close_client(a);
    ASSERT_TRUE(poll_until([&] { return find(id) == NULL; }));
  }
}

// With nothing to drive, the wait lasts until the nearest deadline (here a
// first-byte timeout), so a few polls reach it; something that needs the
// tick (a program counted in ticking, a response in progress) keeps the
// wait at the interval asked for. Counted in polls, not in time.
TEST_F(Loop, IdleWaitLastsUntilTheNearestDeadline) {
  struct Case {
    const char *what;
    bool ticking, responding;
    int fewest, most;  // polls of 5 ms until the 300 ms timeout fires
  } cases[] = {
      {"idle", false, false, 1, 6},
      {"a program runs", true, false, 30, 1000},
      {"a response in progress", false, true, 30, 1000},
  };
  mgr.limits.idle_wait_ms = 1000;
  mgr.limits.first_byte_ms = 300;
  unsigned long id = 1;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    client();
    id++;
    ASSERT_TRUE(poll_until([&] { return find(id) != NULL; }));
    find(id)->responding = tc.responding;
    mgr.ticking = tc.ticking;
    int polls = 0;
    while (find(id) != NULL && polls < 1000) {
      tq_mgr_poll(&mgr, 5);
      polls++;
    }
    mgr.ticking = 0;
    EXPECT_EQ(find(id), nullptr);
    EXPECT_GE(polls, tc.fewest);
    EXPECT_LE(polls, tc.most);
  }
}

// Nothing pending and no deadline: the wait has no timeout at all, so that
// an idle device does not wake. A connection made 300 ms later ends it.
TEST_F(Loop, IdleWithoutDeadlineWaitsForAnEvent) {
  mgr.limits.idle_wait_ms = 0;
  std::thread later([&] {
    usleep(300 * 1000);
    client();
  });
  // The first poll has no quiet one before it and waits its 5 ms; every
  // later one waits until the connection comes (a 5 ms tick would take
  // some 60 polls).
  int polls = 0;
  while (find(2) == NULL && polls < 1000) {
    tq_mgr_poll(&mgr, 5);
    polls++;
  }
  later.join();
  EXPECT_NE(find(2), nullptr);
  EXPECT_LE(polls, 3);
}

// A datagram socket the caller opened and bound is listed as a connection:
// each datagram is a read event with its sender as the peer (an empty one,
// which anyone on the network may send, is dropped and closes nothing), and a
// deadline its handler sets ends an idle wait without closing it (the
// loop's timeouts are those of streams), which is how the mDNS responder's
// steps wake the loop.
TEST_F(Loop, DatagramSocketOfTheCallerIsReadAndWokenByItsDeadline) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, (struct sockaddr *) &sa, sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd, (struct sockaddr *) &sa, &len);
  tq_conn *c = tq_datagram_conn(&mgr, fd, record, static_cast<Server *>(this));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int out = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(out, "", 0, 0, (struct sockaddr *) &sa, sizeof(sa)), 0);
  for (int i = 0; i < 3; i++) tq_mgr_poll(&mgr, 1);
  ASSERT_EQ(find(c->id), c);
  ASSERT_EQ(sendto(out, "ping", 4, 0, (struct sockaddr *) &sa, sizeof(sa)), 4);
  ASSERT_TRUE(poll_until([&] { return seq(c->id) == "READ:4"; }));
  EXPECT_EQ(std::string((char *) c->rx.data, c->rx.length), "ping");
  struct sockaddr_in from;
  len = sizeof(from);
  getsockname(out, (struct sockaddr *) &from, &len);
  EXPECT_EQ(c->peer.port, from.sin_port);
  tq_iobuf_del(&c->rx, 0, c->rx.length);
  close(out);

  for (int i = 0; i < 5; i++) tq_mgr_poll(&mgr, 1);  // quiet now
  mgr.limits.idle_wait_ms = 1000;  // the bound, were the deadline not seen
  uint64_t start = tq_millis();
  c->deadline = start + 200;
  tq_mgr_poll(&mgr, 1);
  EXPECT_GE(tq_millis(), c->deadline);
  EXPECT_LT(tq_millis() - start, 900u);
  EXPECT_EQ(find(c->id), c);
}


TEST_F(Loop, ReceiveBufferLimitFailsTheConnection) {
  on_event = [](tq_conn *c, int ev, void *) {
    // Start just below the limit instead of streaming 3 MiB through the
    // loop 2048 bytes per poll.
    if (ev == TQ_EV_ACCEPT) tq_iobuf_add(&c->rx, 0, NULL, 3145728 - 100);
  };
  int a = client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  EXPECT_EQ(find(2)->rx.capacity, 3145728u);
  std::string more(200, 'm');
  ASSERT_EQ(send(a, more.data(), more.size(), 0), 200);
  ASSERT_TRUE(poll_until([&] { return find(2) == NULL; }));
  EXPECT_EQ(seq(2), "OPEN ACCEPT READ:100 ERROR:max_recv_buf_size reached CLOSE");
  std::vector<std::string> lines = log.messages("tq_error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 4), "2 0x");
  EXPECT_NE(lines[0].find(" max_recv_buf_size reached"), std::string::npos);
}

// A client that sends requests and never reads the responses must not make
// tx grow without limit: at 3 MiB the connection is not read any more, and
// not watched for input, until the peer has taken output.
TEST_F(Loop, FullSendBufferPausesReadingUntilItDrains) {
  const std::string response = pattern(4 * 1024 * 1024);
  on_event = [&](tq_conn *c, int ev, void *ev_data) {
    int small = 4096;
    if (ev == TQ_EV_ACCEPT) {
      setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    if (ev == TQ_EV_READ && *(long *) ev_data > 0) {
      if (c->rx.data[0] == 'a') tq_send(c, response.data(), response.size());
      tq_iobuf_del(&c->rx, 0, c->rx.length);
    }
  };
  int a = client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  tq_conn *c = find(2);
  ASSERT_EQ(send(a, "a", 1, 0), 1);
  // The send right after the read takes what the socket holds.
  ASSERT_TRUE(poll_until([&] { return seq(2).rfind("OPEN ACCEPT READ:1", 0) == 0; }));
  for (int i = 0; i < 10; i++) tq_mgr_poll(&mgr, 5);
  ASSERT_GE(c->tx.length, 3145728u);

  size_t mark = events.size();
  ASSERT_EQ(send(a, "b", 1, 0), 1);
  for (int i = 0; i < 5; i++) tq_mgr_poll(&mgr, 5);
  EXPECT_EQ(seq(2, mark).find("READ"), std::string::npos);
  EXPECT_TRUE(c->read_paused);
  // Without input interest the pending "b" cannot wake the wait.
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, c->sock), 0x1c);

  int big = 1 << 20;
  setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  EXPECT_EQ(receive(a, response.size()), response);
  EXPECT_NE(seq(2, mark).find("READ:1"), std::string::npos);
  EXPECT_FALSE(c->read_paused);
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, c->sock), 0x19);
}

// A handler may take queued bytes back after the wait found the socket
// writable; the write step must not mistake the empty send for a failure.
TEST_F(Loop, SendBufferEmptiedBeforeTheWriteStepKeepsTheConnection) {
  on_event = [](tq_conn *c, int ev, void *) {
    if (ev == TQ_EV_POLL && c->tx.length > 0) {
      tq_iobuf_del(&c->tx, 0, c->tx.length);
    }
  };
  client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  tq_conn *c = find(2);
  tq_send(c, "x", 1);
  for (int i = 0; i < 3; i++) tq_mgr_poll(&mgr, 5);
  EXPECT_EQ(find(2), c);
  EXPECT_EQ(seq(2), "OPEN ACCEPT");
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, c->sock), 0x19);
}

TEST_F(Loop, AcceptedDescriptorOf1024OrMoreIsRefused) {
  RlimitGuard limits;
  if (!limits.set_soft(limits.saved.rlim_cur > 1200 ? limits.saved.rlim_cur
                                                     : 1200)) {
    GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 1200";
  }
  ASSERT_EQ(limits.fill(1024), 1023);
  int a = client();
  ASSERT_GE(a, 1024);
  tq_mgr_poll(&mgr, 1000);
  EXPECT_EQ(mgr.connections, lsn);
  EXPECT_EQ(mgr.last_conn_id, 1u);
  EXPECT_EQ(seq(2), "");
  std::vector<std::string> lines = log.messages("accept_conn");
  ASSERT_EQ(lines.size(), 1u);
  long fd = -1;
  ASSERT_EQ(sscanf(lines[0].c_str(), "%ld > 1024", &fd), 1) << lines[0];
  EXPECT_GE(fd, 1024);
  char buf[4];
  EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 0);  // the server closed it
}

// Out of descriptors, a level-triggered listener stays readable: it must be
// taken out of the wait until a connection closes, not retried every poll.
TEST_F(Loop, AcceptOutOfDescriptorsPausesUntilAConnectionCloses) {
  int a = client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  int b = socket(AF_INET, SOCK_STREAM, 0);
  clients.push_back(b);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = port();
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Nothing that may need a descriptor (test assertions included) runs
  // while they are exhausted.
  double elapsed;
  int mask, dup_errno;
  {
    RlimitGuard limits;
    ASSERT_TRUE(limits.set_soft(256));
    limits.fill(1 << 30);
    dup_errno = dup(limits.fillers[0]) < 0 ? errno : 0;
    connect(b, (struct sockaddr *) &sa, sizeof(sa));
    tq_mgr_poll(&mgr, 1000);
    double t0 = now_ms();
    for (int i = 0; i < 3; i++) tq_mgr_poll(&mgr, 30);
    elapsed = now_ms() - t0;
    close(limits.fillers.back());
    limits.fillers.pop_back();
    mask = epoll_mask_of(mgr.wait_fd, lsn->sock);
  }
  EXPECT_EQ(dup_errno, EMFILE);
  EXPECT_GE(elapsed, 80.0) << "the paused listener woke the wait";
  std::vector<std::string> lines = log.messages("accept_conn");
  ASSERT_EQ(lines.size(), 2u);  // client a, then the single failure
  EXPECT_EQ(lines[1], "1 accept failed, errno " + std::to_string(EMFILE));
  EXPECT_TRUE(lsn->accept_paused);
  EXPECT_EQ(mgr.priv.paused_listeners, 1u);
  EXPECT_EQ(mask, 0x18);

  // A closed connection gives a descriptor back: the listener accepts b.
  close_client(a);
  ASSERT_TRUE(poll_until([&] { return find(3) != NULL; }));
  EXPECT_EQ(seq(2), "OPEN ACCEPT READ:0 CLOSE");
  EXPECT_EQ(seq(3), "OPEN ACCEPT");
  EXPECT_FALSE(lsn->accept_paused);
  EXPECT_EQ(mgr.priv.paused_listeners, 0u);
  EXPECT_EQ(epoll_mask_of(mgr.wait_fd, lsn->sock), 0x19);
}

TEST_F(Loop, UnusableListeningUrlsFailWithTheirReason) {
  std::string in_use = "http://127.0.0.1:" + std::to_string(ntohs(port()));
  struct Case {
    const char *url;
    std::string reason;
  } cases[] = {
      {"http://device.local:0", "invalid listening URL: http://device.local:0"},
      // The port of the fixture's listener is taken.
      {in_use.c_str(), "bind: " + std::to_string(EADDRINUSE)},
  };
  unsigned long id = mgr.last_conn_id;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.url);
    log.text.clear();
    EXPECT_EQ(tq_listen(&mgr, tc.url, record, this), nullptr);
    EXPECT_EQ(mgr.last_conn_id, ++id) << "a failed listener uses its number";
    EXPECT_EQ(mgr.connections, lsn);
    std::vector<std::string> lines = log.messages("tq_open_listener");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], tc.reason);
    lines = log.messages("tq_listen");
    ASSERT_EQ(lines.size(), 1u);
    std::string failed = std::string("Failed: ") + tc.url + ", errno ";
    EXPECT_EQ(lines[0].substr(0, failed.size()), failed);
  }
  EXPECT_EQ(seq(2) + seq(3), "");
}

// When a response ends during a connection's turn (in its poll event, or as
// a streamed body runs out in a write event), a read event of 0 bytes lets
// the protocol handler parse requests already waiting in rx.
TEST_F(Loop, ReadRestartsWhenRespondingEndsDuringTheTurn) {
  enum Mode { kEndInPoll, kEndInWrite, kEndInWriteAndClose };
  struct Case {
    Mode mode;
    const char *want;
  } cases[] = {
      {kEndInPoll, "READ:1 READ:0"},
      // The response in progress is told before its output is sent.
      {kEndInWrite, "READ:1 WRITE:0 WRITE:1 READ:0"},
      {kEndInWriteAndClose, "READ:1 WRITE:0 WRITE:1 CLOSE"},
  };
  unsigned long id = 1;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.want);
    on_event = [&](tq_conn *c, int ev, void *ev_data) {
      if (ev == TQ_EV_READ && *(long *) ev_data > 0) {
        c->responding = 1;
        if (tc.mode != kEndInPoll) tq_send(c, "x", 1);
      }
      if (ev == TQ_EV_POLL && tc.mode == kEndInPoll) c->responding = 0;
      if (ev == TQ_EV_WRITE && *(long *) ev_data > 0) {
        c->responding = 0;
        if (tc.mode == kEndInWriteAndClose) c->closing = 1;
      }
    };
    int a = client();
    id++;
    ASSERT_TRUE(poll_until([&] { return find(id) != NULL; }));
    size_t mark = events.size();
    ASSERT_EQ(send(a, "q", 1, 0), 1);
    std::string want = tc.want;
    poll_until([&] { return seq(id, mark).size() >= want.size(); });
    for (int i = 0; i < 3; i++) tq_mgr_poll(&mgr, 5);
    EXPECT_EQ(seq(id, mark), want);
    close_client(a);
    poll_until([&] { return find(id) == NULL; });
  }
}

TEST_F(Loop, ManagerReleaseClosesEveryConnection) {
  client();
  ASSERT_TRUE(poll_until([&] { return find(2) != NULL; }));
  size_t mark = events.size();
  tq_mgr_free(&mgr);
  EXPECT_EQ(mgr.connections, nullptr);
  EXPECT_EQ(mgr.wait_fd, -1);
  EXPECT_EQ(seq(2, mark) + "," + seq(1, mark), "CLOSE,CLOSE");
  EXPECT_EQ(log.messages("tq_mgr_free").back(), "All connections closed");
}

}  // namespace
