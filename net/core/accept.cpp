// Accepting: one pending connection at a time, within its limits (the
// connections per address, descriptor pressure), and the pause of a
// listener that cannot take more.
#include <errno.h>
#include <netinet/in.h>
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
  lsn->owner->paused_listeners++;
  watch_conn(lsn, EPOLL_CTL_MOD, wanted_mask(lsn));
}

void resume_accept(tq_mgr *mgr) {
  if (mgr->paused_listeners == 0) return;
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (!c->accept_paused) continue;
    c->accept_paused = 0;
    watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
  }
  mgr->paused_listeners = 0;
}

// ---------------------------------------------------------------------------
// Limits of accept: connections per address, descriptor pressure
// ---------------------------------------------------------------------------

// A burst of refusals ends a second after its last one, or when another
// address is refused.
static constexpr int REFUSAL_BURST_MS = 1000;

static void addr_from4(const uint8_t addr[4], tq_addr *out) {
  memset(out, 0, sizeof(*out));
  memcpy(out->addr4, addr, 4);
}

uint64_t refusal_deadline(const tq_mgr *mgr) {
  return mgr->refused == 0 ? 0 : mgr->refused_ms + REFUSAL_BURST_MS;
}

static void end_refusals(tq_mgr *mgr) {
  if (mgr->refused == 0) return;
  tq_addr a;
  addr_from4(mgr->refused_addr, &a);
  TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
            ("%M: %lu connections refused", tq_print_ip, &a, mgr->refused));
  mgr->refused = 0;
}

// One line when a burst from an address starts and one with its count when
// it ends, however many connections it brings.
static void count_refusal(tq_mgr *mgr, const uint8_t addr[4]) {
  if (mgr->refused > 0 && memcmp(mgr->refused_addr, addr, 4) != 0) {
    end_refusals(mgr);
  }
  if (mgr->refused == 0) {
    tq_addr a;
    addr_from4(addr, &a);
    TQ_LOG_AS(TQ_LOG_ERROR, "accept_conn",
              ("%M: more than %lu connections, refusing", tq_print_ip, &a,
               (unsigned long) mgr->limits.max_conns_per_addr));
    memcpy(mgr->refused_addr, addr, 4);
  }
  mgr->refused++;
  mgr->refused_ms = mgr->now;
}

uint32_t conns_from_addr(const tq_mgr *mgr, const uint8_t addr[4],
                         uint32_t enough) {
  uint32_t n = 0;
  for (const tq_conn *c = mgr->connections; c != NULL && n < enough; c = c->next) {
    if (c->accepted && !c->closing && memcmp(c->peer.addr4, addr, 4) == 0) n++;
  }
  return n;
}

static bool over_addr_limit(const tq_mgr *mgr, const uint8_t addr[4]) {
  uint32_t max = mgr->limits.max_conns_per_addr;
  return max != 0 && conns_from_addr(mgr, addr, max) >= max;
}

// When an idle connection's idle time began.
static uint64_t idle_since(const tq_conn *c) {
  const tq_limits *l = &c->owner->limits;
  uint32_t ms = c->timer == TQ_TIMER_KEEPALIVE ? l->keepalive_ms : l->first_byte_ms;
  return c->deadline >= ms ? c->deadline - ms : 0;
}

// A connection with nothing in flight whose protocol handler holds nothing
// (an HTTP connection waiting for its first request or its next one): the
// one idle longest goes when descriptors run out.
static tq_conn *idle_victim(tq_mgr *mgr) {
  tq_conn *best = NULL;
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (!c->accepted || c->closing || c->responding || c->sock < 0) continue;
    if (c->timer != TQ_TIMER_KEEPALIVE && c->timer != TQ_TIMER_FIRST_BYTE) continue;
    if (c->rx.length > 0 || c->tx.length > 0 || !c->evictable) continue;
    if (best == NULL || idle_since(c) < idle_since(best)) best = c;
  }
  return best;
}

// Closes the victim's socket now, so that its descriptor is free for the
// new connection; the record goes at the end of its own turn as usual.
// Returns the descriptor number given back, or -1 without a victim.
static int evict_idle(tq_mgr *mgr) {
  tq_conn *v = idle_victim(mgr);
  if (v == NULL) return -1;
  int fd = v->sock;
  TQ_DEBUG(("%lu idle, closed for a new connection", (unsigned long) v->id));
  epoll_ctl(mgr->wait_fd, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
  v->sock = -1;
  v->closing = 1;
  return fd;
}

static bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

// Accepts one connection; out of descriptors, an idle connection makes room.
static int accept_fd(tq_mgr *mgr, tq_conn *lsn, struct sockaddr_in *sa,
                     socklen_t *len) {
  socklen_t size = *len;
  int fd = raccept(lsn->sock, sa, len);
  if (fd < 0 && out_of_descriptors(errno) && evict_idle(mgr) >= 0) {
    *len = size;
    fd = raccept(lsn->sock, sa, len);
  }
  return fd;
}

// A descriptor above the ceiling takes the number of an idle connection
// closed for it; -1 when there is none.
static int lower_fd(tq_mgr *mgr, int fd) {
  int low = evict_idle(mgr);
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
  if (fd >= TQ_MAX_FD) {
    int low = lower_fd(mgr, fd);
    if (low < 0) {
      TQ_ERROR(("%ld > %ld", (long) fd, (long) TQ_MAX_FD));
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
  uint64_t burst_end = refusal_deadline(mgr);
  if (burst_end != 0 && mgr->now >= burst_end) end_refusals(mgr);
  // A burst of connections larger than the listen backlog would lose
  // SYNs and cost its clients a retransmission: take what is pending.
  uint32_t most = mgr->limits.accepts_per_turn;
  for (uint32_t i = 0; lsn->readable && !lsn->accept_paused && (i == 0 || i < most); i++) {
    if (!accept_pending(mgr, lsn)) break;
  }
}
