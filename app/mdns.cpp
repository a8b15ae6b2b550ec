// The device's Multicast DNS responder (RFC 6762) and its DNS-SD service
// (RFC 6763), when the build sets DEVICE_MDNS: on every IPv4 interface that
// is up and takes multicast it answers for `<name>.local` (A) and announces
// `_http._tcp` "<name>" on the listening port with the TXT "path=/".
//
// One UDP socket on port 5353 of every address, on the loop like any
// connection: a datagram is read on its read event, and the steps of
// probing and announcing and the interfaces' rescan run on its poll event,
// whose deadline wakes the loop when they are due. Interfaces come and go
// (the board's Wi-Fi gets its address after start): they are scanned at
// start and every DEVICE_MDNS_RESCAN_MS, and a new one has the group
// joined on it and the names probed and announced again everywhere. A query
// is answered with the address of the interface whose subnet holds its
// sender; a sender on none of them is off the link and ignored (RFC 6762
// section 11).
//
// Simplified from the RFC: a conflict after the names were announced
// renames at once instead of probing the same name first; a simultaneous
// probe (section 8.2) is decided on the first record of the device's names
// that differs, not on the sorted sets; answers go out at once, multicast
// (a QU question too: another responder may share the port, and a unicast
// answer reaches only one of the sockets), without the delay that
// aggregates shared answers.
#include "config.h"
#include "mdns.h"

#if DEVICE_MDNS
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "version.h"

static constexpr uint16_t MDNS_PORT = 5353;
static constexpr uint32_t GROUP = 0xfb0000e0;  // 224.0.0.251, network order
// Addresses answered for: a board has a few interfaces; the ones beyond
// these are not announced on.
static constexpr int MAX_IFS = 8;
// RFC 6762 section 8: three probes 250 ms apart, then two announcements a
// second apart.
static constexpr int PROBES = 3, READY = PROBES + 2;
static constexpr uint64_t PROBE_MS = 250, ANNOUNCE_MS = 1000;
// A name and its suffix ("-2"), the service's port beside it.
static constexpr const char *BASE = DEVICE_MDNS_NAME[0] ? DEVICE_MDNS_NAME : DEVICE_NAME;
// The name and "-" with the longest suffix (10 digits) make one label.
static_assert(sizeof(DEVICE_MDNS_NAME) - 1 + 11 <= MDNS_LABEL_MAX, "DEVICE_MDNS_NAME is too long");
static_assert(sizeof(DEVICE_NAME) - 1 + 11 <= MDNS_LABEL_MAX, "DEVICE_NAME is too long for mDNS");

struct iface {
  uint32_t addr, mask;  // network order
  char name[IFNAMSIZ];
};

static tq_conn *s_conn;
static iface s_ifs[MAX_IFS];
static int s_nifs;
static mdns_self s_self;
static char s_label[MDNS_LABEL_MAX + 1];
static unsigned s_suffix = 1;
static int s_step = READY;  // probes sent, then announcements; READY: answering
static uint64_t s_next, s_rescan;
static uint8_t s_packet[1024];
static volatile sig_atomic_t s_stop;
static int s_wake = -1;

static void send_to(uint32_t addr, uint16_t port, size_t n) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = addr;
  if (n > 0) sendto(s_conn->sock, s_packet, n, MSG_DONTWAIT | MSG_NOSIGNAL, (sockaddr *) &to, sizeof(to));
}

// Multicast out of the interface of f: the group is joined on each, and
// the kernel's choice of route would send every answer out of one.
static void send_on(const iface *f, size_t n) {
  tq_setsockopt(s_conn->sock, IPPROTO_IP, IP_MULTICAST_IF, &f->addr, sizeof(f->addr));
  send_to(GROUP, htons(MDNS_PORT), n);
}

static void probe_again(uint64_t at) {
  s_step = 0;
  s_next = at;
}

// The name, and "-N" behind it after the first conflict.
static void set_label(void) {
  tq_snprintf(s_label, sizeof(s_label), s_suffix > 1 ? "%s-%u" : "%s", BASE, s_suffix);
  mdns_self_set(&s_self, s_label, s_self.port);
}

// Another host has the name: the next suffix, probed afresh; after every
// 15th conflict the next probe waits 5 s (RFC 6762 section 8.1), so that
// two hosts that keep taking each other's names do not flood the link.
static void take_next_name(uint64_t now) {
  char old[sizeof(s_label)];
  memcpy(old, s_label, sizeof(old));
  s_suffix++;
  set_label();
  TQ_INFO(("%s.local is another host's: the device is %s.local", old, s_label));
  probe_again(now + (s_suffix % 15 == 0 ? 5000 : PROBE_MS));
}

