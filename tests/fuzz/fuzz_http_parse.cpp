// libFuzzer: the HTTP head parser over arbitrary bytes. The input is copied
// into an exact-size heap block so that ASan reports any read past its end;
// every view the parser returns must lie inside the head it reported.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"

static bool inside(tq_str v, const char *lo, const char *hi) {
  if (v.ptr == NULL) return v.len == 0;
  return v.ptr >= lo && v.ptr <= hi && v.len <= (size_t) (hi - v.ptr);
}

static void check_record(const tq_http_msg *hm, const char *buf, int h) {
  const char *end = buf + h;
  if (hm->head.ptr != buf || hm->head.len != (size_t) h) abort();
  if (hm->method.len == 0) abort();  // the target may be all query
  if (!inside(hm->method, buf, end) || !inside(hm->uri, buf, end) ||
      !inside(hm->query, buf, end) || !inside(hm->protocol, buf, end)) {
    abort();
  }
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS; i++) {
    if (!inside(hm->headers[i].name, buf, end) || !inside(hm->headers[i].value, buf, end)) {
      abort();
    }
  }
  if (hm->body.ptr != end || hm->chunk.ptr != end || hm->chunk.len != 0) abort();
  // Either open-ended, or a body the 31-bit counter carries and a message
  // length that does not wrap below the head.
  bool open = hm->body.len == (size_t) -1 && hm->message.len == (size_t) -1;
  bool known = hm->body.len <= 0x7fffffffu && hm->message.len == (size_t) h + hm->body.len;
  if (!open && !known) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *buf = (char *) malloc(size == 0 ? 1 : size);
  if (size > 0) memcpy(buf, data, size);
  int len = tq_http_get_request_len((const unsigned char *) buf, size);
  tq_http_msg hm;
  int h = tq_http_parse(buf, size, &hm);
  if (h > 0 && h != len) abort();
  if (len <= 0 && h != len) abort();
  if (h > 0) {
    check_record(&hm, buf, h);
    tq_http_get_header(&hm, "Content-Length");
    tq_http_get_header(&hm, "Transfer-Encoding");
    // Route tests run on every request URI: they must end, whatever it holds.
    tq_http_match_uri(&hm, "/#");
    tq_http_match_uri(&hm, "/*/x*");
    tq_http_match_uri(&hm, "#.shtml");
  }
  free(buf);
  return 0;
}
