// The mDNS messages (app/mdns_wire.cpp): names with compression pointers,
// what a message asks of the device and says about its names, and the
// exact bytes of its responses and probes. Every message read lies in a
// heap block of its exact size, so ASan sees any read past its end.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "exact_bytes.h"
#include "mdns.h"

namespace {

using Bytes = std::string;

// "velmor.local" in wire form.
Bytes name(const std::string &dotted) {
  Bytes out;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    // Each label is preceded by its length byte: "velmor.local" becomes 6, "velmor", 5, "local".
    // Lengths are not checked here, so a caller must keep labels within 63 bytes.
    out += (char) (dot - at);
    out += dotted.substr(at, dot - at);
    at = dot + 1;
  }
  // The root label is appended as a char. Appending the literal "\0" would add nothing, because it
  // reads as an empty C string. An empty dotted name gives just this one byte.
  return out + '\0';
}

Bytes u16(unsigned v) {
  // High byte first, the byte order of DNS messages: 0x8400 becomes 84 00. The second cast keeps
  // only the low eight bits.
  return Bytes{(char) (v >> 8), (char) v};
}

Bytes u32(uint32_t v) {
  return u16(v >> 16) + u16(v & 0xffff);
}

// Always 12 bytes, so the first name of a message starts at offset 12 (0x0c in a compression
// pointer). The counts are written as given and not compared with what follows, which lets a test
// declare a question or record that is cut short.
Bytes header(unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar, unsigned id = 0) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

Bytes question(const Bytes &n, unsigned type, unsigned cls = 1) {
  return n + u16(type) + u16(cls);
}

// The data length comes from rdata as passed, so a compressed target counts as its two pointer
// bytes. In cls the top bit is the cache-flush bit: 0x8001 is class IN with it, 1 without.
Bytes record(const Bytes &n, unsigned type, uint32_t ttl, const Bytes &rdata, unsigned cls = 1) {
  return n + u16(type) + u16(cls) + u32(ttl) + u16((unsigned) rdata.size()) + rdata;
}

Bytes addr4(const char *a) {
  uint32_t v = inet_addr(a);
  // inet_addr already returns network byte order, so copying the value's memory gives the wire
  // bytes on a host of either endianness.
  return Bytes((const char *) &v, 4);
}

uint32_t ip(const char *a) {
  return inet_addr(a);
}

// Written out in full, without compression. k_host takes 14 bytes (7 + 6 + 1) and k_inst 25, sizes
// on which the offsets worked out by hand below depend.
const Bytes k_host = name("velmor.local"), k_inst = name("velmor._http._tcp.local"),
            k_service = name("_http._tcp.local"), k_services = name("_services._dns-sd._udp.local");

// SRV data: priority 0, weight 0, the port, then the target name.
Bytes srv(unsigned port, const Bytes &target) {
  return u16(0) + u16(0) + u16(port) + target;
}

// A device named velmor on port 8080 with two addresses, so that tests can tell "the address in
// use" from "any address of the device". gtest builds a new one for each test.
struct Fixture : ::testing::Test {
  mdns_self self{};
  uint32_t addrs[2] = {ip("192.168.1.5"), ip("10.0.0.7")};
  void SetUp() override { ASSERT_TRUE(mdns_self_set(&self, "velmor", 8080)); }
  // Not inlined: GCC then takes a size it cannot bound for a huge one.
  __attribute__((noinline)) mdns_seen read(const Bytes &msg, uint32_t here = 0) {
    ExactBytes b(msg);
    // Left uninitialised on purpose of the checks below: mdns_read has to set the fields they look
    // at even when it gives up early, as on a message shorter than a header.
    mdns_seen seen;
    mdns_read((const uint8_t *) b.ptr, b.len, &self, here ? here : addrs[0], addrs, 2, &seen);
    return seen;
  }
};

using MdnsRead = Fixture;
using MdnsWrite = Fixture;

