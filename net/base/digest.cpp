// The block layer of SHA-1 and SHA-256 (FIPS 180-4): both take 64-byte
// blocks and pad a message the same way; only the compression differs.
#include <string.h>

#include "internal.h"

uint32_t load_be32(const unsigned char *p) {
  return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) |
         ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

void store_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char) (v >> 24);
  p[1] = (unsigned char) (v >> 16);
  p[2] = (unsigned char) (v >> 8);
  p[3] = (unsigned char) v;
}

void digest_update(uint32_t *state, uint64_t *count, unsigned char block[64],
                   const void *data, size_t len, digest_compress_fn compress) {
  const unsigned char *p = (const unsigned char *) data;
  size_t used = (size_t) (*count % 64);
  *count += len;
  while (len > 0) {
    size_t take = 64 - used;
    if (take > len) take = len;
    memcpy(block + used, p, take);
    used += take;
    p += take;
    len -= take;
    if (used == 64) {
      compress(state, block);
      used = 0;
    }
  }
}

// Section 5.1.1: 0x80, zeros up to 56 mod 64, then the message length in
// bits as a 64-bit big-endian number.
void digest_final(uint32_t *state, uint64_t count, unsigned char block[64],
                  digest_compress_fn compress, unsigned char *digest, int words) {
  uint64_t bits = count * 8;
  size_t used = (size_t) (count % 64);
  block[used++] = 0x80;
  if (used > 56) {
    memset(block + used, 0, 64 - used);
    compress(state, block);
    used = 0;
  }
  memset(block + used, 0, 56 - used);
  store_be32(block + 56, (uint32_t) (bits >> 32));
  store_be32(block + 60, (uint32_t) bits);
  compress(state, block);
  for (int i = 0; i < words; i++) store_be32(digest + 4 * i, state[i]);
}
