// Content types from file names, with the override list first; entity tags.
#include <string>

#include "files_fixture.h"

namespace {

struct TypeCase {
  const char *path;
  const char *overrides;
  const char *type;
};

TEST(FilesTypes, GuessContentType) {
  static const TypeCase cases[] = {
      {"/w/index.html", nullptr, "text/html; charset=utf-8"},
      {"app.js", nullptr, "text/javascript; charset=utf-8"},
      {"x.3gp", nullptr, "video/3gpp"},    // last row of the table
      {"archive.tar.gz", nullptr, "application/gzip"},  // after the last '.'
      {"PHOTO.JPG", nullptr, "text/plain; charset=utf-8"},  // case-sensitive
      {"jpg", nullptr, "image/jpeg"},      // no '.': the whole path
      {"/a.d/README", nullptr, "text/plain; charset=utf-8"},
      {"x.", nullptr, "text/plain; charset=utf-8"},
      {"x.htmlx", nullptr, "text/plain; charset=utf-8"},  // whole extension
      {"x.jpe", nullptr, "text/plain; charset=utf-8"},    // a row's first bytes
      {"x.gzip", nullptr, "text/plain; charset=utf-8"},   // a row and more
      {"x.shtml", nullptr, "text/html; charset=utf-8"},   // the longest row
      {"x.webpwebpw", nullptr, "text/plain; charset=utf-8"},  // longer than any
      {"x.png", "png=image/jpg", "image/jpg"},
      {"x.jpg", "png=image/jpg", "image/jpeg"},
      {"x.c", "h=text/x-h,c=text/x-c", "text/x-c"},
      {"x.c", "c=first,c=second", "first"},
      {"x.c", "c", ""},  // an element without '=' has an empty type
      {"x.png", "", "image/png"},
  };
  for (const TypeCase &tc : cases) {
    tq_str t = guess_content_type(tq_str_s(tc.path), tc.overrides);
    EXPECT_EQ(std::string(t.ptr, t.len), tc.type)
        << tc.path << " " << (tc.overrides ? tc.overrides : "(none)");
  }
}

TEST(FilesTypes, EntityTagIsMtimeDotSize) {
  char buf[64];
  EXPECT_STREQ(tq_http_etag(buf, sizeof(buf), 42, 100), "\"100.42\"");
  // Both are unsigned 32-bit: the top values must not turn negative.
  EXPECT_STREQ(tq_http_etag(buf, sizeof(buf), 0xFFFFFFFFu, 0xFFFFFFFFu),
               "\"4294967295.4294967295\"");
  char small[5];
  EXPECT_EQ(tq_http_etag(small, sizeof(small), 42, 100), small);
  EXPECT_STREQ(small, "\"100");
}

}  // namespace
