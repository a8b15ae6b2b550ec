// Multicast DNS messages (RFC 6762, RFC 1035 section 4): the questions and
// records a message holds, read against the device's names, and the
// responses and probes the device sends. Everything read comes from the
// network: every read is bounded by the message's length, and a name's
// compression pointers can only go back (mdns_read_name).
#include <string.h>

#include "mdns.h"

enum { TYPE_A = 1, TYPE_PTR = 12, TYPE_TXT = 16, TYPE_SRV = 33, TYPE_ANY = 255 };
enum { CLASS_IN = 1, CLASS_ANY = 255, CACHE_FLUSH = 0x8000 };
enum { MODE_PROBE = 3 };  // records of a probe: own TTLs, no cache-flush bit

static const uint8_t k_service[] = "\5_http\4_tcp\5local";
static const uint8_t k_services[] = "\11_services\7_dns-sd\4_udp\5local";
static const uint8_t k_txt[] = "\6path=/";

// One row per MDNS_ bit, in bit order: the record's type and TTL (RFC 6762
// section 10: 120 s for records holding a host name or address, 75 minutes
// for the others). The first three are unique to the device.
struct record_row {
  uint16_t type;
  uint16_t ttl;
};
static const record_row k_rows[] = {
    {TYPE_A, 120}, {TYPE_SRV, 120}, {TYPE_TXT, 4500}, {TYPE_PTR, 4500}, {TYPE_PTR, 4500}};
enum { ROWS = 5, UNIQUE_ROWS = 3 };

static unsigned be16(const uint8_t *p) {
  return (unsigned) p[0] << 8 | p[1];
}

static size_t wire_len(const uint8_t *name) {
  size_t n = 0;
  while (name[n] != 0) n += name[n] + 1u;
  return n + 1;
}

static const uint8_t *owner_of(const mdns_self *self, int row) {
  static const uint8_t *const shared[] = {k_service, k_services};
  if (row == 0) return self->host;
  return row < UNIQUE_ROWS ? self->inst : shared[row - UNIQUE_ROWS];
}

static void set_name(uint8_t *dst, const char *label, size_t n, const uint8_t *suffix,
                     size_t suffix_len) {
  dst[0] = (uint8_t) n;
  memcpy(dst + 1, label, n);
  memcpy(dst + 1 + n, suffix, suffix_len);
}

bool mdns_self_set(mdns_self *self, const char *label, uint16_t port) {
  size_t n = strlen(label);
  if (n == 0 || n > MDNS_LABEL_MAX) return false;
  set_name(self->host, label, n, k_service + 11, 7);  // "\5local\0"
  set_name(self->inst, label, n, k_service, sizeof(k_service));
  self->port = port;
  return true;
}

int mdns_read_name(const uint8_t *msg, size_t len, size_t *ofs, uint8_t out[MDNS_NAME_MAX]) {
  size_t at = *ofs, limit = at, n = 0;
  bool jumped = false;
  for (;;) {
    if (at >= len) return -1;
    size_t b = msg[at];
    if (b >= 0xc0) {
      if (at + 1 >= len) return -1;
      size_t to = (b & 0x3f) << 8 | msg[at + 1];
      if (to >= limit) return -1;  // only back, before every label read: no loop
      if (!jumped) *ofs = at + 2;
      jumped = true;
      at = limit = to;
      continue;
    }
    if (b >= 0x40 || n + b + 1 > MDNS_NAME_MAX || at + 1 + b > len) return -1;
    out[n++] = (uint8_t) b;
    if (b == 0) break;
    for (size_t i = 1; i <= b; i++) out[n++] = (uint8_t) tq_lower((const char *) msg + at + i);
    at += b + 1;
  }
  if (!jumped) *ofs = at + 1;
  return (int) n;
}

// The row whose owner is name[0, n) and whose type is `type` (any type
// for TYPE_ANY when `any`), as an MDNS_ bit; 0 for none.
static unsigned rows_of(const mdns_self *self, const uint8_t *name, int n, unsigned type,
                        bool any) {
  unsigned bits = 0;
  for (int i = 0; i < ROWS; i++) {
    const uint8_t *own = owner_of(self, i);
    if ((size_t) n == wire_len(own) && memcmp(name, own, (size_t) n) == 0 &&
        (k_rows[i].type == type || (any && type == TYPE_ANY))) {
      bits |= 1u << i;
    }
  }
  return bits;
}

