// libFuzzer: an mDNS message (app/mdns_wire.cpp) read against the device's
// names, and the legacy answer that copies its questions. The message lies
// in a heap block of its exact size; every name must end (compression
// pointers only go back) and every read stay inside the message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static mdns_self self;
  static const uint32_t addrs[2] = {0x0501a8c0, 0x0100007f};  // 192.168.1.5, 127.0.0.1
  if (self.port == 0) mdns_self_set(&self, "velmor", 8080);
  uint8_t *msg = (uint8_t *) malloc(size == 0 ? 1 : size);
  if (size > 0) memcpy(msg, data, size);
  mdns_seen seen;
  mdns_read(msg, size, &self, addrs[0], addrs, 2, &seen);
  if (seen.questions_end > size || (seen.ask & ~(unsigned) MDNS_ALL) != 0) abort();
  uint8_t out[1024];
  size_t n = mdns_response(out, sizeof(out), &self, addrs[0], seen.ask | MDNS_PTR, MDNS_ALL,
                           MDNS_LEGACY, msg, seen.questions_end);
  if (n > sizeof(out)) abort();
  // Every name of the message, from any offset.
  for (size_t at = 0; at < size && at < 512; at++) {
    uint8_t name[MDNS_NAME_MAX];
    size_t ofs = at;
    int len = mdns_read_name(msg, size, &ofs, name);
    if (len > MDNS_NAME_MAX || (len > 0 && (ofs > size || name[len - 1] != 0))) abort();
  }
  free(msg);
  return 0;
}
