// Which connection makes room when descriptors run out (reclaim_victim),
// and which one the buffer budget fails: records in the states the
// protocol handlers leave them in, no sockets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/core.h"

namespace {

enum Kind { SILENT, HEAD, IDLE, WS, PINGED, BODY, SENDING, PREPARING, AWAITING };

struct Fixture_conn {
  const char *name;
  Kind kind;
  int addr;            // 127.0.0.<addr>
  uint64_t progress;   // when bytes last moved (recv_ms, sent_ms)
};

class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_mgr_init(&mgr);
    mgr.now = 100000;
  }
  void TearDown() override {
    while (mgr.connections != nullptr) {
      tq_conn *c = mgr.connections;
      mgr.connections = c->next;
      tq_iobuf_free(&c->rx);
      tq_iobuf_free(&c->tx);
      free(c);
    }
    tq_mgr_free(&mgr);
  }

  // A listed connection in the state the handlers leave for the kind; the
  // newest is listed first, as the loop lists them.
  tq_conn *add(const Fixture_conn &s) {
    tq_conn *c = tq_alloc_conn(&mgr);
    c->accepted = 1;
    c->sock = 1000 + (int) c->id;  // never used: no victim is closed here
    c->peer.addr4[0] = 127;
    c->peer.addr4[3] = (uint8_t) s.addr;
    c->evictable = s.kind <= IDLE || s.kind == BODY || s.kind == PREPARING;
    static const unsigned timers[] = {TQ_TIMER_FIRST_BYTE, TQ_TIMER_HEAD,
                                      TQ_TIMER_KEEPALIVE,  TQ_TIMER_WS_IDLE,
                                      TQ_TIMER_WS_PONG,    TQ_TIMER_BODY,
                                      TQ_TIMER_SEND,       TQ_TIMER_NONE,
                                      TQ_TIMER_NONE};
    timer_arm(c, timers[s.kind], 1000, mgr.now);
    c->recv_ms = s.progress;
    c->sent_ms = s.kind == SENDING ? s.progress : 0;
    c->websocket = s.kind == WS || s.kind == PINGED;
    c->awaiting = s.kind == AWAITING;
    c->next = mgr.connections;
    mgr.connections = c;
    reclaim_file(c);  // as the end of its turn files it
    names.push_back(s.name);
    return c;
  }

  std::string victim() {
    tq_conn *v = reclaim_victim(&mgr);
    return v == nullptr ? "none" : names[v->id - 1];
  }

  tq_mgr mgr;
  std::vector<std::string> names;
};

