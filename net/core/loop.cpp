// The poll loop: one readiness wait, then one turn per connection in which
// it gets its poll event, at most one accept or one receive and one send,
// and is closed if it is marked. A connection is freed only at the end of
// its own turn, so every listed connection stays valid during any event.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"

// Room for the events of one wait. Descriptors of accepted connections stay
// below TQ_MAX_FD, so this covers every connection a manager can hold; were
// there more, level triggering reports the rest on the next wait.
enum { MAX_WAIT_EVENTS = TQ_MAX_FD + 1 };

bool watch_conn(tq_conn *c, int op, unsigned mask) {
  // Level-triggered: registering the mask that is registered already would
  // change nothing, so that call is not made.
  if (op == EPOLL_CTL_MOD && c->watched == mask) return true;
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = mask;
  ev.data.ptr = c;
  if (epoll_ctl(c->owner->wait_fd, op, c->sock, &ev) != 0) return false;
  c->watched = mask & 0xff;
  return true;
}

static bool wants_write(const tq_conn *c) {
  return c->connecting || (c->tx.length > 0 && !c->handshaking) || c->streaming;
}

static bool tx_too_full(const tq_conn *c) {
  return !c->listening && c->tx.length >= TQ_MAX_SEND_BUF;
}

// The mask a connection should be registered with right now.
static unsigned wanted_mask(const tq_conn *c) {
  unsigned mask = TQ_MASK_BASE;
  if (c->accept_paused || c->read_paused) mask &= ~(unsigned) EPOLLIN;
  if (wants_write(c)) mask |= EPOLLOUT;
  return mask;
}

static void mark_ready(tq_conn *c, uint32_t events) {
  if (events & EPOLLERR) {
    tq_error(c, "socket error");
    return;
  }
  c->readable = (events & (EPOLLIN | EPOLLHUP)) != 0 && !c->full;
  c->writable = (events & EPOLLOUT) != 0 && wants_write(c);
}

void tq_iotest(tq_mgr *mgr, int ms) {
  int count = 0;
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    c->readable = 0;
    c->writable = 0;
    bool pause = tx_too_full(c);
    if (wants_write(c) || pause != (bool) c->read_paused) {
      c->read_paused = pause;
      watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
    }
    if (count < MAX_WAIT_EVENTS - 1) count++;
  }
  struct epoll_event evs[MAX_WAIT_EVENTS];
  int n = epoll_wait(mgr->wait_fd, evs, count + 1, ms);
  for (int i = 0; i < n; i++) {
    mark_ready((tq_conn *) evs[i].data.ptr, evs[i].events);
  }
}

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

static void resume_accept(tq_mgr *mgr) {
  if (mgr->paused_listeners == 0) return;
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (!c->accept_paused) continue;
    c->accept_paused = 0;
    watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
  }
  mgr->paused_listeners = 0;
}

static void adopt_listener(tq_conn *c, const tq_conn *lsn) {
  c->accepted = 1;
  c->hexdump = lsn->hexdump;
  c->local = lsn->local;
  c->proto = lsn->proto;
  c->proto_data = lsn->proto_data;
  c->handler = lsn->handler;
  c->handler_data = lsn->handler_data;
}

static void accept_conn(tq_mgr *mgr, tq_conn *lsn) {
  struct sockaddr_in sa;  // the 16-byte IPv4 form
  socklen_t len = sizeof(sa);
  int fd = raccept(lsn->sock, &sa, &len);
  if (fd < 0) {
    int err = errno;
    TQ_ERROR(("%lu accept failed, errno %d", (unsigned long) lsn->id, err));
    if (out_of_resources(err)) pause_accept(lsn);
    return;
  }
  if (fd >= TQ_MAX_FD) {
    TQ_ERROR(("%ld > %ld", (long) fd, (long) TQ_MAX_FD));
    close(fd);
    return;
  }
  tq_conn *c = tq_alloc_conn(mgr);
  if (c == NULL) {
    TQ_ERROR(("%lu OOM", (unsigned long) lsn->id));
    close(fd);
    return;
  }
  c->peer.is_v6 = len != 16;
  sockaddr_to_addr(&sa, &c->peer);
  c->next = mgr->connections;
  mgr->connections = c;
  c->sock = fd;
  // A connection the wait never reports would never be closed: give it up
  // on its first turn instead.
  if (!watch_conn(c, EPOLL_CTL_ADD, TQ_MASK_BASE)) c->closing = 1;
  tq_set_non_blocking_mode(fd);
  setsockopts(fd);
  adopt_listener(c, lsn);
  TQ_DEBUG(("%lu %p accepted %M -> %M", (unsigned long) c->id,
            (void *) (intptr_t) c->sock, tq_print_ip_port, &c->peer,
            tq_print_ip_port, &c->local));
  tq_call(c, TQ_EV_OPEN, NULL);
  tq_call(c, TQ_EV_ACCEPT, NULL);
}

