// libFuzzer: the readers of credentials over arbitrary bytes. The first
// byte sizes a member name taken from the bytes after it, the rest is a
// JSON text for tq_json_string with a small and a large destination; the
// whole input is also parsed as a request head, whose cookie and API key
// are read. Inputs and destinations are exact-size heap blocks so that ASan
// reports any access past them; the answers must agree with each other and
// every view must lie inside the head.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"

static char *exact_copy(const void *p, size_t n) {
  char *buf = (char *) malloc(n == 0 ? 1 : n);
  if (n > 0) memcpy(buf, p, n);
  return buf;
}

static bool inside(tq_str v, const char *lo, const char *hi) {
  return v.ptr != NULL && v.ptr >= lo && v.ptr <= hi && v.len <= (size_t) (hi - v.ptr);
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A small room decides like a large one, but for values that do not fit.
static void check_json(const char *name, const uint8_t *text, size_t len) {
  enum { SMALL = 8 };
  char *json = exact_copy(text, len);
  char *small = (char *) malloc(SMALL);
  char *large = (char *) malloc(len + 1);
  long big = tq_json_string(tq_str_n(json, len), name, large, len + 1);
  long little = tq_json_string(tq_str_n(json, len), name, small, SMALL);
  if (big < -2) abort();
  // A decoded value is never longer than its text.
  if (big >= 0 && ((size_t) big >= len || large[big] != '\0')) abort();
  long want = big >= SMALL ? -2 : big;
  if (little != want) abort();
  if (little >= 0 && memcmp(small, large, (size_t) little + 1) != 0) abort();
  free(large);
  free(small);
  free(json);
}

static void check_head(const char *name, const uint8_t *data, size_t size) {
  char *buf = exact_copy(data, size);
  tq_http_msg hm;
  int h = tq_http_parse(buf, size, &hm);
  if (h > 0) {
    tq_str v;
    if (tq_http_cookie(&hm, name, &v) && !inside(v, buf, buf + h)) abort();
    if (tq_http_cookie(&hm, "device_session", &v) && !inside(v, buf, buf + h)) abort();
    if (tq_http_api_key(&hm, &v)) {
      if (!inside(v, buf, buf + h) || v.len == 0) abort();
      if (is_blank(v.ptr[0]) || is_blank(v.ptr[v.len - 1])) abort();
    }
  }
  free(buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t name_len = data[0] % 16;
  if (name_len > size - 1) name_len = size - 1;
  char name[16];
  memcpy(name, data + 1, name_len);
  name[name_len] = '\0';
  check_json(name, data + 1 + name_len, size - 1 - name_len);
  check_head(name, data, size);
  return 0;
}
