// Multicast DNS (RFC 6762) and DNS-SD (RFC 6763): the device's host name
// `<name>.local` and its `_http._tcp` service. mdns_wire.cpp reads and
// writes the messages (no socket, no state: unit-tested and fuzzed alone);
// mdns.cpp is the responder on the loop.
#ifndef DEVICE_MDNS_H
#define DEVICE_MDNS_H

#include <stddef.h>
#include <stdint.h>

#include "net.h"

// The records the device answers with, one bit each.
enum {
  MDNS_A = 1,     // <name>.local -> the interface's IPv4 address (unique)
  MDNS_SRV = 2,   // <name>._http._tcp.local -> port, <name>.local (unique)
  MDNS_TXT = 4,   // <name>._http._tcp.local: "path=/" (unique)
  MDNS_PTR = 8,   // _http._tcp.local -> <name>._http._tcp.local (shared)
  MDNS_SVC = 16,  // _services._dns-sd._udp.local -> _http._tcp.local (shared)
  MDNS_ALL = 31,
};

// A name in wire form (RFC 1035 section 3.1: length-prefixed labels and the
// root's 0) is at most 255 bytes.
enum { MDNS_NAME_MAX = 255, MDNS_LABEL_MAX = 63 };

// The device's names in wire form, made by mdns_self_set.
struct mdns_self {
  uint8_t host[MDNS_LABEL_MAX + 8];   // <label>.local
  uint8_t inst[MDNS_LABEL_MAX + 19];  // <label>._http._tcp.local
  uint16_t port;                      // host order
};

// Sets the names for label (1 to MDNS_LABEL_MAX bytes, else false), in
// lower case: names read are folded to it to be compared (the build's
// setting is refused with capitals).
bool mdns_self_set(mdns_self *self, const char *label, uint16_t port);

// The name at *ofs of the message msg[0, len) into out (wire form, ASCII
// letters folded to lower case), following compression pointers (RFC 1035
// section 4.1.4), each of which must point before the label that holds it,
// so that no name can loop; *ofs moves past the name where it stands. Its
// length in out, or -1 when it runs out of the message, passes
// MDNS_NAME_MAX, or uses a reserved label type. Reads only msg[0, len).
int mdns_read_name(const uint8_t *msg, size_t len, size_t *ofs, uint8_t out[MDNS_NAME_MAX]);

// What one received message asks of the device and says about its names.
struct mdns_seen {
  uint16_t id;
  bool response;
  // The end of the question section (the header's 12 bytes and every
  // question read whole); 0 when the message is malformed there.
  size_t questions_end;
  unsigned ask;  // MDNS_ bits asked for, known answers (RFC 6762 7.1) left out
  // A response holds a unique record of the device's names (MDNS_A,
  // MDNS_SRV, MDNS_TXT) with other data: another host has the name.
  bool conflict;
  // A query's authority section (another host probing, RFC 6762 8.2)
  // proposes a unique record of the device's names whose data sorts after
  // the device's own: the device has lost the tie and probes again.
  bool beaten;
};

// Reads the message msg[0, len) that arrived on the interface of address
// `here` (network order, as are the device's addresses addrs[0, n)): a
// record whose data is one of the device's addresses is the device's own.
// Stops at the first malformed part, keeping what was read before it.
void mdns_read(const uint8_t *msg, size_t len, const mdns_self *self, uint32_t here,
               const uint32_t *addrs, int n, mdns_seen *seen);

// How a message is written.
enum {
  MDNS_PLAIN,    // the records' own TTLs, the cache-flush bit on unique ones
  MDNS_GOODBYE,  // TTL 0 (RFC 6762 10.1), the cache-flush bit as plain
  MDNS_LEGACY,   // to a legacy unicast querier (RFC 6762 6.7): its id and
                 // questions, TTL at most 10 s, no cache-flush bit
};

// A response into buf (cap bytes): the records `answers`, then the
// records `additional` that are not answers, for the interface of address
// addr. MDNS_LEGACY copies query[0, query_len) (header and questions, as
// mdns_seen.questions_end bounds them). Its length, 0 when it does not fit.
size_t mdns_response(uint8_t *buf, size_t cap, const mdns_self *self, uint32_t addr,
                     unsigned answers, unsigned additional, int mode, const uint8_t *query,
                     size_t query_len);
// A probe (RFC 6762 8.1): ANY questions for both names, the proposed
// unique records in the authority section. Its length, 0 when it does not fit.
size_t mdns_probe(uint8_t *buf, size_t cap, const mdns_self *self, uint32_t addr);

// mdns.cpp: with DEVICE_MDNS the responder for the service listening on
// port (host order), on mgr's loop; without it nothing.
void mdns_start(tq_mgr *mgr, uint16_t port);
// True once SIGTERM or SIGINT has come (mdns_start catches them): the loop
// ends, mdns_goodbye withdraws the records and the service exits 0. Always
// false without DEVICE_MDNS, where the signals end the service as before.
bool mdns_stopping(void);
void mdns_goodbye(void);

#endif
