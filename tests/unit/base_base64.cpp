// Base64 (RFC 4648) against its published vectors.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "internal.h"

namespace {

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &c : cases) {
    size_t n = strlen(c.in);
    // Exact-size output: 4 * ceil(n / 3) characters and the NUL.
    std::vector<char> dst(4 * ((n + 2) / 3) + 1, 'X');
    // The count excludes the NUL: "fo" has n = 2, so dst holds 4 * 1 + 1 = 5 bytes and the encoder
    // must return 4.
    EXPECT_EQ(tq_base64_encode((const unsigned char *) c.in, n, dst.data()),
              strlen(c.out));
    EXPECT_STREQ(dst.data(), c.out);
  }
}

TEST(Base64, HighBytesUseTheWholeAlphabet) {
  // fb ff bf splits into the six-bit values 62, 63, 62, 63 and 00 10 83 into 0, 1, 2, 3, which
  // gives "+/+/" and "ABCD".
  const unsigned char in[] = {0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
  char dst[9];
  tq_base64_encode(in, sizeof(in), dst);
  EXPECT_STREQ(dst, "+/+/ABCD");
}

}  // namespace