TEST(MdnsName, Table) {
  struct Case {
    const char *what;
    Bytes msg;
    size_t start;
    int len;       // -1: refused
    Bytes out;     // the name read, on success
    size_t after;  // *ofs afterwards, on success
  };
  // Stands in for the message header, so the names start at offset 12 as in a real message.
  Bytes hdr(12, '\0');
  Bytes local = name("local");  // at 12
  // In "pointer chain", "local" fills 12 to 18, "a" plus a pointer 19 to 22, and reading starts at
  // 23; 0x13 is 19, so the name goes 23, 19, 12. The offset afterwards is 27, just past the first
  // pointer met, not where the chain ends. "pointer into its own name" aims at 12 from a pointer
  // at 14: it does go back, but following it would read "a" again without end, so it must be
  // refused too.
  const std::vector<Case> cases = {
      {"plain, folded", hdr + name("VelMor.LOCAL"), 12, 14, name("velmor.local"), 26},
      {"root", hdr + Bytes(1, '\0'), 12, 1, Bytes(1, '\0'), 13},
      {"pointer back", hdr + local + "\6velmor\xc0\x0c", 19, 14, name("velmor.local"), 28},
      {"pointer alone", hdr + local + "\xc0\x0c", 19, 7, local, 21},
      {"pointer chain", hdr + local + "\1a\xc0\x0c" + "\1b\xc0\x13", 23, 11, name("b.a.local"), 27},
      {"pointer to itself", hdr + "\xc0\x0c", 12, -1, {}, 0},
      {"pointer forward", hdr + "\xc0\x0e" + local, 12, -1, {}, 0},
      {"pointer into its own name", hdr + "\1a\xc0\x0c", 12, -1, {}, 0},
      {"loop through an earlier name", hdr + "\1a\xc0\x10" + "\1b\xc0\x0c", 16, -1, {}, 0},
      {"pointer cut", hdr + "\xc0", 12, -1, {}, 0},
      {"label past the end", hdr + "\5loc", 12, -1, {}, 0},
      {"no root", hdr + "\5local", 12, -1, {}, 0},
      {"start past the end", hdr, 12, -1, {}, 0},
      {"reserved label type 0x40", hdr + "\x41" "a" + Bytes(1, '\0'), 12, -1, {}, 0},
      {"reserved label type 0x80", hdr + "\x81" "a" + Bytes(1, '\0'), 12, -1, {}, 0},
  };
  for (const Case &c : cases) {
    ExactBytes b(c.msg);
    uint8_t out[MDNS_NAME_MAX];
    size_t ofs = c.start;
    int n = mdns_read_name((const uint8_t *) b.ptr, b.len, &ofs, out);
    EXPECT_EQ(n, c.len) << c.what;
    // After a refusal neither the output nor the offset is looked at.
    if (n < 0 || c.len < 0) continue;
    EXPECT_EQ(Bytes((const char *) out, (size_t) n), c.out) << c.what;
    EXPECT_EQ(ofs, c.after) << c.what;
  }
}

TEST(MdnsName, At255BytesAndBeyond) {
  // Four labels of 63 bytes and the root: 257 bytes, over the limit; three
  // and one of 61: 255, the longest name.
  Bytes l63 = "\x3f" + Bytes(63, 'a');
  Bytes l61 = "\x3d" + Bytes(61, 'a');
  // The limit counts length bytes and the root: 3 * 64 + 62 + 1 = 255 is accepted, 4 * 64 + 1 =
  // 257 refused. The labels themselves are all valid, so only the total decides.
  for (auto [labels, want] : std::vector<std::pair<Bytes, int>>{
           {l63 + l63 + l63 + l61, 255}, {l63 + l63 + l63 + l63, -1}}) {
    ExactBytes b(Bytes(12, '\0') + labels + Bytes(1, '\0'));
    uint8_t out[MDNS_NAME_MAX];
    size_t ofs = 12;
    EXPECT_EQ(mdns_read_name((const uint8_t *) b.ptr, b.len, &ofs, out), want);
  }
}

