// HTTP head parsing: every row is parsed whole and as every prefix, each
// time flush against the end of an exact-size heap block so that ASan sees
// any read past the bytes given.
#include <gtest/gtest.h>


#include <string>
#include <utility>
#include <vector>

#include "exact_bytes.h"
#include "net.h"

namespace {

const size_t OPEN = (size_t) -1;
const int WHOLE = -2;    // the head is the whole input
const int REFUSED = -3;  // the head is the whole input, and it is refused (-1)

std::string str(tq_str v) { return v.ptr ? std::string(v.ptr, v.len) : std::string(); }

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char *what;
  std::string input;
  int result;         // for the whole input, or WHOLE
  size_t decided_at;  // shortest prefix with that result; 0: the head length
  std::string method = "", uri = "", query = "", protocol = "";
  Headers headers = {};
  size_t body_len = 0;  // OPEN for open-ended
  std::string authority = "";
};

const std::string CRLF = "\r\n";

std::vector<ParseCase> cases() {
  return {
      {"request with query", "GET /a?b=1&c HTTP/1.1\r\nHost: x\r\n\r\n", WHOLE, 0,
       "GET", "/a", "b=1&c", "HTTP/1.1", {{"Host", "x"}}, 0},
      {"LF line ends", "GET /a HTTP/1.0\nHost: x\nAccept: */*\n\n", WHOLE, 0,
       "GET", "/a", "", "HTTP/1.0", {{"Host", "x"}, {"Accept", "*/*"}}, 0},
      {"runs of spaces in the first line", "GET   /b   HTTP/1.1\r\n\r\n", WHOLE, 0,
       "GET", "/b", "", "HTTP/1.1", {}, 0},
      {"content-length, body not yet there",
       "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 44, 0, "POST",
       "/upload", "", "HTTP/1.1", {{"Content-Length", "5"}}, 5},
      {"POST without length is open-ended", "POST /u HTTP/1.1\r\n\r\n", WHOLE, 0,
       "POST", "/u", "", "HTTP/1.1", {}, OPEN},
      {"put in any case is open-ended", "put /u HTTP/1.1\r\n\r\n", WHOLE, 0, "put",
       "/u", "", "HTTP/1.1", {}, OPEN},
      {"DELETE without length has none", "DELETE /u HTTP/1.1\r\n\r\n", WHOLE, 0,
       "DELETE", "/u", "", "HTTP/1.1", {}, 0},
      {"POSTX is not POST", "POSTX /u HTTP/1.1\r\n\r\n", WHOLE, 0, "POSTX", "/u",
       "", "HTTP/1.1", {}, 0},
      {"204 response has no body", "HTTP/1.1 204 No Content\r\n\r\n", WHOLE, 0,
       "HTTP/1.1", "204", "", "No Content", {}, 0},
      {"200 response without length runs to close", "http/1.1 200 OK\r\n\r\n",
       WHOLE, 0, "http/1.1", "200", "", "OK", {}, OPEN},
      {"separators around values",
       "GET / HTTP/1.1\r\nFoo:   bar  \r\nB::c\r\nE:\r\n\r\n", WHOLE, 0, "GET", "/",
       "", "HTTP/1.1", {{"Foo", "bar"}, {"B", ":c"}, {"E", ""}}, 0},
      // RFC 9110 section 5.5: HTAB is OWS around a value and may stand
      // inside it; nowhere else in the head.
      {"HTAB around and inside a value", "GET / HTTP/1.1\r\nA:\t b\tc \t\r\nB:\t\r\n\r\n",
       WHOLE, 0, "GET", "/", "", "HTTP/1.1", {{"A", "b\tc"}, {"B", ""}}, 0},
      {"HTAB in the target", "GET /a\tb HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"HTAB between the target and the protocol", "GET /a\tHTTP/1.1\r\n\r\n", REFUSED, 0},
      {"HTAB after the protocol", "GET / HTTP/1.1\t\r\n\r\n", REFUSED, 0},
      {"HTAB after the method", "GET\t/ HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"HTAB in a field name", "GET / HTTP/1.1\r\nA\tB: c\r\n\r\n", REFUSED, 0},
      {"line folded with HTAB", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", REFUSED, 0},
      // RFC 9112 section 5.1 and RFC 9110 section 5.1: a field name is a
      // token right before its colon.
      {"space before the colon",
       "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", REFUSED, 0},
      {"HTAB before the colon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", REFUSED, 0},
      {"space inside a field name", "GET / HTTP/1.1\r\nA B: c\r\n\r\n", REFUSED, 0},
      {"DEL inside a field name", "GET / HTTP/1.1\r\nA\x7f: c\r\n\r\n", REFUSED, 0},
      {"separator in a field name", "GET / HTTP/1.1\r\nA(b): c\r\n\r\n", REFUSED, 0},
      {"every token byte in a name", "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n",
       WHOLE, 0, "GET", "/", "", "HTTP/1.1", {{"!#$%&'*+-.^_`|~09az", "v"}}, 0},
      {"method that is no token", "GE(T / HTTP/1.1\r\n\r\n", REFUSED, 0},
      // RFC 9112 section 3.2: one Host, whatever the letter case.
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", REFUSED, 0},
      // RFC 9112 section 3.2 and RFC 3986 section 3.2.2: Host is uri-host
      // [ ":" port ], nothing else.
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b.local\r\n\r\n", REFUSED, 0},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: x/y.local\r\n\r\n", REFUSED, 0},
      {"Host with a letter in the port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8x\r\n\r\n",
       REFUSED, 0},
      {"Host with user information", "GET / HTTP/1.1\r\nHost: evil@127.0.0.1\r\n\r\n",
       REFUSED, 0},
      {"Host that is a list", "GET / HTTP/1.1\r\nHost: a.local, b.local\r\n\r\n", REFUSED, 0},
      {"Host that is a list without blanks", "GET / HTTP/1.1\r\nHost: a.local,b\r\n\r\n",
       REFUSED, 0},
      {"Host with two colons", "GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", REFUSED, 0},
      {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", REFUSED, 0},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", REFUSED, 0},
      {"Host with bytes behind the bracket", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n",
       REFUSED, 0},
      {"Host with a name in brackets", "GET / HTTP/1.1\r\nHost: [dev]\r\n\r\n", REFUSED, 0},
      {"Host with a high byte", "GET / HTTP/1.1\r\nHost: d\xc3\xa9v\r\n\r\n", REFUSED, 0},
      {"absolute-form authority with a letter in the port",
       "GET http://dev:8x/ HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"Host of every form", "GET / HTTP/1.1\r\nHost: [::1]:81\r\nB: [v1.x:y]\r\n\r\n",
       WHOLE, 0, "GET", "/", "", "HTTP/1.1", {{"Host", "[::1]:81"}, {"B", "[v1.x:y]"}}, 0},
      {"Host with an empty port and escapes",
       "GET / HTTP/1.1\r\nHost: a%2Db_~!$&'()*+;=.local:\r\n\r\n", WHOLE, 0, "GET", "/", "",
       "HTTP/1.1", {{"Host", "a%2Db_~!$&'()*+;=.local:"}}, 0},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", WHOLE, 0, "GET", "/", "",
       "HTTP/1.1", {{"Host", ""}}, 0},
      {"encoded NUL in the path", "GET /hello.txt%00.jpg HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"encoded NUL in the query", "GET /a?x=%00 HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"NUL escape before a digit", "GET /a%000 HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"escape of 0x10 is no NUL", "GET /a%10%0 HTTP/1.1\r\n\r\n", WHOLE, 0, "GET",
       "/a%10%0", "", "HTTP/1.1", {}, 0},
      // RFC 9112 section 3.2.2: the path of an absolute-form target; its
      // authority stands for the host.
      {"absolute-form target", "GET http://dev:81/rest?x=1 HTTP/1.1\r\nHost: b\r\n\r\n",
       WHOLE, 0, "GET", "/rest", "x=1", "HTTP/1.1", {{"Host", "b"}}, 0, "dev:81"},
      {"absolute-form in upper case, https", "GET HTTPS://Dev/a/b HTTP/1.1\r\n\r\n",
       WHOLE, 0, "GET", "/a/b", "", "HTTP/1.1", {}, 0, "Dev"},
      {"absolute-form without a path", "GET http://dev:81?q HTTP/1.1\r\n\r\n", WHOLE, 0,
       "GET", "/", "q", "HTTP/1.1", {}, 0, "dev:81"},
      {"absolute-form without a host", "GET http:///rest HTTP/1.1\r\n\r\n", REFUSED, 0},
      {"absolute-form with user information", "GET http://u@dev/ HTTP/1.1\r\n\r\n",
       REFUSED, 0},
      {"scheme alone is a path", "GET http:// HTTP/1.1\r\n\r\n", WHOLE, 0, "GET",
       "http://", "", "HTTP/1.1", {}, 0},
      // RFC 9112 section 2.3 and RFC 9110 section 2.5.
      {"higher minor version", "GET / HTTP/1.2\r\n\r\n", WHOLE, 0, "GET", "/", "",
       "HTTP/1.2", {}, 0},
      {"other major version", "GET / HTTP/9.9\r\n\r\n", REFUSED, 0},
      {"version in lower case", "GET / http/1.1\r\n\r\n", REFUSED, 0},
      {"version with more digits", "GET / HTTP/1.10\r\n\r\n", REFUSED, 0},
      {"no version digits", "GET / HTTP/\r\n\r\n", REFUSED, 0},
      {"target without protocol keeps the CR", "GET /x\r\n\r\n", WHOLE, 0, "GET",
       "/x\r", "", "", {}, 0},
      {"space before the method", " GET / HTTP/1.1\r\n\r\n", -1, 19},
      {"no target", "GET\r\n\r\n", -1, 7},
      {"NUL fails before the head ends", std::string("GET /\0 HTTP", 11), -1, 6},
      {"0x7f and high bytes are accepted", "GET /\x7f\xc3\xa9 HTTP/1.1\r\n\r\n",
       WHOLE, 0, "GET", "/\x7f\xc3\xa9", "", "HTTP/1.1", {}, 0},
      // Content-Length values the 31-bit body counter cannot carry, and
      // ones that must not wrap the message length.
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -1, 39},
      {"negative zero", "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", -1, 39},
      {"length past 31 bits",
       "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", -1, 47},
      {"length all ones",
       "POST / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n", -1, 47},
      {"length overflowing 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -1, 57},
      {"largest length", "POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n",
       WHOLE, 0, "POST", "/", "", "HTTP/1.1", {{"Content-Length", "2147483647"}},
       2147483647},
      {"length without digits", "POST / HTTP/1.1\r\ncontent-length: abc\r\n\r\n", -1,
       40},
      {"many zeros are still 0",
       "POST / HTTP/1.1\r\nContent-Length: 000000000000000000000000\r\n\r\n",
       WHOLE, 0, "POST", "/", "", "HTTP/1.1",
       {{"Content-Length", "000000000000000000000000"}}, 0},
      {"length with trailing text", "PUT / HTTP/1.1\r\nContent-Length: 12ab\r\n\r\n",
       -1, 40},
  };
}

void expect_inside(tq_str v, const char *buf, size_t len, const char *field) {
  if (v.ptr == nullptr) return;
  EXPECT_TRUE(v.ptr >= buf && v.len <= len && v.ptr <= buf + len - v.len) << field;
}

void check_record(const ParseCase &tc, const tq_http_msg &hm, const ExactBytes &b) {
  size_t h = (size_t) tc.result;
  EXPECT_EQ(str(hm.method), tc.method);
  EXPECT_EQ(str(hm.uri), tc.uri);
  EXPECT_EQ(str(hm.query), tc.query);
  if (tc.query.empty() && tc.uri.find('?') == std::string::npos) {
    EXPECT_EQ(hm.query.ptr, nullptr);
  }
  EXPECT_EQ(str(hm.protocol), tc.protocol);
  EXPECT_EQ(str(hm.authority), tc.authority);
  for (size_t i = 0; i < TQ_MAX_HTTP_HEADERS; i++) {
    if (i < tc.headers.size()) {
      EXPECT_EQ(str(hm.headers[i].name), tc.headers[i].first);
      EXPECT_EQ(str(hm.headers[i].value), tc.headers[i].second);
    } else {
      EXPECT_EQ(hm.headers[i].name.len, 0u) << "slot " << i;
    }
  }
  EXPECT_EQ(hm.head.ptr, b.ptr);
  EXPECT_EQ(hm.head.len, h);
  EXPECT_EQ(hm.message.ptr, b.ptr);
  EXPECT_EQ(hm.body.ptr, b.ptr + h);
  EXPECT_EQ(hm.chunk.ptr, b.ptr + h);
  EXPECT_EQ(hm.chunk.len, 0u);
  EXPECT_EQ(hm.body.len, tc.body_len);
  EXPECT_EQ(hm.message.len, tc.body_len == OPEN ? OPEN : h + tc.body_len);
  expect_inside(hm.method, b.ptr, h, "method");
  if (!(tc.authority.size() > 0 && tc.uri == "/")) expect_inside(hm.uri, b.ptr, h, "uri");
  expect_inside(hm.query, b.ptr, h, "query");
  expect_inside(hm.protocol, b.ptr, h, "protocol");
}

TEST(HttpParse, TableWholeAndEveryPrefix) {
  for (ParseCase tc : cases()) {
    SCOPED_TRACE(tc.what);
    if (tc.result == WHOLE) tc.result = (int) tc.input.size();
    if (tc.result == REFUSED) tc.result = -1, tc.decided_at = tc.input.size();
    size_t decided = tc.decided_at != 0 ? tc.decided_at : (size_t) tc.result;
    for (size_t n = 0; n <= tc.input.size(); n++) {
      ExactBytes b(tc.input.substr(0, n));
      int want = n >= decided ? tc.result : 0;
      // A head refused after it is complete still has a length.
      bool head_refused = want < 0 && decided == tc.input.size();
      ASSERT_EQ(tq_http_get_request_len((const unsigned char *) b.ptr, b.len),
                head_refused ? (int) n : want)
          << "prefix " << n;
      tq_http_msg hm;
      memset(&hm, 0xa5, sizeof(hm));
      ASSERT_EQ(tq_http_parse(b.ptr, b.len, &hm), want) << "prefix " << n;
      if (want > 0) {
        check_record(tc, hm, b);
      } else if (want == 0) {
        EXPECT_EQ(hm.method.ptr, nullptr);  // cleared while incomplete
        EXPECT_EQ(hm.message.len, 0u);
      }
    }
  }
}

TEST(HttpParse, HeadEndsAtFirstBlankLine) {
  // LF LF and LF CR LF both end a head; what follows is not examined, so a
  // control byte there does not matter.
  const std::vector<std::pair<std::string, int>> rows = {
      {"a b\n\n\x01", 5},
      {"a b\r\n\r\n\x01", 7},
      {"a b\n\r\nc", 6},
      {"a b\r\n\n", 6},
      {"\n\n", 2},
      {"a b\r", 0},      // the next byte decides
      {"a b\r\r\n", -1},  // a bare CR
  };
  for (const auto &[input, want] : rows) {
    ExactBytes b(input);
    EXPECT_EQ(tq_http_get_request_len((const unsigned char *) b.ptr, b.len), want)
        << input;
  }
}

int head_len(const std::string &s) {
  ExactBytes b(s);
  return tq_http_get_request_len((const unsigned char *) b.ptr, b.len);
}

TEST(HttpParse, ControlByteFoundAtEveryOffsetOfAWord) {
  // The end search passes over bytes from 0x20 up a word at a time: a
  // control byte, a bare CR and the line ends must be found at every offset
  // within a word, behind bytes of every kind (0x7F and above included).
  const char fills[] = {'a', ' ', '\x7f', '\x80', '\xff'};
  const char bads[] = {'\x01', '\x1f', '\0'};
  for (char fill : fills) {
    for (size_t k = 0; k < 20; k++) {
      std::string run(k, fill);
      std::string ok = "GET /" + run + " HTTP/1.1\r\nH: " + run + "\r\n\r\n";
      EXPECT_EQ(head_len(ok), (int) ok.size()) << k;
      EXPECT_EQ(head_len("GET /" + run + " HTTP/1.1\r\nH: " + run + "\r\n\r"), 0) << k;
      for (char bad : bads) {
        std::string in = "GET /" + run;
        in.push_back(bad);
        EXPECT_EQ(head_len(in + run + " HTTP/1.1\r\n\r\n"), -1) << k << " " << (int) bad;
      }
      EXPECT_EQ(head_len("GET /" + run + "\rx HTTP/1.1\r\n\r\n"), -1) << k;
      // HTAB ends no run: the head is found, and the parser refuses it in
      // the target.
      std::string tab = "GET /" + run + "\t" + run + " HTTP/1.1\r\n\r\n";
      EXPECT_EQ(head_len(tab), (int) tab.size()) << k;
      tq_http_msg hm;
      EXPECT_EQ(tq_http_parse(tab.data(), tab.size(), &hm), -1) << k;
    }
  }
}

std::string request_with_headers(int count) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < count; i++) s += "H" + std::to_string(i) + ": v" + std::to_string(i) + CRLF;
  return s + CRLF;
}

