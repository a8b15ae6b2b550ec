// Accepting: one pending connection at a time, within its limits (the
// connections per address, descriptor pressure and the reclaim it makes),
// and the pause of a listener that cannot take more.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"

static int raccept(int sock, struct sockaddr_in *sa, socklen_t *len) {
  socklen_t size = *len;
  int fd;
  do {
    memset(sa, 0, size);
    *len = size;
    fd = accept(sock, (struct sockaddr *) sa, len);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

static bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// A level-triggered listener with a connection pending that cannot be taken
// stays readable: the loop would spin and log once per poll. Stop watching
// it for input until a connection closes and gives a descriptor back.
static void pause_accept(tq_conn *lsn) {
  if (lsn->accept_paused) return;
  lsn->accept_paused = 1;
  lsn->owner->priv.paused_listeners++;
  watch_conn(lsn, EPOLL_CTL_MOD, wanted_mask(lsn));
}

void resume_accept(tq_mgr *mgr) {
  if (mgr->priv.paused_listeners == 0) return;
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (!c->accept_paused) continue;
    c->accept_paused = 0;
    watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
  }
  mgr->priv.paused_listeners = 0;
}

// ---------------------------------------------------------------------------
// Limits of accept: connections per address, descriptor pressure
// ---------------------------------------------------------------------------

// A burst of refusals ends a second after its last one, or when another
// address is refused; a burst of reclaims a second after its last one.
static constexpr int REFUSAL_BURST_MS = 1000;

static void addr_from4(const uint8_t addr[4], tq_addr *out) {
  memset(out, 0, sizeof(*out));
  memcpy(out->addr4, addr, 4);
}

static uint64_t burst_end(unsigned long count, uint64_t last) {
  return count == 0 ? 0 : last + REFUSAL_BURST_MS;
}

uint64_t refusal_deadline(const tq_mgr *mgr) {
  uint64_t a = burst_end(mgr->priv.refused, mgr->priv.refused_ms);
  uint64_t b = burst_end(mgr->priv.reclaimed, mgr->priv.reclaimed_ms);
  return a == 0 || (b != 0 && b < a) ? b : a;
}

static void end_refusals(tq_mgr *mgr) {
  if (mgr->priv.refused == 0) return;
  tq_addr a;
  addr_from4(mgr->priv.refused_addr, &a);
  TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
            ("%M: %lu connections refused", tq_print_ip, &a, mgr->priv.refused));
  mgr->priv.refused = 0;
}

// One line when a burst from an address starts and one with its count when
// it ends, however many connections it brings.
static void count_refusal(tq_mgr *mgr, const uint8_t addr[4]) {
  if (mgr->priv.refused > 0 && memcmp(mgr->priv.refused_addr, addr, 4) != 0) {
    end_refusals(mgr);
  }
  if (mgr->priv.refused == 0) {
    tq_addr a;
    addr_from4(addr, &a);
    TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
              ("%M: more than %lu connections, refusing", tq_print_ip, &a,
               (unsigned long) mgr->limits.max_conns_per_addr));
    memcpy(mgr->priv.refused_addr, addr, 4);
  }
  mgr->priv.refused++;
  mgr->counters.refused_per_addr++;
  mgr->priv.refused_ms = mgr->now;
}

uint32_t conns_from_addr(const tq_mgr *mgr, const uint8_t addr[4], uint32_t enough,
                         bool (*counts)(const tq_conn *c)) {
  uint32_t n = 0;
  for (const tq_conn *c = mgr->connections; c != NULL && n < enough; c = c->next) {
    if (c->accepted && !c->closing && memcmp(c->peer.addr4, addr, 4) == 0 &&
        (counts == NULL || counts(c))) {
      n++;
    }
  }
  return n;
}

static bool over_addr_limit(tq_mgr *mgr, const uint8_t addr[4]) {
  uint32_t max = mgr->limits.max_conns_per_addr;
  return max != 0 && reclaim_addr_conns(mgr, addr) >= max;
}

