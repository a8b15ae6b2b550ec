// Growable byte buffers. Every byte that leaves use is wiped before its
// storage is released or dropped, so request bodies and credentials do not
// linger in freed heap memory.
//
// Invariant: the bytes from length to capacity are zero. Storage comes
// zero-filled, reads and writes only ever extend length over what they
// wrote, and tq_iobuf_del wipes what it drops; so a release or a move wipes
// the first length bytes only, and an idle buffer costs no wipe at all.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core.h"

// The connection whose buffers' growth counts against the budget now.
static tq_conn *s_bill;

// The C library's memset, called through a pointer the compiler must load:
// it can neither expand the call in line (on x86 an -Os build would make it
// a byte-wise `rep stos`, slower than the library's vector stores for the
// kilobyte of a sent response) nor drop it as a dead store.
static void *(*volatile const s_memset)(void *, int, size_t) = memset;

void zero_bytes(void *p, size_t len) {
  s_memset(p, 0, len);
}

// A call through s_memset is never dropped, even when free() follows at once.
void zeromem(volatile unsigned char *buf, size_t len) {
  if (buf != NULL && len != 0) zero_bytes((void *) buf, len);
}

void tq_free_wiped(void *p, size_t len) {
  if (p == NULL) return;
  zeromem((volatile unsigned char *) p, len);
  free(p);
}

// Rounds n up to a multiple of granule. False when the result would not fit
// in a size_t: on a 32-bit device a size near 4 GiB would otherwise wrap to a
// small capacity.
static bool round_to_granule(size_t n, size_t granule, size_t *out) {
  size_t rem = granule == 0 ? 0 : n % granule;
  if (rem == 0) {
    *out = n;
    return true;
  }
  size_t pad = granule - rem;
  if (n > SIZE_MAX - pad) return false;
  *out = n + pad;
  return true;
}

static void release_storage(tq_iobuf *io) {
  zeromem(io->data, io->length);
  free(io->data);
  io->data = NULL;
  io->capacity = 0;
  io->length = 0;
}

// Storage of n bytes whose first keep bytes the caller fills at once: only
// the rest is zeroed. Blocks the allocator maps (large ones) come zeroed
// without being touched, so calloc keeps them so.

static unsigned char *new_storage(size_t n, size_t keep) {
  if (keep == 0 || n >= MAPPED_BLOCK) return (unsigned char *) calloc(1, n);
  unsigned char *p = (unsigned char *) malloc(n);
  if (p != NULL) zero_bytes(p + keep, n - keep);
  return p;
}

tq_conn *iobuf_bill_to(tq_conn *c) {
  tq_conn *prev = s_bill;
  s_bill = c;
  return prev;
}

static bool billed(const tq_iobuf *io) {
  return s_bill != NULL && (io == &s_bill->rx || io == &s_bill->tx);
}

static size_t grown_from(size_t capacity, size_t granule, size_t n) {
  size_t step = capacity / 2 > granule ? capacity / 2 : granule;
  size_t target = capacity > SIZE_MAX - step ? n : capacity + step;
  return target > n ? target : n;
}

size_t iobuf_grown(const tq_iobuf *io, size_t n) {
  return grown_from(io->capacity, io->granule, n);
}

int tq_iobuf_resize(tq_iobuf *io, size_t new_size) {
  size_t n;
  if (!round_to_granule(new_size, io->granule, &n)) {
    TQ_ERROR(("%lld->%lld", (int64_t) io->capacity, (int64_t) new_size));
    return 0;
  }
  // Also an absent buffer asked to be absent: the loop asks that of every
  // idle connection's buffers every turn.
  if (n == io->capacity) return 1;
  if (n == 0) {
    release_storage(io);
    if (billed(io)) conn_account(s_bill);
    return 1;
  }
  // Refused by the budget: the loop fails the connection, with its own line.
  if (n > io->capacity && billed(io) && !conn_may_grow(s_bill, io, n)) {
    return 0;
  }
  size_t keep = io->length < n ? io->length : n;
  unsigned char *p = new_storage(n, keep);
  if (p == NULL) {
    TQ_ERROR(("%lld->%lld", (int64_t) io->capacity, (int64_t) n));
    return 0;
  }
  // Never realloc: the old storage must be wiped, which realloc cannot do.
  if (keep > 0) memcpy(p, io->data, keep);
  zeromem(io->data, io->length);
  free(io->data);
  io->data = p;
  io->capacity = n;
  io->length = keep;
  if (billed(io)) conn_account(s_bill);
  return 1;
}

size_t tq_iobuf_add(tq_iobuf *io, size_t ofs, const void *buf, size_t len) {
  // An offset past the end would make the move below run out of bounds.
  if (ofs > io->length) return 0;
  if (len > SIZE_MAX - io->length) return 0;
  size_t need, n;
  if (!round_to_granule(io->length + len, io->granule, &need)) return 0;
  // Growth is geometric, so appending piece by piece stays linear. Surplus
  // goes back once the capacity is more than growing to the need would
  // give: a large response that has drained leaves exactly the rounded need,
  // while a buffer being filled keeps the room it has just grown by.
  if (need > io->capacity) {
    if (!round_to_granule(iobuf_grown(io, need), io->granule, &n)) n = need;
  } else if (io->capacity > grown_from(need, io->granule, need)) {
    n = need;
  } else {
    n = io->capacity;
  }
  tq_iobuf_resize(io, n);
  if (io->capacity != n) len = 0;
  if (len == 0) return 0;
  if (ofs < io->length) {
    memmove(io->data + ofs + len, io->data + ofs, io->length - ofs);
  }
  if (buf != NULL) memcpy(io->data + ofs, buf, len);
  io->length += len;
  return len;
}

size_t tq_iobuf_del(tq_iobuf *io, size_t ofs, size_t len) {
  if (ofs > io->length) ofs = io->length;
  if (len > io->length - ofs) len = io->length - ofs;
  if (len == 0) return 0;
  size_t tail = io->length - ofs - len;
  if (tail > 0) memmove(io->data + ofs, io->data + ofs + len, tail);
  zeromem(io->data + io->length - len, len);
  io->length -= len;
  return len;
}

void tq_iobuf_free(tq_iobuf *io) {
  tq_iobuf_resize(io, 0);
}

// ---------------------------------------------------------------------------
// Formatted output into a buffer
// ---------------------------------------------------------------------------

// Geometric: a reply or listing built character by character must not copy
// the buffer once per granule.
static void grow_for_text(tq_iobuf *io, size_t need) {
  tq_iobuf_resize(io, iobuf_grown(io, need));  // logs a failure
}

growing_buf iobuf_growing(tq_iobuf *io) {
  growing_buf g = {io, grow_for_text};
  return g;
}

void tq_pfn_iobuf(char ch, void *param) {
  growing_buf g = iobuf_growing((tq_iobuf *) param);
  put_growing(ch, &g);
}

size_t iobuf_vprintf(tq_iobuf *io, const char *fmt, va_list *ap) {
  growing_buf g = iobuf_growing(io);
  return tq_vxprintf(put_growing, &g, fmt, ap);
}

void iobuf_puts(tq_iobuf *io, const char *s, size_t n) {
  growing_buf g = iobuf_growing(io);
  put_text(put_growing, &g, s, n);
}

size_t iobuf_printf(tq_iobuf *io, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = iobuf_vprintf(io, fmt, &ap);
  va_end(ap);
  return n;
}
