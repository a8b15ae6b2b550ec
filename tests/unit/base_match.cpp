// The glob matcher and the key=value list splitter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exact_bytes.h"
#include "internal.h"

namespace {

// One row of the table. The rows pin down the wildcards: '*' matches any run of bytes up to a '/',
// '#' also crosses '/', and '?' takes exactly one byte, which may be a '/'. The whole subject must
// match, so "/rest" does not match "/rest2".
struct GlobCase {
  const char *pattern;
  const char *subject;
  bool match;
};

TEST(BaseMatch, GlobTable) {
  const std::vector<GlobCase> cases = {
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"*", "", true},
      {"#", "", true},
      {"/rest", "/rest", true},
      {"/rest", "/rest/", false},
      {"/rest", "/REST", false},
      {"/rest", "/rest2", false},
      {"/rest", "/res", false},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"#", "a/b", true},
      {"/api/*", "/api/", true},
      {"/api/*", "/api/x", true},
      {"/api/*", "/api/x/y", false},
      {"/api/#", "/api/", true},
      {"/api/#", "/api/x", true},
      {"/api/#", "/api/x/y", true},
      {"/api/#", "/api", false},
      {"/a?b", "/a/b", true},
      {"/a?b", "/ab", false},
      {"*.shtml", "page.shtml", true},
      {"*.shtml", "dir/page.shtml", false},
      {"#.shtml", "page.shtml", true},
      {"#.shtml", "dir/page.shtml", true},
      {"#.shtml", "page.html", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "axxbyyb", true},
      {"*a", "aaaa", true},
      {"*/x", "abc/x", true},
      {"#x", "a/b/cx", true},
      {"?", "", false},
      {"??", "a", false},
      {"*", "*", true},  // a literal '*' in the subject matches as a byte
      // A wildcard byte in the subject behind a backtrack once cycled for
      // ever; each of these must end.
      {"/#", "/a#b", true},
      {"/*", "/a*b", true},
      {"/#x", "/a##b", false},
      {"#*#", "a*#*b/c", true},
      {"/*/x", "/a*b/x", true},
  };
  for (const auto &c : cases) {
    // The copies carry no terminator, so the matcher has to go by the lengths alone.
    ExactBytes p{std::string(c.pattern)}, s{std::string(c.subject)};
    EXPECT_EQ(tq_match(tq_str_n(s.ptr, s.len), tq_str_n(p.ptr, p.len)),
              c.match)
        << c.pattern << " ~ " << c.subject;
    // tq_globmatch takes the pattern first.
    EXPECT_EQ(tq_globmatch(p.ptr, p.len, s.ptr, s.len), c.match)
        << c.pattern << " ~ " << c.subject;
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Drains a list into owned strings. A comma goes through tq_commalist and other separators through
// tq_split, so both entry points are covered.
Pairs split_all(const std::string &list, char sep) {
  ExactBytes b(list);
  tq_str s = tq_str_n(b.ptr, b.len), k, v;
  Pairs out;
  // Each successful call takes one element off the front of s and leaves k and v as views into b,
  // which is why they are copied before b goes away.
  while (sep == ',' ? tq_commalist(&s, &k, &v) : tq_split(&s, &k, &v, sep)) {
    out.emplace_back(std::string(k.ptr, k.len), std::string(v.ptr, v.len));
    if (out.size() > 16) break;  // a splitter that does not advance
  }
  // Also catches a splitter that stopped advancing, since the early break would leave text in s.
  EXPECT_EQ(s.len, 0u) << list;
  return out;
}

TEST(BaseMatch, SplitLists) {
  EXPECT_EQ(split_all("png=image/jpg", ','), (Pairs{{"png", "image/jpg"}}));
  EXPECT_EQ(split_all("/a=/x,/b", ','), (Pairs{{"/a", "/x"}, {"/b", ""}}));
  // Blanks are not trimmed: the space after the comma becomes part of the key.
  EXPECT_EQ(split_all("a=1, b=2", ','), (Pairs{{"a", "1"}, {" b", "2"}}));
  // An empty element in the middle counts, but a trailing comma adds none, so this list gives
  // three pairs and not four.
  EXPECT_EQ(split_all("a,,b,", ','), (Pairs{{"a", ""}, {"", ""}, {"b", ""}}));
  // Only the first '=' divides key from value.
  EXPECT_EQ(split_all("k=v=w", ','), (Pairs{{"k", "v=w"}}));
  EXPECT_EQ(split_all("=x", ','), (Pairs{{"", "x"}}));
  EXPECT_EQ(split_all("x=1;y", ';'), (Pairs{{"x", "1"}, {"y", ""}}));
  EXPECT_EQ(split_all("", ','), Pairs{});
}

TEST(BaseMatch, SplitLeavesOutputsAloneWhenEmptyAndAcceptsNull) {
  tq_str s = tq_str_n(nullptr, 0);
  tq_str k = tq_str_s("keep"), v = tq_str_s("keep");
  EXPECT_FALSE(tq_commalist(&s, &k, &v));
  EXPECT_EQ(k.len, 4u);
  EXPECT_EQ(v.len, 4u);

  const char *text = "a=1,b";
  s = tq_str_s(text);
  EXPECT_TRUE(tq_commalist(&s, nullptr, nullptr));
  // Past "a=1" and its comma, four bytes in: s advances even when the caller wants neither output.
  EXPECT_EQ(s.ptr, text + 4);
  EXPECT_TRUE(tq_commalist(&s, &k, &v));
  EXPECT_EQ(k.ptr, text + 4);
  EXPECT_EQ(v.ptr, text + 4);  // an empty value points at the element's start
  EXPECT_EQ(v.len, 0u);
}

}  // namespace
