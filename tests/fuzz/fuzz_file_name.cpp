// libFuzzer: an upload's X-File-Name (tq_url_file_name) over arbitrary
// bytes and destination sizes (the first byte). The input sits in an
// exact-size heap block; a name given back is NUL-terminated, fits, and
// holds no separator and no control byte.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t room = data[0];
  char *src = (char *) malloc(size - 1 == 0 ? 1 : size - 1);
  memcpy(src, data + 1, size - 1);
  char *dst = (char *) malloc(room == 0 ? 1 : room);
  int n = tq_url_file_name(src, size - 1, dst, room);
  if (n >= 0) {
    if ((size_t) n >= room || dst[n] != '\0' || strlen(dst) != (size_t) n) abort();
    for (int i = 0; i < n; i++) {
      unsigned char ch = (unsigned char) dst[i];
      if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\') abort();
    }
  } else if (room > 0 && dst[0] != '\0') {
    abort();
  }
  free(dst);
  free(src);
  return 0;
}
