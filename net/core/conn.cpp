// The manager, connection records and event delivery.
#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core.h"

// A protocol handler that takes over during TQ_EV_CLOSE (a file response
// started by a request that only completed at the peer's close) gets the
// close event too, so that it can release what it holds. Each handover is
// delivered; the bound stops handlers that keep swapping each other in.
static constexpr int MAX_CLOSE_HANDOVERS = 8;

// The protocol handlers' close: each one installed so far, and each one
// installed during another's close, gets TQ_EV_CLOSE once.
static void close_protocols(tq_conn *c) {
  tq_event_fn seen = NULL;
  for (int i = 0; i < MAX_CLOSE_HANDOVERS && c->proto != seen; i++) {
    seen = c->proto;
    if (seen != NULL) seen(c, TQ_EV_CLOSE, NULL, c->proto_data);
  }
}

void tq_mgr_init(tq_mgr *mgr) {
  memset(mgr, 0, sizeof(*mgr));
  // Close-on-exec: the service starts external programs, which must not
  // inherit the readiness descriptor.
  mgr->wait_fd = epoll_create1(EPOLL_CLOEXEC);
  if (mgr->wait_fd < 0) {
    int err = errno;
    TQ_ERROR(("epoll: %d", err));
  }
  // A send to a peer that has reset the connection then fails with EPIPE
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Connection buffers of more than 128 KiB are mapped and go back to the
  // system when freed. glibc would otherwise raise this threshold after the
  // first such free, serve later large buffers from the heap and keep that
  // memory once an attack that grew them has gone. musl maps large blocks
  // by itself.
  mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK);
#endif
  struct rlimit nofile;
  mgr->fd_limit = TQ_MAX_FD;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < TQ_MAX_FD) {
    mgr->fd_limit = (int) nofile.rlim_cur;
  }
  // Row by row, not a copy of tq_limit_defaults: main, which sets every
  // field again right after, then compiles to the stores of its own values.
#define SET_DEFAULT(kind, field, type, value, setting, reason) \
  mgr->limits.field = value;
  TQ_LIMITS(SET_DEFAULT)
#undef SET_DEFAULT
}

// The room the budget has for want bytes once keep of buffer_total's bytes
// are given back.
static bool fits_budget(const tq_mgr *mgr, size_t keep, size_t want) {
  size_t others = mgr->buffer_total - keep;
  size_t budget = mgr->limits.buffer_budget;
  return want <= budget && others <= budget - want;
}

// Whether o goes before the budget's victim found so far, big: its address
// holds more in total; as much, and c's address is big's but not o's; or
// the same address and o holds more.
static bool fails_before(const tq_conn *o, size_t total, const tq_conn *big,
                         size_t big_total, uint32_t mine) {
  if (big == NULL || total > big_total) return true;
  if (total < big_total) return false;
  bool o_mine = addr_key(o) == mine, big_mine = addr_key(big) == mine;
  if (o_mine != big_mine) return big_mine;
  return o->buf_bytes > big->buf_bytes;
}

// The budget's victim as c asks for room: of the address whose connections
// hold the most in total, the connection holding the most; null when
// nobody holds any. Holdings are those of now, c's too, and an address
// holding as much as c's goes first: a message that fits the device's
// limits is never failed for the growth that carries it while another
// address holds more than its own.
static tq_conn *budget_victim(tq_mgr *mgr, const tq_conn *c) {
  tally_clear();
  uint32_t n = 0;
  for (tq_conn *o = mgr->connections; o != NULL && n < TQ_MAX_FD; o = o->next) {
    if (o->closing || o->listening || o->buf_bytes == 0) continue;
    tally_of(o)->bytes += o->buf_bytes;
    n++;
  }
  tq_conn *big = NULL;
  size_t big_total = 0;
  for (tq_conn *o = mgr->connections; o != NULL; o = o->next) {
    if (o->closing || o->listening || o->buf_bytes == 0) continue;
    size_t total = tally_of(o)->bytes;
    if (fails_before(o, total, big, big_total, addr_key(c))) {
      big = o;
      big_total = total;
    }
  }
  return big;
}

void conn_wipe_spent_rx(tq_conn *c) {
  tq_iobuf *rx = &c->rx;
  if (c->rx_bulk && rx->data != NULL) zero_bytes(rx->data + rx->length, rx->capacity - rx->length);
}

// Fails the hog and gives its buffers back at once, so that the growth
// that found the budget full can take their room in the same call; the
// record goes at the end of its own turn as usual.
static void fail_hog(tq_conn *hog) {
  tq_error(hog, "buffer budget exceeded");
  hog->owner->counters.budget_failed++;
  conn_wipe_spent_rx(hog);
  tq_iobuf_free(&hog->rx);
  tq_iobuf_free(&hog->tx);
  conn_account(hog);
}

// Fails the budget's victim for room c asks for; false when that would be
// c itself (or nobody holds any).
static bool make_room(tq_mgr *mgr, tq_conn *c) {
  tq_conn *hog = budget_victim(mgr, c);
  if (hog == NULL || hog == c) return false;
  fail_hog(hog);
  return true;
}

