// The string member of a JSON object (RFC 8259): a table of texts, each fed
// flush against the end of an exact-size heap block, and the value written
// into an exact-size heap block of the row's room, so that ASan sees any
// access past either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact_bytes.h"
#include "net.h"

namespace {

const long MISSING = -1;  // no such member, or not a string
const long INVALID = -2;  // not one valid object, or no room

struct JsonCase {
  const char *what;
  std::string text;
  const char *name;
  long result;
  std::string value = "";
  size_t room = 64;
};

// depth containers open at once: the outer object, then arrays, with the
// member "k" after them.
std::string nested(int depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         ",\"k\":\"v\"}";
}

std::vector<JsonCase> cases() {
  return {
      // Found, missing, not a string.
      {"found", R"({"user":"admin","password":"s3cret"})", "password", 6, "s3cret"},
      {"first member", R"({"user":"admin","password":"s3cret"})", "user", 5, "admin"},
      {"missing", R"({"user":"admin"})", "password", MISSING},
      {"a prefix of a name is not the name", R"({"pass":"x","password2":"y"})", "password",
       MISSING},
      {"empty object", "{}", "a", MISSING},
      {"empty string", R"({"a":""})", "a", 0, ""},
      {"number", R"({"a":12})", "a", MISSING},
      {"null", R"({"a":null})", "a", MISSING},
      {"true", R"({"a":true})", "a", MISSING},
      {"object", R"({"a":{"a":"x"}})", "a", MISSING},
      {"array", R"({"a":["x"]})", "a", MISSING},
      // Escapes.
      {"simple escapes", R"({"s":"q\"b\\s\/b\bf\fn\nr\rt\t"})", "s", 16,
       "q\"b\\s/b\bf\fn\nr\rt\t"},
      {"\\u00e9 as UTF-8", R"({"s":"caf\u00e9 \u00C9"})", "s", 8, "caf\xc3\xa9 \xc3\x89"},
      {"three-byte escape", R"({"s":"\u20ac"})", "s", 3, "\xe2\x82\xac"},
      {"escaped NUL is a byte of the value", R"({"s":"a\u0000b"})", "s", 3,
       std::string("a\0b", 3)},
      {"surrogate pair", R"({"s":"\ud83d\ude00"})", "s", 4, "\xf0\x9f\x98\x80"},
      {"raw UTF-8 passes", "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", "s", 9,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"escaped name", R"({"p\u0061ss":"x"})", "pass", 1, "x"},
      {"unknown escape", R"({"s":"\x"})", "s", INVALID},
      {"short \\u", R"({"s":"\u12"})", "s", INVALID},
      {"\\u not hex", R"({"s":"\u12g4"})", "s", INVALID},
      {"raw control byte", "{\"s\":\"a\x01\"}", "s", INVALID},
      {"raw tab", "{\"s\":\"a\tb\"}", "s", INVALID},
      // Lone surrogates, anywhere in the text.
      {"lone high surrogate", R"({"s":"\ud83d"})", "s", INVALID},
      {"high surrogate, then no low one", R"({"s":"\ud83d\u0041"})", "s", INVALID},
      {"lone low surrogate", R"({"s":"\ude00x"})", "s", INVALID},
      {"lone surrogate in another member", R"({"s":"ok","t":"\udbff"})", "s", INVALID},
      // UTF-8 (RFC 3629).
      {"cut sequence", "{\"s\":\"\xc3\"}", "s", INVALID},
      {"overlong '/'", "{\"s\":\"\xc0\xaf\"}", "s", INVALID},
      {"overlong three bytes", "{\"s\":\"\xe0\x80\xaf\"}", "s", INVALID},
      {"encoded surrogate", "{\"s\":\"\xed\xa0\x80\"}", "s", INVALID},
      {"above U+10FFFF", "{\"s\":\"\xf4\x90\x80\x80\"}", "s", INVALID},
      {"stray continuation", "{\"s\":\"\x80\"}", "s", INVALID},
      {"0xff", "{\"s\":\"\xff\"}", "s", INVALID},
      {"bad UTF-8 in a name", "{\"\xc3(\":1,\"s\":\"v\"}", "s", INVALID},
      {"bad UTF-8 in another value", "{\"s\":\"v\",\"t\":[\"\xe2\x82\"]}", "s", INVALID},
      // Names twice in one object: any object, however written.
      {"duplicate of the name sought", R"({"a":"1","a":"2"})", "a", INVALID},
      {"duplicate of another name", R"({"a":"1","b":2,"b":3})", "a", INVALID},
      {"duplicate by escape", R"({"a":"1","\u0061":"2"})", "a", INVALID},
      {"duplicate in a nested object", R"({"o":{"x":1,"y":[],"x":2},"a":"v"})", "a",
       INVALID},
      {"same name in another object", R"({"x":"top","o":{"x":"inner"}})", "x", 3, "top"},
      {"names that share a prefix", R"({"ab":"1","a":"2","abc":"3"})", "a", 1, "2"},
      // Nested members are checked and skipped.
      {"nested member of the same name",
       R"({"o":{"a":[1,2,{"password":"no"}],"password":"no"},"password":"yes"})",
       "password", 3, "yes"},
      {"every kind of value skipped",
       R"({"l":[true,false,null,-1.5e+3,0,2E-7,10.25,"s",[],{},[[{}]]],"k":"v"})", "k", 1,
       "v"},
      {"16 containers open", nested(16), "k", 1, "v"},
      {"17 containers open", nested(17), "k", INVALID},
      // Not one object.
      {"trailing garbage", R"({"a":"b"}x)", "a", INVALID},
      {"trailing comma after the object", R"({"a":"b"},)", "a", INVALID},
      {"two objects", R"({"a":"b"}{"c":"d"})", "a", INVALID},
      {"array", R"(["a"])", "a", INVALID},
      {"string", R"("a")", "a", INVALID},
      {"number", "1", "a", INVALID},
      {"empty text", "", "a", INVALID},
      {"whitespace only", " \n", "a", INVALID},
      {"trailing comma in the object", R"({"a":"b",})", "a", INVALID},
      {"trailing comma in an array", R"({"l":[1,],"a":"b"})", "a", INVALID},
      {"missing colon", R"({"a" "b"})", "a", INVALID},
      {"missing comma", R"({"a":"b" "c":"d"})", "a", INVALID},
      {"unquoted name", R"({a:"b"})", "a", INVALID},
      {"single quotes", R"({'a':'b'})", "a", INVALID},
      {"bracket mismatch", R"({"l":[1}],"a":"b"})", "a", INVALID},
      {"leading zero", R"({"n":01,"a":"b"})", "a", INVALID},
      {"bare minus", R"({"n":-,"a":"b"})", "a", INVALID},
      {"fraction without digits", R"({"n":1.,"a":"b"})", "a", INVALID},
      {"exponent without digits", R"({"n":1e+,"a":"b"})", "a", INVALID},
      {"plus sign", R"({"n":+1,"a":"b"})", "a", INVALID},
      {"cut literal", R"({"n":nul,"a":"b"})", "a", INVALID},
      {"literal in capitals", R"({"n":True,"a":"b"})", "a", INVALID},
      // Room: the value and its NUL.
      {"value and NUL fit exactly", R"({"a":"s3cret"})", "a", 6, "s3cret", 7},
      {"value one byte too long", R"({"a":"s3cret"})", "a", INVALID, "", 6},
      {"decoded length counts, not the text's", R"({"a":"\u00e9\u00e9"})", "a", INVALID,
       "", 4},
      {"no room at all", R"({"a":""})", "a", INVALID, "", 0},
      {"missing needs no room", R"({"b":""})", "a", MISSING, "", 0},
      // Whitespace (RFC 8259 section 2: space, HTAB, LF, CR only).
      {"whitespace everywhere", " \t\r\n{ \"a\" :\n\"b\" , \"l\" : [ 1 , { } ] }\r\n ", "a",
       1, "b"},
      {"form feed is no whitespace", "\f{\"a\":\"b\"}", "a", INVALID},
  };
}

