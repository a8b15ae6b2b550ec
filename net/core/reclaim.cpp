// The reclaim order: which connection is closed for a new one when
// descriptors run out (the rules are in accept.cpp), kept up to date as
// connections change, so that choosing costs the same however many there
// are.
//
// Each accepted connection that is neither closing nor without a socket is
// filed under its address, in one list per kind, in the order that decides
// within the kind: arriving in the order they began to arrive, the others
// by their last progress, oldest first. An address with a candidate is
// listed in the bucket of its connection count (every filed connection,
// candidate or not) under its cheapest kind; a bitmap of the buckets in use
// finds the highest. A count changes by one at a time, so an address only
// moves between neighbouring buckets.
//
// A connection is filed again whenever its timer changes and at the end of
// its turn. What changes out of its own turn (closing, the awaiting flag
// cleared when its run starts) is found when the choice looks at it: a
// candidate whose kind or key is stale is filed again and the choice goes
// on, which the change that made it stale pays for.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core.h"

enum {
  KIND_NONE,      // not a candidate
  KIND_ARRIVING,  // nothing received yet, a head arriving
  KIND_IDLE,      // HTTP between requests, or waiting for a queued run
  KIND_WS_IDLE,   // a WebSocket or event stream with nothing in flight
  KIND_TRANSFER,  // a body arriving or a response going out
  KINDS,
};

// A transfer in which the peer has moved bytes this recently is being
// served at a normal rate (for the log only: a transfer is the last kind
// either way, the slowest first). A second covers a client that pauses
// between reads of a large response.
static constexpr uint64_t SERVED_WITHIN_MS = 1000;

// One address holds at most every connection, each below TQ_MAX_FD.
enum { ADDRS = TQ_MAX_FD, HASH_SLOTS = 2 * TQ_MAX_FD, WORD_BITS = 32 };

// Address records are numbered from 1; 0 is none.
struct addr_place {
  uint32_t addr;
  uint16_t count;       // filed connections
  uint16_t prev, next;  // in the list of its bucket and cheapest kind
  uint16_t chain;       // next in its hash slot, or in the free list
  uint8_t listed;       // the kind it is listed under, KIND_NONE: unlisted
  tq_conn *first[KINDS];  // circular: first->order_prev is the last
};

struct reclaim_order {
  addr_place addrs[ADDRS];
  uint16_t made, free_list;
  uint16_t slots[HASH_SLOTS];
  uint16_t buckets[TQ_MAX_FD][KINDS];  // first address of count and kind
  uint32_t in_use[TQ_MAX_FD / WORD_BITS];  // buckets listing an address
  uint32_t words_in_use;                   // words of in_use not 0
  unsigned long steps;
};
static_assert(TQ_MAX_FD / WORD_BITS <= WORD_BITS, "one summary word");
static_assert(ADDRS < 65536, "address numbers are 16 bits");

static const char *const s_kind_names[] = {"", "arriving", "idle", "ws idle",
                                           "slow", "served"};

static uint64_t last_progress(const tq_conn *c) {
  return c->recv_ms > c->sent_ms ? c->recv_ms : c->sent_ms;
}

static bool filed_conn(const tq_conn *c) {
  return c->accepted && !c->closing && c->sock >= 0;
}

static int kind_of(const tq_conn *c) {
  if (!filed_conn(c)) return KIND_NONE;
  switch (c->timer) {
    case TQ_TIMER_FIRST_BYTE:
    case TQ_TIMER_HEAD:
      return c->evictable ? KIND_ARRIVING : KIND_NONE;
    case TQ_TIMER_KEEPALIVE:
      return c->evictable ? KIND_IDLE : KIND_NONE;
    case TQ_TIMER_WS_IDLE:
    case TQ_TIMER_WS_PONG:
      return KIND_WS_IDLE;
    case TQ_TIMER_BODY:
    case TQ_TIMER_SEND:
      return KIND_TRANSFER;
    case TQ_TIMER_NONE:
      return c->awaiting ? KIND_IDLE : KIND_NONE;
    default:
      return KIND_NONE;
  }
}

// Where a filed connection stands as it is now: its kind and list key.
static bool filed_as_now(const tq_conn *c, int kind) {
  return kind == c->order_kind &&
         (kind == KIND_ARRIVING || kind == KIND_NONE ||
          c->order_key == last_progress(c));
}

