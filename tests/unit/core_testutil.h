// Helpers shared by the core_ unit tests.
#ifndef TQ_TESTS_CORE_TESTUTIL_H
#define TQ_TESTS_CORE_TESTUTIL_H

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "net.h"

// Captures every log character while alive.
struct LogCapture {
  std::string text;
  LogCapture() { tq_log_set_fn(put, this); }
  ~LogCapture() { tq_log_set_fn(NULL, NULL); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  static void put(char ch, void *param) {
    static_cast<LogCapture *>(param)->text.push_back(ch);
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

// The epoll event mask registered for fd in the set epfd, or -1 when fd is
// not in the set. Read from the kernel's fdinfo listing of the set.
inline int epoll_mask_of(int epfd, int fd) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", epfd);
  FILE *f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  int mask = -1;
  while (fgets(line, sizeof(line), f) != NULL) {
    int tfd;
    unsigned events;
    if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) {
      mask = static_cast<int>(events);
    }
  }
  fclose(f);
  return mask;
}

#endif  // TQ_TESTS_CORE_TESTUTIL_H