// The device's data of a row, uncompressed, into rd; its length.
static size_t own_rdata(const mdns_self *self, uint32_t addr, int row, uint8_t *rd) {
  static const uint8_t *const names[] = {NULL, NULL, k_txt, NULL, k_service};
  const uint8_t *src = row == 3 ? self->inst : names[row];
  if (row == 0) {
    memcpy(rd, &addr, 4);
    return 4;
  }
  size_t n = 0;
  if (row == 1) {  // priority 0, weight 0, port, target
    memset(rd, 0, 4);
    rd[4] = (uint8_t) (self->port >> 8);
    rd[5] = (uint8_t) self->port;
    n = 6;
    src = self->host;
  }
  size_t k = row == 2 ? sizeof(k_txt) - 1 : wire_len(src);
  memcpy(rd + n, src, k);
  return n + k;
}

// Another host's data of a record of type `type` at msg[rd, rd + rdlen),
// its names uncompressed, into out (MDNS_NAME_MAX + 6 bytes): its length,
// -1 when malformed. Data longer than out is cut: it differs from the
// device's anyway.
static long their_rdata(const uint8_t *msg, size_t rd, size_t rdlen, unsigned type,
                        uint8_t *out) {
  size_t fixed = type == TYPE_SRV ? 6 : 0;
  if (type != TYPE_SRV && type != TYPE_PTR) {
    size_t n = rdlen < MDNS_NAME_MAX + 6 ? rdlen : MDNS_NAME_MAX + 6;
    memcpy(out, msg + rd, n);
    return (long) n;
  }
  if (rdlen < fixed) return -1;
  memcpy(out, msg + rd, fixed);
  size_t at = rd + fixed;
  int n = mdns_read_name(msg, rd + rdlen, &at, out + fixed);
  return n < 0 ? -1 : (long) fixed + n;
}

static int compare(const uint8_t *a, size_t an, const uint8_t *b, size_t bn) {
  int c = memcmp(a, b, an < bn ? an : bn);
  if (c != 0) return c;
  return an < bn ? -1 : an > bn;
}

struct reader {
  const uint8_t *msg;
  size_t len, at;
  const mdns_self *self;
  uint32_t here;
  const uint32_t *addrs;
  int n;
};

// One record of section `section` (1 answers, 2 authority, 3 additional);
// false when it is malformed. Known answers go to *known.
static bool read_record(reader *r, int section, mdns_seen *seen, unsigned *known) {
  uint8_t name[MDNS_NAME_MAX], theirs[MDNS_NAME_MAX + 6], ours[MDNS_NAME_MAX + 6];
  int nl = mdns_read_name(r->msg, r->len, &r->at, name);
  if (nl < 0 || r->len - r->at < 10) return false;
  const uint8_t *h = r->msg + r->at;
  unsigned type = be16(h), cls = be16(h + 2) & ~CACHE_FLUSH, rdlen = be16(h + 8);
  uint32_t ttl = (uint32_t) be16(h + 4) << 16 | be16(h + 6);
  size_t rd = r->at + 10;
  if (r->len - rd < rdlen) return false;
  r->at = rd + rdlen;
  unsigned bit = cls == CLASS_IN ? rows_of(r->self, name, nl, type, false) : 0;
  if (bit == 0) return true;
  int row = __builtin_ctz(bit);
  long tl = their_rdata(r->msg, rd, rdlen, type, theirs);
  if (tl < 0) return false;
  size_t ol = own_rdata(r->self, r->here, row, ours);
  int order = compare(ours, ol, theirs, (size_t) tl);
  bool same = order == 0;
  for (int i = 0; row == 0 && i < r->n && !same; i++) same = tl == 4 && memcmp(theirs, &r->addrs[i], 4) == 0;
  if (section == 1 && !seen->response && same && ttl >= k_rows[row].ttl / 2u) *known |= bit;
  // A goodbye (TTL 0) of another host's record claims nothing.
  if (row >= UNIQUE_ROWS || same || ttl == 0) return true;
  if (seen->response && section != 2) seen->conflict = true;
  if (!seen->response && section == 2 && order < 0) seen->beaten = true;
  return true;
}

static void read_sections(reader *r, const unsigned counts[4], mdns_seen *seen, unsigned *known) {
  uint8_t name[MDNS_NAME_MAX];
  for (unsigned q = 0; q < counts[0]; q++) {
    int nl = mdns_read_name(r->msg, r->len, &r->at, name);
    if (nl < 0 || r->len - r->at < 4) return;
    unsigned type = be16(r->msg + r->at), cls = be16(r->msg + r->at + 2) & ~CACHE_FLUSH;
    r->at += 4;
    // A response's questions are none of the device's business (RFC 6762
    // section 6: it must not hold any).
    if (!seen->response && (cls == CLASS_IN || cls == CLASS_ANY)) {
      seen->ask |= rows_of(r->self, name, nl, type, true);
    }
  }
  seen->questions_end = r->at;
  for (int s = 1; s <= 3; s++) {
    for (unsigned i = 0; i < counts[s]; i++) {
      if (!read_record(r, s, seen, known)) return;
    }
  }
}