// ---------------------------------------------------------------------------
// Buckets: addresses by count and cheapest kind
// ---------------------------------------------------------------------------

static unsigned bucket_of(const addr_place *a) {
  return a->count < TQ_MAX_FD ? a->count : TQ_MAX_FD - 1;
}

static void mark_bucket(reclaim_order *o, unsigned b, bool used) {
  uint32_t bit = 1u << (b % WORD_BITS);
  uint32_t *w = &o->in_use[b / WORD_BITS];
  *w = used ? *w | bit : *w & ~bit;
  uint32_t wbit = 1u << (b / WORD_BITS);
  o->words_in_use = *w != 0 ? o->words_in_use | wbit : o->words_in_use & ~wbit;
}

static int cheapest_kind(const addr_place *a) {
  for (int k = KIND_ARRIVING; k < KINDS; k++) {
    if (a->first[k] != NULL) return k;
  }
  return KIND_NONE;
}

static void unlist_addr(reclaim_order *o, addr_place *a) {
  if (a->listed == KIND_NONE) return;
  unsigned b = bucket_of(a);
  if (a->prev != 0) o->addrs[a->prev - 1].next = a->next;
  else o->buckets[b][a->listed] = a->next;
  if (a->next != 0) o->addrs[a->next - 1].prev = a->prev;
  a->listed = KIND_NONE;
  bool used = false;
  for (int k = KIND_ARRIVING; k < KINDS; k++) used |= o->buckets[b][k] != 0;
  if (!used) mark_bucket(o, b, false);
}

static void list_addr(reclaim_order *o, addr_place *a) {
  int k = cheapest_kind(a);
  if (k == KIND_NONE) return;
  unsigned b = bucket_of(a);
  uint16_t self = (uint16_t) (a - o->addrs + 1);
  a->listed = (uint8_t) k;
  a->prev = 0;
  a->next = o->buckets[b][k];
  if (a->next != 0) o->addrs[a->next - 1].prev = self;
  o->buckets[b][k] = self;
  mark_bucket(o, b, true);
}

static int highest_bit(uint32_t w) {
  return WORD_BITS - 1 - __builtin_clz(w);
}

// The address to take from: the highest count, then the cheapest kind.
static addr_place *busiest(reclaim_order *o) {
  if (o->words_in_use == 0) return NULL;
  int w = highest_bit(o->words_in_use);
  unsigned b = (unsigned) (w * WORD_BITS + highest_bit(o->in_use[w]));
  for (int k = KIND_ARRIVING; k < KINDS; k++) {
    if (o->buckets[b][k] != 0) return &o->addrs[o->buckets[b][k] - 1];
  }
  return NULL;
}

// ---------------------------------------------------------------------------
// Address records
// ---------------------------------------------------------------------------

static uint32_t addr_of(const uint8_t addr4[4]) {
  uint32_t a;
  memcpy(&a, addr4, 4);
  return a;
}

static uint16_t *slot_of(reclaim_order *o, uint32_t addr) {
  return &o->slots[(addr * 2654435761u) % HASH_SLOTS];
}

static addr_place *find_addr(reclaim_order *o, uint32_t addr) {
  for (uint16_t i = *slot_of(o, addr); i != 0; i = o->addrs[i - 1].chain) {
    if (o->addrs[i - 1].addr == addr) return &o->addrs[i - 1];
  }
  return NULL;
}

// The record of addr, made when it has none; null when all are taken
// (more addresses than connections cannot be filed).
static addr_place *addr_record(reclaim_order *o, uint32_t addr) {
  addr_place *a = find_addr(o, addr);
  if (a != NULL) return a;
  uint16_t i = o->free_list;
  if (i != 0) o->free_list = o->addrs[i - 1].chain;
  else if (o->made < ADDRS) i = ++o->made;
  else return NULL;
  a = &o->addrs[i - 1];
  memset(a, 0, sizeof(*a));
  a->addr = addr;
  uint16_t *slot = slot_of(o, addr);
  a->chain = *slot;
  *slot = i;
  return a;
}

static void drop_addr(reclaim_order *o, addr_place *a) {
  uint16_t self = (uint16_t) (a - o->addrs + 1);
  uint16_t *p = slot_of(o, a->addr);
  while (*p != self) p = &o->addrs[*p - 1].chain;
  *p = a->chain;
  a->chain = o->free_list;
  o->free_list = self;
}

// ---------------------------------------------------------------------------
// Connections in the lists of their address
// ---------------------------------------------------------------------------

