// SHA-256 (FIPS 180-4, section 6.2), HMAC-SHA256 (RFC 2104) and
// PBKDF2-HMAC-SHA256 (RFC 8018, section 5.2), for the owner's passwords,
// sessions and API keys. Small over fast: one loop over the rounds, no table
// but the round constants; PBKDF2's iterations alone take a shorter path
// (two compressions of a prepared block, no buffering).
//
// Secrets: every record that held key material is wiped before it is given
// back, and so is the message schedule, which holds the bytes of the block
// it was made from (a password's padded key, say). PBKDF2's compressions
// leave the schedule to their caller, which wipes it once per slice.
#include <string.h>

#include "internal.h"

// FIPS 180-4, 4.2.2: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
static const uint32_t k_round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// FIPS 180-4, 5.3.3.
static const uint32_t k_initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                      0xa54ff53a, 0x510e527f, 0x9b05688c,
                                      0x1f83d9ab, 0x5be0cd19};

static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void store_state(unsigned char out[32], const uint32_t state[8]) {
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, state[i]);
}

// One block into state (FIPS 180-4, 6.2.2). w is the caller's schedule: it
// is left holding the block's words, for the caller to wipe.
static void compress(uint32_t state[8], const unsigned char block[64],
                     uint32_t w[64]) {
  for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 64; t++) {
    uint32_t s0 = ror(w[t - 15], 7) ^ ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = ror(w[t - 2], 17) ^ ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; t++) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) +
                  ((e & f) ^ (~e & g)) + k_round[t] + w[t];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void tq_sha256_init(tq_sha256_ctx *ctx) {
  memcpy(ctx->state, k_initial, sizeof(k_initial));
  ctx->count = 0;
  memset(ctx->block, 0, sizeof(ctx->block));
}

// One block, its schedule wiped: the block layer's compress function. The
// schedule holds the block's words, which for HMAC are the padded key.
static void compress_block(uint32_t *state, const unsigned char block[64]) {
  uint32_t w[64];
  compress(state, block, w);
  tq_wipe(w, sizeof(w));
}

// Invariant: block holds the count % 64 bytes not yet compressed.
void tq_sha256_update(tq_sha256_ctx *ctx, const void *data, size_t len) {
  digest_update(ctx->state, &ctx->count, ctx->block, data, len, compress_block);
}

void tq_sha256_final(tq_sha256_ctx *ctx, unsigned char digest[32]) {
  digest_final(ctx->state, ctx->count, ctx->block, compress_block, digest, 8);
  tq_wipe(ctx, sizeof(*ctx));
}

void tq_sha256(const void *data, size_t len, unsigned char digest[32]) {
  tq_sha256_ctx ctx;
  tq_sha256_init(&ctx);
  tq_sha256_update(&ctx, data, len);
  tq_sha256_final(&ctx, digest);
}

// RFC 2104: K padded with zeros to the block (hashed first when longer),
// XORed with 0x36 for the inner state and 0x5c for the outer.
void tq_hmac_sha256_init(struct tq_hmac_sha256 *h, const void *key, size_t key_len) {
  unsigned char pad[64];
  memset(pad, 0, sizeof(pad));
  if (key_len > sizeof(pad)) {
    tq_sha256(key, key_len, pad);
  } else if (key_len > 0) {
    memcpy(pad, key, key_len);
  }
  for (size_t i = 0; i < sizeof(pad); i++) pad[i] ^= 0x36;
  tq_sha256_init(&h->inner);
  tq_sha256_update(&h->inner, pad, sizeof(pad));
  for (size_t i = 0; i < sizeof(pad); i++) pad[i] ^= 0x36 ^ 0x5c;
  tq_sha256_init(&h->outer);
  tq_sha256_update(&h->outer, pad, sizeof(pad));
  tq_wipe(pad, sizeof(pad));
}

void tq_hmac_sha256_update(struct tq_hmac_sha256 *h, const void *data, size_t len) {
  tq_sha256_update(&h->inner, data, len);
}

void tq_hmac_sha256_final(struct tq_hmac_sha256 *h, unsigned char mac[32]) {
  unsigned char inner[32];
  tq_sha256_final(&h->inner, inner);
  tq_sha256_update(&h->outer, inner, sizeof(inner));
  tq_sha256_final(&h->outer, mac);
  tq_wipe(inner, sizeof(inner));
  tq_wipe(h, sizeof(*h));
}

void tq_hmac_sha256(const void *key, size_t key_len, const void *data, size_t len,
                    unsigned char mac[32]) {
  struct tq_hmac_sha256 h;
  tq_hmac_sha256_init(&h, key, key_len);
  tq_hmac_sha256_update(&h, data, len);
  tq_hmac_sha256_final(&h, mac);
}

// U_1 = PRF(P, S || INT(block)); T starts as U_1.
void tq_pbkdf2_begin(tq_pbkdf2 *p, const void *password, size_t password_len,
                     const void *salt, size_t salt_len, uint32_t iterations,
                     uint32_t block) {
  struct tq_hmac_sha256 h;
  tq_hmac_sha256_init(&h, password, password_len);
  p->inner = h.inner;
  p->outer = h.outer;
  unsigned char index[4];
  store_be32(index, block);
  tq_hmac_sha256_update(&h, salt, salt_len);
  tq_hmac_sha256_update(&h, index, sizeof(index));
  tq_hmac_sha256_final(&h, p->u);
  memcpy(p->t, p->u, sizeof(p->t));
  p->done = 1;
  p->iterations = iterations == 0 ? 1 : iterations;
}

// U_i = PRF(P, U_(i-1)): both messages, the inner one of the pad's block
// and U, the outer one of the pad's block and the inner digest, are 96
// bytes, so one block with the same padding serves both: its first 32 bytes
// take U, then the inner digest.
bool tq_pbkdf2_step(tq_pbkdf2 *p, uint32_t max_iterations) {
  unsigned char block[64];
  uint32_t w[64], state[8];
  memset(block + 32, 0, 32);
  block[32] = 0x80;
  block[62] = (96 * 8) >> 8;  // the length in bits, big-endian
  block[63] = (96 * 8) & 0xff;
  uint32_t n = 0;
  for (; n < max_iterations && p->done < p->iterations; n++, p->done++) {
    memcpy(block, p->u, 32);
    memcpy(state, p->inner.state, sizeof(state));
    compress(state, block, w);
    store_state(block, state);
    memcpy(state, p->outer.state, sizeof(state));
    compress(state, block, w);
    store_state(p->u, state);
    for (int i = 0; i < 32; i++) p->t[i] ^= p->u[i];
  }
  if (n > 0) {
    tq_wipe(block, sizeof(block));
    tq_wipe(w, sizeof(w));
    tq_wipe(state, sizeof(state));
  }
  return p->done >= p->iterations;
}

void tq_pbkdf2_end(tq_pbkdf2 *p, unsigned char out[32]) {
  memcpy(out, p->t, sizeof(p->t));
  tq_wipe(p, sizeof(*p));
}
