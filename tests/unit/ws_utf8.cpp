// UTF-8 checked a piece at a time, against a reference written from the
// grammar of RFC 3629, section 4: every string of up to three bytes, and
// four-byte strings over the bytes where the grammar's ranges begin and end.
// The state after a piece must tell a finished text, one that still owes
// bytes, and one that no further bytes can make valid: the last is what
// lets the decoder fail a text message at its first bad byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// The encoding of a code point, as RFC 3629 writes it (surrogates too,
// for the tests that refuse them).
std::string encode(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += (char) cp;
  } else if (cp < 0x800) {
    s += (char) (0xc0 | (cp >> 6));
    s += (char) (0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += (char) (0xe0 | (cp >> 12));
    s += (char) (0x80 | ((cp >> 6) & 0x3f));
    s += (char) (0x80 | (cp & 0x3f));
  } else {
    s += (char) (0xf0 | (cp >> 18));
    s += (char) (0x80 | ((cp >> 12) & 0x3f));
    s += (char) (0x80 | ((cp >> 6) & 0x3f));
    s += (char) (0x80 | (cp & 0x3f));
  }
  return s;
}

bool scalar(uint32_t cp) { return cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff); }

// Every proper prefix (1 to 3 bytes) of the encoding of some scalar value:
// what a text may end with and still be completed.
struct Prefixes {
  std::vector<bool> of_len[4];
  Prefixes() {
    for (int n = 1; n <= 3; n++) of_len[n].assign((size_t) 1 << (8 * n), false);
    for (uint32_t cp = 0x80; cp <= 0x10ffff; cp++) {
      if (!scalar(cp)) continue;
      std::string e = encode(cp);
      for (size_t n = 1; n < e.size(); n++) of_len[n][key(e.data(), n)] = true;
    }
  }
  static size_t key(const char *p, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) k = (k << 8) | (unsigned char) p[i];
    return k;
  }
  bool has(const char *p, size_t n) const { return n <= 3 && of_len[n][key(p, n)]; }
};

const Prefixes &prefixes() {
  static const Prefixes p;
  return p;
}

// The length of the character that starts with b, 0 for no lead byte.
size_t char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xc0 && b < 0xe0) return 2;
  if (b >= 0xe0 && b < 0xf0) return 3;
  if (b >= 0xf0 && b < 0xf8) return 4;
  return 0;
}

// A whole character: decoded by its bits, then refused when overlong, a
// surrogate or past U+10FFFF.
bool whole_char(const unsigned char *p, size_t n) {
  static const uint32_t lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t cp = p[0] & lead_bits[n];
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  return cp >= least[n] && scalar(cp);
}

enum Verdict { WHOLE, OWING, BAD };

Verdict reference(const std::string &s) {
  const unsigned char *p = (const unsigned char *) s.data();
  size_t i = 0;
  while (i < s.size()) {
    size_t n = char_len(p[i]);
    if (n == 0) return BAD;
    if (s.size() - i < n) return prefixes().has(s.data() + i, s.size() - i) ? OWING : BAD;
    if (!whole_char(p + i, n)) return BAD;
    i += n;
  }
  return WHOLE;
}

Verdict verdict(uint8_t state) {
  return state == UTF8_OK ? WHOLE : state == UTF8_BAD ? BAD : OWING;
}

Verdict check(const std::string &s) {
  return verdict(utf8_check(UTF8_OK, (const unsigned char *) s.data(), s.size()));
}

const char *name(Verdict v) { return v == WHOLE ? "whole" : v == OWING ? "owing" : "bad"; }

// Counts disagreements, printing the first few.
struct Mismatches {
  int count = 0;
  void check(const std::string &s) {
    Verdict want = reference(s), got = ::check(s);
    if (want == got) return;
    if (count++ < 10) {
      ADD_FAILURE() << ::testing::PrintToString(s) << ": " << name(got) << ", want "
                    << name(want);
    }
  }
};

TEST(WsUtf8, EveryStringOfUpToThreeBytes) {
  Mismatches m;
  std::string s;
  for (uint32_t v = 0; v < (1u << 24); v++) {
    for (size_t n = 1; n <= 3; n++) {
      if (n < 3 && (v >> (8 * n)) != 0) continue;
      s.resize(n);
      for (size_t i = 0; i < n; i++) s[i] = (char) (v >> (8 * (n - 1 - i)));
      m.check(s);
    }
  }
  EXPECT_EQ(m.count, 0);
}

// The bytes at which the grammar's ranges start and end, and their
// neighbours.
TEST(WsUtf8, FourByteStringsOverTheRangeEnds) {
  const unsigned char edges[] = {0x00, 0x20, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xfe,
                                 0xff};
  Mismatches m;
  std::string s(4, '\0');
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges) {
          s[0] = (char) a, s[1] = (char) b, s[2] = (char) c, s[3] = (char) d;
          m.check(s);
        }
  EXPECT_EQ(m.count, 0);
}

TEST(WsUtf8, EveryScalarValueIsWholeAndEverySurrogateBad) {
  int wrong = 0;
  for (uint32_t cp = 0; cp <= 0x10ffff; cp++) {
    Verdict want = scalar(cp) ? WHOLE : BAD;
    if (check(encode(cp)) != want && wrong++ < 10) ADD_FAILURE() << std::hex << cp;
  }
  EXPECT_EQ(wrong, 0);
}

// Texts checked in pieces cut at every offset (and byte by byte) end in the
// state of the whole, and a bad text is bad from the piece that holds its
// first bad byte on.
TEST(WsUtf8, PiecesCutAnywhereGiveTheStateOfTheWhole) {
  const std::string texts[] = {
      "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4\xc3\xbc\xc3\xa0\xc3\xa1-UTF-8!!",
      "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5",                        // kosme
      "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64",  // a surrogate
      "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xf4\x90\x80\x80\x65",  // past U+10FFFF
      "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf",                          // 4-byte, U+10FFFF, U+FFFF
      "\xe0\x80\xaf", "\xc0\xaf", "\xf0\x80\x80\xaf", "\xef\xbf",  // overlong /, owing
  };
  for (const std::string &t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    Verdict whole = check(t);
    ASSERT_EQ(whole, reference(t));
    for (size_t cut = 0; cut <= t.size(); cut++) {
      const unsigned char *p = (const unsigned char *) t.data();
      uint8_t st = utf8_check(UTF8_OK, p, cut);
      EXPECT_EQ(verdict(st), reference(t.substr(0, cut))) << cut;
      EXPECT_EQ(verdict(utf8_check(st, p + cut, t.size() - cut)), whole) << cut;
    }
    uint8_t st = UTF8_OK;
    for (char ch : t) st = utf8_check(st, (const unsigned char *) &ch, 1);
    EXPECT_EQ(verdict(st), whole);
  }
}

// The eight-byte ASCII walk stops at a non-ASCII byte wherever it lies.
TEST(WsUtf8, NonAsciiAtEveryPositionOfALongText) {
  for (size_t at = 0; at < 40; at++) {
    SCOPED_TRACE(at);
    std::string ascii(40, 'a');
    std::string good = ascii, bad = ascii, cut = ascii.substr(0, at);
    good.replace(at, 2, "\xc3\xa9");
    bad[at] = '\xff';
    cut += "\xe2\x82";
    EXPECT_EQ(check(good), WHOLE);
    EXPECT_EQ(check(bad), BAD);
    EXPECT_EQ(check(cut), OWING);
  }
}

}  // namespace