// c is refused room by the budget: counted once, however often it asks.
static bool refuse_growth(tq_mgr *mgr, tq_conn *c) {
  if (!c->over_budget) mgr->counters.budget_failed++;
  c->over_budget = 1;
  return false;
}

bool conn_budget_room(tq_conn *c, size_t bytes) {
  tq_mgr *mgr = c->owner;
  if (mgr == NULL || mgr->limits.buffer_budget == 0) return true;
  while (!fits_budget(mgr, 0, bytes)) {
    if (!make_room(mgr, c)) return refuse_growth(mgr, c);
  }
  return true;
}

// The growth of c's buffer io to n bytes past the budget: the budget's
// victim is failed (c itself when it would be), until the growth fits; a
// connection that would hold no more than the floor grows anyway.
bool conn_may_grow(tq_conn *c, const tq_iobuf *io, size_t n) {
  tq_mgr *mgr = c->owner;
  if (mgr == NULL || mgr->limits.buffer_budget == 0) return true;
  size_t other = io == &c->rx ? c->tx.capacity : c->rx.capacity;
  size_t mine = n > SIZE_MAX - other ? SIZE_MAX : n + other;
  while (!fits_budget(mgr, c->buf_bytes, mine)) {
    if (make_room(mgr, c)) continue;
    if (mine <= mgr->limits.buffer_floor) return true;
    return refuse_growth(mgr, c);
  }
  return true;
}

void conn_account(tq_conn *c) {
  if (c->owner == NULL) return;
  size_t now = c->rx.capacity + c->tx.capacity;
  c->owner->buffer_total = c->owner->buffer_total - c->buf_bytes + now;
  c->buf_bytes = now;
}

void tq_mgr_free(tq_mgr *mgr) {
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) c->closing = 1;
  tq_mgr_poll(mgr, 0);
  TQ_DEBUG(("All connections closed"));
  wake_close(mgr);
  reclaim_order_free(mgr);
  if (mgr->wait_fd >= 0) {
    close(mgr->wait_fd);
    mgr->wait_fd = -1;
  }
}

tq_conn *tq_alloc_conn(tq_mgr *mgr) {
  if (mgr->conn_extra > SIZE_MAX - sizeof(tq_conn)) return NULL;
  tq_conn *c = (tq_conn *) calloc(1, sizeof(tq_conn) + mgr->conn_extra);
  if (c == NULL) return NULL;
  c->owner = mgr;
  c->sock = -1;
  c->rx.granule = 2048;
  c->tx.granule = 2048;
  c->id = ++mgr->last_conn_id;
  return c;
}

void tq_call(tq_conn *c, int ev, void *ev_data) {
  if (c->handler != NULL) c->handler(c, ev, ev_data, c->handler_data);
  // Read proto only now: a protocol handler installed by the user handler
  // (an upgrade, a file response) must already see this event.
  if (c->proto != NULL) c->proto(c, ev, ev_data, c->proto_data);
}

void conn_rescan_rx(tq_conn *c) {
  long none = 0;
  tq_call(c, TQ_EV_READ, &none);
}

void tq_error(tq_conn *c, const char *fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  tq_vsnprintf(buf, sizeof(buf), fmt, &ap);
  va_end(ap);
  buf[sizeof(buf) - 1] = '\0';
  TQ_ERROR(("%lu %p %s", (unsigned long) c->id, (void *) (intptr_t) c->sock,
            buf));
  c->closing = 1;
  tq_call(c, TQ_EV_ERROR, buf);
}

static void unlink_conn(tq_conn *c) {
  for (tq_conn **p = &c->owner->connections; *p != NULL; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  c->next = NULL;
}

void tq_close_conn(tq_conn *c) {
  unlink_conn(c);
  reclaim_forget(c);
  // The protocol handlers close first, so that the last events they raise
  // (a message completed by the peer's close) reach the user handler before
  // its own TQ_EV_CLOSE, which is the last event of the connection.
  close_protocols(c);
  if (c->handler != NULL) c->handler(c, TQ_EV_CLOSE, NULL, c->handler_data);
  TQ_DEBUG(("%lu %p closed", (unsigned long) c->id,
            (void *) (intptr_t) c->sock));
  tq_tls_free(c);
  conn_wipe_spent_rx(c);
  tq_iobuf_free(&c->rx);
  tq_iobuf_free(&c->tx);
  conn_account(c);  // whether or not the release was billed to c
  free(c);
}

void timer_arm(tq_conn *c, unsigned kind, uint32_t ms, uint64_t from) {
  c->timer = kind & 7;
  c->deadline = ms == 0 ? 0 : from + ms;
  reclaim_file(c);
}

void timer_disarm(tq_conn *c) {
  c->timer = TQ_TIMER_NONE;
  c->deadline = 0;
  reclaim_file(c);
}