TEST_F(MdnsRead, QuestionsTable) {
  struct Case {
    Bytes qname;
    unsigned type, cls, ask;
  };
  // The last three names differ from the host by one label, one label too many and one too few: a
  // name has to match whole, not as a prefix. Type 255 is ANY and asks for whatever records the
  // name has, hence two bits for the instance.
  const std::vector<Case> cases = {
      {k_host, 1, 1, MDNS_A},
      {name("VELMOR.Local"), 1, 1, MDNS_A},
      {k_host, 255, 1, MDNS_A},
      {k_host, 28, 1, 0},             // AAAA: none
      {k_host, 1, 0x8001, MDNS_A},    // a QU question is answered too
      {k_host, 1, 255, MDNS_A},       // class ANY
      {k_host, 1, 3, 0},              // class CH
      {k_inst, 33, 1, MDNS_SRV},
      {k_inst, 16, 1, MDNS_TXT},
      {k_inst, 255, 1, MDNS_SRV | MDNS_TXT},
      {k_service, 12, 1, MDNS_PTR},
      {k_service, 255, 1, MDNS_PTR},
      {k_services, 12, 1, MDNS_SVC},
      {name("other.local"), 1, 1, 0},
      {name("velmor.local.x"), 1, 1, 0},
      {name("velmor"), 1, 1, 0},
  };
  for (const Case &c : cases) {
    Bytes q = question(c.qname, c.type, c.cls);
    mdns_seen seen = read(header(0, 1, 0, 0, 0) + q);
    EXPECT_EQ(seen.ask, c.ask) << c.type;
    // The offset just past the last question, which is how much of the query a legacy answer
    // copies.
    EXPECT_EQ(seen.questions_end, 12 + q.size());
    EXPECT_FALSE(seen.response);
  }
  // Several questions, the later ones compressed against the first.
  Bytes two = header(0, 2, 0, 0, 0, 7) + question(k_host, 1) + "\6velmor\5_http\4_tcp\xc0\x13" +
              u16(16) + u16(1);
  // In the second question 0x13 is 19: 12 header bytes and 7 for "velmor" lead to "local" inside
  // the first question. The name therefore reads as the instance name, while questions_end still
  // counts the pointer as two bytes.
  mdns_seen seen = read(two);
  EXPECT_EQ(seen.ask, (unsigned) (MDNS_A | MDNS_TXT));
  EXPECT_EQ(seen.id, 7);
  EXPECT_EQ(seen.questions_end, two.size());
  // A response's questions ask nothing; another opcode or a response code
  // makes the message ignored; a question cut short ends the reading.
  EXPECT_EQ(read(header(0x8400, 1, 0, 0, 0) + question(k_host, 1)).ask, 0u);
  // 0x2000 puts 4 in the opcode field and leaves the response bit clear; 0x0003 on the next line
  // is response code 3.
  EXPECT_EQ(read(header(0x2000, 1, 0, 0, 0) + question(k_host, 1)).ask, 0u);
  EXPECT_EQ(read(header(0x0003, 1, 0, 0, 0) + question(k_host, 1)).ask, 0u);
  // The second question has its name and type but no class. What the first one asked is kept, yet
  // questions_end becomes 0, since the questions could not be read to their end.
  Bytes cut = header(0, 2, 0, 0, 0) + question(k_host, 1) + k_inst + u16(33);
  seen = read(cut);
  EXPECT_EQ(seen.ask, (unsigned) MDNS_A);
  EXPECT_EQ(seen.questions_end, 0u);
  EXPECT_EQ(read(header(0, 1, 0, 0, 0)).questions_end, 0u);
  EXPECT_EQ(read(Bytes(11, '\0')).ask, 0u);
}

