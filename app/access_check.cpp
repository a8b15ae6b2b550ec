// Password checks in slices. PBKDF2 iterates one HMAC after another, so a
// check stops after any iteration and goes on in the next turn of the loop:
// the clients that came meanwhile are served between two slices. A slice
// ends the turn's work for the check; a byte on the loop's wake-up pipe
// makes the next wait end at once, so a check takes its own work plus what
// the other clients' turns take, never a poll interval a slice.
//
// One check runs at a time, the first of the queue; at most
// DEVICE_CHECKS_QUEUED wait behind it, so that a stream of sign-ins holds
// bounded memory and a bounded delay. Every record is wiped when it leaves
// the queue: it held a password.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "access.h"

// Iterations of one slice: about 3.5 ms of a 1 GHz Cortex-A7-class core
// (6,821 instructions an iteration), so that a request beside a check
// waits at most that long for its turn.
static constexpr uint32_t SLICE_ITERATIONS = 512;

struct queued_check {
  queued_check *next;
  access_check k;
};

// What the running check is at.
enum check_phase {
  PHASE_IDLE,    // not started
  PHASE_VERIFY,  // deriving from the password to verify (login) or current
  PHASE_DERIVE,  // deriving the new password's hash
};

static queued_check *s_queue;  // the running check first
static size_t s_queued;
static check_phase s_phase;
static tq_pbkdf2 s_pbkdf2;
static access_password s_against;  // the stored password being verified
static tq_mgr *s_ticking;          // whose ticking counts the queue

static void wipe_free(queued_check *q) {
  tq_free_wiped(q, sizeof(*q));
}

static void wake(tq_mgr *mgr) {
  int fd = tq_mgr_wake_fd(mgr);
  char byte = 0;
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
    // A full pipe has a wake-up pending already.
  }
}

static void tick_while_queued(tq_mgr *mgr) {
  if (s_queue != NULL && s_ticking == NULL && mgr != NULL) {
    s_ticking = mgr;
    mgr->ticking++;
  } else if (s_queue == NULL && s_ticking != NULL) {
    s_ticking->ticking--;
    s_ticking = NULL;
  }
}

bool check_queue(tq_conn *c, const access_check *k) {
  if (s_queued > (size_t) DEVICE_CHECKS_QUEUED) return false;
  queued_check *q = (queued_check *) calloc(1, sizeof(*q));
  if (q == NULL) return false;
  q->k = *k;
  q->k.conn_id = c->id;
  queued_check **p = &s_queue;
  while (*p != NULL) p = &(*p)->next;
  *p = q;
  s_queued++;
  tick_while_queued(c->owner);
  wake(c->owner);
  return true;
}

static void pop_front(void) {
  queued_check *q = s_queue;
  s_queue = q->next;
  s_queued--;
  wipe_free(q);
  s_phase = PHASE_IDLE;
  tq_wipe(&s_pbkdf2, sizeof(s_pbkdf2));
  tq_wipe(&s_against, sizeof(s_against));
}

static void begin_verify(const char *secret, size_t len) {
  const access_password *stored = access_stored_password();
  if (stored == NULL) {  // nothing to verify against: never a match
    s_against = access_password{};
    s_against.iterations = 1;
  } else {
    s_against = *stored;
  }
  tq_pbkdf2_begin(&s_pbkdf2, secret, len, s_against.salt, sizeof(s_against.salt),
                  s_against.iterations, 1);
  s_phase = PHASE_VERIFY;
}

// A new hash: a fresh salt and this build's iteration count. False when the
// kernel gives no randomness.
static bool begin_derive(access_check *k) {
  k->derived.iterations = DEVICE_PASSWORD_ITERATIONS;
  if (!tq_random(k->derived.salt, sizeof(k->derived.salt))) return false;
  tq_pbkdf2_begin(&s_pbkdf2, k->password, k->password_len, k->derived.salt,
                  sizeof(k->derived.salt), k->derived.iterations, 1);
  s_phase = PHASE_DERIVE;
  return true;
}

static void start(access_check *k) {
  if (k->op == CHECK_LOGIN) {
    begin_verify(k->password, k->password_len);
  } else if (k->op == CHECK_CHANGE) {
    begin_verify(k->current, k->current_len);
  } else if (!begin_derive(k)) {
    s_phase = PHASE_IDLE;  // finished at once: derived.iterations says
    k->derived.iterations = 0;
  }
}

// The slice's derivation has ended: true when the whole check has.
static bool derivation_done(access_check *k) {
  unsigned char out[32];
  tq_pbkdf2_end(&s_pbkdf2, out);
  bool more = false;
  if (s_phase == PHASE_VERIFY) {
    k->matched = access_stored_password() != NULL &&
                 tq_equal_ct(out, s_against.hash, sizeof(out));
    if (k->op == CHECK_CHANGE && k->matched) {
      if (begin_derive(k)) {
        more = true;
      } else {
        k->derived.iterations = 0;
      }
    }
  } else {
    memcpy(k->derived.hash, out, sizeof(out));
  }
  tq_wipe(out, sizeof(out));
  if (!more) s_phase = PHASE_IDLE;
  return !more;
}

// One slice of the front check; true when it has finished.
static bool run_slice(access_check *k) {
  if (s_phase == PHASE_IDLE) {
    start(k);
    if (s_phase == PHASE_IDLE) return true;
  }
  if (!tq_pbkdf2_step(&s_pbkdf2, SLICE_ITERATIONS)) return false;
  return derivation_done(k);
}

void checks_poll(tq_conn *c) {
  if (s_queue == NULL || s_queue->k.conn_id != c->id) return;
  if (!run_slice(&s_queue->k)) {
    wake(c->owner);
    return;
  }
  access_check_done(c, &s_queue->k);
  pop_front();
  tick_while_queued(c->owner);
  if (s_queue != NULL) wake(c->owner);
}

void checks_closed(tq_conn *c) {
  bool front = s_queue != NULL && s_queue->k.conn_id == c->id;
  if (front) pop_front();
  queued_check **p = &s_queue;
  while (*p != NULL) {
    queued_check *q = *p;
    if (q->k.conn_id != c->id) {
      p = &q->next;
      continue;
    }
    *p = q->next;
    s_queued--;
    wipe_free(q);
  }
  tick_while_queued(c->owner);
  if (s_queue != NULL) wake(c->owner);
}
