// Socket transfers, output queueing and the TLS stand-ins (TLS is not
// built in).
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core.h"

// Maps a recv/send result onto a byte count or a TQ_IO_ code. A transfer of
// 0 bytes means the peer has gone. EINTR counts as a failure.
long io_result(long n) {
  if (n > 0) return n;
  if (n == 0) return TQ_IO_FAILED;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
    return TQ_IO_BLOCKED;
  }
  if (errno == ECONNRESET || errno == EPIPE) return TQ_IO_PEER_RESET;
  return TQ_IO_FAILED;
}

long tq_io_recv(tq_conn *c, void *buf, size_t len) {
  if (!c->datagram) {
    long n = (long) recv(c->sock, buf, len, 0);
    if (n == 0 && len > 0) c->peer_closed = 1;
    if (n > 0) c->owner->counters.bytes_received += (uint64_t) n;
    return io_result(n);
  }
  // A datagram socket answers whoever sent the last datagram. An empty
  // datagram is no end of anything: it is dropped, or anyone on the network
  // could close the socket with one.
  struct sockaddr_in sa;
  socklen_t sl = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  long n = (long) recvfrom(c->sock, buf, len, 0, (struct sockaddr *) &sa, &sl);
  if (n == 0) return TQ_IO_BLOCKED;
  if (n > 0) sockaddr_to_addr(&sa, &c->peer);
  return io_result(n);
}

long tq_io_send(tq_conn *c, const void *buf, size_t len) {
  if (!c->datagram) {
    long n = (long) send(c->sock, buf, len, 0);
    if (n > 0) c->owner->counters.bytes_sent += (uint64_t) n;
    return io_result(n);
  }
  struct sockaddr_in sa;
  addr_to_sockaddr(&c->peer, &sa);
  return io_result((long) sendto(c->sock, buf, len, 0,
                                 (struct sockaddr *) &sa, sizeof(sa)));
}

long io_send_two(tq_conn *c, const void *a, size_t alen, const void *b, size_t blen) {
  struct iovec iov[2] = {{(void *) a, alen}, {(void *) b, blen}};
  long n = (long) writev(c->sock, iov, 2);
  if (n > 0) {
    c->owner->counters.bytes_sent += (uint64_t) n;
    c->sent_ms = c->owner->now;
  }
  return io_result(n);
}

bool tq_send(tq_conn *c, const void *buf, size_t len) {
  return len > 0 && tq_iobuf_add(&c->tx, c->tx.length, buf, len) > 0;
}

size_t tq_vprintf(tq_conn *c, const char *fmt, va_list *ap) {
  size_t before = c->tx.length;
  iobuf_vprintf(&c->tx, fmt, ap);
  return c->tx.length - before;
}

size_t tq_printf(tq_conn *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = tq_vprintf(c, fmt, &ap);
  va_end(ap);
  return n;
}

void tq_bulk_reads(tq_conn *c, size_t wake) {
  if (wake == 0) conn_wipe_spent_rx(c);
  c->rx_bulk = wake > 0;
  if (c->sock < 0 || c->datagram || c->owner == NULL) return;
  size_t bulk = c->owner->limits.bulk_read;
  int lowat = (int) (wake == 0 ? 1 : wake < bulk ? wake : bulk);
  tq_setsockopt(c->sock, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
}

bool printf_whole(tq_conn *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool whole = vprintf_whole(c, fmt, &ap);
  va_end(ap);
  return whole;
}

void fail_growth(tq_conn *c) {
  tq_error(c, c->over_budget ? "buffer budget exceeded" : "oom");
}

bool vprintf_whole(tq_conn *c, const char *fmt, va_list *ap) {
  size_t start = c->tx.length;
  size_t want = iobuf_vprintf(&c->tx, fmt, ap);
  size_t got = c->tx.length - start;
  // A failed growth drops characters and leaves a NUL in place of the first.
  if (got == want && (got == 0 || memchr(c->tx.data + start, 0, got) == NULL)) {
    return true;
  }
  tq_iobuf_del(&c->tx, start, got);
  return false;
}

size_t tq_tls_pending(tq_conn *c) {
  (void) c;
  return 0;
}

void tq_tls_free(tq_conn *c) {
  (void) c;
}

void tq_tls_handshake(tq_conn *c) {
  (void) c;
}

long tq_tls_recv(tq_conn *c, void *buf, size_t len) {
  (void) c;
  return buf == NULL || len == 0 ? 0 : -1;
}

long tq_tls_send(tq_conn *c, const void *buf, size_t len) {
  (void) c;
  return buf == NULL || len == 0 ? 0 : -1;
}