TEST_F(MdnsRead, KnownAnswersAreLeftOut) {
  struct Case {
    Bytes known;
    unsigned ask;
  };
  // Both PTR and A are asked, so each case shows that a known answer removes its own bit and
  // leaves the other.
  Bytes q = question(k_service, 12) + question(k_host, 1);
  // The limit is half the TTL the device itself sends: 4500 / 2 = 2250 for the PTR. The data has
  // to match as well, so a PTR to another instance suppresses nothing.
  const std::vector<Case> cases = {
      {record(k_service, 12, 4500, k_inst), MDNS_A},
      {record(k_service, 12, 2250, k_inst), MDNS_A},                // half the TTL: still known
      {record(k_service, 12, 2249, k_inst), MDNS_A | MDNS_PTR},     // less: answered
      {record(k_service, 12, 4500, name("other._http._tcp.local")), MDNS_A | MDNS_PTR},
      {record(k_host, 1, 120, addr4("10.0.0.7")), MDNS_PTR},        // any of its addresses
      {record(k_host, 1, 120, addr4("10.0.0.8")), MDNS_A | MDNS_PTR},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(read(header(0, 2, 1, 0, 0) + q + c.known).ask, c.ask);
  }
}

// Two separate outcomes: conflict means a response holds different data for a name that is the
// device's alone, beaten means another host's probe proposes data that sorts after the device's
// own.
TEST_F(MdnsRead, ConflictsTable) {
  struct Case {
    const char *what;
    Bytes msg;
    bool conflict, beaten;
  };
  auto response = [](const Bytes &rr) { return header(0x8400, 0, 1, 0, 0) + rr; };
  auto additional = [](const Bytes &rr) { return header(0x8400, 0, 0, 0, 1) + rr; };
  // A probe is a query (flags 0) with its proposed record in the authority section. The question
  // names the host even where the record is for the instance.
  auto probe = [](const Bytes &rr) {
    return header(0, 1, 0, 1, 0) + question(k_host, 255) + rr;
  };
  // The compressed SRV target points to offset 12, the host name of the record before it, so
  // targets must be compared expanded, not as raw bytes. Probe data is compared byte by byte:
  // "path=!" sorts before "path=/" because '!' is 0x21 and '/' 0x2f, and where one text is the
  // start of the other, the longer sorts after. Equal data does not beat the device.
  const std::vector<Case> cases = {
      {"another address", response(record(k_host, 1, 120, addr4("192.168.1.9"), 0x8001)), true, false},
      {"in the additional section", additional(record(k_host, 1, 120, addr4("192.168.1.9"))), true, false},
      {"one of its addresses", response(record(k_host, 1, 120, addr4("10.0.0.7"))), false, false},
      {"a goodbye of another host", response(record(k_host, 1, 0, addr4("192.168.1.9"))), false, false},
      {"another name", response(record(name("velmor-2.local"), 1, 120, addr4("192.168.1.9"))), false, false},
      {"another port", response(record(k_inst, 33, 120, srv(8081, k_host))), true, false},
      {"its own SRV, the target compressed",
       header(0x8400, 0, 2, 0, 0) + record(k_host, 1, 120, addr4("192.168.1.5")) +
           record(k_inst, 33, 120, srv(8080, "\xc0\x0c")), false, false},
      {"another target", response(record(k_inst, 33, 120, srv(8080, name("other.local")))), true, false},
      {"other text", response(record(k_inst, 16, 4500, "\6path=x")), true, false},
      {"its own text", response(record(k_inst, 16, 4500, "\6path=/")), false, false},
      {"a shared PTR to another instance", response(record(k_service, 12, 4500, name("x._http._tcp.local"))), false, false},
      {"a probe whose address sorts after", probe(record(k_host, 1, 120, addr4("192.168.1.6"))), false, true},
      {"a probe whose address sorts before", probe(record(k_host, 1, 120, addr4("192.168.1.4"))), false, false},
      {"its own probe", probe(record(k_host, 1, 120, addr4("192.168.1.5"))), false, false},
      {"a probe with a longer text", probe(record(k_inst, 16, 4500, "\6path=/\1x")), false, true},
      {"a probe of other text that sorts before", probe(record(k_inst, 16, 4500, "\6path=!")), false, false},
  };
  for (const Case &c : cases) {
    mdns_seen seen = read(c.msg);
    EXPECT_EQ(seen.conflict, c.conflict) << c.what;
    EXPECT_EQ(seen.beaten, c.beaten) << c.what;
  }
  // A record cut short ends the reading, what came before it stands.
  Bytes conflict = record(k_host, 1, 120, addr4("192.168.1.9"));
  Bytes msg = header(0x8400, 0, 2, 0, 0) + conflict + record(k_inst, 33, 120, srv(1, k_host));
  EXPECT_TRUE(read(msg.substr(0, msg.size() - 3)).conflict);
  // One byte short: the record declares four address bytes and three are left, so it must not
  // count at all.
  EXPECT_FALSE(read(header(0x8400, 0, 1, 0, 0) + conflict.substr(0, conflict.size() - 1)).conflict);
}

