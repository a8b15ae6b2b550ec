// The formatter, its number conversions and its sinks.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "conn_fixture.h"
#include "exact_bytes.h"
#include "internal.h"

namespace {

void to_string(char ch, void *param) {
  static_cast<std::string *>(param)->push_back(ch);
}

// Formats through a string sink and checks that the count is the number of
// characters that reached the sink.
std::string fmt(const char *format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  size_t n = tq_vxprintf(to_string, &out, format, &ap);
  va_end(ap);
  EXPECT_EQ(n, out.size()) << format;
  return out;
}

TEST(BaseFmt, IntegerFields) {
  EXPECT_EQ(fmt("%d", 42), "42");
  EXPECT_EQ(fmt("%5d", 42), "   42");
  EXPECT_EQ(fmt("%-5d|", 42), "42   |");
  EXPECT_EQ(fmt("%05d", 42), "00042");
  EXPECT_EQ(fmt("%05d", -42), "00-42");  // zeros come before the sign
  EXPECT_EQ(fmt("%-05d|", 42), "00042|");  // '0' fills even with '-'
  EXPECT_EQ(fmt("%1d", 12345), "12345");
  EXPECT_EQ(fmt("%x", 255), "ff");
  EXPECT_EQ(fmt("%#x", 255), "0xff");
  EXPECT_EQ(fmt("%#06x", 255), "0x00ff");
  EXPECT_EQ(fmt("%#6x", 255), "  0xff");
  EXPECT_EQ(fmt("%X", 255), "ff");
  EXPECT_EQ(fmt("%#d", 10), "0x10");
  EXPECT_EQ(fmt("%x", -1), "ffffffff");
  EXPECT_EQ(fmt("%u", -1), "4294967295");
  EXPECT_EQ(fmt("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(fmt("%ld", (long) -5), "-5");
  EXPECT_EQ(fmt("%lu", (unsigned long) 4000000000u), "4000000000");
  EXPECT_EQ(fmt("%lld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(fmt("%lld", (int64_t) 1 << 40), "1099511627776");
  EXPECT_EQ(fmt("%llx", (int64_t) -1), "ffffffffffffffff");
  EXPECT_EQ(fmt("%llu", UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(fmt("%hhd %hu", 3, 4u), "3 4");  // 'h' changes nothing
  EXPECT_EQ(fmt("%.3d", 7), "7");            // precision ignored
  EXPECT_EQ(fmt("%d", 0), "0");
}

TEST(BaseFmt, PointerIsPrefixedHex) {
  int x = 0;
  char expected[40];
  snprintf(expected, sizeof(expected), "0x%llx",
           (unsigned long long) (uintptr_t) &x);
  EXPECT_EQ(fmt("%p", (void *) &x), expected);
  EXPECT_EQ(fmt("%p", (void *) nullptr), "0x0");
  EXPECT_EQ(fmt("%6p", (void *) 0x1f), "  0x1f");
}

TEST(BaseFmt, LiteralAndUnknownConversions) {
  EXPECT_EQ(fmt("%i|%d", 5), "%i|5");  // %i takes no argument
  EXPECT_EQ(fmt("%o%e%m"), "%o%e%m");
  EXPECT_EQ(fmt("100%%"), "100%");
  EXPECT_EQ(fmt("%-#d|%d", 3), "%#d|3");  // flags only in the order # - 0
  EXPECT_EQ(fmt("%5i"), "%i");
  EXPECT_EQ(fmt("%c%c", 'o', 0x100 + 'k'), "ok");
  EXPECT_EQ(fmt("%5c", 'x'), "x");
  EXPECT_EQ(fmt(""), "");
}

// A format that ends inside a directive writes '%' and stops: checked on
// exact-size copies so that ASan sees any read past the NUL.
TEST(BaseFmt, FormatEndingInPercentStopsAtTheNul) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc%", "abc%"}, {"%", "%"}, {"x%5", "x%"}, {"%ll", "%"},
      {"%#-0", "%"},    {"%.", "%"}, {"%%%", "%%"},
  };
  for (const auto &c : cases) {
    ExactBytes f(c.first + std::string(1, '\0'));
    EXPECT_EQ(fmt(f.ptr), c.second) << c.first;
  }
}

TEST(BaseFmt, TextFields) {
  EXPECT_EQ(fmt("%s", "abc"), "abc");
  EXPECT_EQ(fmt("%.3s", "abcdef"), "abc");
  EXPECT_EQ(fmt("%.*s|", 3, "abcdef"), "abc|");
  EXPECT_EQ(fmt("%5s", "ab"), "   ab");
  EXPECT_EQ(fmt("%-5s|", "ab"), "ab   |");
  EXPECT_EQ(fmt("%05s", "ab"), "000ab");
  EXPECT_EQ(fmt("%s|", (const char *) nullptr), "|");
  EXPECT_EQ(fmt("%.3s|", (const char *) nullptr), "|");
  EXPECT_EQ(fmt("%3s|", (const char *) nullptr), "   |");
  EXPECT_EQ(fmt("%Q|%q|", (const char *) nullptr, (const char *) nullptr), "||");
  EXPECT_EQ(fmt("%.*s", -1, "ab"), "ab");  // a negative precision is none
  EXPECT_EQ(fmt("%.0s|", "ab"), "|");
  EXPECT_EQ(fmt("%.s|", "ab"), "|");
  // The field uses the precision as its length, not the text's length.
  EXPECT_EQ(fmt("%5.4s|", "ab"), " ab|");
}

TEST(BaseFmt, PrecisionPastTheTextStopsAtItsNul) {
  ExactBytes text(std::string("ab\0", 3));
  EXPECT_EQ(fmt("%.*s|", 100, text.ptr), "ab|");
  EXPECT_EQ(fmt("%.*q|", 100, text.ptr), "ab|");
  // Without a NUL the precision bounds the read.
  ExactBytes raw(std::string("xyz"));
  EXPECT_EQ(fmt("%.*s|", (int) raw.len, raw.ptr), "xyz|");
  EXPECT_EQ(fmt("%.*Q|", (int) raw.len, raw.ptr), "\"xyz\"|");
}

TEST(BaseFmt, JsonEscapes) {
  EXPECT_EQ(fmt("%Q", "a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(fmt("%q", "a\"b\\"), "a\\\"b\\\\");
  EXPECT_EQ(fmt("%q", "\b\f\n\r\t"), "\\b\\f\\n\\r\\t");
  EXPECT_EQ(fmt("%q", "\x01\x7f\xff"), "\x01\x7f\xff");  // left as they are
  EXPECT_EQ(fmt("%Q", ""), "\"\"");
  // Fill characters go through the same writer: with Q each one is quoted.
  EXPECT_EQ(fmt("%4Q", "ab"), "\" \"\" \"\"ab\"");
  EXPECT_EQ(fmt("%-3q|", "\n"), "\\n  |");
}

TEST(BaseFmt, HexAndBase64Bytes) {
  const unsigned char b[] = {0x01, 0xab};
  EXPECT_EQ(fmt("%H", 2, b), "\"01ab\"");
  EXPECT_EQ(fmt("%H|%d", 0, b, 5), "\"\"|5");
  EXPECT_EQ(fmt("%V", 3, "abc"), "\"YWJj\"");
  EXPECT_EQ(fmt("%V", 2, "ab"), "\"YWI=\"");
  EXPECT_EQ(fmt("%V", 1, "a"), "\"YQ==\"");
  EXPECT_EQ(fmt("%V", 0, "a"), "\"\"");
  EXPECT_EQ(fmt("%V", 4, "\xff\xfe\xfd\xfc"), "\"//79/A==\"");
  EXPECT_EQ(fmt("%10V", 1, "a"), "\"YQ==\"");  // width ignored
  // Exact-size input: no byte behind the last group is read.
  ExactBytes five(std::string("hello"));
  EXPECT_EQ(fmt("%V", (int) five.len, five.ptr), "\"aGVsbG8=\"");
  EXPECT_EQ(fmt("%H", (int) five.len, five.ptr), "\"68656c6c6f\"");
}

// A print function that takes two arguments of its own from the shared list.
size_t print_pair(tq_pfn out, void *param, va_list *ap) {
  int a = va_arg(*ap, int);
  const char *s = va_arg(*ap, const char *);
  return tq_xprintf(out, param, "<%d,%s>", a, s);
}

TEST(BaseFmt, PrintFunctionsShareTheArgumentList) {
  EXPECT_EQ(fmt("%M %d %M %s", print_pair, 1, "x", 2, print_pair, 3, "y", "z"),
            "<1,x> 2 <3,y> z");
  EXPECT_EQ(fmt("%8M|", print_pair, 1, "x"), "<1,x>|");
}

TEST(BaseFmt, FloatWorkedValues) {
  struct Case {
    double v;
    int prec;
    const char *text;
  };
  const std::vector<Case> cases = {
      {1.5, 6, "1.5"},
      {123.456, 6, "123.456"},
      {3.14159265, 6, "3.14159"},
      {2.0 / 3.0, 6, "0.666667"},
      {12345.678, 6, "12345.7"},
      {100.0, 6, "100"},
      {0.000123, 6, "0.000123"},
      {0.00001, 6, "0.00001"},
      {1234567.0, 6, "1.23457e+06"},
      {-1234567.0, 6, "-1.23457e+06"},
      {999999.5, 6, "1e+06"},
      {0.0000001234, 6, "1.234e-07"},
      {1e100, 6, "1e+100"},
      {9.6, 1, "1e+01"},
      {0.5, 1, "5e-01"},
      {1.0, 6, "1"},
      {-2.5, 6, "-2.5"},
      {10.0, 6, "10"},
      {0.0, 6, "0"},
      {-0.0, 6, "0"},
      {INFINITY, 6, "inf"},
      {-INFINITY, 6, "-inf"},
      {NAN, 6, "nan"},
      {1e308, 6, "1e+308"},
      {1.7976931348623157e308, 6, "1.79769e+308"},  // rounding must not overflow
      {1.7976931348623157e308, 1, "2e+308"},
      {5e-324, 6, "5e-324"},  // the scale must not underflow to 0
      {2.2250738585072014e-308, 6, "2.22507e-308"},
      {1.5, 0, "2"},   // precision 0 or less counts as 1
      {1.5, -3, "2"},
  };
  for (const auto &c : cases) {
    char buf[40];
    size_t n = tq_dtoa(buf, sizeof(buf), c.v, c.prec);
    EXPECT_STREQ(buf, c.text) << c.v << " p" << c.prec;
    EXPECT_EQ(n, strlen(c.text)) << c.v;
  }
}

TEST(BaseFmt, FloatConversions) {
  EXPECT_EQ(fmt("%g %f", 1.5, 1.5), "1.5 1.5");
  EXPECT_EQ(fmt("%g", 2.0 / 3.0), "0.666667");
  EXPECT_EQ(fmt("%.2g", 3.14159), "3.1");
  EXPECT_EQ(fmt("%.0f", 1.5), "2");
  EXPECT_EQ(fmt("%.*g", -1, 1.5), "2");
  EXPECT_EQ(fmt("%8.3f|", -1.25), "   -1.25|");
  EXPECT_EQ(fmt("%08.3f", -1.25), "000-1.25");
  EXPECT_EQ(fmt("%g|%d", -INFINITY, 4), "-inf|4");
  // Long precisions stay inside the 39-character work area.
  std::string wide = fmt("%.60g", 1.0 / 3.0);
  EXPECT_LE(wide.size(), 39u);
  EXPECT_GE(wide.size(), 30u);
  EXPECT_EQ(wide.substr(0, 6), "0.3333");
  // Whatever the cut, no integer or exponent digit may be lost: the text
  // must still read back as the value.
  for (double v : {-1e30, 1e37, 1e38, -1e38, 1e300, 1.234e-300}) {
    std::string big = fmt("%.60g", v);
    EXPECT_LE(big.size(), 39u) << big;
    EXPECT_NEAR(strtod(big.c_str(), nullptr) / v, 1.0, 1e-12) << big;
  }
}

TEST(BaseFmt, DtoaCutsToTheDestination) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(tq_dtoa(buf, sizeof(buf), 123.456, 6), 7u);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(tq_dtoa(buf, 0, 1.0, 6), 1u);
  EXPECT_EQ(buf[0], '1');  // a zero-size destination is not written
}

TEST(BaseFmt, IntegerToText) {
  char buf[40];
  EXPECT_EQ(tq_lld(buf, 0, true, false), 1u);
  EXPECT_EQ(std::string(buf, 1), "0");
  size_t n = tq_lld(buf, INT64_MIN, true, false);
  EXPECT_EQ(std::string(buf, n), "-9223372036854775808");
  n = tq_lld(buf, -1, false, false);
  EXPECT_EQ(std::string(buf, n), "18446744073709551615");
  n = tq_lld(buf, -1, true, true);
  EXPECT_EQ(std::string(buf, n), "-1");
  n = tq_lld(buf, 0xabc, false, true);
  EXPECT_EQ(std::string(buf, n), "abc");
}

TEST(BaseFmt, BoundedArrays) {
  char buf[8];
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(tq_snprintf(buf, 5, "%s", "abcdefg"), 7u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], 'X');
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(tq_snprintf(buf, 1, "abcdefg"), 7u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'X');
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(tq_snprintf(buf, 0, "abcdefg"), 7u);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(tq_snprintf(nullptr, 0, "%d", 12345), 5u);
  EXPECT_EQ(tq_snprintf(buf, sizeof(buf), "%d-%s", 12, "ab"), 5u);
  EXPECT_STREQ(buf, "12-ab");
  // Exactly full: seven characters and the NUL.
  EXPECT_EQ(tq_snprintf(buf, sizeof(buf), "1234567"), 7u);
  EXPECT_STREQ(buf, "1234567");
}

TEST(BaseFmt, GrowableBufferSink) {
  tq_iobuf io = {nullptr, 0, 0, 16};
  EXPECT_EQ(tq_xprintf(tq_pfn_iobuf, &io, "%s=%d", "answer", 42), 9u);
  ASSERT_EQ(io.length, 9u);
  EXPECT_EQ(std::string((char *) io.data, io.length), "answer=42");
  EXPECT_EQ(io.data[io.length], '\0');  // outside the length
  EXPECT_EQ(io.capacity % 16, 0u);
  std::string long_text(100, 'z');
  tq_xprintf(tq_pfn_iobuf, &io, "%s", long_text.c_str());
  EXPECT_EQ(io.length, 109u);
  EXPECT_EQ(io.data[io.length], '\0');
  tq_iobuf_free(&io);
}

TEST(BaseFmt, StaticSinkNeverGrows) {
  unsigned char arr[4];
  memset(arr, 'X', sizeof(arr));
  tq_iobuf io = {arr, sizeof(arr), 0, 0};
  tq_xprintf(tq_putchar_iobuf_static, &io, "abcdef");
  EXPECT_EQ(io.length, 4u);  // three characters and the NUL
  EXPECT_EQ(std::string((char *) arr, 4), std::string("abc\0", 4));
  tq_iobuf empty = {nullptr, 0, 0, 0};
  tq_putchar_iobuf_static('a', &empty);
  EXPECT_EQ(empty.length, 0u);
}

TEST(BaseFmt, PrintingToAConnectionAppendsToTx) {
  TestConn<> k;
  tq_conn *c = k.c;
  c->tx.granule = 2048;
  EXPECT_EQ(tq_printf(c, "HTTP/1.1 %d %s\r\n", 200, "OK"), 17u);
  EXPECT_EQ(tq_printf(c, "%s", ""), 0u);
  EXPECT_EQ(tq_printf(c, "x"), 1u);
  ASSERT_EQ(c->tx.length, 18u);
  EXPECT_EQ(std::string((char *) c->tx.data, 18), "HTTP/1.1 200 OK\r\nx");
  EXPECT_EQ(c->tx.data[18], '\0');
  EXPECT_EQ(c->tx.capacity, 2048u);
}

// The buffer sinks take text in runs (the static sink, and the growing one
// of iobuf_printf); behind another function they get it a character at a
// time. Both ways must leave the same bytes, length and
// capacity, whatever room the buffer starts with.
void static_one_by_one(char ch, void *param) { tq_putchar_iobuf_static(ch, param); }
void growing_one_by_one(char ch, void *param) { tq_pfn_iobuf(ch, param); }

#define RUNS_FORMAT "HTTP/1.1 %d %s\r\n%-10lu|%5s|%s", 200, "OK", 16ul, "ab", "tail text"

TEST(BaseFmt, RunsLandAsCharactersWould) {
  for (size_t size = 0; size <= 48; size++) {
    unsigned char a[48], b[48];
    memset(a, 'X', sizeof(a));
    memset(b, 'X', sizeof(b));
    tq_iobuf ia = {a, size, 0, 0}, ib = {b, size, 0, 0};
    tq_xprintf(tq_putchar_iobuf_static, &ia, RUNS_FORMAT);
    tq_xprintf(static_one_by_one, &ib, RUNS_FORMAT);
    EXPECT_EQ(ia.length, ib.length) << size;
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << size;
  }
  for (size_t granule : {0, 1, 16, 2048}) {
    for (size_t start = 0; start < 40; start++) {
      tq_iobuf ga = {nullptr, 0, 0, granule}, gb = {nullptr, 0, 0, granule};
      std::string prefix(start, 'p');
      tq_iobuf_add(&ga, 0, prefix.data(), start);
      tq_iobuf_add(&gb, 0, prefix.data(), start);
      iobuf_printf(&ga, RUNS_FORMAT);
      tq_xprintf(growing_one_by_one, &gb, RUNS_FORMAT);
      ASSERT_EQ(ga.length, gb.length) << granule << " " << start;
      EXPECT_EQ(ga.capacity, gb.capacity) << granule << " " << start;
      EXPECT_EQ(memcmp(ga.data, gb.data, ga.length + 1), 0) << granule << " " << start;
      tq_iobuf_free(&ga);
      tq_iobuf_free(&gb);
    }
  }
}

}  // namespace
