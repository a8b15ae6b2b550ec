// A manager with a listener on 127.0.0.1 and loopback clients, for the tests
// of the poll loop, the limits and the timeouts; and a guard for the
// process's descriptor limit.
#ifndef TQ_TESTS_CORE_SERVER_H
#define TQ_TESTS_CORE_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "epoll_mask.h"
#include "log_capture.h"
#include "net.h"

class Server : public ::testing::Test {
 protected:
  using listen_fn = tq_conn *(*) (tq_mgr *, const char *, tq_event_fn, void *);

  void SetUp() override { start(tq_http_listen, dispatch); }

  // The manager and a listener on an ephemeral port of 127.0.0.1, made by
  // listen (tq_http_listen, or tq_listen for bare connections), whose
  // connections get fn with this fixture as their data.
  void start(listen_fn listen, tq_event_fn fn) {
    tq_log_set(TQ_LOG_DEBUG);
    tq_mgr_init(&mgr);
    mgr.limits.accepts_per_turn = 1;  // one accept per poll: steps stay apart
    // The clients act between polls, on this thread: a poll waits no
    // longer than it is asked to (a bound at most the interval).
    mgr.limits.idle_wait_ms = 1;
    lsn = listen(&mgr, "http://127.0.0.1:0", fn, this);
    ASSERT_NE(lsn, nullptr);
  }

  void TearDown() override {
    on_event = nullptr;
    tq_mgr_free(&mgr);
    for (int fd : clients) {
      if (fd >= 0) close(fd);
    }
    tq_log_set(TQ_LOG_INFO);
  }

  // Every request gets "ok" unless on_event says otherwise.
  static void dispatch(tq_conn *c, int ev, void *ev_data, void *fn_data) {
    Server *t = static_cast<Server *>(fn_data);
    if (t->on_event) {
      t->on_event(c, ev, ev_data);
    } else if (ev == TQ_EV_HTTP_MSG) {
      tq_http_reply(c, 200, "", "ok\n");
    }
  }

  // A client from the given loopback address, connected.
  int client(const char *from = "127.0.0.1", int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa.sin_addr);
    EXPECT_EQ(bind(fd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    sa.sin_port = lsn->local.port;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(connect(fd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    clients.push_back(fd);
    return fd;
  }

  void send_text(int fd, const std::string &s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), 0), (ssize_t) s.size());
  }

  // Polls until done or the number of polls runs out.
  bool poll_until(const std::function<bool()> &done, int polls = 2000) {
    for (int i = 0; i < polls && !done(); i++) tq_mgr_poll(&mgr, 5);
    return done();
  }

  // Polls until what fd has received contains want; what came is added to
  // *got where given.
  bool poll_until_received(int fd, const std::string &want, std::string *got = nullptr) {
    std::string mine;
    if (got == nullptr) got = &mine;
    bool closed = false;
    return poll_until([&] {
      *got += take(fd, &closed);
      return got->find(want) != std::string::npos;
    });
  }

  void poll_for_ms(int ms) {
    uint64_t end = tq_millis() + (uint64_t) ms;
    while (tq_millis() < end) tq_mgr_poll(&mgr, 5);
  }

  // Reads what the client has without waiting; *closed is set at the end
  // of the stream.
 public:
  static std::string take(int fd, bool *closed) {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) {
        got.append(buf, (size_t) r);
        continue;
      }
      if (r == 0 || (r < 0 && errno != EAGAIN)) *closed = true;
      return got;
    }
  }

 protected:
  // Polls until the server has closed fd; returns what came before.
  std::string until_closed(int fd, int polls = 2000) {
    std::string got;
    bool closed = false;
    for (int i = 0; i < polls && !closed; i++) {
      tq_mgr_poll(&mgr, 5);
      got += take(fd, &closed);
    }
    EXPECT_TRUE(closed) << "still open; received: " << got;
    return got;
  }

  size_t accepted() const {
    size_t n = 0;
    for (tq_conn *c = mgr.connections; c != NULL; c = c->next) n += c->accepted;
    return n;
  }

  tq_conn *newest() const { return mgr.connections->accepted ? mgr.connections : NULL; }

  LogCapture log;
  tq_mgr mgr;
  tq_conn *lsn = NULL;
  std::vector<int> clients;
  std::function<void(tq_conn *, int, void *)> on_event;
};

// Puts the process's descriptor limit back, and closes the descriptors it
// took, when it goes.
struct RlimitGuard {
  struct rlimit saved;
  std::vector<int> fillers;
  RlimitGuard() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~RlimitGuard() {
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  RlimitGuard(const RlimitGuard &) = delete;
  RlimitGuard &operator=(const RlimitGuard &) = delete;
  bool set_soft(rlim_t soft) {
    struct rlimit r = saved;
    r.rlim_cur = soft;
    return soft <= saved.rlim_max && setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  // Takes descriptors until the lowest free one is at least `until`, or the
  // limit stops it; returns the last one taken.
  int fill(int until) {
    int fd = open("/dev/null", O_RDONLY);
    while (fd >= 0) {
      fillers.push_back(fd);
      if (fd + 1 >= until) break;
      fd = dup(fd);
    }
    return fillers.empty() ? -1 : fillers.back();
  }
};

#endif  // TQ_TESTS_CORE_SERVER_H
