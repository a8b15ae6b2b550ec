// String views, comparisons, number and hex conversion, percent-coding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact_bytes.h"
#include "internal.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so the tables below need only state its sign.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(BaseStr, ViewsFromTextAndCounts) {
  // A null text gives an empty view with a null pointer instead of being measured.
  tq_str null_view = tq_str_s(nullptr);
  EXPECT_EQ(null_view.ptr, nullptr);
  EXPECT_EQ(null_view.len, 0u);
  const char *text = "abc";
  tq_str v = tq_str_s(text);
  EXPECT_EQ(v.ptr, text);
  EXPECT_EQ(v.len, 3u);
  tq_str n = tq_str_n(text, 2);
  EXPECT_EQ(n.ptr, text);
  EXPECT_EQ(n.len, 2u);
}

// Holds the expected signs of both comparisons, because they can differ: "Chunked" sorts before
// "chunked" by bytes ('C' is 0x43, 'c' is 0x63) but equals it when case is ignored.
struct ViewTextCase {
  std::string view;
  const char *text;
  int cmp_sign, casecmp_sign;
};

TEST(BaseStr, ViewAgainstTextComparisons) {
  const std::vector<ViewTextCase> cases = {
      {"abc", "abcd", -1, -1},
      {"abc", "ab", 1, 1},
      {"abc", "abc", 0, 0},
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {"Chunked", "chunked", -1, 0},
      {"ABC", "abd", -1, -1},
      {"\xc3", "z", 1, 1},           // unsigned bytes
      {"\xc3", "\xe3", -1, -1},      // no folding above 0x7f
      {std::string("a\0b", 3), "a", 1, 1},  // a NUL in the view is a byte
  };
  for (const auto &c : cases) {
    ExactBytes b(c.view);
    tq_str v = tq_str_n(b.ptr, b.len);
    EXPECT_EQ(sign(tq_vcmp(&v, c.text)), c.cmp_sign) << c.view << " / " << c.text;
    EXPECT_EQ(sign(tq_vcasecmp(&v, c.text)), c.casecmp_sign)
        << c.view << " / " << c.text;
  }
}

// A length difference that is a multiple of 2^32 must not read as equal.
TEST(BaseStr, HugeLengthDifferenceKeepsItsSign) {
  // With a 32-bit size_t the cast would drop the 2^32, leaving a length of 3 and a view that
  // really is equal.
  if (sizeof(size_t) <= 4) GTEST_SKIP() << "needs a 64-bit size_t";
  const char *text = "abc";
  // Only the first three bytes are ever read.
  tq_str v = tq_str_n(text, (size_t) ((uint64_t) 1 << 32) + 3);
  // The three bytes agree, so the lengths decide. Their difference is exactly 2^32, which becomes
  // 0 if it is narrowed to 32 bits.
  EXPECT_GT(tq_vcmp(&v, "abc"), 0);
  EXPECT_GT(tq_vcasecmp(&v, "ABC"), 0);
}

TEST(BaseStr, CaseInsensitiveBytes) {
  EXPECT_EQ(tq_ncasecmp(nullptr, nullptr, 0), 0);  // reads nothing
  // Only folding gives this order: as raw bytes 'B' (0x42) comes before 'a' (0x61).
  EXPECT_EQ(tq_ncasecmp("a", "B", 1), -1);
  EXPECT_EQ(tq_ncasecmp("HeLLo", "hello", 5), 0);
  EXPECT_EQ(tq_ncasecmp("ab\0X", "ab\0Y", 4), 0);  // stops at the NUL
  // The two bytes differ only in bit 0x20, the ASCII case bit, so folding beyond 'A' to 'Z' would
  // make them equal.
  EXPECT_NE(tq_ncasecmp("\xc3", "\xe3", 1), 0);
  EXPECT_EQ(tq_lower("Z"), 'z');
  EXPECT_EQ(tq_lower("\xc9"), 0xc9);  // unsigned, unchanged
}

TEST(BaseStr, ThreeWayComparisonIsExactlyMinusOneZeroOne) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"ab", "abc", -1}, {"abc", "ab", 1},  {"", "", 0},
      {"abc", "abc", 0}, {"\xc3", "z", 1},  {"a", "z", -1},
      {"", "a", -1},     {"a", "", 1},
      {std::string("a\0", 2), "a", 1},  // NUL is an ordinary byte
      {"zzzz", "zzzzzzzzzzzzzz", -1},
  };
  for (const auto &c : cases) {
    ExactBytes a(c.a), b(c.b);
    // Compared without sign(): "a" against "z" must give -1 itself, not the byte difference of
    // -25.
    EXPECT_EQ(tq_strcmp(tq_str_n(a.ptr, a.len), tq_str_n(b.ptr, b.len)),
              c.expected)
        << c.a << " / " << c.b;
  }
}

