// SHA-256 (FIPS 180-4), HMAC-SHA256 (RFC 4231) and PBKDF2-HMAC-SHA256
// (RFC 7914 section 11) against their published vectors, and the sliced
// PBKDF2 against the whole derivation.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "digest_hex.h"
#include "net.h"

namespace {

std::string sha256_hex(const std::string &msg) {
  unsigned char digest[32];
  tq_sha256(msg.data(), msg.size(), digest);
  return hex(digest, 32);
}

// msg fed in pieces of `piece` bytes (the last one shorter).
std::string sha256_pieces_hex(const std::string &msg, size_t piece) {
  tq_sha256_ctx ctx;
  tq_sha256_init(&ctx);
  for (size_t at = 0; at < msg.size(); at += piece) {
    tq_sha256_update(&ctx, msg.data() + at, std::min(piece, msg.size() - at));
  }
  unsigned char digest[32];
  tq_sha256_final(&ctx, digest);
  return hex(digest, 32);
}

TEST(Sha256, Fips180Examples) {
  const struct {
    std::string msg;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the length no longer fits after the 0x80, a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 60));
    EXPECT_EQ(sha256_hex(c.msg), c.digest);
    EXPECT_EQ(sha256_pieces_hex(c.msg, 1), c.digest);
    EXPECT_EQ(sha256_pieces_hex(c.msg, 63), c.digest);
  }
}

// Two cuts anywhere in a message of just over two blocks, the input at an
// odd address: every way of buffering gives the one digest.
TEST(Sha256, EverySplitAgrees) {
  std::string buf(1 + 130, '\0');
  for (size_t i = 0; i < buf.size(); i++) buf[i] = (char) (i * 7 + 3);
  const char *msg = buf.data() + 1;
  size_t n = buf.size() - 1;
  std::string whole = sha256_hex(std::string(msg, n));
  for (size_t cut = 0; cut <= n; cut++) {
    for (size_t cut2 = cut; cut2 <= n; cut2 += 13) {
      tq_sha256_ctx ctx;
      tq_sha256_init(&ctx);
      tq_sha256_update(&ctx, msg, cut);
      tq_sha256_update(&ctx, msg + cut, cut2 - cut);
      tq_sha256_update(&ctx, msg + cut2, n - cut2);
      unsigned char digest[32];
      tq_sha256_final(&ctx, digest);
      ASSERT_EQ(hex(digest, 32), whole) << "cuts at " << cut << ", " << cut2;
    }
  }
}

std::string bytes(size_t n, unsigned char b) { return std::string(n, (char) b); }

