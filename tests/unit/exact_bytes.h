// Input bytes that end flush with their heap block.
#ifndef TQ_TESTS_EXACT_BYTES_H
#define TQ_TESTS_EXACT_BYTES_H

#include <stdlib.h>
#include <string.h>

#include <string>

// A copy of some bytes in a heap block of exactly their size, so that
// AddressSanitizer reports any read past the end (an empty text gets a
// zero-size block, which ASan also guards).
struct ExactBytes {
  char *ptr;
  size_t len;
  explicit ExactBytes(const std::string &s)
      : ptr(static_cast<char *>(malloc(s.size()))),
        len(s.size()) {
    if (!s.empty()) memcpy(ptr, s.data(), s.size());
  }
  ~ExactBytes() { free(ptr); }
  ExactBytes(const ExactBytes &) = delete;
  ExactBytes &operator=(const ExactBytes &) = delete;
};

#endif  // TQ_TESTS_EXACT_BYTES_H
