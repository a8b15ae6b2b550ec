// Base64 (RFC 4648, section 4): standard alphabet, '=' padding.
#include "net.h"

// Turns each group of three input bytes into four characters in a single pass, keeping no state
// between calls.
static const char s_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// dst must hold 4 * ceil(n / 3) + 1 bytes.
size_t tq_base64_encode(const unsigned char *src, size_t n, char *dst) {
  size_t out = 0;
  for (size_t i = 0; i < n; i += 3) {
    size_t rest = n - i;
    uint32_t v = (uint32_t) src[i] << 16;
    if (rest > 1) v |= (uint32_t) src[i + 1] << 8;
    if (rest > 2) v |= src[i + 2];
    dst[out++] = s_alphabet[(v >> 18) & 63];
    dst[out++] = s_alphabet[(v >> 12) & 63];
    // Missing bytes count as zero bits above: the single byte 0x4d gives "TQ==".
    dst[out++] = rest > 1 ? s_alphabet[(v >> 6) & 63] : '=';
    dst[out++] = rest > 2 ? s_alphabet[v & 63] : '=';
  }
  dst[out] = '\0';
  // The terminating NUL is not counted, so empty input returns 0.
  return out;
}
