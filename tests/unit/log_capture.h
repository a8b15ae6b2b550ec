// The log captured into a string.
#ifndef TQ_TESTS_LOG_CAPTURE_H
#define TQ_TESTS_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net.h"

// Everything the log writes while the capture lives. Given a level, the
// capture sets it and puts back the start-up level (TQ_LOG_INFO) at the end,
// so that tests hold in any order and in one process; without one the level
// is the caller's business.
struct LogCapture {
  std::string text;
  bool restore_level = false;

  LogCapture() { tq_log_set_fn(put, this); }
  explicit LogCapture(int level) : LogCapture() {
    tq_log_set(level);
    restore_level = true;
  }
  ~LogCapture() {
    if (restore_level) tq_log_set(TQ_LOG_INFO);
    tq_log_set_fn(nullptr, nullptr);  // back to standard output
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  static void put(char ch, void *param) {
    static_cast<LogCapture *>(param)->text.push_back(ch);
  }

  // The lines so far, without their line feeds; an unterminated last line
  // fails the test.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\n') v.push_back(text.substr(start, i - start)), start = i + 1;
    }
    EXPECT_EQ(start, text.size()) << "unterminated line: " << text;
    return v;
  }

  // The messages (text from column 41 on) of the lines written from inside
  // function fn. The prefix may cut a long function name short; a non-empty
  // leading part of fn counts as a match.
  std::vector<std::string> messages(const std::string &fn) const {
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.size() < 40) continue;
      std::string prefix = line.substr(0, 40);
      prefix.erase(prefix.find_last_not_of(' ') + 1);
      std::string name = prefix.substr(prefix.rfind(':') + 1);
      if (!name.empty() && fn.compare(0, name.size(), name) == 0) {
        out.push_back(line.substr(40));
      }
    }
    return out;
  }
};

#endif  // TQ_TESTS_LOG_CAPTURE_H
