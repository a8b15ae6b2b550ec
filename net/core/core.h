// Shared between the files of net/core only.
#ifndef TQ_NET_CORE_H
#define TQ_NET_CORE_H

#include <netinet/in.h>
#include <sys/epoll.h>

#include "internal.h"

// Readiness masks, level-triggered. Output interest is registered only while
// tx holds data, so idle connections never wake the wait.
enum {
  TQ_MASK_BASE = EPOLLIN | EPOLLERR | EPOLLHUP,  // 0x19
  TQ_MASK_OUT = TQ_MASK_BASE | EPOLLOUT,         // 0x1d
};

// Send buffer content at which the connection is not read any more until
// the peer has taken some output: a client that sends requests and never
// reads responses cannot grow tx without limit either.
static constexpr size_t TQ_MAX_SEND_BUF = 3145728;
// Blocks of at least this size are mapped by the allocator: they come zeroed
// without being touched, and go back to the system when freed (the glibc
// build sets this threshold at start-up; musl maps large blocks by itself).
static constexpr int MAPPED_BLOCK = 128 * 1024;
// Descriptors from this number on are refused on accept: it bounds the
// connections a manager holds, and so the events of one wait.
static constexpr int TQ_MAX_FD = 1024;

// conn.cpp: the budget of all connection buffers (tq_limits.buffer_budget).
// While a connection's turn (or its accept) runs, growth of its rx or tx is
// billed to it: conn_may_grow refuses a growth past the budget and marks
// the connection over_budget, which the loop fails at the end of the turn.
// conn_account brings buffer_total up to date with the connection's
// capacities, whoever changed them.
tq_conn *iobuf_bill_to(tq_conn *c);                    // iobuf.cpp; previous
bool conn_may_grow(tq_conn *c, const tq_iobuf *io, size_t n);
void conn_account(tq_conn *c);
// conn.cpp: while rx_bulk is set, rx's bytes past length may be body
// pieces dropped unwiped (tq_http_delete_chunk); this wipes them, before
// rx_bulk is cleared or rx is given back.
void conn_wipe_spent_rx(tq_conn *c);

// A recv/send result as a byte count or a TQ_IO_ code (io.cpp).
long io_result(long n);
void setsockopts(int fd);                              // listen.cpp
void setlocaddr(int fd, tq_addr *addr);                // listen.cpp
// listen.cpp: the IPv4 socket address of addr's port and addr4, and back
// (only port and addr4 are set; is_v6 stays as it is).
void addr_to_sockaddr(const tq_addr *addr, struct sockaddr_in *sa);
void sockaddr_to_addr(const struct sockaddr_in *sa, tq_addr *addr);
bool watch_conn(tq_conn *c, int op, unsigned mask);    // loop.cpp
// loop.cpp: the mask a connection should be registered with right now.
unsigned wanted_mask(const tq_conn *c);
void wake_drain(tq_mgr *mgr);                          // wake.cpp
void wake_close(tq_mgr *mgr);

// accept.cpp: a listener's turn: the burst of refusals whose line is due is
// logged, then the pending connections are taken, at most
// limits.accepts_per_turn of them.
void accept_turn(tq_mgr *mgr, tq_conn *lsn);
// A descriptor has been given back: paused listeners may accept again.
void resume_accept(tq_mgr *mgr);
// The deadline of the burst of refusals or reclaims being counted whose
// line is due first; 0 without one.
uint64_t refusal_deadline(const tq_mgr *mgr);
// accept.cpp: what one address holds, tallied afresh for one choice:
// tally_clear, then tally_of(c) for each connection counted (the table
// holds 2 * TQ_MAX_FD addresses; count no more connections than
// TQ_MAX_FD).
struct addr_tally {
  uint32_t addr;
  bool used;
  uint32_t count;  // connections
  size_t bytes;    // their buffer capacities
};
uint32_t addr_key(const tq_conn *c);
addr_tally *tally_of(const tq_conn *c);
void tally_clear(void);
// reclaim.cpp: the connection closed for a new one when descriptors run
// out (see the order in accept.cpp), or null when every one is being
// served. reclaim_file brings c's place in the order up to date (its timer,
// flags or progress changed; a connection closing or without socket leaves
// it); reclaim_forget takes it out as its record goes. reclaim_addr_conns:
// the filed connections of an address.
tq_conn *reclaim_victim(tq_mgr *mgr);
void reclaim_file(tq_conn *c);
void reclaim_forget(tq_conn *c);
void reclaim_order_free(tq_mgr *mgr);
uint32_t reclaim_addr_conns(tq_mgr *mgr, const uint8_t addr[4]);
// The victim's kind as the log names it.
const char *reclaim_kind_name(const tq_conn *c, uint64_t now);

#endif  // TQ_NET_CORE_H