// %M printer: a byte pointer and a long count, as offset, hex and text.
static size_t print_hexdump(tq_pfn out, void *param, va_list *ap) {
  const unsigned char *buf = va_arg(*ap, const unsigned char *);
  long n = va_arg(*ap, long);
  size_t total = 0;
  for (long row = 0; row < n; row += 16) {
    total += tq_xprintf(out, param, "%04lx ", (unsigned long) row);
    for (long i = row; i < row + 16; i++) {
      if (i < n) {
        total += tq_xprintf(out, param, " %02x", (int) buf[i]);
      } else {
        total += tq_xprintf(out, param, "   ");
      }
    }
    total += tq_xprintf(out, param, "  ");
    for (long i = row; i < row + 16 && i < n; i++) {
      int ch = buf[i] >= 0x20 && buf[i] < 0x7f ? buf[i] : '.';
      total += tq_xprintf(out, param, "%c", ch);
    }
    total += tq_xprintf(out, param, "\n");
  }
  return total;
}

static void restore_base_mask(tq_conn *c) {
  c->read_paused = 0;
  watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
}

// Bookkeeping after a transfer of n bytes (or a TQ_IO_ code) at buf.
static void iolog(tq_conn *c, unsigned char *buf, long n, bool received) {
  if (n == TQ_IO_BLOCKED) return;
  if (n <= 0) {
    c->closing = 1;
    return;
  }
  if (c->hexdump) {
    TQ_INFO(("\n-- %lu %M %s %M %ld\n%M", (unsigned long) c->id,
             tq_print_ip_port, &c->local, received ? "<-" : "->",
             tq_print_ip_port, &c->peer, n, print_hexdump,
             (const unsigned char *) buf, n));
  }
  if (received) {
    c->rx.length += (size_t) n;
    tq_call(c, TQ_EV_READ, &n);
  } else {
    tq_iobuf_del(&c->tx, 0, (size_t) n);
    tq_call(c, TQ_EV_WRITE, &n);
    // Output interest goes once tx is empty. Dropping it only after the
    // write event registers the same masks for every wait: a handler that
    // refills tx there (a streamed file) keeps it, instead of dropping it
    // now and registering it again before the next wait.
    if (c->tx.length == 0) restore_base_mask(c);
  }
}

static void read_step(tq_conn *c) {
  tq_iobuf *rx = &c->rx;
  if (rx->length >= TQ_MAX_RECV_BUF) {
    tq_error(c, "max_recv_buf_size reached");
    return;
  }
  if (rx->length == rx->capacity &&
      !tq_iobuf_resize(rx, rx->capacity + 2048)) {
    tq_error(c, "oom");
    return;
  }
  unsigned char *room = rx->data + rx->length;
  long n = tq_io_recv(c, room, rx->capacity - rx->length);
  iolog(c, room, n, true);
}

static void write_step(tq_conn *c) {
  // A handler may have emptied tx since the wait; a send of 0 bytes would
  // read as a failure and close a healthy connection.
  if (c->tx.length == 0) {
    restore_base_mask(c);
    return;
  }
  long n = tq_io_send(c, c->tx.data, c->tx.length);
  iolog(c, c->tx.data, n, false);
}

static void close_step(tq_conn *c) {
  tq_mgr *mgr = c->owner;
  if (c->sock != -1) {
    epoll_ctl(mgr->wait_fd, EPOLL_CTL_DEL, c->sock, NULL);
    close(c->sock);
  }
  if (c->accept_paused) {
    c->accept_paused = 0;
    mgr->paused_listeners--;
  }
  tq_close_conn(c);
  // A descriptor has just been given back: paused listeners may accept.
  resume_accept(mgr);
}

static void do_io(tq_mgr *mgr, tq_conn *c) {
  if (c->listening && !c->datagram) {
    if (c->readable) accept_conn(mgr, c);
    return;
  }
  // While the peer leaves a full tx unread, its further requests wait in
  // the socket.
  if (c->readable && c->tx.length < TQ_MAX_SEND_BUF) read_step(c);
  if (c->writable) write_step(c);
}

// The rest of a connection's turn after its poll event.
static void finish_turn(tq_mgr *mgr, tq_conn *c, bool was_responding) {
  if (!c->closing && !c->resolving) do_io(mgr, c);
  // A response that ended during this turn (in a reply, or when a streamed
  // body ran out during a poll or write event) lets the protocol handler
  // look at requests already waiting in rx.
  if (was_responding && !c->responding && !c->closing) {
    long zero = 0;
    tq_call(c, TQ_EV_READ, &zero);
  }
  if (c->draining && c->tx.length == 0) c->closing = 1;
  if (c->closing) close_step(c);
}

void tq_mgr_poll(tq_mgr *mgr, int ms) {
  tq_iotest(mgr, ms);
  uint64_t now = tq_millis();
  tq_conn *next;
  for (tq_conn *c = mgr->connections; c != NULL; c = next) {
    next = c->next;  // c may be freed at the end of its turn
    bool was_responding = c->responding;
    tq_call(c, TQ_EV_POLL, &now);
    TQ_VERBOSE(("%lu %c%c %c%c%c%c%c", (unsigned long) c->id,
                c->readable ? 'r' : '-', c->writable ? 'w' : '-',
                c->secure ? 'T' : 't', c->connecting ? 'C' : 'c',
                c->handshaking ? 'H' : 'h', c->resolving ? 'R' : 'r',
                c->closing ? 'C' : 'c'));
    finish_turn(mgr, c, was_responding);
  }
}