TEST(HmacSha256, Rfc4231Cases) {
  std::string key4;
  for (int i = 1; i <= 25; i++) key4 += (char) i;
  const struct {
    int number;
    std::string key, data;
    const char *mac;  // case 5 is truncated to its first 128 bits
  } cases[] = {
      {1, bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, bytes(20, 0xaa), bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, key4, bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      // Keys longer than the block are hashed first.
      {6, bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than "
       "block-size data. The key needs to be hashed before being used by the "
       "HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.number);
    size_t n = strlen(c.mac) / 2;
    unsigned char mac[32];
    tq_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
    EXPECT_EQ(hex(mac, n), c.mac);
    // Incrementally, from a copy of a keyed record: the copy is what a
    // holder of a session key keeps to MAC many cookies.
    struct tq_hmac_sha256 keyed, h;
    tq_hmac_sha256_init(&keyed, c.key.data(), c.key.size());
    h = keyed;
    for (char ch : c.data) tq_hmac_sha256_update(&h, &ch, 1);
    tq_hmac_sha256_final(&h, mac);
    EXPECT_EQ(hex(mac, n), c.mac);
    h = keyed;
    tq_hmac_sha256_update(&h, c.data.data(), c.data.size());
    tq_hmac_sha256_final(&h, mac);
    EXPECT_EQ(hex(mac, n), c.mac);
    tq_wipe(&keyed, sizeof(keyed));
  }
}

// The whole derivation of out_len bytes (any length, the last block cut)
// from the blocks of begin, step and end: DK = T_1 || T_2 || ...
void pbkdf2_sha256(const void *password, size_t password_len, const void *salt,
                   size_t salt_len, uint32_t iterations, unsigned char *out,
                   size_t out_len) {
  for (uint32_t block = 1; out_len > 0; block++) {
    tq_pbkdf2 p;
    tq_pbkdf2_begin(&p, password, password_len, salt, salt_len, iterations, block);
    tq_pbkdf2_step(&p, UINT32_MAX);  // every iteration: done starts at 1
    unsigned char t[32];
    tq_pbkdf2_end(&p, t);
    size_t take = std::min(out_len, sizeof(t));
    memcpy(out, t, take);
    out += take;
    out_len -= take;
  }
}

struct Pbkdf2Case {
  const char *password, *salt;
  uint32_t iterations;
  const char *dk;  // 64 bytes: two blocks
};

const Pbkdf2Case k_rfc7914[] = {
    {"passwd", "salt", 1,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    {"Password", "NaCl", 80000,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
};

TEST(Pbkdf2Sha256, Rfc7914Vectors) {
  for (const auto &c : k_rfc7914) {
    SCOPED_TRACE(c.iterations);
    unsigned char dk[64];
    pbkdf2_sha256(c.password, strlen(c.password), c.salt, strlen(c.salt),
                  c.iterations, dk, sizeof(dk));
    EXPECT_EQ(hex(dk, 64), c.dk);
    // A length that cuts the second block: its first bytes only, nothing
    // written beyond.
    unsigned char cut[41];
    memset(cut, 0xee, sizeof(cut));
    pbkdf2_sha256(c.password, strlen(c.password), c.salt, strlen(c.salt),
                  c.iterations, cut, 40);
    EXPECT_EQ(hex(cut, 40), std::string(c.dk, 80));
    EXPECT_EQ(cut[40], 0xee);
  }
}

// The slices of a check, as the loop runs them: any slice sizes give the
// whole derivation's blocks, and step reports the end exactly when the last
// iteration has run.
TEST(Pbkdf2Sha256, SlicesGiveTheWholeBlocks) {
  const uint32_t count = 1000;
  unsigned char whole[64];
  pbkdf2_sha256("Password", 8, "NaCl", 4, count, whole, sizeof(whole));
  const uint32_t slices[] = {1, 7, 998, 999, 1000, UINT32_MAX};
  for (uint32_t block = 1; block <= 2; block++) {
    for (uint32_t slice : slices) {
      SCOPED_TRACE(testing::Message() << "block " << block << ", slice " << slice);
      tq_pbkdf2 p;
      tq_pbkdf2_begin(&p, "Password", 8, "NaCl", 4, count, block);
      uint64_t steps = 1;
      while (!tq_pbkdf2_step(&p, slice)) steps++;
      // The first iteration is begin's: count - 1 are left to the steps.
      EXPECT_EQ(steps, std::max<uint64_t>(1, (count - 1 + (uint64_t) slice - 1) / slice));
      EXPECT_TRUE(tq_pbkdf2_step(&p, 0));
      EXPECT_TRUE(tq_pbkdf2_step(&p, 5));  // nothing more runs
      unsigned char t[32];
      tq_pbkdf2_end(&p, t);
      EXPECT_EQ(hex(t, 32), hex(whole + 32 * (block - 1), 32));
    }
  }
}

// A count of 0 is taken as 1; a slice of 0 runs nothing.
TEST(Pbkdf2Sha256, ZeroCountsAndSlices) {
  const Pbkdf2Case &c = k_rfc7914[0];
  tq_pbkdf2 p;
  tq_pbkdf2_begin(&p, c.password, 6, c.salt, 4, 0, 1);
  EXPECT_TRUE(tq_pbkdf2_step(&p, 0));
  unsigned char t[32];
  tq_pbkdf2_end(&p, t);
  EXPECT_EQ(hex(t, 32), std::string(c.dk, 64));

  tq_pbkdf2_begin(&p, "Password", 8, "NaCl", 4, 80000, 1);
  EXPECT_FALSE(tq_pbkdf2_step(&p, 0));
  EXPECT_EQ(p.done, 1u);
  tq_wipe(&p, sizeof(p));
}

}  // namespace
