// SHA-1 (FIPS 180-4, section 6.1), incremental. Used only for the
// WebSocket accept value, so it favours being small over being fast.
#include <string.h>

#include "net.h"

static uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static uint32_t load_be32(const unsigned char *p) {
  return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) |
         ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

static void store_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char) (v >> 24);
  p[1] = (unsigned char) (v >> 16);
  p[2] = (unsigned char) (v >> 8);
  p[3] = (unsigned char) v;
}

// f and K of the four rounds of twenty steps (FIPS 180-4, 4.1.1 and 4.2.1).
static uint32_t round_mix(int t, uint32_t b, uint32_t c, uint32_t d) {
  if (t < 20) return ((b & c) | (~b & d)) + 0x5a827999u;
  if (t < 40) return (b ^ c ^ d) + 0x6ed9eba1u;
  if (t < 60) return ((b & c) | (b & d) | (c & d)) + 0x8f1bbcdcu;
  return (b ^ c ^ d) + 0xca62c1d6u;
}

static void compress(uint32_t state[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 80; t++) {
    w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; t++) {
    uint32_t tmp = rol(a, 5) + round_mix(t, b, c, d) + e + w[t];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = tmp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void tq_sha1_init(tq_sha1_ctx *ctx) {
  static const uint32_t initial[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu,
                                      0x10325476u, 0xc3d2e1f0u};
  memcpy(ctx->state, initial, sizeof(initial));
  ctx->count = 0;
  memset(ctx->block, 0, sizeof(ctx->block));
}

// Invariant: block holds count % 64 pending bytes.
void tq_sha1_update(tq_sha1_ctx *ctx, const void *data, size_t len) {
  const unsigned char *p = (const unsigned char *) data;
  size_t used = (size_t) (ctx->count % 64);
  ctx->count += len;
  while (len > 0) {
    size_t take = 64 - used;
    if (take > len) take = len;
    memcpy(ctx->block + used, p, take);
    used += take;
    p += take;
    len -= take;
    if (used == 64) {
      compress(ctx->state, ctx->block);
      used = 0;
    }
  }
}

// Padding of FIPS 180-4, 5.1.1: 0x80, zeros up to 56 mod 64, then the
// message length in bits as a 64-bit big-endian number.
void tq_sha1_final(tq_sha1_ctx *ctx, unsigned char digest[20]) {
  uint64_t bits = ctx->count * 8;
  size_t used = (size_t) (ctx->count % 64);
  ctx->block[used++] = 0x80;
  if (used > 56) {
    memset(ctx->block + used, 0, 64 - used);
    compress(ctx->state, ctx->block);
    used = 0;
  }
  memset(ctx->block + used, 0, 56 - used);
  store_be32(ctx->block + 56, (uint32_t) (bits >> 32));
  store_be32(ctx->block + 60, (uint32_t) bits);
  compress(ctx->state, ctx->block);
  for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->state[i]);
  memset(ctx, 0, sizeof(*ctx));  // no hashed bytes linger on the stack
}