TEST(HttpParse, HeaderLookup) {
  std::string input = request_with_headers(31);
  input.insert(16, "Content-Length: 3\r\nX-Twice: a\r\nx-twice: b\r\n");
  ExactBytes b(input);
  tq_http_msg hm;
  ASSERT_GT(tq_http_parse(b.ptr, b.len, &hm), 0);
  tq_str *v = tq_http_get_header(&hm, "CONTENT-LENGTH");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(str(*v), "3");
  EXPECT_EQ(hm.body.len, 3u);
  EXPECT_EQ(str(*tq_http_get_header(&hm, "x-twice")), "a");  // the first of two wins
  ASSERT_NE(tq_http_get_header(&hm, "h26"), nullptr);  // slot 29
  EXPECT_EQ(str(*tq_http_get_header(&hm, "h26")), "v26");
  EXPECT_EQ(tq_http_get_header(&hm, "H27"), nullptr);  // the 31st line
  EXPECT_EQ(tq_http_get_header(&hm, "H2"), tq_http_get_header(&hm, "h2"));
  EXPECT_EQ(tq_http_get_header(&hm, "H"), nullptr);  // a prefix is no match
}

// Folded lines and bare CRs are refused outright (tests/unit/http_framing.cpp):
// read as two different things by two parties, they would hide headers.

}  // namespace
