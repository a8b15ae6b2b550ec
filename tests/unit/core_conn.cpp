// Connection records without sockets: numbering, delivery order, errors and
// release.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "net.h"

namespace {

struct Trace {
  std::vector<std::string> calls;
  tq_event_fn install_on_close = NULL;  // proto to switch to on TQ_EV_CLOSE
  bool listed_during_close = true;
  std::string rx_during_close;
  std::string error_text;
};

bool is_listed(tq_conn *c) {
  for (tq_conn *p = c->owner->connections; p != NULL; p = p->next) {
    if (p == c) return true;
  }
  return false;
}

void user_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  Trace *t = static_cast<Trace *>(fn_data);
  t->calls.push_back("user:" + std::to_string(ev));
  if (ev == TQ_EV_ERROR) t->error_text = static_cast<const char *>(ev_data);
  if (ev == TQ_EV_CLOSE) {
    t->listed_during_close = is_listed(c);
    t->rx_during_close.assign(reinterpret_cast<char *>(c->rx.data),
                              c->rx.length);
  }
}

void proto_b(tq_conn *c, int ev, void *, void *) {
  static_cast<Trace *>(c->handler_data)->calls.push_back("b:" +
                                                         std::to_string(ev));
}

void proto_a(tq_conn *c, int ev, void *, void *) {
  Trace *t = static_cast<Trace *>(c->handler_data);
  t->calls.push_back("a:" + std::to_string(ev));
  // A protocol handler that raises an event of its own: the user handler
  // sees it first, then the protocol handler again.
  if (ev == TQ_EV_READ) tq_call(c, TQ_EV_HTTP_MSG, NULL);
  if (ev == TQ_EV_CLOSE && t->install_on_close) c->proto = t->install_on_close;
}

void installs_a(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  user_cb(c, ev, ev_data, fn_data);
  if (ev == TQ_EV_OPEN) c->proto = proto_a;
}

// Two handlers that keep handing the connection to each other on close.
void ping_cb(tq_conn *c, int ev, void *, void *);
void pong_cb(tq_conn *c, int ev, void *, void *) {
  static_cast<Trace *>(c->handler_data)->calls.push_back("pong");
  if (ev == TQ_EV_CLOSE) c->proto = ping_cb;
}
void ping_cb(tq_conn *c, int ev, void *, void *) {
  static_cast<Trace *>(c->handler_data)->calls.push_back("ping");
  if (ev == TQ_EV_CLOSE) c->proto = pong_cb;
}

class Conn : public ::testing::Test {
 protected:
  void SetUp() override { tq_mgr_init(&mgr); }
  void TearDown() override { close(mgr.wait_fd); }

  tq_conn *listed(tq_event_fn fn) {
    tq_conn *c = tq_alloc_conn(&mgr);
    c->handler = fn;
    c->handler_data = &trace;
    c->next = mgr.connections;
    mgr.connections = c;
    return c;
  }

  tq_mgr mgr;
  Trace trace;
};

TEST_F(Conn, NumbersCountFromOneAndRecordsStartClean) {
  EXPECT_EQ(mgr.last_conn_id, 0u);
  tq_conn *a = tq_alloc_conn(&mgr);
  tq_conn *b = tq_alloc_conn(&mgr);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(mgr.connections, nullptr);  // the caller links it
  EXPECT_EQ(a->owner, &mgr);
  EXPECT_EQ(a->rx.granule, 2048u);
  EXPECT_EQ(a->tx.granule, 2048u);
  EXPECT_EQ(a->sock, -1);
  for (char ch : a->scratch) EXPECT_EQ(ch, 0);
  free(a);
  free(b);
  tq_conn *c = tq_alloc_conn(&mgr);
  EXPECT_EQ(c->id, 3u);  // numbers are never reused
  free(c);
}

// Every row of net.h's list of limits reaches a new manager with its
// default, so that tests built on tq_mgr_init run with every limit.
TEST_F(Conn, ManagerStartsWithEveryLimitAtItsDefault) {
#define EXPECT_DEFAULT(kind, field, type, value, setting, reason) \
  EXPECT_EQ(mgr.limits.field, (type) value) << #setting;
  TQ_LIMITS(EXPECT_DEFAULT)
#undef EXPECT_DEFAULT
}

TEST_F(Conn, UserHandlerFirstThenProtocolHandlerReadAfresh) {
  tq_conn *c = listed(installs_a);
  tq_call(c, TQ_EV_OPEN, NULL);   // installs proto_a, which gets it too
  tq_call(c, TQ_EV_READ, NULL);   // proto_a raises TQ_EV_HTTP_MSG inside
  std::vector<std::string> want = {"user:1", "a:1",     "user:7",
                                   "a:7",    "user:10", "a:10"};
  EXPECT_EQ(trace.calls, want);
  c->closing = 1;
  tq_close_conn(c);
}

TEST_F(Conn, ErrorCutsTo63CharactersAndMarksClosing) {
  LogCapture log(TQ_LOG_ERROR);
  tq_conn *c = listed(user_cb);
  std::string long_text(100, 'e');
  long_text[62] = 'L';  // the last character kept
  tq_error(c, "%s", long_text.c_str());
  EXPECT_TRUE(c->closing);
  EXPECT_EQ(trace.error_text, long_text.substr(0, 63));
  std::vector<std::string> lines = log.messages("tq_error");
  ASSERT_EQ(lines.size(), 1u);
  std::string suffix = " " + long_text.substr(0, 63);
  EXPECT_EQ(lines[0].substr(0, 2), "1 ");
  ASSERT_GE(lines[0].size(), suffix.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
  tq_close_conn(c);
}

TEST_F(Conn, CloseUnlinksBeforeTheEventAndKeepsBuffers) {
  LogCapture log(TQ_LOG_DEBUG);
  tq_conn *older = listed(user_cb);
  tq_conn *c = listed(user_cb);
  tq_send(c, "x", 1);
  tq_iobuf_add(&c->rx, 0, "pending", 7);
  tq_close_conn(c);
  EXPECT_FALSE(trace.listed_during_close);
  EXPECT_EQ(trace.rx_during_close, "pending");
  EXPECT_EQ(mgr.connections, older);
  EXPECT_EQ(older->next, nullptr);
  std::vector<std::string> lines = log.messages("tq_close_conn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 2), "2 ");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 7), " closed");
  tq_close_conn(older);
}

// A request that completes only at the peer's close is answered from inside
// TQ_EV_CLOSE, and a file response installs a new protocol handler holding
// an open file: that handler must get the close event too. The user handler
// gets it last.
TEST_F(Conn, CloseReachesProtocolHandlerInstalledDuringClose) {
  tq_conn *c = listed(user_cb);
  c->proto = proto_a;
  trace.install_on_close = proto_b;
  tq_close_conn(c);
  std::vector<std::string> want = {"a:9", "b:9", "user:9"};
  EXPECT_EQ(trace.calls, want);
}

TEST_F(Conn, CloseHandoversAreBounded) {
  tq_conn *c = listed(NULL);
  c->proto = ping_cb;
  tq_close_conn(c);  // must return
  EXPECT_GE(trace.calls.size(), 2u);
  EXPECT_LE(trace.calls.size(), 16u);
}

}  // namespace
