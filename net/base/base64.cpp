// Base64 (RFC 4648, section 4): standard alphabet, '=' padding.
#include "internal.h"

// Base64 encoding in groups: the encoder walks its input three bytes at a time, each step yielding
// four characters.
static const char s_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Needs left >= 1; absent bytes count as zero bits, so the lone byte 0x4D gives "TQ==".
void base64_group(const unsigned char *src, size_t left, char out[4]) {
  uint32_t v = (uint32_t) src[0] << 16;
  if (left > 1) v |= (uint32_t) src[1] << 8;
  if (left > 2) v |= src[2];
  out[0] = s_alphabet[(v >> 18) & 63];
  out[1] = s_alphabet[(v >> 12) & 63];
  out[2] = left > 1 ? s_alphabet[(v >> 6) & 63] : '=';
  out[3] = left > 2 ? s_alphabet[v & 63] : '=';
}

// dst must hold 4 * ceil(n / 3) + 1 bytes.
size_t tq_base64_encode(const unsigned char *src, size_t n, char *dst) {
  size_t out = 0;
  for (size_t i = 0; i < n; i += 3, out += 4) {
    base64_group(src + i, n - i, dst + out);
  }
  // The NUL is not counted; empty input writes it alone.
  dst[out] = '\0';
  return out;
}
