// Content types: the type of a file named by its extension, from the
// options' overrides, else from the table of known types.
#include <stdint.h>

#include "internal.h"

#define STR(s) {s, sizeof(s) - 1}

struct known_type {
  tq_str ext;
  tq_str type;
};

// Extension to content type; the first match wins. A new type is one row.
static constexpr known_type s_known_types[] = {
    {STR("html"), STR("text/html; charset=utf-8")},
    {STR("htm"), STR("text/html; charset=utf-8")},
    {STR("css"), STR("text/css; charset=utf-8")},
    {STR("js"), STR("text/javascript; charset=utf-8")},
    {STR("gif"), STR("image/gif")},
    {STR("png"), STR("image/png")},
    {STR("jpg"), STR("image/jpeg")},
    {STR("jpeg"), STR("image/jpeg")},
    {STR("woff"), STR("font/woff")},
    {STR("ttf"), STR("font/ttf")},
    {STR("svg"), STR("image/svg+xml")},
    {STR("txt"), STR("text/plain; charset=utf-8")},
    {STR("avi"), STR("video/x-msvideo")},
    {STR("csv"), STR("text/csv")},
    {STR("doc"), STR("application/msword")},
    {STR("exe"), STR("application/octet-stream")},
    {STR("gz"), STR("application/gzip")},
    {STR("ico"), STR("image/x-icon")},
    {STR("json"), STR("application/json")},
    {STR("mov"), STR("video/quicktime")},
    {STR("mp3"), STR("audio/mpeg")},
    {STR("mp4"), STR("video/mp4")},
    {STR("mpeg"), STR("video/mpeg")},
    {STR("pdf"), STR("application/pdf")},
    {STR("shtml"), STR("text/html; charset=utf-8")},
    {STR("tgz"), STR("application/tar-gz")},
    {STR("wav"), STR("audio/wav")},
    {STR("webp"), STR("image/webp")},
    {STR("zip"), STR("application/zip")},
    {STR("3gp"), STR("video/3gpp")},
};

static const tq_str s_default_type = STR("text/plain; charset=utf-8");

enum { TYPE_ROWS = sizeof(s_known_types) / sizeof(s_known_types[0]) };

// An extension of up to 8 bytes packed into a word, its first byte lowest,
// with its length: equal keys, equal extensions.
struct ext_key {
  uint64_t bytes;
  size_t len;
};

static constexpr ext_key key_of(const char *p, size_t n) {
  ext_key k = {0, n};
  for (size_t i = 0; i < n && i < 8; i++) k.bytes |= (uint64_t) (unsigned char) p[i] << (8 * i);
  return k;
}

struct type_keys {
  ext_key k[TYPE_ROWS];
};

static constexpr type_keys make_type_keys() {
  type_keys keys = {};
  for (size_t i = 0; i < TYPE_ROWS; i++) {
    keys.k[i] = key_of(s_known_types[i].ext.ptr, s_known_types[i].ext.len);
  }
  return keys;
}

static constexpr type_keys s_type_keys = make_type_keys();

// Every extension of the table fits a key: an extension longer than 8
// bytes is none of them.
static constexpr bool keys_fit() {
  for (size_t i = 0; i < TYPE_ROWS; i++) {
    if (s_known_types[i].ext.len > 8) return false;
  }
  return true;
}
static_assert(keys_fit(), "an extension of the table is longer than a key");

tq_str guess_content_type(tq_str path, const char *extra) {
  tq_str ext = path;
  for (size_t i = path.len; i > 0; i--) {
    if (path.ptr[i - 1] == '.') {
      ext = tq_str_n(path.ptr + i, path.len - i);
      break;
    }
  }
  tq_str list = tq_str_s(extra), k, v;
  while (tq_commalist(&list, &k, &v)) {
    if (tq_strcmp(k, ext) == 0) return v;
  }
  if (ext.len > 8) return s_default_type;
  ext_key key = key_of(ext.ptr, ext.len);
  for (size_t i = 0; i < TYPE_ROWS; i++) {
    const ext_key &t = s_type_keys.k[i];
    if (t.bytes == key.bytes && t.len == key.len) return s_known_types[i].type;
  }
  return s_default_type;
}