static void unlink_kind(addr_place *a, tq_conn *c) {
  int k = c->order_kind;
  if (k == KIND_NONE) return;
  if (c->order_next == c) {
    a->first[k] = NULL;
  } else {
    c->order_prev->order_next = c->order_next;
    c->order_next->order_prev = c->order_prev;
    if (a->first[k] == c) a->first[k] = c->order_next;
  }
  c->order_prev = c->order_next = NULL;
  c->order_kind = KIND_NONE;
}

// Inserted behind the last whose key is not greater: the keys are times
// of now or a little before, so the walk from the end is short.
static void link_kind(addr_place *a, tq_conn *c, int k, uint64_t key) {
  c->order_kind = (uint8_t) k;
  c->order_key = key;
  tq_conn *first = a->first[k];
  if (first == NULL) {
    a->first[k] = c->order_prev = c->order_next = c;
    return;
  }
  tq_conn *after = first->order_prev;
  bool front = false;
  while (after->order_key > key) {
    if (after == first) {
      front = true;  // before every one: behind the last, and first
      after = first->order_prev;
      break;
    }
    after = after->order_prev;
  }
  c->order_prev = after;
  c->order_next = after->order_next;
  after->order_next->order_prev = c;
  after->order_next = c;
  if (front) a->first[k] = c;
}

static reclaim_order *order_of(tq_mgr *mgr) {
  if (mgr->priv.order == NULL) {
    mgr->priv.order = (reclaim_order *) calloc(1, sizeof(reclaim_order));
  }
  return mgr->priv.order;
}

static void unfile(reclaim_order *o, tq_conn *c) {
  addr_place *a = &o->addrs[c->order_addr - 1];
  unlist_addr(o, a);
  unlink_kind(a, c);
  c->order_addr = 0;
  if (--a->count == 0) drop_addr(o, a);
  else list_addr(o, a);
}

void reclaim_file(tq_conn *c) {
  tq_mgr *mgr = c->owner;
  if (mgr == NULL || (c->order_addr == 0 && !filed_conn(c))) return;
  reclaim_order *o = order_of(mgr);
  if (o == NULL) return;
  if (!filed_conn(c)) return unfile(o, c);
  int k = kind_of(c);
  if (c->order_addr != 0 && filed_as_now(c, k)) return;
  addr_place *a = c->order_addr != 0 ? &o->addrs[c->order_addr - 1]
                                     : addr_record(o, addr_of(c->peer.addr4));
  if (a == NULL) return;
  unlist_addr(o, a);
  if (c->order_addr == 0) {
    c->order_addr = (uint16_t) (a - o->addrs + 1);
    a->count++;
  }
  unlink_kind(a, c);
  if (k != KIND_NONE) {
    link_kind(a, c, k, k == KIND_ARRIVING ? mgr->now : last_progress(c));
  }
  list_addr(o, a);
}

void reclaim_forget(tq_conn *c) {
  if (c->order_addr != 0 && c->owner != NULL && c->owner->priv.order != NULL) {
    unfile(c->owner->priv.order, c);
  }
}

void reclaim_order_free(tq_mgr *mgr) {
  free(mgr->priv.order);
  mgr->priv.order = NULL;
}

uint32_t reclaim_addr_conns(tq_mgr *mgr, const uint8_t addr[4]) {
  if (mgr->priv.order == NULL) return 0;
  const addr_place *a = find_addr(mgr->priv.order, addr_of(addr));
  return a == NULL ? 0 : a->count;
}

tq_conn *reclaim_victim(tq_mgr *mgr) {
  reclaim_order *o = mgr->priv.order;
  if (o == NULL) return NULL;
  for (;;) {
    addr_place *a = busiest(o);
    if (a == NULL) return NULL;
    tq_conn *c = a->first[a->listed];
    o->steps++;
    if (filed_as_now(c, kind_of(c))) return c;
    reclaim_file(c);  // stale: filed where it stands now, look again
  }
}

const char *reclaim_kind_name(const tq_conn *c, uint64_t now) {
  int k = c->order_kind;
  if (k == KIND_TRANSFER && now - c->order_key < SERVED_WITHIN_MS) k = KINDS;
  return s_kind_names[k];
}

unsigned long reclaim_steps(const tq_mgr *mgr) {
  return mgr->priv.order == NULL ? 0 : mgr->priv.order->steps;
}
