// The poll loop: one readiness wait, then one turn per connection in which
// it gets its poll event, at most one accept or one receive and one send,
// and is closed if it is marked. A connection is freed only at the end of
// its own turn, so every listed connection stays valid during any event.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"

// Room for the events of one wait. Descriptors of accepted connections stay
// below TQ_MAX_FD, so this covers every connection a manager can hold; were
// there more, level triggering reports the rest on the next wait.
uint64_t loop_turn(const tq_mgr *mgr) {
  return mgr->priv.turn;
}

static constexpr int MAX_WAIT_EVENTS = TQ_MAX_FD + 1;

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
unsigned wanted_mask(const tq_conn *c) {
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

// ---------------------------------------------------------------------------
// The length of the wait. The regular tick (the caller's interval) drives
// whatever the loop cannot see: a body produced on poll events, a program's
// end, the timers the HTTP handler arms on the poll event after a request.
// When nothing needs it, the wait lasts until the nearest deadline, so that
// an idle device wakes only for its deadlines, and not at all without one.
// ---------------------------------------------------------------------------

// Something in progress needs a poll event on every tick: a response (a
// file streaming, a body going through tx, a reply a handler gives later).
static bool needs_tick(const tq_conn *c) {
  return c->responding || c->streaming;
}

// A deadline at or before the last poll's time was looked at in that poll
// and is one its owner acts on by itself (the head timeout's answer): the
// regular tick goes on until it is gone.
static int wait_ms(const tq_mgr *mgr, int ms) {
  uint32_t longest = mgr->limits.idle_wait_ms;
  bool bounded = longest != 0;
  if (ms <= 0 || (bounded && longest <= (uint32_t) ms) || mgr->ticking > 0 || !mgr->priv.quiet) {
    return ms;
  }
  uint64_t now = tq_millis(), until = bounded ? now + longest : UINT64_MAX;
  uint64_t refusal = refusal_deadline(mgr);
  if (refusal != 0 && refusal <= mgr->now) return ms;
  if (refusal != 0 && refusal < until) until = refusal;
  for (const tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (needs_tick(c)) return ms;
    if (c->deadline == 0) continue;
    if (c->deadline <= mgr->now) return ms;
    if (c->deadline < until) until = c->deadline;
  }
  if (until == UINT64_MAX) return -1;  // nothing pending: until an event
  if (until <= now) return 0;
  return until - now > INT32_MAX ? INT32_MAX : (int) (until - now);
}

// Numbers the waits of every manager, so that a turn number names one wait.
static uint64_t s_turns;

// Registers the masks the connections need and waits; the number of
// events, in evs. A wait begins a turn.
static int wait_events(tq_mgr *mgr, int ms, struct epoll_event *evs) {
  int count = 0;
  mgr->priv.others_open = 0;
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (!c->listening && !c->streaming) mgr->priv.others_open++;
    c->readable = 0;
    c->writable = 0;
    c->ended_in_turn = 0;
    c->turn_due = 1;
    bool pause = tx_too_full(c) || c->peer_closed;
    if (wants_write(c) || pause != (bool) c->read_paused) {
      c->read_paused = pause;
      watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
    }
    if (count < MAX_WAIT_EVENTS - 1) count++;
  }
  // One more: the wake-up pipe.
  int n = epoll_wait(mgr->wait_fd, evs, count + 2, wait_ms(mgr, ms));
  mgr->priv.turn = ++s_turns;
  mgr->priv.waiting = 0;
  for (int i = 0; i < n; i++) {
    tq_conn *c = (tq_conn *) evs[i].data.ptr;
    if (c == NULL) {
      wake_drain(mgr);
      continue;
    }
    mark_ready(c, evs[i].events);
    if ((c->readable || c->writable) && !c->streaming) mgr->priv.waiting++;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Timeouts of the transport: the first byte, and output the peer leaves
// untaken. The HTTP handler arms the others (net/http/timeout.cpp), the
// WebSocket framing its own (net/ws/frame.cpp); the loop closes on all but
// the head timeout, which is answered first, and the WebSocket ones, on
// which the framing pings and closes with a close frame.
// ---------------------------------------------------------------------------

static const char *const s_timer_names[] = {
    "", "first byte", "head", "body", "send", "keep-alive", "ws idle",
    "ws pong"};

// After the turn's I/O: output pending (in tx, or a body streamed from its
// file) starts the send timeout, and every byte the peer takes starts it
// again; nothing pending ends it.
static void send_timer(tq_conn *c, bool sent) {
  sent = sent || c->sent_direct;
  c->sent_direct = 0;
  if (sent) c->sent_ms = c->owner->now;
  if (c->tx.length == 0 && !c->streaming) {
    if (c->timer == TQ_TIMER_SEND) timer_disarm(c);
    return;
  }
  if (c->timer != TQ_TIMER_SEND || sent) {
    timer_arm(c, TQ_TIMER_SEND, c->owner->limits.send_ms, c->owner->now);
  }
}

// A body read in large pieces (tq_bulk_reads) may have bytes waiting in the
// socket below its wake, or have had them read in this very turn: its peer
// was not silent. Every byte is reported from now on, and the body's
// timeout runs again from now.
static bool body_bytes_unreported(tq_conn *c) {
  if (!c->rx_bulk || c->sock < 0) return false;
  int queued = 0;
  bool read_since = c->recv_ms + c->owner->limits.body_ms > c->owner->now;
  if (!read_since && (tq_ioctl(c->sock, FIONREAD, &queued) != 0 || queued <= 0)) return false;
  int one = 1;
  tq_setsockopt(c->sock, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
  timer_arm(c, TQ_TIMER_BODY, c->owner->limits.body_ms, c->owner->now);
  return true;
}

static void check_timer(tq_conn *c) {
  if (c->deadline == 0 || c->owner->now < c->deadline) return;
  if (c->timer == TQ_TIMER_HEAD) return;  // the HTTP handler answers 408
  if (c->timer == TQ_TIMER_BODY && body_bytes_unreported(c)) return;
  // The WebSocket framing pings, then closes with 1001.
  if (c->timer == TQ_TIMER_WS_IDLE || c->timer == TQ_TIMER_WS_PONG) return;
  const char *name = s_timer_names[c->timer];
  if (c->timer == TQ_TIMER_BODY || c->timer == TQ_TIMER_SEND) {
    TQ_LOG_AS(TQ_LOG_ERROR, "tq_mgr_poll",
              ("%lu %s timeout", (unsigned long) c->id, name));
  } else {
    TQ_LOG_AS(TQ_LOG_DEBUG, "tq_mgr_poll",
              ("%lu %s timeout", (unsigned long) c->id, name));
  }
  timer_disarm(c);
  c->closing = 1;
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

// The peer has ended its side in order (a FIN): its protocol handler hears
// of it while the connection can still answer (a body that runs until the
// close ends there, RFC 9112 section 6.3), through a read event of 0 new
// bytes. What it queues goes out before the close; nothing more is read.
static void peer_ended(tq_conn *c) {
  long none = 0;
  tq_call(c, TQ_EV_READ, &none);
  if (c->tx.length > 0 && !c->closing) {
    c->draining = 1;
    c->read_paused = 1;  // the end of input stays readable: no wake-ups for it
    watch_conn(c, EPOLL_CTL_MOD, wanted_mask(c));
  } else {
    c->closing = 1;
  }
}

// Bookkeeping after a transfer of n bytes (or a TQ_IO_ code) at buf.
static void iolog(tq_conn *c, unsigned char *buf, long n, bool received) {
  if (n == TQ_IO_BLOCKED) return;
  if (n <= 0) {
    if (received && c->peer_closed && !c->draining) return peer_ended(c);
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
    c->recv_ms = c->owner->now;
    if (c->timer == TQ_TIMER_FIRST_BYTE) timer_disarm(c);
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

// Geometric, up to the receive limit: a 3 MiB message costs copies in
// proportion to its size.
static size_t rx_grown(const tq_iobuf *rx) {
  size_t n = iobuf_grown(rx, rx->capacity + rx->granule);
  if (n > TQ_MAX_RECV_BUF && rx->capacity < TQ_MAX_RECV_BUF) n = TQ_MAX_RECV_BUF;
  return n;
}

// The capacity rx needs for the next read: room to grow when it is full,
// and a large read for a body consumed as it arrives.
static size_t rx_wanted(const tq_conn *c) {
  const tq_iobuf *rx = &c->rx;
  size_t bulk = c->owner->limits.bulk_read;
  if (bulk > TQ_MAX_RECV_BUF) bulk = TQ_MAX_RECV_BUF;
  if (c->rx_bulk && rx->capacity < bulk) return bulk;
  return rx->length == rx->capacity ? rx_grown(rx) : rx->capacity;
}

// True when the read filled all the room it had: more may be waiting.
static bool read_step(tq_conn *c) {
  tq_iobuf *rx = &c->rx;
  if (rx->length >= TQ_MAX_RECV_BUF) {
    tq_error(c, "max_recv_buf_size reached");
    return false;
  }
  size_t want = rx_wanted(c);
  if (want != rx->capacity && !tq_iobuf_resize(rx, want)) {
    tq_error(c, c->over_budget ? "buffer budget exceeded" : "oom");
    return false;
  }
  unsigned char *room = rx->data + rx->length;
  size_t asked = rx->capacity - rx->length;
  long n = tq_io_recv(c, room, asked);
  iolog(c, room, n, true);
  return n > 0 && (size_t) n == asked;
}

// A body consumed as it arrives (rx_bulk) is read again in the same turn
// while each read fills rx and its handler takes the piece at once: a wait
// less per piece, and never more in memory than one read.
static constexpr int BULK_READS_PER_TURN = 4;

static void bulk_reads(tq_conn *c, size_t held) {
  for (int i = 1; i < BULK_READS_PER_TURN; i++) {
    if (!c->rx_bulk || c->closing || c->rx.length > held || !read_step(c)) return;
  }
}

// True when the peer took bytes.
static bool write_step(tq_conn *c) {
  // A handler may have emptied tx since the wait; a send of 0 bytes would
  // read as a failure and close a healthy connection.
  if (c->tx.length == 0) {
    restore_base_mask(c);
    return false;
  }
  long n = tq_io_send(c, c->tx.data, c->tx.length);
  iolog(c, c->tx.data, n, false);
  return n > 0;
}

static void close_step(tq_conn *c) {
  tq_mgr *mgr = c->owner;
  if (c->sock != -1) {
    epoll_ctl(mgr->wait_fd, EPOLL_CTL_DEL, c->sock, NULL);
    close(c->sock);
  }
  if (c->accept_paused) {
    c->accept_paused = 0;
    mgr->priv.paused_listeners--;
  }
  tq_close_conn(c);
  // A descriptor has just been given back: paused listeners may accept.
  resume_accept(mgr);
}

// True when the peer took output.
static bool do_io(tq_mgr *mgr, tq_conn *c) {
  if (c->listening && !c->datagram) {
    accept_turn(mgr, c);
    return false;
  }
  // While the peer leaves a full tx unread, its further requests wait in
  // the socket.
  if (c->readable && c->tx.length < TQ_MAX_SEND_BUF) {
    size_t held = c->rx.length;  // what rx held before: a taken piece leaves it so
    if (read_step(c)) bulk_reads(c, held);
  }
  return c->writable && write_step(c);
}

// An empty buffer that grew for a large message or response goes back to
// one granule.
static void trim(tq_iobuf *io) {
  if (io->length == 0 && io->capacity > io->granule && io->granule > 0) {
    tq_iobuf_resize(io, io->granule);
  }
}

// An idle connection (both buffers empty, no response in progress, nothing
// read in this turn) keeps no buffer at all: the next read takes one again.
// A connection that reads in every turn (a busy keep-alive client, a body
// arriving piece by piece) keeps its buffers instead of taking and giving
// back storage per request. rx of a body consumed as it arrives keeps its
// size between the pieces.
static void trim_buffers(tq_conn *c) {
  bool idle = c->rx.length == 0 && c->tx.length == 0 && !c->responding &&
              !c->streaming && !c->readable;
  if (!c->rx_bulk) {
    if (idle) {
      tq_iobuf_resize(&c->rx, 0);
    } else {
      trim(&c->rx);
    }
  }
  if (idle) {
    tq_iobuf_resize(&c->tx, 0);
  } else {
    trim(&c->tx);
  }
}

// Fails a connection whose buffers grew past the budget; false then.
static bool within_budget(tq_conn *c) {
  size_t before = c->buf_bytes;
  conn_account(c);  // growth by another connection's handler counts too
  const tq_mgr *mgr = c->owner;
  bool over = mgr->limits.buffer_budget > 0 && c->buf_bytes > before &&
              mgr->buffer_total > mgr->limits.buffer_budget;
  if (c->over_budget || over) {
    tq_error(c, "buffer budget exceeded");
    return false;
  }
  return true;
}

// The buffers, the budget and the timeouts after a turn's events and I/O.
static void account_turn(tq_conn *c, bool sent) {
  trim_buffers(c);
  if (!within_budget(c) || c->listening) return;
  send_timer(c, sent);
  check_timer(c);
}

// Output the turn queued is sent at once, without waiting to be told the
// socket is writable: that costs two epoll_ctl per request (output interest
// registered, then dropped). Only a send that falls short registers it
// (the next wait does, through wants_write). Not while it is registered:
// the wait reports then when the socket takes more.
static bool may_send_now(const tq_conn *c) {
  return !c->closing && !c->listening && !c->resolving && c->sock >= 0 &&
         c->tx.length > 0 && !c->handshaking && !c->connecting &&
         (c->watched & EPOLLOUT) == 0;
}

// Responses that end in the send let the requests waiting behind them be
// answered in the same turn, a few at most.
static constexpr int SENDS_PER_TURN = 4;

// A response in progress gets a write event of 0 bytes before the send: a
// file streamer puts its first piece behind the head (or, for a body sent
// from the file, finds the head still queued and waits for its send), so
// that a small file leaves in one send.
static void announce_send(tq_conn *c) {
  long none = 0;
  tq_call(c, TQ_EV_WRITE, &none);
}

static bool send_now(tq_conn *c) {
  bool sent = false;
  for (int i = 0; i < SENDS_PER_TURN && may_send_now(c); i++) {
    bool was_responding = c->responding;
    if (was_responding) {
      announce_send(c);
      if (!may_send_now(c)) break;
    }
    if (!write_step(c)) break;
    sent = true;
    if (!was_responding || c->responding || c->closing) break;
    conn_rescan_rx(c);
  }
  return sent;
}

// The rest of a connection's turn after its poll event.
static void finish_turn(tq_mgr *mgr, tq_conn *c, bool was_responding) {
  bool sent = false;
  if (!c->closing && !c->resolving) sent = do_io(mgr, c);
  // A response that ended during this turn (in a reply, or when a streamed
  // body ran out during a poll or write event) lets the protocol handler
  // look at requests already waiting in rx.
  if (was_responding && !c->responding && !c->closing) conn_rescan_rx(c);
  // What grew past the budget never goes out.
  if (!c->closing && within_budget(c) && send_now(c)) sent = true;
  if (!c->closing) account_turn(c, sent);
  if (c->draining && c->tx.length == 0) c->closing = 1;
  if (c->closing) close_step(c);
  else reclaim_file(c);  // its flags and progress as the turn left them
}

// ---------------------------------------------------------------------------
// The order of the turns. Every answer to a client that sleeps in its own
// wait costs a wake-up of it, in this process's send; a client that is
// woken by its first answer takes the ones that follow it without sleeping
// again. So the connections the wait reported take their turns first, in
// the order of the wait, which is the order their input arrived, bodies
// streaming from files behind the others; then the rest, in list order.
// Connections opened during the turns wait for the next poll, as they would
// at the head of the list.
// ---------------------------------------------------------------------------

// The connections reported by the wait, in the order of their turns, and
// the room streaming_last sorts them into.
static tq_conn *s_ready[MAX_WAIT_EVENTS + 1];
static tq_conn *s_grouped[MAX_WAIT_EVENTS + 1];

// The first count of s_ready with the bodies streaming from files behind
// the rest, each part in its order.
static void streaming_last(int count) {
  int k = 0;
  for (int i = 0; i < count; i++) {
    if (!s_ready[i]->streaming) s_grouped[k++] = s_ready[i];
  }
  for (int i = 0; i < count; i++) {
    if (s_ready[i]->streaming) s_grouped[k++] = s_ready[i];
  }
  memcpy(s_ready, s_grouped, (size_t) count * sizeof(s_ready[0]));
}

// s_ready from the wait's events; their count. Each event names a
// distinct connection. A body streaming from a file takes its turn after
// the others reported: a request that came in during its last call has
// waited for that call already, and is answered before the next one.
static int order_ready(const struct epoll_event *evs, int n) {
  bool streaming = false;
  int count = 0;
  for (int i = 0; i < n; i++) {
    tq_conn *c = (tq_conn *) evs[i].data.ptr;
    if (c == NULL) continue;
    if (c->streaming) streaming = true;
    s_ready[count++] = c;
  }
  if (streaming && count > 1) streaming_last(count);
  return count;
}

// Where the turns of a poll are: the ready connections first, then the list.
struct turn_cursor {
  int i, ready;   // the next of s_ready, and their count
  bool listing;   // s_ready is done: next walks the list
  tq_conn *next;  // taken before the turn of the one before it, which may free it
};

// The next connection whose turn is due, or null. A connection is freed
// only in its own turn, so every connection of s_ready is still there when
// its turn comes, and so is the list's next.
static tq_conn *next_due(tq_mgr *mgr, turn_cursor *t) {
  while (t->i < t->ready) {
    tq_conn *c = s_ready[t->i++];
    if (c->turn_due) return c;
  }
  if (!t->listing) {
    t->listing = true;
    t->next = mgr->connections;
  }
  while (t->next != NULL) {
    tq_conn *c = t->next;
    t->next = c->next;
    if (c->turn_due) return c;
  }
  return NULL;
}

void tq_mgr_poll(tq_mgr *mgr, int ms) {
  bool ticked = mgr->ticking > 0;
  struct epoll_event evs[MAX_WAIT_EVENTS + 1];
  int events = wait_events(mgr, ms, evs);
  uint64_t now = tq_millis();
  mgr->now = now;
  turn_cursor turns = {0, order_ready(evs, events), false, NULL};
  for (tq_conn *c; (c = next_due(mgr, &turns)) != NULL;) {
    c->turn_due = 0;
    iobuf_bill_to(c);
    bool was_responding = c->responding;
    tq_call(c, TQ_EV_POLL, &now);
    TQ_VERBOSE(("%lu %c%c %c%c%c%c%c", (unsigned long) c->id,
                c->readable ? 'r' : '-', c->writable ? 'w' : '-',
                c->secure ? 'T' : 't', c->connecting ? 'C' : 'c',
                c->handshaking ? 'H' : 'h', c->resolving ? 'R' : 'r',
                c->closing ? 'C' : 'c'));
    finish_turn(mgr, c, was_responding);
    iobuf_bill_to(NULL);
  }
  // After a poll with events the next one comes on the regular tick: its
  // poll event is where the HTTP handler arms the timers of what changed.
  mgr->priv.quiet = events == 0 && !ticked && mgr->ticking == 0;
  tq_log_flush();
}
