// libFuzzer: the glob matcher over an arbitrary pattern and subject (the
// first byte chooses where the input splits). Every match must end, and both
// views stay inside exact-size heap blocks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"

static char *copy(const uint8_t *data, size_t n) {
  char *p = (char *) malloc(n == 0 ? 1 : n);
  if (n > 0) memcpy(p, data, n);
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  char *pattern = copy(data + 1, cut);
  char *subject = copy(data + 1 + cut, size - 1 - cut);
  bool a = tq_match(tq_str_n(subject, size - 1 - cut), tq_str_n(pattern, cut));
  bool b = tq_globmatch(pattern, cut, subject, size - 1 - cut);
  if (a != b) abort();
  free(pattern);
  free(subject);
  return 0;
}
