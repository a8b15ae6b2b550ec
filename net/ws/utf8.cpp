// UTF-8 (RFC 3629, section 4) checked a piece at a time, so that a text
// message is refused as soon as its first bad byte arrives, whatever frame
// or read that byte comes in. The state between pieces is one byte: which
// bytes the next one may be, and how many continuation bytes are still
// owed. Overlong forms, surrogates (U+D800 to U+DFFF) and code points past
// U+10FFFF are refused at the byte that makes them so.
#include <string.h>

#include "internal.h"

// The states between UTF8_OK and UTF8_BAD: the range the next byte must lie
// in, and the state it leads to.
struct utf8_step {
  uint8_t lo, hi, next;
};

enum {
  OWE1 = 1,     // one continuation byte owed
  OWE2 = 2,     // two owed, the next one in 80..BF
  OWE2_E0 = 3,  // after E0: A0..BF, or the form is overlong
  OWE2_ED = 4,  // after ED: 80..9F, or it is a surrogate
  OWE3_F0 = 5,  // after F0: 90..BF, or the form is overlong
  OWE3 = 6,     // after F1..F3
  OWE3_F4 = 7,  // after F4: 80..8F, or it lies past U+10FFFF
};

static_assert(OWE3_F4 + 1 == UTF8_BAD, "the owing states lie below UTF8_BAD");

static const utf8_step s_steps[UTF8_BAD] = {
    {0, 0, UTF8_BAD},  // UTF8_OK: handled by lead_byte
    {0x80, 0xbf, UTF8_OK}, {0x80, 0xbf, OWE1}, {0xa0, 0xbf, OWE1},
    {0x80, 0x9f, OWE1},    {0x90, 0xbf, OWE2}, {0x80, 0xbf, OWE2},
    {0x80, 0x8f, OWE2},
};

// The state after the first byte of a character. C0, C1 and F5..FF never
// start one: the first two only in overlong forms.
static uint8_t lead_byte(unsigned char b) {
  if (b < 0x80) return UTF8_OK;
  if (b < 0xc2) return UTF8_BAD;
  if (b < 0xe0) return OWE1;
  if (b == 0xe0) return OWE2_E0;
  if (b == 0xed) return OWE2_ED;
  if (b < 0xf0) return OWE2;
  if (b == 0xf0) return OWE3_F0;
  if (b < 0xf4) return OWE3;
  if (b == 0xf4) return OWE3_F4;
  return UTF8_BAD;
}

// Bytes from i on while they are ASCII, eight at a time: text is mostly
// ASCII, and a 3 MiB message is checked at memory speed.
static size_t skip_ascii(const unsigned char *p, size_t i, size_t n) {
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) i++;
  return i;
}

uint8_t utf8_check(uint8_t state, const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n && state != UTF8_BAD) {
    if (state == UTF8_OK) {
      i = skip_ascii(p, i, n);
      if (i == n) break;
      state = lead_byte(p[i++]);
      continue;
    }
    const utf8_step &s = s_steps[state];
    state = p[i] >= s.lo && p[i] <= s.hi ? s.next : (uint8_t) UTF8_BAD;
    i++;
  }
  return state;
}
