// The helpers of secrets: the constant-time comparison, the kernel's
// randomness, the wipe, and Base64url (RFC 4648 section 5) for tokens.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "net.h"

namespace {

TEST(EqualCt, ComparesEveryByte) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"session-key-0123", "session-key-0123", true},
      {"Xession-key-0123", "session-key-0123", false},  // first byte
      {"session-key-0124", "session-key-0123", false},  // last byte
      {std::string("a\x80", 2), std::string("a\x00", 2), false},  // high bit only
      // Differences that cancel out when summed or XORed together.
      {"\x01\x02", "\x02\x01", false},
      {"ab", "ba", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a);
    ASSERT_EQ(c.a.size(), c.b.size());
    EXPECT_EQ(tq_equal_ct(c.a.data(), c.b.data(), c.a.size()), c.equal);
  }
  EXPECT_TRUE(tq_equal_ct(nullptr, nullptr, 0));
  // Only the n bytes count.
  EXPECT_TRUE(tq_equal_ct("abcX", "abcY", 3));
}

TEST(Random, FillsTheWholeBuffer) {
  unsigned char a[32], b[32];
  ASSERT_TRUE(tq_random(a, sizeof(a)));
  ASSERT_TRUE(tq_random(b, sizeof(b)));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // Beyond the 256 bytes getrandom(2) gives in one uninterruptible call:
  // every part is filled, zeros as rare as chance makes them (1 in 256).
  std::vector<unsigned char> big(70000, 0);
  ASSERT_TRUE(tq_random(big.data(), big.size()));
  size_t zeros = 0;
  for (unsigned char ch : big) zeros += ch == 0;
  EXPECT_LT(zeros, 600u);
  EXPECT_FALSE(big[0] == 0 && big[1] == 0 && big[2] == 0 && big[3] == 0);
  EXPECT_FALSE(big[69996] == 0 && big[69997] == 0 && big[69998] == 0 && big[69999] == 0);
  EXPECT_TRUE(tq_random(nullptr, 0));
}

TEST(Wipe, ZeroesExactlyTheBytes) {
  unsigned char buf[8];
  memset(buf, 0xa5, sizeof(buf));
  tq_wipe(buf + 1, 6);
  const unsigned char want[8] = {0xa5, 0, 0, 0, 0, 0, 0, 0xa5};
  EXPECT_EQ(memcmp(buf, want, sizeof(buf)), 0);
  tq_wipe(nullptr, 0);
}

TEST(Base64url, Rfc4648VectorsWithoutPadding) {
  const struct {
    std::string in;
    const char *out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // 62 and 63 are '-' and '_', in whole and in cut groups.
      {std::string("\xfb\xff\xbf\x00\x10\x83", 6), "-_-_ABCD"},
      {"\xff", "_w"},
      {"\xfb\xff", "-_8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    size_t n = c.in.size();
    size_t chars = (4 * n + 2) / 3;
    // Exactly the room the contract names, and a guard byte behind it.
    std::vector<char> dst(chars + 2, 'X');
    EXPECT_EQ(tq_base64url_encode((const unsigned char *) c.in.data(), n, dst.data()),
              chars);
    EXPECT_STREQ(dst.data(), c.out);
    EXPECT_EQ(dst[chars + 1], 'X');
  }
}

}  // namespace
