// URL host and port, address texts, address printing, byte order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact_bytes.h"
#include "internal.h"

namespace {

// Each row goes through both lookups. A port written in the URL wins over the scheme's default,
// and a scheme that is not matched, such as upper-case HTTP, gives 0. The port is an unsigned
// short, so 70000 comes out as 70000 - 65536 = 4464. User info is left out of the host, while the
// brackets of an IPv6 host stay in.
TEST(BaseUrl, HostAndPortTable) {
  struct Case {
    const char *url, *host;
    unsigned short port;
  };
  const std::vector<Case> cases = {
      {"http://0.0.0.0:81", "0.0.0.0", 81},
      {"http://0.0.0.0", "0.0.0.0", 80},
      {"0.0.0.0:81", "0.0.0.0", 81},  // no "//": the host starts at 0
      {"localhost", "localhost", 0},
      {"http://user:pw@host:82/x", "host", 82},
      {"http://user@host", "host", 80},
      {"http://[::1]:81", "[::1]", 81},
      {"http://[::1]", "[::1]", 80},
      {"http://[fe80::1]/p", "[fe80::1]", 80},
      {"http://h:", "h", 0},  // an empty port is 0, not the default
      {"http://h:70000", "h", 4464},
      {"http://h:81/x", "h", 81},
      {"http://h/a:b", "h", 80},  // a colon in the path is no port
      {"http://h:x", "h", 0},
      {"HTTP://h", "h", 0},
      {"ws://h", "h", 80},
      {"https://h", "h", 443},
      {"wss://h", "h", 443},
      {"mqtt://h", "h", 1883},
      {"mqtts://h", "h", 8883},
      {"tcp://h", "h", 0},
      {"", "", 0},
  };
  for (const auto &c : cases) {
    tq_str host = tq_url_host(c.url);
    // The host is a pointer and a length, so the string is built from both rather than read up to
    // a terminator.
    EXPECT_EQ(std::string(host.ptr, host.len), c.host) << c.url;
    EXPECT_EQ(tq_url_port(c.url), c.port) << c.url;
  }
}

// Positions are offsets from the start of the text. In the first URL the path begins at its slash,
// 14, and end_at is the full length, 16.
TEST(BaseUrl, ScannerPositions) {
  url u = urlparse("http://u:p@h:1/x");
  EXPECT_EQ(u.user_at, 7u);
  EXPECT_EQ(u.pass_at, 9u);
  EXPECT_EQ(u.host_at, 11u);
  EXPECT_EQ(u.port_at, 13u);
  EXPECT_EQ(u.path_at, 14u);
  EXPECT_EQ(u.end_at, 16u);

  // With no scheme the host really starts at 0, whereas path_at 0 means that there is no path.
  u = urlparse("h:5");
  EXPECT_EQ(u.host_at, 0u);
  EXPECT_EQ(u.port_at, 2u);
  EXPECT_EQ(u.path_at, 0u);
  EXPECT_EQ(u.end_at, 3u);
}

struct AtonCase {
  std::string text;
  bool ok, is_v6;
  std::vector<uint8_t> bytes;  // addr4 or addr6, as is_v6 says
};

// Starts from 16 zero bytes, so a case lists only the others, by index 0 to 15. Each group takes
// two bytes, high byte first: the final 1:2 of fe80::1:2 sets bytes 13 and 15.
std::vector<uint8_t> v6(std::initializer_list<std::pair<int, uint8_t>> set) {
  std::vector<uint8_t> b(16, 0);
  for (const auto &p : set) b[p.first] = p.second;
  return b;
}

TEST(BaseUrl, AddressTexts) {
  const std::vector<AtonCase> cases = {
      {"", true, false, {0, 0, 0, 0}},
      {"localhost", true, false, {127, 0, 0, 1}},
      {"LOCALHOST", true, false, {127, 0, 0, 1}},
      {"192.168.1.20", true, false, {192, 168, 1, 20}},
      {"01.002.3.4", true, false, {1, 2, 3, 4}},
      {"255.255.255.255", true, false, {255, 255, 255, 255}},
      {"1.2.3", false, false, {}},
      {"1.2.3.4.", false, false, {}},
      {"1.2.3.4.5", false, false, {}},
      {"1..2.3", false, false, {}},
      {".1.2.3", false, false, {}},
      {"256.1.1.1", false, false, {}},
      {"1.2.3.4a", false, false, {}},
      {"example", false, false, {}},
      {"::1", true, true, v6({{15, 1}})},
      {"[::1]", true, true, v6({{15, 1}})},
      {"1::", true, true, v6({{1, 1}})},
      {"::", true, true, v6({})},
      {"fe80::1:2", true, true, v6({{0, 0xfe}, {1, 0x80}, {13, 1}, {15, 2}})},
      {"1:2:3:4:5:6:7:8", true, true,
       v6({{1, 1}, {3, 2}, {5, 3}, {7, 4}, {9, 5}, {11, 6}, {13, 7}, {15, 8}})},
      {"ABCD::", true, true, v6({{0, 0xab}, {1, 0xcd}})},
      {":::1", false, false, {}},
      {"1:::2", false, false, {}},
      {"12345::", false, false, {}},
      {"1:2:3:4:5:6:7:8:9", false, false, {}},
      {"1:2:3", false, false, {}},  // no "::" and too few groups
      {"fe80::1%eth0", false, false, {}},
      {"::FFFF:10.0.0.1", true, true,
       v6({{10, 0xff}, {11, 0xff}, {12, 10}, {15, 1}})},
      {"[::ffff:10.0.0.1]", true, true,
       v6({{10, 0xff}, {11, 0xff}, {12, 10}, {15, 1}})},
  };
  for (const auto &c : cases) {
    ExactBytes b(c.text);
    tq_addr a;
    // The fill makes an untouched field recognisable: both bytes of port must still read 0xaa
    // afterwards.
    memset(&a, 0xaa, sizeof(a));
    // Preset to the wrong answer, so the check below passes only if tq_aton writes the flag
    // itself.
    a.is_v6 = !c.is_v6;
    bool ok = tq_aton(tq_str_n(b.ptr, b.len), &a);
    EXPECT_EQ(ok, c.ok) << c.text;
    // A refused text has no expected bytes, and a wrong verdict has already been reported above.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(a.is_v6, c.is_v6) << c.text;
    EXPECT_EQ(a.port, 0xaaaa) << c.text;  // never touched
    const uint8_t *got = c.is_v6 ? a.addr6 : a.addr4;
    EXPECT_EQ(std::vector<uint8_t>(got, got + c.bytes.size()), c.bytes)
        << c.text;
  }
}

// For a mapped address the IPv4 part must also be readable from addr4, although is_v6 is set. The
// structure starts zeroed, so 10 and 1 can only come from the call.
TEST(BaseUrl, MappedAddressFillsBothForms) {
  tq_addr a;
  memset(&a, 0, sizeof(a));
  ASSERT_TRUE(tq_aton(tq_str_s("::ffff:10.0.0.1"), &a));
  EXPECT_TRUE(a.is_v6);
  EXPECT_EQ(a.addr4[0], 10);
  EXPECT_EQ(a.addr4[3], 1);
}

std::string print(const char *fmt, const tq_addr *a) {
  char buf[128];
  // %M consumes two arguments, the printing function and its address; a following %d must then
  // pick up the 7. Formats without %d leave it unread.
  size_t n = tq_snprintf(buf, sizeof(buf), fmt, tq_print_ip_port, a, 7);
  EXPECT_EQ(n, strlen(buf));
  return buf;
}

TEST(BaseUrl, PrintAddresses) {
  tq_addr a;
  memset(&a, 0, sizeof(a));
  // The port is kept in network byte order, and swapping works the same in both directions, so
  // tq_ntohs also serves to store it.
  a.port = tq_ntohs(81);
  EXPECT_EQ(print("%M %d", &a), "0.0.0.0:81 7");  // the list continues

  ASSERT_TRUE(tq_aton(tq_str_s("192.168.1.20"), &a));
  a.port = tq_ntohs(80);
  EXPECT_EQ(print("%M|%d", &a), "192.168.1.20:80|7");

  ASSERT_TRUE(tq_aton(tq_str_s("::1"), &a));
  a.port = tq_ntohs(81);
  // Zero groups are written out, not shortened to "::", and the brackets keep the port's colon
  // apart from the address.
  EXPECT_EQ(print("%M", &a), "[0:0:0:0:0:0:0:1]:81");

  ASSERT_TRUE(tq_aton(tq_str_s("fe80:0:0:0:abcd:0:0:ff00"), &a));
  char buf[64];
  // The port is still set to 81 here, but this printer leaves it out.
  tq_snprintf(buf, sizeof(buf), "%M", tq_print_ip, &a);
  EXPECT_STREQ(buf, "[fe80:0:0:0:abcd:0:0:ff00]");
}

// The expected values are those of a little-endian host, and swapping twice must give back the
// original.
TEST(BaseUrl, ByteOrder) {
  EXPECT_EQ(tq_ntohs(0x1234), 0x3412);
  EXPECT_EQ(tq_ntohl(0x12345678u), 0x78563412u);
  EXPECT_EQ(tq_ntohl(tq_ntohl(0xdeadbeefu)), 0xdeadbeefu);
}

}  // namespace
