// The ways a table test cuts its input into reads, so that a parser is shown
// to give the same answer however the bytes arrive (each row fed whole, cut
// at every offset, and byte by byte).
#ifndef TQ_TESTS_SPLITS_H
#define TQ_TESTS_SPLITS_H

#include <string>
#include <vector>

using Reads = std::vector<std::string>;

// The pieces of in between the cuts (ascending offsets up to in.size()):
// one more piece than cuts, empty ones included (a read of no bytes is a
// case of its own).
inline Reads cut_at(const std::string &in, const std::vector<size_t> &cuts) {
  Reads out;
  size_t at = 0;
  for (size_t cut : cuts) {
    out.push_back(in.substr(at, cut - at));
    at = cut;
  }
  out.push_back(in.substr(at));
  return out;
}

// One byte per read.
inline Reads one_byte_each(const std::string &in) {
  Reads out;
  for (char ch : in) out.push_back(std::string(1, ch));
  return out;
}

// Every way of cutting the input into reads: whole, in two at each offset
// inside it, and one byte per read.
inline std::vector<Reads> every_split(const std::string &in) {
  std::vector<Reads> out = {{in}};
  for (size_t cut = 1; cut < in.size(); cut++) out.push_back(cut_at(in, {cut}));
  out.push_back(one_byte_each(in));
  return out;
}

#endif  // TQ_TESTS_SPLITS_H