// ---------------------------------------------------------------------------
// Reclaim: when descriptors (or the ceiling of TQ_MAX_FD) run out, a
// connection is closed for each new one. The victim comes from the address
// that holds the most connections, whatever they are doing, so that no
// address keeps more than its share and a newcomer from an address holding
// few is never the one closed; of that address's connections, the one that
// costs least to close:
//
//   kind      what the connection is doing (its timer)   first of its kind
//   arriving  nothing received yet, a head arriving       arriving longest
//   idle      HTTP between requests                       idle longest
//   ws idle   a WebSocket with nothing in flight          idle longest
//   slow      a body arriving or a response going out,    the slowest peer
//             the peer stalled for a while
//   served    the same at a normal rate                   only when the
//                                                         address has no
//                                                         other kind left
//
// A connection whose answer the device is still preparing (no timer) is
// never taken, unless the work it waits for can be dropped (awaiting: a
// queued run), which counts as idle. The kind is read from what the
// protocol handlers publish (the timer they arm, the evictable flag), so
// the core calls none of them. Where two addresses hold as many, the one
// with the cheaper kind goes first. reclaim.cpp keeps the connections in
// this order as they change, so that a choice costs the same whatever the
// number of connections.
// ---------------------------------------------------------------------------

// Connections and buffer bytes per address, counted afresh for the budget's
// victim (conn.cpp) in an open-addressing table: twice the
// connections a manager can hold, so probes stay short.
enum { ADDR_SLOTS = 2 * TQ_MAX_FD };
static addr_tally s_tally[ADDR_SLOTS];

uint32_t addr_key(const tq_conn *c) {
  uint32_t a;
  memcpy(&a, c->peer.addr4, 4);
  return a;
}

addr_tally *tally_of(const tq_conn *c) {
  uint32_t addr = addr_key(c);
  uint32_t i = (addr * 2654435761u) % ADDR_SLOTS;
  while (s_tally[i].used && s_tally[i].addr != addr) i = (i + 1) % ADDR_SLOTS;
  s_tally[i].used = true;
  s_tally[i].addr = addr;
  return &s_tally[i];
}

void tally_clear(void) {
  memset(s_tally, 0, sizeof(s_tally));
}

// One line when a burst of reclaims starts and one with its count when it
// ends, as for the refusals.
static void end_reclaims(tq_mgr *mgr) {
  if (mgr->priv.reclaimed == 0) return;
  TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
            ("%lu connections closed for new ones", mgr->priv.reclaimed));
  mgr->priv.reclaimed = 0;
}

static void count_reclaim(tq_mgr *mgr, const tq_conn *v) {
  if (mgr->priv.reclaimed == 0) {
    TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
              ("descriptors scarce: closing connections of the busiest "
               "addresses for new ones"));
  }
  mgr->priv.reclaimed++;
  mgr->counters.reclaimed++;
  mgr->priv.reclaimed_ms = mgr->now;
  TQ_DEBUG(("%lu %M %s, closed for a new connection", (unsigned long) v->id,
            tq_print_ip, &v->peer, reclaim_kind_name(v, mgr->now)));
}