void mdns_read(const uint8_t *msg, size_t len, const mdns_self *self, uint32_t here,
               const uint32_t *addrs, int n, mdns_seen *seen) {
  memset(seen, 0, sizeof(*seen));
  // A message with another opcode or a response code is ignored (RFC 6762
  // sections 18.3 and 18.11).
  if (len < 12 || (be16(msg + 2) & 0x780f) != 0) return;
  seen->id = (uint16_t) be16(msg);
  seen->response = (msg[2] & 0x80) != 0;
  unsigned counts[4];
  for (int i = 0; i < 4; i++) counts[i] = be16(msg + 4 + 2 * i);
  reader r = {msg, len, 12, self, here, addrs, n};
  unsigned known = 0;
  read_sections(&r, counts, seen, &known);
  seen->ask &= ~known;
}

struct out {
  uint8_t *p;
  size_t cap, n;
};

static void put(out *o, const void *b, size_t k) {
  if (o->n + k <= o->cap) memcpy(o->p + o->n, b, k);
  o->n += k;
}

static void put16(out *o, unsigned v) {
  uint8_t b[2] = {(uint8_t) (v >> 8), (uint8_t) v};
  put(o, b, 2);
}

// The records of bits, counted into the header's count at `count`.
static void put_records(out *o, const mdns_self *self, uint32_t addr, unsigned bits, int mode,
                        size_t count) {
  uint8_t rd[MDNS_NAME_MAX + 6];
  unsigned records = 0;
  for (int i = 0; i < ROWS; i++) {
    if (!(bits & 1u << i)) continue;
    const uint8_t *name = owner_of(self, i);
    put(o, name, wire_len(name));
    put16(o, k_rows[i].type);
    put16(o, CLASS_IN | (i < UNIQUE_ROWS && mode < MDNS_LEGACY ? CACHE_FLUSH : 0));
    unsigned ttl = mode == MDNS_GOODBYE ? 0 : mode == MDNS_LEGACY ? 10 : k_rows[i].ttl;
    put16(o, 0);
    put16(o, ttl);
    size_t rl = own_rdata(self, addr, i, rd);
    put16(o, (unsigned) rl);
    put(o, rd, rl);
    records++;
  }
  if (count + 2 <= o->cap) o->p[count] = 0, o->p[count + 1] = (uint8_t) records;
}

static size_t finish(const out *o) {
  return o->n <= o->cap ? o->n : 0;
}

size_t mdns_response(uint8_t *buf, size_t cap, const mdns_self *self, uint32_t addr,
                     unsigned answers, unsigned additional, int mode, const uint8_t *query,
                     size_t query_len) {
  static const uint8_t k_head[12] = {0, 0, 0x84, 0};  // a response, authoritative
  out o = {buf, cap, 0};
  if (mode == MDNS_LEGACY) {
    if (query_len < 12) return 0;
    put(&o, query, query_len);
    if (cap >= 12) memcpy(buf + 2, k_head + 2, 2), memset(buf + 8, 0, 2);
  } else {
    put(&o, k_head, 12);
  }
  put_records(&o, self, addr, answers, mode, 6);
  put_records(&o, self, addr, additional & ~answers, mode, 10);
  return finish(&o);
}

size_t mdns_probe(uint8_t *buf, size_t cap, const mdns_self *self, uint32_t addr) {
  static const uint8_t k_head[12] = {0, 0, 0, 0, 0, 2};  // a query of two questions
  out o = {buf, cap, 0};
  put(&o, k_head, 12);
  // Not asked for a unicast answer (the QU bit): another responder on the
  // machine may share the port, and a unicast answer reaches only one of
  // the sockets; the multicast one reaches all.
  for (int i = 0; i < 2; i++) {
    const uint8_t *name = i == 0 ? self->host : self->inst;
    put(&o, name, wire_len(name));
    put16(&o, TYPE_ANY);
    put16(&o, CLASS_IN);
  }
  put_records(&o, self, addr, MDNS_A | MDNS_SRV | MDNS_TXT, MODE_PROBE, 8);
  return finish(&o);
}
