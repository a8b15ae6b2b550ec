// The credentials of a request head: the session cookie (RFC 6265) and the
// API key (RFC 6750 bearer, else X-Api-Key). Each head is parsed by
// tq_http_parse from an exact-size heap block, and every view returned must
// lie inside it.
#include <gtest/gtest.h>

#include <string>

#include "exact_bytes.h"
#include "net.h"

namespace {

// Told apart from "" by its pointer: a row with "" expects a lookup that succeeds with an empty
// value, a row with NONE one that fails.
const char *const NONE = nullptr;  // the lookup finds nothing

// Each header line in the argument brings its own CR LF; the CR LF added last is the empty line
// that ends the head.
std::string request(const char *lines) {
  return std::string("GET / HTTP/1.1\r\nHost: device\r\n") + lines + "\r\n";
}

// Owns the block that the views point into, so it must outlive every view taken from its message.
struct Head {
  ExactBytes bytes;
  tq_http_msg hm;
  explicit Head(const char *lines) : bytes(request(lines)) {
    // The parser must consume the whole block. A row whose lines do not parse is reported here,
    // not mistaken for a lookup that finds nothing.
    EXPECT_EQ(tq_http_parse(bytes.ptr, bytes.len, &hm), (int) bytes.len);
  }
  // The view as a string, checked to lie inside the head.
  std::string inside(tq_str v) {
    // The end may equal the block's end, as a view is half-open. An empty value passes too, but
    // only with a pointer into the head, not a null one.
    EXPECT_TRUE(v.ptr >= bytes.ptr && v.ptr + v.len <= bytes.ptr + bytes.len);
    return std::string(v.ptr, v.len);
  }
};

// Matching is by whole, case-sensitive name, and the first match in head order wins, across Cookie
// lines as well. Blanks around name and value are dropped: " device_session = abc " gives "abc".
// Only the first '=' splits a pair, so "device_session=a=b" gives "a=b".
TEST(HttpCookie, Table) {
  const struct {
    const char *what, *lines, *name, *value;
  } cases[] = {
      {"the only pair", "Cookie: device_session=abc\r\n", "device_session", "abc"},
      {"among others", "Cookie: a=1; device_session=abc; b=2\r\n", "device_session", "abc"},
      {"the last pair", "Cookie: a=1; device_session=abc\r\n", "device_session", "abc"},
      {"the first of two wins", "Cookie: device_session=one; device_session=two\r\n",
       "device_session", "one"},
      {"in a later line", "Cookie: a=1\r\nAccept: */*\r\ncookie: device_session=abc\r\n",
       "device_session", "abc"},
      {"the first line's wins", "Cookie: device_session=one\r\nCookie: device_session=two\r\n",
       "device_session", "one"},
      {"quotes dropped", "Cookie: device_session=\"abc\"\r\n", "device_session", "abc"},
      {"a lone quote stays", "Cookie: device_session=\"abc\r\n", "device_session", "\"abc"},
      {"empty value", "Cookie: device_session=; a=1\r\n", "device_session", ""},
      {"blanks around the pair", "Cookie: a=1;  device_session = abc ;b=2\r\n",
       "device_session", "abc"},
      {"'=' in the value", "Cookie: device_session=a=b\r\n", "device_session", "a=b"},
      {"a longer name is another", "Cookie: xdevice_session=abc\r\n", "device_session", NONE},
      {"a shorter name is another", "Cookie: device_sessio=abc\r\n", "device_session", NONE},
      {"in a value is no name", "Cookie: a=device_session=abc\r\n", "device_session", NONE},
      {"names are exact", "Cookie: Device_Session=abc\r\n", "device_session", NONE},
      {"a pair without '='", "Cookie: device_session\r\n", "device_session", NONE},
      {"after a bare pair", "Cookie: junk; device_session=abc\r\n", "device_session", "abc"},
      {"no Cookie line", "Accept: */*\r\n", "device_session", NONE},
      {"not a Cookie line", "Set-Cookie: device_session=abc\r\n", "device_session", NONE},
      {"empty Cookie line", "Cookie:\r\n", "device_session", NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Head head(c.lines);
    tq_str v = {nullptr, 0};
    bool found = tq_http_cookie(&head.hm, c.name, &v);
    EXPECT_EQ(found, c.value != NONE);
    // A wrong result is already reported above; the guard keeps a null expected value out of the
    // string comparison and an unset view out of the range check.
    if (found && c.value != NONE) {
      EXPECT_EQ(head.inside(v), c.value);
    }
  }
}

// A Bearer scheme settles the outcome even when its token is empty: "Bearer" with "X-Api-Key: k"
// finds no key. "Basic" and "Bearerabc" are other schemes, so there X-Api-Key is read. '=' counts
// only as padding after other characters: "YWJj==" is a key, "a=b" and "==" are not.
TEST(HttpApiKey, Table) {
  const struct {
    const char *what, *lines, *key;
  } cases[] = {
      {"bearer", "Authorization: Bearer k3y-._~+/\r\n", "k3y-._~+/"},
      {"scheme in any case", "Authorization: bEARER abc\r\n", "abc"},
      {"several spaces", "Authorization: Bearer    abc\r\n", "abc"},
      {"blanks around", "Authorization:   Bearer abc  \t\r\n", "abc"},
      {"token68 padding", "Authorization: Bearer YWJj==\r\n", "YWJj=="},
      {"bearer over X-Api-Key", "Authorization: Bearer one\r\nX-Api-Key: two\r\n", "one"},
      {"X-Api-Key", "X-Api-Key: abc\r\n", "abc"},
      {"X-Api-Key in any case, blanks dropped", "x-api-key:  abc \r\n", "abc"},
      {"Basic ignored, X-Api-Key read",
       "Authorization: Basic dXNlcjpwYXNz\r\nX-Api-Key: abc\r\n", "abc"},
      {"Basic alone", "Authorization: Basic dXNlcjpwYXNz\r\n", NONE},
      {"a scheme that starts with Bearer", "Authorization: Bearerabc\r\nX-Api-Key: k\r\n", "k"},
      {"empty bearer", "Authorization: Bearer\r\nX-Api-Key: k\r\n", NONE},
      {"bearer of blanks", "Authorization: Bearer   \r\n", NONE},
      {"bearer that is no token68", "Authorization: Bearer a b\r\n", NONE},
      {"'=' inside the token", "Authorization: Bearer a=b\r\n", NONE},
      {"only '='", "Authorization: Bearer ==\r\n", NONE},
      {"empty X-Api-Key", "X-Api-Key:\r\n", NONE},
      {"neither", "Accept: */*\r\n", NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Head head(c.lines);
    // Starts null, so a lookup that reports success without setting the view fails the range
    // check.
    tq_str k = {nullptr, 0};
    bool found = tq_http_api_key(&head.hm, &k);
    EXPECT_EQ(found, c.key != NONE);
    if (found && c.key != NONE) {
      EXPECT_EQ(head.inside(k), c.key);
    }
  }
}

}  // namespace
