// Listening sockets opened from a URL, and the options of accepted sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"


// Turns a URL into a bound, non-blocking socket registered with the manager's epoll set, and wraps
// it in a connection record on the manager's list. The socket is opened completely before the
// record is linked, so a failure leaves the list untouched. The poll loop reuses the helpers here
// for sockets it accepts, and copies the listener's handlers into them.
void tq_set_non_blocking_mode(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // External programs started by the service must not inherit sockets.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void setsockopts(int fd) {
  int on = 1;
  tq_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  tq_setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

void addr_to_sockaddr(const tq_addr *addr, struct sockaddr_in *sa) {
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  // Copied without a swap: both sides hold network order, so port 8080 is the bytes 1f 90 in each.
  memcpy(&sa->sin_port, &addr->port, sizeof(sa->sin_port));
  memcpy(&sa->sin_addr, addr->addr4, sizeof(addr->addr4));
}

void sockaddr_to_addr(const struct sockaddr_in *sa, tq_addr *addr) {
  memcpy(&addr->port, &sa->sin_port, sizeof(addr->port));
  memcpy(addr->addr4, &sa->sin_addr, sizeof(addr->addr4));
}

// On failure addr keeps what it held.
void setlocaddr(int fd, tq_addr *addr) {
  struct sockaddr_in sa;  // the 16-byte IPv4 form
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (getsockname(fd, (struct sockaddr *) &sa, &len) != 0) return;
  // The kernel reports the full address length even when it truncates: 16 for IPv4, 28 for IPv6.
  addr->is_v6 = len != 16;
  sockaddr_to_addr(&sa, addr);
}

static bool is_udp(const char *url) {
  return strncmp(url, "udp:", 4) == 0;
}

// Logs the call that failed, closes fd (-1: none) and keeps the errno of
// that call, which tq_listen reports.
static bool give_up(int fd, const char *call) {
  int err = errno;
  TQ_LOG_AS(TQ_LOG_ERROR, "tq_open_listener", ("%s: %d", call, err));
  if (fd >= 0) close(fd);
  errno = err;
  return false;
}

static int open_socket(const tq_conn *c, const char *url) {
  bool udp = is_udp(url);
  return socket(c->local.is_v6 ? AF_INET6 : AF_INET,
                udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
}

bool tq_open_listener(tq_conn *c, const char *url) {
  c->local.port = htons(tq_url_port(url));
  if (!tq_aton(tq_url_host(url), &c->local)) {
    TQ_ERROR(("invalid listening URL: %s", url));
    return false;
  }
  // IPv4 only: an IPv6 socket rejects this address form at bind.
  struct sockaddr_in sa;
  addr_to_sockaddr(&c->local, &sa);
  int fd = open_socket(c, url), on = 1;
  if (fd < 0) return give_up(fd, "socket");
  if (tq_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    return give_up(fd, "reuseaddr");
  }
  if (bind(fd, (struct sockaddr *) &sa, sizeof(sa)) != 0) return give_up(fd, "bind");
  if (!is_udp(url) && listen(fd, (int) c->owner->limits.listen_backlog) != 0) {
    return give_up(fd, "listen");
  }
  setlocaddr(fd, &c->local);
  tq_set_non_blocking_mode(fd);
  c->sock = fd;
  watch_conn(c, EPOLL_CTL_ADD, TQ_MASK_BASE);
  return true;
}

tq_conn *tq_listen(tq_mgr *mgr, const char *url, tq_event_fn fn,
                   void *fn_data) {
  tq_conn *c = tq_alloc_conn(mgr);
  if (c == NULL) {
    TQ_ERROR(("OOM %s", url));
    return NULL;
  }
  if (!tq_open_listener(c, url)) {
    int err = errno;
    TQ_ERROR(("Failed: %s, errno %d", url, err));
    free(c);  // never listed, no events raised, buffers still empty
    errno = err;  // for the caller, which may have to tell why
    return NULL;
  }
  c->listening = 1;
  c->datagram = is_udp(url);
  c->next = mgr->connections;
  mgr->connections = c;
  c->handler = fn;
  c->handler_data = fn_data;
  tq_call(c, TQ_EV_OPEN, NULL);
  TQ_DEBUG(("%lu %p %s", (unsigned long) c->id, (void *) (intptr_t) c->sock,
            url));
  return c;
}

tq_conn *tq_datagram_conn(tq_mgr *mgr, int fd, tq_event_fn fn, void *fn_data) {
  tq_conn *c = tq_alloc_conn(mgr);
  if (c == NULL) return NULL;
  tq_set_non_blocking_mode(fd);
  c->sock = fd;
  c->listening = 1;
  c->datagram = 1;
  watch_conn(c, EPOLL_CTL_ADD, TQ_MASK_BASE);
  c->next = mgr->connections;
  mgr->connections = c;
  c->handler = fn;
  c->handler_data = fn_data;
  return c;
}