static void step(uint64_t now) {
  for (int i = 0; i < s_nifs; i++) {
    size_t n = s_step < PROBES
                   ? mdns_probe(s_packet, sizeof(s_packet), &s_self, s_ifs[i].addr)
                   : mdns_response(s_packet, sizeof(s_packet), &s_self, s_ifs[i].addr, MDNS_ALL,
                                   0, MDNS_PLAIN, NULL, 0);
    send_on(&s_ifs[i], n);
  }
  s_step++;
  s_next = now + (s_step <= PROBES ? PROBE_MS : ANNOUNCE_MS);
  if (s_step == READY) {
    TQ_INFO(("%s.local and %s._http._tcp.local port %u announced on %d interfaces", s_label,
             s_label, (unsigned) s_self.port, s_nifs));
  }
}

static uint32_t in_addr_of(const sockaddr *sa) {
  return ((const sockaddr_in *) sa)->sin_addr.s_addr;
}

// The IPv4 addresses of the interfaces that are up and take multicast,
// through the ioctls (smaller in the static build than getifaddrs); -1
// when they cannot be listed.
static int scan(iface *out) {
  ifreq reqs[MAX_IFS];
  ifconf ifc;
  ifc.ifc_len = sizeof(reqs);
  ifc.ifc_req = reqs;
  int fd = s_conn->sock, n = 0;
  if (tq_ioctl(fd, SIOCGIFCONF, &ifc) != 0) return -1;
  for (size_t i = 0; i < (size_t) ifc.ifc_len / sizeof(ifreq); i++) {
    ifreq *r = &reqs[i];
    uint32_t addr = in_addr_of(&r->ifr_addr);
    if (r->ifr_addr.sa_family != AF_INET || tq_ioctl(fd, SIOCGIFFLAGS, r) != 0 ||
        (~r->ifr_flags & (IFF_UP | IFF_MULTICAST)) != 0 || tq_ioctl(fd, SIOCGIFNETMASK, r) != 0) {
      continue;
    }
    out[n].addr = addr;
    out[n].mask = in_addr_of(&r->ifr_netmask);
    memcpy(out[n].name, r->ifr_name, IFNAMSIZ);
    n++;
  }
  return n;
}

static bool listed(const iface *f, const iface *list, int n) {
  for (int i = 0; i < n; i++) {
    if (list[i].addr == f->addr && list[i].mask == f->mask) return true;
  }
  return false;
}

static void membership(const iface *f, int op) {
  ip_mreq mr;
  mr.imr_multiaddr.s_addr = GROUP;
  mr.imr_interface.s_addr = f->addr;
  tq_setsockopt(s_conn->sock, IPPROTO_IP, op, &mr, sizeof(mr));  // joined already: fine
}

// The group joined on every new interface and left on every one gone; a
// new one has the names probed and announced again, after a delay of up
// to 250 ms that keeps hosts started together apart (RFC 6762 section 8.1).
static void rescan(uint64_t now) {
  iface found[MAX_IFS];
  int n = scan(found);
  if (n < 0) return;
  bool fresh = false;
  for (int i = 0; i < s_nifs; i++) {
    if (!listed(&s_ifs[i], found, n)) membership(&s_ifs[i], IP_DROP_MEMBERSHIP);
  }
  for (int i = 0; i < n; i++) {
    if (listed(&found[i], s_ifs, s_nifs)) continue;
    membership(&found[i], IP_ADD_MEMBERSHIP);
    const uint8_t *a = (const uint8_t *) &found[i].addr;
    TQ_INFO(("mDNS on %s %d.%d.%d.%d", found[i].name, a[0], a[1], a[2], a[3]));
    fresh = true;
  }
  memcpy(s_ifs, found, sizeof(found));
  s_nifs = n;
  if (fresh) probe_again(now + (now ^ found[0].addr) % PROBE_MS);
}

// The loop wakes for the next step or rescan, whichever comes first.
static void arm(tq_conn *c) {
  c->deadline = s_step < READY && s_next < s_rescan ? s_next : s_rescan;
}

static void tick(tq_conn *c, uint64_t now) {
  if (now >= s_rescan) {
    rescan(now);
    s_rescan = now + DEVICE_MDNS_RESCAN_MS;
  }
  if (s_step < READY && now >= s_next) step(now);
  arm(c);
}

