// Limits on guessing a password or a key.
//
// Per address: the 4th failure within one window (DEVICE_GUESS_WINDOW_MS, a
// minute), the 6th within ten and the 11th within sixty are refused
// unchecked until that window has passed, as the services a device's owner
// already uses limit sign-ins. An address is one IPv4 address: every
// client behind it shares its record.
//
// Device-wide: at most DEVICE_GUESSES_PER_DAY checks a day from addresses
// that have not signed in within DEVICE_KNOWN_ADDR_MS, whatever their
// number, so that many addresses cannot add up their per-address shares.
// An address that signed in is never refused by this limit, so an attacker
// who spends it locks out no owner.
//
// Both tables are bounded: a failure record goes to the address whose last
// failure is oldest, a known address replaces the one that signed in
// longest ago. An attacker who cycles through more addresses than the
// failure table holds is still bound by the device-wide count.
#include <string.h>

#include "access.h"

// Failures kept per address: enough for the longest rule (10 within sixty
// windows).
static constexpr int FAILS_KEPT = 10;
static constexpr int FAIL_TABLE = 64;
static constexpr int KNOWN_TABLE = 32;

struct fail_record {
  uint8_t addr[4];
  bool used;
  uint64_t at[FAILS_KEPT];  // newest at at[(next - 1) % FAILS_KEPT]
  uint32_t count;           // failures recorded, at most FAILS_KEPT counted
  uint32_t next;
};

struct known_record {
  uint8_t addr[4];
  bool used;
  uint64_t signed_in;
};

// The rules: the limit-th failure within windows * DEVICE_GUESS_WINDOW_MS
// is refused. Each row means that limit - 1 failures in the window are
// tolerated.
static const struct {
  uint32_t tolerated;
  uint32_t windows;
} s_rules[] = {{3, 1}, {5, 10}, {10, 60}};

static fail_record s_fails[FAIL_TABLE];
static known_record s_known[KNOWN_TABLE];
static uint64_t s_day_start;  // the current day's first counted check
static uint32_t s_day_count;
static bool s_day_open;

static fail_record *fails_of(const tq_addr *peer) {
  for (fail_record &r : s_fails) {
    if (r.used && memcmp(r.addr, peer->addr4, 4) == 0) return &r;
  }
  return NULL;
}

static bool known(const tq_addr *peer, uint64_t now) {
  for (const known_record &r : s_known) {
    if (r.used && memcmp(r.addr, peer->addr4, 4) == 0 &&
        now - r.signed_in < (uint64_t) DEVICE_KNOWN_ADDR_MS) {
      return true;
    }
  }
  return false;
}

// The failure i places back from the newest (0: the newest).
static uint64_t failure_back(const fail_record *r, uint32_t i) {
  return r->at[(r->next + FAILS_KEPT - 1 - i) % FAILS_KEPT];
}

static uint64_t ms_to_seconds_up(uint64_t ms) {
  return (ms + 999) / 1000;
}

// The wait one rule imposes: while `tolerated` failures lie within its
// window, until the oldest of them leaves it.
static uint64_t rule_wait(const fail_record *r, uint32_t tolerated, uint64_t window,
                          uint64_t now) {
  uint32_t held = r->count < FAILS_KEPT ? r->count : FAILS_KEPT;
  if (held < tolerated) return 0;
  uint64_t oldest = failure_back(r, tolerated - 1);
  if (now - oldest >= window) return 0;
  return oldest + window - now;
}

static uint64_t address_wait(const tq_addr *peer, uint64_t now) {
  const fail_record *r = fails_of(peer);
  if (r == NULL) return 0;
  uint64_t wait = 0;
  for (const auto &rule : s_rules) {
    uint64_t w = rule_wait(r, rule.tolerated,
                           (uint64_t) rule.windows * DEVICE_GUESS_WINDOW_MS, now);
    if (w > wait) wait = w;
  }
  return wait;
}

static void day_roll(uint64_t now) {
  if (s_day_open && now - s_day_start >= (uint64_t) DEVICE_GUESS_DAY_MS) {
    s_day_open = false;
    s_day_count = 0;
  }
}

static uint64_t device_wait(const tq_addr *peer, uint64_t now) {
  day_roll(now);
  if (!s_day_open || s_day_count < (uint32_t) DEVICE_GUESSES_PER_DAY) return 0;
  if (known(peer, now)) return 0;
  return s_day_start + DEVICE_GUESS_DAY_MS - now;
}

uint32_t guess_wait(const tq_addr *peer, uint64_t now) {
  uint64_t wait = address_wait(peer, now);
  uint64_t device = device_wait(peer, now);
  if (device > wait) wait = device;
  if (wait == 0) return 0;
  uint64_t s = ms_to_seconds_up(wait);
  return s > UINT32_MAX ? UINT32_MAX : (uint32_t) s;
}

void guess_checked(const tq_addr *peer, uint64_t now) {
  if (known(peer, now)) return;
  day_roll(now);
  if (!s_day_open) {
    s_day_open = true;
    s_day_start = now;
  }
  s_day_count++;
}

// The record of the peer, or the one whose last failure is oldest, cleared.
static fail_record *fail_slot(const tq_addr *peer) {
  fail_record *r = fails_of(peer);
  if (r != NULL) return r;
  fail_record *oldest = &s_fails[0];
  for (fail_record &f : s_fails) {
    if (!f.used) {
      oldest = &f;
      break;
    }
    if (failure_back(&f, 0) < failure_back(oldest, 0)) oldest = &f;
  }
  memset(oldest, 0, sizeof(*oldest));
  memcpy(oldest->addr, peer->addr4, 4);
  oldest->used = true;
  return oldest;
}

void guess_failed(const tq_addr *peer, uint64_t now) {
  fail_record *r = fail_slot(peer);
  r->at[r->next] = now;
  r->next = (r->next + 1) % FAILS_KEPT;
  if (r->count < FAILS_KEPT) r->count++;
}

// A sign-in also forgets the address's failures: the owner's typos before
// it count no more.
void guess_signed_in(const tq_addr *peer, uint64_t now) {
  fail_record *f = fails_of(peer);
  if (f != NULL) memset(f, 0, sizeof(*f));
  known_record *slot = &s_known[0];
  for (known_record &r : s_known) {
    if (r.used && memcmp(r.addr, peer->addr4, 4) == 0) {
      slot = &r;
      break;
    }
    if (!r.used || (slot->used && r.signed_in < slot->signed_in)) slot = &r;
  }
  memcpy(slot->addr, peer->addr4, 4);
  slot->used = true;
  slot->signed_in = now;
}
