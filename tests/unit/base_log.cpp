// The levelled log: level filter, the 40-character prefix, line endings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "log_capture.h"

namespace {

// Every test logs into its own capture, which puts the start-up level back.
class BaseLog : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return log.lines(); }
  LogCapture log{TQ_LOG_INFO};
  // Must stay declared after log: members are initialised in declaration order, and this reference
  // binds to a member of log.
  std::string &out = log.text;
};

TEST_F(BaseLog, LevelFilterAndLazyArguments) {
  // Counts how often the macros evaluate their arguments, so a filtered message that still formats
  // its arguments would show here.
  int evaluated = 0;
  TQ_INFO(("info %d", ++evaluated));
  TQ_DEBUG(("debug %d", ++evaluated));
  EXPECT_EQ(evaluated, 1);  // the start-up level 2 admits info, not debug
  ASSERT_EQ(lines().size(), 1u);

  out.clear();
  tq_log_set(TQ_LOG_DEBUG);  // from 2: the change itself is not written
  EXPECT_EQ(out, "");
  TQ_ERROR(("e"));
  TQ_INFO(("i"));
  TQ_DEBUG(("d"));
  TQ_VERBOSE(("v %d", ++evaluated));
  EXPECT_EQ(evaluated, 1);
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].substr(40), "e");
  EXPECT_EQ(l[1].substr(40), "i");
  EXPECT_EQ(l[2].substr(40), "d");

  out.clear();
  tq_log_set(TQ_LOG_ERROR);  // from 3: written at debug level
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].substr(40), "Setting log level to 1");
  out.clear();
  TQ_INFO(("hidden"));
  // The step from level 1 to none is silent too, since out is still empty at the end.
  tq_log_set(TQ_LOG_NONE);
  TQ_ERROR(("hidden"));
  EXPECT_EQ(out, "");
}

TEST_F(BaseLog, PrefixLayout) {
  uint64_t before = tq_millis();
  // Names the line of the TQ_INFO call directly below, so the two statements must stay adjacent.
  int line = __LINE__ + 1;
  TQ_INFO(("msg %s", "x"));
  uint64_t after = tq_millis();
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  const std::string &s = l[0];
  // 40 characters of prefix and 5 of "msg x"; lines() has already dropped the line ending.
  ASSERT_EQ(s.size(), 45u);
  EXPECT_EQ(s.substr(40), "msg x");

  // Clock in hex, left-justified in six columns, then " 2 ".
  size_t hex_end = s.find_first_not_of("0123456789abcdef");
  ASSERT_GT(hex_end, 0u);
  uint64_t stamp = strtoull(s.substr(0, hex_end).c_str(), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // A clock of fewer than six digits is padded to six columns; a longer one keeps all its digits
  // and pushes the rest of the prefix to the right.
  size_t field = hex_end < 6 ? 6 : hex_end;
  EXPECT_EQ(s.substr(hex_end, field - hex_end), std::string(field - hex_end, ' '));
  std::string rest = " 2 base_log.cpp:" + std::to_string(line) + ":TestBody";
  EXPECT_EQ(s.substr(field, rest.size()), rest);
  size_t used = field + rest.size();
  EXPECT_EQ(s.substr(used, 40 - used), std::string(40 - used, ' '));
}

TEST_F(BaseLog, BaseNameOfTheSourceFile) {
  struct Case {
    const char *file, *base;
  };
  const std::vector<Case> cases = {
      {"a/b/c.cpp", "c.cpp"},
      {"a\\b\\d.cpp", "d.cpp"},
      {"x/y\\z.cpp", "y\\z.cpp"},  // '/' wins over a later backslash
      {"plain.cpp", "plain.cpp"},
      {"dir/", ""},
  };
  for (const auto &c : cases) {
    out.clear();
    // Calling the prefix function directly lets the test choose the file name, which the macros
    // would take from this source file.
    ASSERT_TRUE(tq_log_prefix(TQ_LOG_ERROR, c.file, 12, "fn"));
    tq_log("m");
    std::string expected = std::string(" 1 ") + c.base + ":12:fn ";
    // Searched for rather than compared at a fixed offset, because the width of the clock before
    // it can vary.
    EXPECT_NE(out.substr(0, 40).find(expected), std::string::npos)
        << c.file << ": " << out;
    EXPECT_EQ(out.substr(40), "m\n");
  }
}

TEST_F(BaseLog, LongPrefixIsCutWithOneSpaceLeft) {
  std::string fn(60, 'f');
  ASSERT_TRUE(tq_log_prefix(TQ_LOG_ERROR, "src/file.cpp", 123456, fn.c_str()));
  tq_log("%s", "");  // an empty message still ends its line
  ASSERT_EQ(out.size(), 41u);
  EXPECT_EQ(out[38], 'f');
  EXPECT_EQ(out[39], ' ');
  EXPECT_EQ(out[40], '\n');
  // The cut falls inside the function name: the file and line come through whole, and only the
  // tail of the 60 'f' characters is lost.
  EXPECT_NE(out.find("file.cpp:123456:ff"), std::string::npos);
}

TEST_F(BaseLog, NotAdmittedPrefixWritesNothing) {
  EXPECT_FALSE(tq_log_prefix(TQ_LOG_DEBUG, "f.cpp", 1, "g"));
  EXPECT_EQ(out, "");
  // The raw writers apply no level filter and add no prefix or line ending, so the three
  // characters arrive as they are.
  logs("ab", 2);
  logc('c');
  EXPECT_EQ(out, "abc");
}

}  // namespace

namespace {

std::vector<std::pair<int, std::string>> s_tapped;

void tap(int level, const char *text) {
  s_tapped.emplace_back(level, text);
  TQ_ERROR(("from the tap"));  // written, and not given to the tap again
}

// The device's live log: lines of the tap's level and below reach it,
// without prefix and line feed, cut to 255 bytes.
TEST(BaseLogTap, LinesOfItsLevelAndBelow) {
  LogCapture log{TQ_LOG_DEBUG};
  s_tapped.clear();
  tq_log_set_tap(TQ_LOG_INFO, tap);
  TQ_ERROR(("e %d", 1));
  TQ_INFO(("i"));
  TQ_DEBUG(("d"));
  TQ_INFO(("%s", std::string(300, 'x').c_str()));
  tq_log_set_tap(0, NULL);
  TQ_ERROR(("after"));
  ASSERT_EQ(s_tapped.size(), 3u);
  EXPECT_EQ(s_tapped[0], std::make_pair(1, std::string("e 1")));
  EXPECT_EQ(s_tapped[1], std::make_pair(2, std::string("i")));
  EXPECT_EQ(s_tapped[2].second, std::string(255, 'x'));
  EXPECT_EQ(log.lines().size(), 8u);  // the tap's own lines are written
}

}  // namespace