// Closes the victim's socket now, so that its descriptor is free for the
// new connection; the record goes at the end of its own turn as usual.
// Returns the descriptor number given back, or -1 without a victim.
static int reclaim(tq_mgr *mgr) {
  tq_conn *v = reclaim_victim(mgr);
  if (v == NULL) return -1;
  count_reclaim(mgr, v);
  int fd = v->sock;
  epoll_ctl(mgr->wait_fd, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
  v->sock = -1;
  v->closing = 1;
  reclaim_file(v);  // out of the order: its address holds one less
  return fd;
}

static bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

// accept(2) takes a descriptor before it looks at the queue: without one
// it fails even when no connection is pending, and a connection closed for
// nobody would be lost.
static bool connection_pending(const tq_conn *lsn) {
  struct pollfd p = {lsn->sock, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Accepts one connection; out of descriptors, a reclaimed one makes room.
static int accept_fd(tq_mgr *mgr, tq_conn *lsn, struct sockaddr_in *sa,
                     socklen_t *len) {
  socklen_t size = *len;
  int fd = raccept(lsn->sock, sa, len);
  if (fd >= 0 || !out_of_descriptors(errno)) return fd;
  int err = errno;
  if (!connection_pending(lsn)) {
    errno = EAGAIN;  // nothing was waiting: the listener is taken dry
    return -1;
  }
  if (reclaim(mgr) < 0) {
    errno = err;
    return -1;
  }
  *len = size;
  return raccept(lsn->sock, sa, len);
}

// The first descriptor number a connection may not take: limits.fd_reserve
// below fd_limit, so that files, pipes and programs still open while the
// connections fill the rest. A reserve that would leave fewer than half
// the descriptors to connections leaves them half.
static int conn_fd_ceiling(const tq_mgr *mgr) {
  int limit = mgr->fd_limit > 0 ? mgr->fd_limit : TQ_MAX_FD;
  uint32_t reserve = mgr->limits.fd_reserve;
  return reserve < (uint32_t) limit / 2 ? limit - (int) reserve : limit / 2;
}

// A descriptor at or above the ceiling takes the number of a connection
// closed for it (always below the ceiling); -1 when there is none.
static int lower_fd(tq_mgr *mgr, int fd) {
  int low = reclaim(mgr);
  if (low < 0 || dup2(fd, low) < 0) return -1;
  close(fd);
  return low;
}

static void adopt_listener(tq_conn *c, const tq_conn *lsn) {
  c->accepted = 1;
  c->hexdump = lsn->hexdump;
  c->local = lsn->local;
  c->proto = lsn->proto;
  c->evictable = lsn->evictable;
  c->proto_data = lsn->proto_data;
  c->handler = lsn->handler;
  c->handler_data = lsn->handler_data;
}

// Makes a connection of an accepted descriptor, unless its address is over
// its limit or the descriptor cannot be kept.
static void accept_conn(tq_mgr *mgr, tq_conn *lsn, int fd,
                        const struct sockaddr_in *sa, socklen_t len) {
  uint8_t addr[4];
  memcpy(addr, &sa->sin_addr, sizeof(addr));
  if (over_addr_limit(mgr, addr)) {
    count_refusal(mgr, addr);
    close(fd);
    return;
  }
  if (fd >= conn_fd_ceiling(mgr)) {
    int low = lower_fd(mgr, fd);
    if (low < 0) {
      TQ_ERROR(("%ld > %ld", (long) fd, (long) conn_fd_ceiling(mgr)));
      close(fd);
      return;
    }
    fd = low;
  }
  tq_conn *c = tq_alloc_conn(mgr);
  if (c == NULL) {
    TQ_ERROR(("%lu OOM", (unsigned long) lsn->id));
    close(fd);
    return;
  }
  c->peer.is_v6 = len != 16;
  sockaddr_to_addr(sa, &c->peer);
  c->next = mgr->connections;
  mgr->connections = c;
  c->sock = fd;
  // A connection the wait never reports would never be closed: give it up
  // on its first turn instead.
  if (!watch_conn(c, EPOLL_CTL_ADD, TQ_MASK_BASE)) c->closing = 1;
  tq_set_non_blocking_mode(fd);
  setsockopts(fd);
  adopt_listener(c, lsn);
  timer_arm(c, TQ_TIMER_FIRST_BYTE, mgr->limits.first_byte_ms, mgr->now);
  TQ_DEBUG(("%lu %p accepted %M -> %M", (unsigned long) c->id,
            (void *) (intptr_t) c->sock, tq_print_ip_port, &c->peer,
            tq_print_ip_port, &c->local));
  tq_conn *turn = iobuf_bill_to(c);  // its buffers are its own from now on
  tq_call(c, TQ_EV_OPEN, NULL);
  tq_call(c, TQ_EV_ACCEPT, NULL);
  iobuf_bill_to(turn);
  conn_account(c);
  reclaim_file(c);  // as its handlers left it
}

// Takes one pending connection; false when none was pending or accept
// failed, so that the listener's turn stops there.
static bool accept_pending(tq_mgr *mgr, tq_conn *lsn) {
  struct sockaddr_in sa;  // the 16-byte IPv4 form
  socklen_t len = sizeof(sa);
  int fd = accept_fd(mgr, lsn, &sa, &len);
  if (fd < 0) {
    int err = errno;
    // The queue is empty: the listener is non-blocking and was taken dry.
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
              ("%lu accept failed, errno %d", (unsigned long) lsn->id, err));
    if (out_of_resources(err)) pause_accept(lsn);
    return false;
  }
  accept_conn(mgr, lsn, fd, &sa, len);
  return true;
}

void accept_turn(tq_mgr *mgr, tq_conn *lsn) {
  uint64_t refusals = burst_end(mgr->priv.refused, mgr->priv.refused_ms);
  if (refusals != 0 && mgr->now >= refusals) end_refusals(mgr);
  uint64_t reclaims = burst_end(mgr->priv.reclaimed, mgr->priv.reclaimed_ms);
  if (reclaims != 0 && mgr->now >= reclaims) end_reclaims(mgr);
  // A burst of connections larger than the listen backlog would lose
  // SYNs and cost its clients a retransmission: take what is pending.
  uint32_t most = mgr->limits.accepts_per_turn;
  for (uint32_t i = 0; lsn->readable && !lsn->accept_paused && (i == 0 || i < most); i++) {
    if (!accept_pending(mgr, lsn)) break;
  }
}
