// SHA-1 (FIPS 180-4, section 6.1), incremental. Used only for the
// WebSocket accept value, so it favours being small over being fast.
#include <string.h>

#include "internal.h"

static uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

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
  digest_update(ctx->state, &ctx->count, ctx->block, data, len, compress);
}

void tq_sha1_final(tq_sha1_ctx *ctx, unsigned char digest[20]) {
  digest_final(ctx->state, ctx->count, ctx->block, compress, digest, 5);
  memset(ctx, 0, sizeof(*ctx));  // a plain clear: nothing secret is hashed
}