static void answer(tq_conn *c) {
  uint32_t from, addrs[MAX_IFS];
  memcpy(&from, c->peer.addr4, 4);
  const iface *f = NULL;
  for (int i = s_nifs - 1; i >= 0; i--) {
    addrs[i] = s_ifs[i].addr;
    if (((from ^ s_ifs[i].addr) & s_ifs[i].mask) == 0) f = &s_ifs[i];
  }
  if (f == NULL) return;
  mdns_seen seen;
  mdns_read(c->rx.data, c->rx.length, &s_self, f->addr, addrs, s_nifs, &seen);
  uint64_t now = c->owner->now;
  if (seen.conflict) return take_next_name(now);
  if (s_step < READY) {
    if (seen.beaten) probe_again(now + ANNOUNCE_MS);  // RFC 6762 section 8.2: a second
    return;
  }
  unsigned ask = seen.ask;
  if (ask == 0) return;
  // What a PTR leads to goes with it, and an SRV's target (RFC 6763
  // section 12).
  unsigned extra = (ask & MDNS_PTR ? MDNS_SRV | MDNS_TXT | MDNS_A : 0) | (ask & MDNS_SRV ? MDNS_A : 0);
  // A querier that does not send from port 5353 is a plain DNS resolver
  // (RFC 6762 section 6.7): it gets a unicast answer to its port.
  bool legacy = c->peer.port != htons(MDNS_PORT);
  size_t n = mdns_response(s_packet, sizeof(s_packet), &s_self, f->addr, ask, extra,
                           legacy ? MDNS_LEGACY : MDNS_PLAIN, c->rx.data, seen.questions_end);
  if (legacy) {
    send_to(from, c->peer.port, n);
  } else {
    send_on(f, n);
  }
}

static void on_event(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == TQ_EV_READ) {
    answer(c);
    tq_iobuf_del(&c->rx, 0, c->rx.length);
    arm(c);
  } else if (ev == TQ_EV_POLL) {
    tick(c, *(uint64_t *) ev_data);
  } else if (ev == TQ_EV_CLOSE) {
    s_conn = NULL;
  }
}

static void on_signal(int sig) {
  (void) sig;
  int err = errno;
  s_stop = 1;
  char b = 1;
  if (s_wake >= 0 && write(s_wake, &b, 1) < 0) {
  }
  errno = err;
}

void mdns_start(tq_mgr *mgr, uint16_t port) {
  // signal(): the C library's, linked already; its SA_RESTART does not
  // restart the loop's wait (epoll_wait never is), which the wake-up pipe
  // ends anyway.
  s_wake = tq_mgr_wake_fd(mgr);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  // Another responder (a system's own) holding the port is found by a bind
  // without SO_REUSEADDR, which fails while any socket has it. The flag set
  // after the bind lets one started later share the port all the same
  // (Linux checks the holder's flag at the later bind).
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(MDNS_PORT);
  int fd = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
  if (fd < 0 || bind(fd, (sockaddr *) &any, sizeof(any)) != 0) {
    if (errno == EADDRINUSE) {
      TQ_INFO(("another mDNS responder owns UDP port 5353: the announcing is left to it"));
    } else {
      TQ_ERROR(("no mDNS: UDP port 5353: errno %d", errno));
    }
    close(fd);  // -1: EBADF, nothing closed
    return;
  }
  tq_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  s_conn = tq_datagram_conn(mgr, fd, on_event, NULL);
  if (s_conn == NULL) {
    close(fd);
    return;
  }
  int ttl = 255;  // RFC 6762 section 11
  tq_setsockopt(s_conn->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  s_self.port = port;
  set_label();
}

bool mdns_stopping(void) {
  return s_stop != 0;
}

// Every record with TTL 0 on every interface, once at least one
// announcement went out (RFC 6762 section 10.1).
void mdns_goodbye(void) {
  if (s_conn == NULL || s_step <= PROBES) return;
  for (int i = 0; i < s_nifs; i++) {
    send_on(&s_ifs[i], mdns_response(s_packet, sizeof(s_packet), &s_self, s_ifs[i].addr,
                                     MDNS_ALL, 0, MDNS_GOODBYE, NULL, 0));
  }
}
#else
void mdns_start(tq_mgr *mgr, uint16_t port) {
  (void) mgr, (void) port;
}
bool mdns_stopping(void) {
  return false;
}
void mdns_goodbye(void) {}
#endif