// The exact bytes of the records as the device sends them.
Bytes a_rr(unsigned cls, uint32_t ttl) {
  return record(k_host, 1, ttl, addr4("192.168.1.5"), cls);
}
Bytes srv_rr(unsigned cls, uint32_t ttl) {
  // The target is spelled out, so these expectations also fix that the device sends names
  // uncompressed.
  return record(k_inst, 33, ttl, srv(8080, k_host), cls);
}
Bytes txt_rr(unsigned cls, uint32_t ttl) {
  return record(k_inst, 16, ttl, "\6path=/", cls);
}
Bytes ptr_rr(uint32_t ttl) {
  // No class parameter, unlike the records above: several hosts may share this name, so the
  // cache-flush bit is not set in any mode.
  return record(k_service, 12, ttl, k_inst);
}
Bytes svc_rr(uint32_t ttl) {
  return record(k_services, 12, ttl, k_service);
}

TEST_F(MdnsWrite, ResponsesAndProbe) {
  uint8_t buf[1024];
  // Copies the n bytes written, so a refused message (n of 0) compares equal to an empty string.
  auto response = [&](unsigned an, unsigned ar, int mode, const Bytes &query = {}) {
    size_t n = mdns_response(buf, sizeof(buf), &self, addrs[0], an, ar, mode,
                             (const uint8_t *) query.data(), query.size());
    return Bytes((const char *) buf, n);
  };
  EXPECT_EQ(response(MDNS_ALL, 0, MDNS_PLAIN),
            header(0x8400, 0, 5, 0, 0) + a_rr(0x8001, 120) + srv_rr(0x8001, 120) +
                txt_rr(0x8001, 4500) + ptr_rr(4500) + svc_rr(4500));
  // PTR is requested in both sections but sent once, as the answer, which leaves three additional
  // records. Their order is the fixed A, SRV, TXT and does not follow the mask as written here.
  EXPECT_EQ(response(MDNS_PTR, MDNS_SRV | MDNS_TXT | MDNS_A | MDNS_PTR, MDNS_PLAIN),
            header(0x8400, 0, 1, 0, 3) + ptr_rr(4500) + a_rr(0x8001, 120) +
                srv_rr(0x8001, 120) + txt_rr(0x8001, 4500));
  EXPECT_EQ(response(MDNS_ALL, 0, MDNS_GOODBYE),
            header(0x8400, 0, 5, 0, 0) + a_rr(0x8001, 0) + srv_rr(0x8001, 0) + txt_rr(0x8001, 0) +
                ptr_rr(0) + svc_rr(0));
  // A legacy querier's id and questions (compression pointers and all), no
  // cache-flush bit, TTL 10 s.
  Bytes query = header(0x0100, 1, 0, 0, 0, 0xbeef) + question(k_host, 1);
  EXPECT_EQ(response(MDNS_A, 0, MDNS_LEGACY, query),
            header(0x8400, 1, 1, 0, 0, 0xbeef) + question(k_host, 1) + a_rr(1, 10));
  // Eleven bytes do not hold a header to take the id from, so nothing is written.
  EXPECT_EQ(response(MDNS_A, 0, MDNS_LEGACY, query.substr(0, 11)), "");
  // A probe: ANY questions for both names, the unique records proposed in
  // the authority section without the cache-flush bit.
  size_t n = mdns_probe(buf, sizeof(buf), &self, addrs[0]);
  EXPECT_EQ(Bytes((const char *) buf, n),
            header(0, 2, 0, 3, 0) + question(k_host, 255) + question(k_inst, 255) + a_rr(1, 120) +
                srv_rr(1, 120) + txt_rr(1, 4500));
  // What does not fit is not sent at all.
  Bytes whole = response(MDNS_ALL, 0, MDNS_PLAIN);
  // The full message is 248 bytes: 12 + 28 (A) + 55 (SRV) + 42 (TXT) + 53 (PTR) + 58 (services).
  // With room for 247 the result is 0, with exactly 248 it is written whole.
  EXPECT_EQ(mdns_response(buf, whole.size() - 1, &self, addrs[0], MDNS_ALL, 0, MDNS_PLAIN, NULL, 0), 0u);
  EXPECT_EQ(mdns_response(buf, whole.size(), &self, addrs[0], MDNS_ALL, 0, MDNS_PLAIN, NULL, 0),
            whole.size());
  // Forty bytes hold the header and the host question (30) but not the 29 of the next one.
  EXPECT_EQ(mdns_probe(buf, 40, &self, addrs[0]), 0u);
}