// Each case lists the connections oldest first and names the one closed.
TEST_F(Reclaim, TakesTheBusiestAddressThenItsCheapestConnection) {
  const uint64_t now = 100000, stalled = now - 5000, moving = now - 10;
  struct Case {
    const char *why;
    std::vector<Fixture_conn> conns;
    const char *victim;
  } cases[] = {
      {"silent or a head arriving, oldest first, before idle",
       {{"idle", IDLE, 1, stalled}, {"head", HEAD, 1, moving},
        {"silent", SILENT, 1, 0}, {"silent2", SILENT, 1, 0}},
       "head"},
      {"idle keep-alive, idle longest first, before a WebSocket",
       {{"ws", WS, 1, stalled - 9000}, {"idle new", IDLE, 1, moving},
        {"idle old", IDLE, 1, stalled}},
       "idle old"},
      {"idle WebSocket, idle longest first, pinged or not",
       {{"ws", WS, 1, moving}, {"pinged", PINGED, 1, stalled},
        {"slow", SENDING, 1, stalled - 9000}},
       "pinged"},
      {"a stalled transfer, slowest first",
       {{"slow", SENDING, 1, stalled}, {"slower body", BODY, 1, stalled - 1},
        {"served", SENDING, 1, moving}},
       "slower body"},
      {"the busiest address first, whatever its kinds",
       {{"b idle", IDLE, 2, stalled}, {"a silent", SILENT, 1, 0},
        {"b ws", WS, 2, stalled}, {"b slow", SENDING, 2, stalled}},
       "b idle"},
      {"the busiest address even when its transfers are all served",
       {{"a served", SENDING, 1, moving}, {"a served2", BODY, 1, moving - 5},
        {"a served3", SENDING, 1, moving}, {"b ws", WS, 2, stalled}},
       "a served2"},
      {"a newcomer of an address holding few is not closed for a download",
       {{"a served", SENDING, 1, moving - 5}, {"a served2", SENDING, 1, moving},
        {"probe", SILENT, 2, 0}},
       "a served"},
      {"within the address, a served transfer only when nothing else is left",
       {{"a served", SENDING, 1, moving - 50}, {"a ws", WS, 1, moving},
        {"b idle", IDLE, 2, stalled}},
       "a ws"},
      {"of served transfers, the busiest address, then the slowest",
       {{"a served", SENDING, 1, moving - 5}, {"a served2", SENDING, 1, moving},
        {"b served", SENDING, 2, moving - 50}},
       "a served"},
      {"an answer the device prepares is never taken",
       {{"preparing", PREPARING, 1, stalled}, {"preparing2", PREPARING, 1, stalled}},
       "none"},
      {"a queued run's connection counts as idle, waiting longest first",
       {{"preparing", PREPARING, 1, stalled - 9000}, {"queued", AWAITING, 1, stalled},
        {"ws", WS, 1, stalled - 9000}, {"queued2", AWAITING, 1, stalled - 1}},
       "queued2"},
      {"a queued run's connection of the busiest address before a newcomer's",
       {{"a queued", AWAITING, 1, moving - 5}, {"a queued2", AWAITING, 1, moving},
        {"probe", SILENT, 2, 0}},
       "a queued"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    names.clear();
    for (const Fixture_conn &s : k.conns) add(s);
    EXPECT_EQ(victim(), k.victim);
  }
}

// The choice costs the same whatever the number of connections: the
// candidates looked at for each of a run of reclaims, with 10 and with
// 1,000 connections of every kind spread over many addresses, some of
// them changed since they were filed (closed, their run started, bytes
// moved) without being filed again.
TEST_F(Reclaim, CostsTheSameWhateverTheNumberOfConnections) {
  auto steps_per_reclaim = [&](int conns) {
    TearDown();
    SetUp();
    names.clear();
    std::vector<tq_conn *> all;
    for (int i = 0; i < conns; i++) {
      Kind kind = (Kind) (i % (AWAITING + 1));
      all.push_back(add({"c", kind, 1 + i % 250, mgr.now - (uint64_t) (i % 7) * 1000}));
    }
    for (size_t i = 0; i < all.size(); i += 5) {
      if (i % 3 == 0) all[i]->closing = 1;
      if (i % 3 == 1) all[i]->awaiting = 0;
      if (i % 3 == 2) all[i]->recv_ms = mgr.now;
    }
    const int reclaims = 8;
    unsigned long before = reclaim_steps(&mgr);
    for (int i = 0; i < reclaims; i++) {
      tq_conn *v = reclaim_victim(&mgr);
      if (v == nullptr) break;
      v->closing = 1;  // as the reclaim leaves it
      reclaim_file(v);
    }
    return (double) (reclaim_steps(&mgr) - before) / reclaims;
  };
  double few = steps_per_reclaim(10), many = steps_per_reclaim(1000);
  EXPECT_GE(few, 1.0);
  EXPECT_LE(many, 2 * few) << few << " steps with 10, " << many << " with 1000";
}

// A connection of a bare listener (no protocol handler has made it
// evictable) is not taken while it is silent; a closing one not at all.
TEST_F(Reclaim, SkipsWhatTheHandlersDidNotOffer) {
  tq_conn *bare = add({"bare", SILENT, 1, 0});
  bare->evictable = 0;
  tq_conn *closing = add({"closing", IDLE, 1, 0});
  closing->closing = 1;
  EXPECT_EQ(victim(), "none");
  add({"idle", IDLE, 2, 0});
  EXPECT_EQ(victim(), "idle");
}

// The budget: a growth that would pass it fails the connection that holds
// the most, which gives its buffers back at once so that the growth goes
// through; the one growing fails when it is the biggest itself; under the
// floor a connection grows even past the budget.
TEST_F(Reclaim, BudgetFailsTheConnectionHoldingTheMost) {
  mgr.limits.buffer_budget = 64 * 1024;
  mgr.limits.buffer_floor = 16 * 1024;
  auto holding = [&](const char *name, size_t bytes) {
    tq_conn *c = add({name, IDLE, 1, 0});
    tq_conn *was = iobuf_bill_to(c);
    EXPECT_EQ(tq_iobuf_resize(&c->rx, bytes), 1);
    iobuf_bill_to(was);
    return c;
  };
  tq_conn *hog = holding("hog", 40 * 1024);
  tq_conn *mid = holding("mid", 20 * 1024);
  tq_conn *small = add({"small", IDLE, 2, 0});
  EXPECT_EQ(mgr.buffer_total, 60u * 1024);

  tq_conn *was = iobuf_bill_to(small);
  EXPECT_EQ(tq_iobuf_resize(&small->rx, 8 * 1024), 1);  // past the budget
  EXPECT_TRUE(hog->closing);
  EXPECT_EQ(hog->rx.capacity, 0u);
  EXPECT_FALSE(mid->closing);
  EXPECT_FALSE(small->closing);
  EXPECT_EQ(mgr.buffer_total, 28u * 1024);

  // mid would hold 60 KiB of the 64: fine; 70 KiB: mid is the biggest.
  iobuf_bill_to(mid);
  EXPECT_EQ(tq_iobuf_resize(&mid->rx, 56 * 1024), 1);
  EXPECT_EQ(tq_iobuf_resize(&mid->rx, 70 * 1024), 0);
  EXPECT_TRUE(mid->over_budget);
  EXPECT_FALSE(small->closing);

  // Nobody above the floor to fail: the small one still grows to it.
  mid->closing = 1;
  mgr.limits.buffer_budget = 4 * 1024;
  iobuf_bill_to(small);
  EXPECT_EQ(tq_iobuf_resize(&small->rx, 16 * 1024), 1);
  EXPECT_EQ(tq_iobuf_resize(&small->rx, 18 * 1024), 0);
  EXPECT_TRUE(small->over_budget);
  iobuf_bill_to(was);
}

// Memory billed to a connection beside its buffers (a listing's snapshot)
// takes its room as a growth would: from the address holding the most,
// never from the connection asking when its own address holds the most.
TEST_F(Reclaim, BudgetRoomBesideTheBuffersFailsTheAddressHoldingTheMost) {
  mgr.limits.buffer_budget = 64 * 1024;
  auto holding = [&](const char *name, int addr, size_t bytes) {
    tq_conn *c = add({name, IDLE, addr, 0});
    tq_conn *was = iobuf_bill_to(c);
    EXPECT_EQ(tq_iobuf_resize(&c->rx, bytes), 1);
    iobuf_bill_to(was);
    return c;
  };
  tq_conn *hog = holding("hog", 1, 48 * 1024);
  tq_conn *lister = holding("lister", 2, 8 * 1024);
  EXPECT_TRUE(conn_budget_room(lister, 8 * 1024));  // fits: nobody failed
  EXPECT_FALSE(hog->closing);
  EXPECT_TRUE(conn_budget_room(lister, 16 * 1024));
  EXPECT_TRUE(hog->closing);
  EXPECT_EQ(mgr.buffer_total, 8u * 1024);
  EXPECT_FALSE(conn_budget_room(lister, 60 * 1024));  // its own address is the biggest
  EXPECT_FALSE(lister->closing);
}

// The budget's choice by address: what is failed is taken from the address
// whose connections hold the most in total, its largest first, never from
// an address holding less than the one that grows. Sizes in KiB; each case
// lists the holdings, then one connection grows and the others' fate is
// told.
TEST_F(Reclaim, BudgetTakesFromTheAddressHoldingTheMost) {
  struct Holding {
    const char *name;
    int addr;
    size_t kib;
  };
  struct Case {
    const char *why;
    size_t budget_kib;
    std::vector<Holding> held;
    const char *grower;
    size_t grow_to_kib;
    bool grows;
    std::vector<std::string> failed;
  } cases[] = {
      {"many at the floor per address before one large message elsewhere", 320,
       {{"a big", 1, 20}, {"a", 1, 16}, {"a", 1, 16}, {"a", 1, 16}, {"a", 1, 16},
        {"b big", 2, 18}, {"b", 2, 16}, {"b", 2, 16}, {"b", 2, 16}, {"b", 2, 16},
        {"c", 3, 16}, {"c", 3, 16}, {"c", 3, 16}, {"c", 3, 16}, {"c last", 3, 16},
        {"echo", 4, 64}},
       "echo", 128, true, {"a big", "b big", "c last"}},
      {"an address holding as much as the grower's goes before it", 112,
       {{"a", 1, 32}, {"a2", 1, 32}, {"echo", 2, 64}},
       "echo", 64 + 16, true, {"a2"}},
      {"the largest of the busiest address goes first", 100,
       {{"a big", 1, 30}, {"a small", 1, 20}, {"b", 2, 40}, {"c", 3, 8}},
       "c", 16, true, {"a big"}},
      {"the grower's own address holds the most: it is refused", 100,
       {{"a", 1, 60}, {"b", 2, 30}}, "a", 120, false, {}},
      {"a sibling of the grower, larger than it, goes first", 100,
       {{"a big", 1, 50}, {"a", 1, 20}, {"b", 2, 25}}, "a", 40, true, {"a big"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    names.clear();
    mgr.limits.buffer_floor = 16 * 1024;
    std::vector<tq_conn *> conns;
    tq_conn *grower = nullptr;
    tq_conn *was = iobuf_bill_to(nullptr);
    for (const Holding &h : k.held) {
      tq_conn *c = add({h.name, IDLE, h.addr, 0});
      iobuf_bill_to(c);
      ASSERT_EQ(tq_iobuf_resize(&c->rx, h.kib * 1024), 1);
      conns.push_back(c);
      if (std::string(h.name) == k.grower) grower = c;
    }
    mgr.limits.buffer_budget = k.budget_kib * 1024;
    iobuf_bill_to(grower);
    EXPECT_EQ(tq_iobuf_resize(&grower->rx, k.grow_to_kib * 1024), k.grows ? 1 : 0);
    iobuf_bill_to(was);
    std::vector<std::string> failed;
    for (tq_conn *c : conns) {
      if (c->closing) failed.push_back(names[c->id - 1]);
    }
    EXPECT_EQ(failed, k.failed);
    EXPECT_EQ(grower->over_budget != 0, !k.grows);
  }
}

}  // namespace