// Leading blanks and tabs are skipped, '-' is the only sign accepted, and parsing stops at the
// first other byte. A number that is too large gives 0, not a clamped value, and the limit sits a
// little early: the largest accepted magnitude is 98 below INT64_MAX.
TEST(BaseStr, DecimalParser) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {" 42abc", 42},
      {"\t 7", 7},
      {"-7", -7},
      {"+5", 0},
      {"-", 0},
      {"   ", 0},
      {"", 0},
      {"0", 0},
      {"00123", 123},
      {"9223372036854775709", INT64_C(9223372036854775709)},
      {"-9223372036854775709", -INT64_C(9223372036854775709)},
      {"9223372036854775710", 0},  // one digit too many for the guard
      {"99999999999999999999", 0},
      {"12 34", 12},
  };
  for (const auto &c : cases) {
    ExactBytes b(c.text);  // the view ends flush with the block
    EXPECT_EQ(tq_to64(tq_str_n(b.ptr, b.len)), c.expected) << c.text;
  }
}

TEST(BaseStr, HexInBothDirections) {
  // Two digits for each of the four bytes, and the NUL.
  char out[9];
  const unsigned char bytes[] = {0x00, 0x1a, 0xff, 0x80};
  // The destination is returned, so a call can stand directly inside an expression, as it does for
  // the empty input below.
  EXPECT_EQ(tq_hex(bytes, 4, out), out);
  EXPECT_STREQ(out, "001aff80");
  EXPECT_STREQ(tq_hex(bytes, 0, out), "");

  EXPECT_EQ(tq_unhexn("1A", 2), 26u);
  EXPECT_EQ(tq_unhexn("1a", 2), 26u);
  EXPECT_EQ(tq_unhexn("", 0), 0u);
  EXPECT_EQ(tq_unhexn("deadBEEF", 8), 0xdeadbeefu);
  EXPECT_EQ(tq_unhexn("123456789", 9), 0x23456789u);  // 32 bits kept
  // 'g' is simply one past 'f', so it counts as 15 + 1.
  EXPECT_EQ(tq_unhexn("g", 1), 16u);                  // no validation

  unsigned char to[3] = {0xee, 0xee, 0xee};
  ExactBytes odd(std::string("01fF7"));
  tq_unhex(odd.ptr, odd.len, to);  // the odd last digit is not paired
  EXPECT_EQ(to[0], 0x01);
  EXPECT_EQ(to[1], 0xff);
  // Five digits make two pairs; the third byte keeps its filler.
  EXPECT_EQ(to[2], 0xee);

  for (int c = 0; c < 256; c++) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (c >= 'A' && c <= 'F');
    EXPECT_EQ(isx(c), hex) << c;
  }
}

struct DecodeCase {
  std::string src;
  // Includes room for the terminator: "abc" fails with 3 and fits with 4.
  size_t dst_len;
  // Nonzero selects form decoding, where '+' stands for a space.
  int form;
  // The decoded length without the terminator, or -1 on failure.
  int expected;
  std::string out;  // the destination up to its terminator
};

TEST(BaseStr, PercentDecoding) {
  const std::vector<DecodeCase> cases = {
      {"a%2Fb", 16, 0, 3, "a/b"},
      {"a+b", 16, 0, 3, "a+b"},
      {"a+b", 16, 1, 3, "a b"},
      {"%41%42", 16, 0, 2, "AB"},
      {"abc", 3, 0, -1, "ab"},  // full: the prefix, terminated
      {"abc", 4, 0, 3, "abc"},
      {"", 1, 0, 0, ""},
      // Malformed or cut-short escapes still leave a terminated prefix.
      {"a%2", 16, 0, -1, "a"},
      {"a%zz", 16, 0, -1, "a"},
      {"ab%2g", 16, 0, -1, "ab"},
      {"%", 16, 0, -1, ""},
      {"dir/x%", 16, 0, -1, "dir/x"},
  };
  for (const auto &c : cases) {
    ExactBytes src(c.src);
    std::vector<char> dst(c.dst_len + 4, 'X');  // garbage behind the data
    EXPECT_EQ(tq_url_decode(src.ptr, src.len, dst.data(), c.dst_len, c.form),
              c.expected)
        << c.src;
    EXPECT_EQ(std::string(dst.data()), c.out) << c.src;
  }
}

