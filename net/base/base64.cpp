// Base64 (RFC 4648): the standard alphabet with '=' padding (section 4),
// and the URL and file name safe alphabet without padding (section 5).
#include "internal.h"

const char k_base64_standard[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char s_url_safe[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64_group in the given alphabet.
static void encode_group(const char *alphabet, const unsigned char *src,
                         size_t left, char out[4]) {
  uint32_t v = (uint32_t) src[0] << 16;
  if (left > 1) v |= (uint32_t) src[1] << 8;
  if (left > 2) v |= src[2];
  out[0] = alphabet[(v >> 18) & 63];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = left > 1 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = left > 2 ? alphabet[v & 63] : '=';
}

void base64_group(const unsigned char *src, size_t left, char out[4]) {
  encode_group(k_base64_standard, src, left, out);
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

// dst must hold ceil(4 * n / 3) + 1 bytes: a last group of one or two bytes
// gives two or three characters, its padding is not written.
size_t tq_base64url_encode(const unsigned char *src, size_t n, char *dst) {
  size_t out = 0;
  for (size_t i = 0; i < n; i += 3) {
    char group[4];
    encode_group(s_url_safe, src + i, n - i, group);
    size_t k = n - i > 2 ? 4 : n - i + 1;
    memcpy(dst + out, group, k);
    out += k;
  }
  dst[out] = '\0';
  return out;
}
