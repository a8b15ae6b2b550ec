// tq_iobuf: capacities, content moves, wiping, and sizes that would wrap.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "net.h"

namespace {

// A buffer holding `content` with exactly `capacity` bytes of storage.
tq_iobuf make_buf(const std::string &content, size_t capacity,
                  size_t granule) {
  tq_iobuf io = {NULL, 0, 0, 0};
  if (capacity > 0) {
    EXPECT_EQ(tq_iobuf_resize(&io, capacity), 1);
  }
  io.granule = granule;
  if (!content.empty()) memcpy(io.data, content.data(), content.size());
  io.length = content.size();
  return io;
}

std::string content_of(const tq_iobuf &io) {
  return std::string(reinterpret_cast<const char *>(io.data), io.length);
}

bool zero_from(const tq_iobuf &io, size_t from) {
  for (size_t i = from; i < io.capacity; i++) {
    if (io.data[i] != 0) return false;
  }
  return true;
}

struct AddCase {
  const char *what;
  std::string before;
  size_t capacity, granule, ofs;
  const char *src;  // null: leave a gap of `count` bytes
  size_t count;
  size_t result, capacity_after;
  std::string after;  // '?' marks gap bytes, which are not checked
};

TEST(IobufAdd, CapacityAndContent) {
  const AddCase cases[] = {
      {"one byte into empty buffer", "", 0, 2048, 0, "a", 1, 1, 2048, "a"},
      {"nothing into empty buffer", "", 0, 2048, 0, "", 0, 0, 0, ""},
      {"shrinks to the rounded need", "0123456789", 8192, 2048, 10, "abcde", 5,
       5, 2048, "0123456789abcde"},
      {"insert in the middle", "0123", 2048, 2048, 2, "xy", 2, 2, 2048,
       "01xy23"},
      {"insert at the front", "0123", 2048, 2048, 0, "xy", 2, 2, 2048,
       "xy0123"},
      {"grows past one granule", std::string(2047, 'a'), 2048, 2048, 2047,
       "bc", 2, 2, 4096, std::string(2047, 'a') + "bc"},
      {"granule 0 gives exact size", "ab", 2, 0, 2, "cde", 3, 3, 5, "abcde"},
      {"null source leaves a gap", "ab", 2048, 2048, 1, NULL, 3, 3, 2048,
       "a???b"},
      {"offset past the end is refused", "ab", 2048, 2048, 3, "x", 1, 0, 2048,
       "ab"},
  };
  for (const AddCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    tq_iobuf io = make_buf(tc.before, tc.capacity, tc.granule);
    EXPECT_EQ(tq_iobuf_add(&io, tc.ofs, tc.src, tc.count), tc.result);
    EXPECT_EQ(io.capacity, tc.capacity_after);
    ASSERT_EQ(io.length, tc.after.size());
    for (size_t i = 0; i < tc.after.size(); i++) {
      if (tc.after[i] != '?') {
        EXPECT_EQ(io.data[i], (unsigned char) tc.after[i]);
      }
    }
    EXPECT_TRUE(io.capacity == 0 || zero_from(io, io.length));
    tq_iobuf_free(&io);
    EXPECT_EQ(io.data, nullptr);
    EXPECT_EQ(io.capacity, 0u);
  }
}

struct DelCase {
  const char *what;
  size_t ofs, count, result;
  std::string after;
};

TEST(IobufDel, ClampsAndWipes) {
  const std::string before = "0123456789";
  const DelCase cases[] = {
      {"from the front", 0, 3, 3, "3456789"},
      {"from the middle", 4, 2, 2, "01236789"},
      {"count past the end", 7, 100, 3, "0123456"},
      {"everything and more", 0, 100, 10, ""},
      {"offset at the end", 10, 5, 0, before},
      {"offset past the end", 11, 5, 0, before},
      {"count of zero", 3, 0, 0, before},
  };
  for (const DelCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    tq_iobuf io = make_buf(before, 2048, 2048);
    EXPECT_EQ(tq_iobuf_del(&io, tc.ofs, tc.count), tc.result);
    EXPECT_EQ(content_of(io), tc.after);
    EXPECT_EQ(io.capacity, 2048u);
    EXPECT_TRUE(zero_from(io, io.length)) << "dropped bytes not wiped";
    tq_iobuf_free(&io);
  }
}

TEST(IobufResize, SameCapacityKeepsStorageZeroReleases) {
  tq_iobuf io = make_buf("abc", 4096, 2048);
  unsigned char *storage = io.data;
  EXPECT_EQ(tq_iobuf_resize(&io, 4000), 1);  // rounds to 4096: no change
  EXPECT_EQ(io.data, storage);
  EXPECT_EQ(content_of(io), "abc");
  EXPECT_EQ(tq_iobuf_resize(&io, 0), 1);
  EXPECT_EQ(io.data, nullptr);
  EXPECT_EQ(io.capacity, 0u);
  EXPECT_EQ(io.length, 0u);
}

// On the 32-bit device a count near 4 GiB made length + count, or its
// rounding to the granule, wrap to a small capacity that the copy overran.
// Every case here must be refused before any allocation is attempted.
TEST(IobufAdd, RefusesSizesThatWouldWrap) {
  LogCapture log;
  tq_iobuf io = make_buf("0123456789", 2048, 2048);
  unsigned char *storage = io.data;
  const unsigned char src[1] = {'x'};
  const size_t counts[] = {
      SIZE_MAX,       // length + count wraps
      SIZE_MAX - 9,   // length + count wraps to exactly 0
      SIZE_MAX - 10,  // fits, but rounding up to 2048 wraps
      SIZE_MAX - 2000,
  };
  for (size_t count : counts) {
    SCOPED_TRACE(count);
    EXPECT_EQ(tq_iobuf_add(&io, 10, src, count), 0u);
    EXPECT_EQ(tq_iobuf_add(&io, 0, NULL, count), 0u);
    EXPECT_EQ(io.data, storage);
    EXPECT_EQ(io.capacity, 2048u);
    EXPECT_EQ(content_of(io), "0123456789");
  }
  EXPECT_EQ(tq_iobuf_resize(&io, SIZE_MAX - 100), 0);
  EXPECT_EQ(io.data, storage);
  EXPECT_EQ(io.capacity, 2048u);
  tq_iobuf_free(&io);
}

}  // namespace