// An upload's X-File-Name: decoded, its last segment kept, and refused (-1,
// an empty name) whenever it could climb, name the folder or forge a line.
TEST(BaseStr, FileNameOfAnUpload) {
  struct Case {
    std::string src;
    int expected;
    std::string out;
  };
  const std::string longest(255, 'n'), too_long(256, 'n');
  const std::vector<Case> cases = {
      {"job.nc", 6, "job.nc"},
      {"my%20job.nc", 9, "my job.nc"},
      {"%E2%82%AC.nc", 6, "\xe2\x82\xac.nc"},
      {"a%2Fb%2Fc.nc", 4, "c.nc"},
      {"C%3A%5Cjobs%5Cpart.nc", 7, "part.nc"},
      {"a/b\\c", 1, "c"},
      {"..%2F..%2Fetc%2Fpasswd", 6, "passwd"},
      {"a+b", 3, "a+b"},  // no form rule: '+' stays
      {"dir%2F", -1, ""},
      {"..", -1, ""},
      {"x%2F..", -1, ""},
      {".", -1, ""},
      {"", -1, ""},
      {"a%00b", -1, ""},
      {"a%0Ab", -1, ""},
      {"a\tb", -1, ""},
      {"a%7Fb", -1, ""},
      {"a%zz", -1, ""},
      {"a%2", -1, ""},
      {longest, 255, longest},
      {too_long, -1, ""},
      {"d%2F" + longest, -1, ""},  // decoded, the whole must fit first
  };
  for (const auto &c : cases) {
    ExactBytes src(c.src);
    std::vector<char> dst(256, 'X');
    EXPECT_EQ(tq_url_file_name(src.ptr, src.len, dst.data(), dst.size()), c.expected) << c.src;
    EXPECT_EQ(std::string(dst.data()), c.out) << c.src;
  }
}

TEST(BaseStr, PercentDecodingIntoNoRoomTouchesNothing) {
  char dst[2] = {'X', 'X'};
  // Even an empty source fails here, because the terminator has no room.
  EXPECT_EQ(tq_url_decode("", 0, dst, 0, 0), -1);
  EXPECT_EQ(tq_url_decode("a", 1, dst, 0, 0), -1);
  EXPECT_EQ(dst[0], 'X');
  EXPECT_EQ(tq_url_decode("%zz", 3, dst, 1, 0), -1);  // full before the escape
  EXPECT_EQ(dst[0], '\0');
}

TEST(BaseStr, PercentEncoding) {
  struct Case {
    std::string src;
    size_t dst_len;
    // 0 stands both for an empty source and for a destination that is too small, so the return
    // value alone does not tell them apart.
    int expected;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a b/c", 64, 9, "a%20b%2fc"},
      {"AZaz09-._~", 64, 10, "AZaz09-._~"},
      {"\xff\x01", 64, 6, "%ff%01"},
      {"", 1, 0, ""},
      {"ab", 6, 2, "ab"},
      {"abc", 6, 0, ""},  // i + 4 must stay below the size before every byte
      {"a", 4, 0, ""},
  };
  for (const auto &c : cases) {
    ExactBytes src(c.src);
    std::vector<char> dst(c.dst_len + 1, '\0');
    // Traced for size 6: "ab" checks 0 + 4 and 1 + 4, both below 6, and returns 2; "abc" fails at
    // 2 + 4 and returns 0, although three characters and a NUL would fit.
    EXPECT_EQ(tq_url_encode(src.ptr, src.len, dst.data(), c.dst_len),
              c.expected)
        << c.src;
    // When the encoder gives up, what it left in dst is not checked, so callers should not rely on
    // it.
    if (c.expected > 0 || c.src.empty()) {
      EXPECT_EQ(std::string(dst.data()), c.out) << c.src;
    }
  }
  char none = 'X';
  // Unlike the decoder, which returns -1 for an empty source and no room, the encoder returns 0;
  // neither writes a terminator.
  EXPECT_EQ(tq_url_encode("", 0, &none, 0), 0);
  EXPECT_EQ(none, 'X');
}

}  // namespace