TEST_F(MdnsWrite, ItsOwnAnnouncementIsNoConflict) {
  // The device hears its own multicast: nothing in it is another host's.
  uint8_t buf[1024];
  // Announced with the second address but read with the first as the current one: a device on two
  // networks must recognise either address as its own.
  size_t n = mdns_response(buf, sizeof(buf), &self, addrs[1], MDNS_ALL, 0, MDNS_PLAIN, NULL, 0);
  mdns_seen seen = read(Bytes((const char *) buf, n));
  EXPECT_FALSE(seen.conflict);
  n = mdns_probe(buf, sizeof(buf), &self, addrs[0]);
  seen = read(Bytes((const char *) buf, n));
  EXPECT_FALSE(seen.beaten);
  // The probe's own proposed records sit in the authority section and do not act as known answers,
  // so everything its two ANY questions ask for remains.
  EXPECT_EQ(seen.ask, (unsigned) (MDNS_A | MDNS_SRV | MDNS_TXT));
}

TEST(MdnsSelf, Labels) {
  mdns_self self{};
  EXPECT_FALSE(mdns_self_set(&self, "", 1));
  EXPECT_FALSE(mdns_self_set(&self, std::string(64, 'a').c_str(), 1));
  ASSERT_TRUE(mdns_self_set(&self, std::string(63, 'a').c_str(), 1));
  // The conversion stops at the first NUL, which is the root label, so the expected text has none.
  EXPECT_EQ(Bytes((const char *) self.host), "\x3f" + std::string(63, 'a') + "\5local");
  ASSERT_TRUE(mdns_self_set(&self, "velmor-12", 1));
  // The shorter label replaces the 63-byte one set before. The full name is 28 bytes (10 + 6 + 5 +
  // 6 + 1); 27 leaves out the root, at which the conversion stops.
  EXPECT_EQ(Bytes((const char *) self.inst), name("velmor-12._http._tcp.local").substr(0, 27));
}

}  // namespace