long run(const std::string &text, const char *name, size_t room, std::string *value) {
  ExactBytes in(text);
  std::vector<char> dst(room, 'X');  // exact size: ASan sees a write past it
  ExactBytes out(std::string(dst.begin(), dst.end()));
  long n = tq_json_string(tq_str_n(in.ptr, in.len), name, out.ptr, room);
  if (n >= 0) {
    EXPECT_LT((size_t) n, room);
    EXPECT_EQ(out.ptr[n], '\0');
    *value = std::string(out.ptr, (size_t) n);
  } else if (room > 0) {
    EXPECT_EQ(out.ptr[0], '\0') << "a failure leaves an empty text";
  }
  return n;
}

TEST(JsonString, Table) {
  for (const auto &c : cases()) {
    SCOPED_TRACE(c.what);
    std::string value;
    EXPECT_EQ(run(c.text, c.name, c.room, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

// Every text cut short is refused, wherever the cut falls: inside a name,
// an escape, a surrogate pair, a UTF-8 sequence, a number or a literal.
TEST(JsonString, EveryTruncationIsRefused) {
  const std::string text =
      "{\"n\\u0061me\":\"v\\ud83d\\ude00\xc3\xa9\",\"l\":[-1.5e+3,true,null,{\"x\":false}],"
      "\"k\":\"\"}";
  std::string value;
  ASSERT_EQ(run(text, "name", 64, &value), 7);
  for (size_t len = 0; len < text.size(); len++) {
    EXPECT_EQ(run(text.substr(0, len), "name", 64, &value), INVALID) << "cut at " << len;
  }
}

}  // namespace
