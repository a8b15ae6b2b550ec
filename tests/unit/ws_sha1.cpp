// SHA-1 (FIPS 180-4) against its published vectors, and the RFC 6455
// accept value it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "digest_hex.h"
#include "net.h"

namespace {

// Hashes msg in pieces of the given sizes, cycled: the result must not
// depend on how the input is split.
std::string sha1_hex(const std::string &msg,
                     std::initializer_list<size_t> pieces = {}) {
  tq_sha1_ctx ctx;
  tq_sha1_init(&ctx);
  std::vector<size_t> sizes(pieces);
  // The list must not stay empty, since the loop takes k modulo its size. For an empty message the
  // loop never runs, so the digest comes from init and final alone. Sizes that are all zero would
  // never advance.
  if (sizes.empty()) sizes.push_back(msg.size() > 0 ? msg.size() : 1);
  size_t at = 0;
  for (size_t k = 0; at < msg.size(); k++) {
    size_t n = std::min(sizes[k % sizes.size()], msg.size() - at);
    tq_sha1_update(&ctx, msg.data() + at, n);
    at += n;
  }
  unsigned char digest[20];
  tq_sha1_final(&ctx, digest);
  return hex(digest, sizeof(digest));
}

TEST(Sha1, Fips180Examples) {
  const struct {
    std::string msg;
    const char *digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 448 bits: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto &c : cases) {
    // Cuts the million-byte message down to a readable trace.
    SCOPED_TRACE(c.msg.substr(0, 60));
    EXPECT_EQ(sha1_hex(c.msg), c.digest);
    EXPECT_EQ(sha1_hex(c.msg, {1}), c.digest);
    // 63 and 1 fill a 64-byte block exactly, 65 runs one byte over a block, and 7 stays inside
    // one. A round adds up to 136 bytes, 8 more than two blocks, so the next round starts at
    // another offset.
    EXPECT_EQ(sha1_hex(c.msg, {63, 1, 65, 7}), c.digest);
  }
}

TEST(Sha1, EverySplitOfTwoBlocksAgrees) {
  std::string msg;
  // 130 bytes are two blocks and 2 bytes more. The cuts at 0 and 130 also cover an update of
  // length zero.
  for (int i = 0; i < 130; i++) msg += (char) (i * 7 + 3);
  std::string whole = sha1_hex(msg);
  for (size_t cut = 0; cut <= msg.size(); cut++) {
    tq_sha1_ctx ctx;
    tq_sha1_init(&ctx);
    tq_sha1_update(&ctx, msg.data(), cut);
    tq_sha1_update(&ctx, msg.data() + cut, msg.size() - cut);
    unsigned char digest[20];
    tq_sha1_final(&ctx, digest);
    EXPECT_EQ(hex(digest, 20), whole) << "cut at " << cut;
  }
}

// RFC 6455, section 1.3: the sample key and its accept value.
TEST(Sha1, WebSocketAcceptSample) {
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  tq_sha1_ctx ctx;
  tq_sha1_init(&ctx);
  tq_sha1_update(&ctx, key, strlen(key));
  tq_sha1_update(&ctx, guid, strlen(guid));
  unsigned char digest[20];
  tq_sha1_final(&ctx, digest);
  // 20 bytes encode to 7 groups of 4 characters, 28 in all, and the terminating zero makes 29.
  char accept[29];
  EXPECT_EQ(tq_base64_encode(digest, 20, accept), 28u);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
