// The posix file-system table and the open-file record.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace {

const tq_fs &fs = tq_fs_posix;

TEST(FilesFs, StatReportsFlagsSizeAndTime) {
  TempDir d;
  std::string f = d.write("f.txt", "hello");
  chmod(f.c_str(), 0);  // permissions are not examined
  set_mtime(f, 1234567);
  d.mkdir("sub");

  uint32_t size = 99, mtime = 99;
  EXPECT_EQ(fs.stat((d / "missing").c_str(), &size, &mtime), 0);
  EXPECT_EQ(size, 99u);  // untouched on failure
  EXPECT_EQ(mtime, 99u);

  EXPECT_EQ(fs.stat(f.c_str(), &size, &mtime), TQ_FS_READABLE | TQ_FS_WRITABLE);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(mtime, 1234567u);
  EXPECT_EQ(fs.stat((d / "sub").c_str(), nullptr, nullptr),
            TQ_FS_READABLE | TQ_FS_WRITABLE | TQ_FS_IS_DIR);
  EXPECT_EQ(fs.stat(f.c_str(), nullptr, nullptr), 3);
}

// A size of 4 GiB or more cannot be carried in 32 bits: the file is one that
// cannot be examined rather than one with a wrapped size.
TEST(FilesFs, StatRefusesFilesOfFourGibibytesOrMore) {
  TempDir d;
  std::string big = d / "big", edge = d / "edge";
  FILE *f = fopen(big.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), (off_t) 0x100000000LL + 10), 0);  // sparse
  fclose(f);
  f = fopen(edge.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), (off_t) 0xFFFFFFFFLL), 0);
  fclose(f);

  uint32_t size = 7;
  errno = 0;
  EXPECT_EQ(fs.stat(big.c_str(), &size, nullptr), 0);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(fs.stat(edge.c_str(), &size, nullptr), 3);
  EXPECT_EQ(size, 0xFFFFFFFFu);

  // The seek offset is zero-extended: the last byte below 4 GiB is reachable.
  void *h = fs.open(edge.c_str(), TQ_FS_READABLE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fs.seek(h, 0xFFFFFFFEu), (size_t) 0xFFFFFFFEu);
  char b[4];
  EXPECT_EQ(fs.read(h, b, sizeof(b)), 1u);
  fs.close(h);
}

std::vector<std::string> list(const std::string &dir) {
  std::vector<std::string> names;
  fs.list(dir.c_str(),
          [](const char *name, void *ud) {
            static_cast<std::vector<std::string> *>(ud)->push_back(name);
          },
          &names);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesFs, ListSkipsOnlyDotAndDotDot) {
  TempDir d;
  EXPECT_TRUE(list(d / "missing").empty());
  EXPECT_TRUE(list(d.path).empty());
  d.write(".hidden", "");
  d.write("a", "");
  d.mkdir("sub");
  EXPECT_EQ(list(d.path), (std::vector<std::string>{".hidden", "a", "sub"}));
}

TEST(FilesFs, OpenReadWriteSeek) {
  TempDir d;
  std::string p = d / "f";
  EXPECT_EQ(fs.open(p.c_str(), TQ_FS_READABLE), nullptr);

  void *h = fs.open(p.c_str(), TQ_FS_WRITABLE);  // creates it
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fs.write(h, "abc", 3), 3u);
  EXPECT_EQ(fs.seek(h, 0), 0u);
  EXPECT_EQ(fs.write(h, "de", 2), 2u);  // appends, whatever the position
  fs.close(h);

  h = fs.open(p.c_str(), TQ_FS_READABLE);
  ASSERT_NE(h, nullptr);
  char buf[16] = {};
  EXPECT_EQ(fs.read(h, buf, sizeof(buf)), 5u);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(fs.seek(h, 2), 2u);
  EXPECT_EQ(fs.read(h, buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "cd");
  EXPECT_EQ(fs.seek(h, 100), 100u);  // beyond the end
  EXPECT_EQ(fs.read(h, buf, sizeof(buf)), 0u);
  fs.close(h);
}

// The programs the service starts must not inherit its files.
TEST(FilesFs, FilesAreOpenedCloseOnExec) {
  TempDir d;
  std::string p = d.write("f", "x");
  for (int flags : {TQ_FS_READABLE, TQ_FS_WRITABLE}) {
    void *h = fs.open(p.c_str(), flags);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(fcntl(posix_fd(h), F_GETFD) & FD_CLOEXEC) << flags;
    fs.close(h);
  }
}

TEST(FilesFs, RenameRemoveMkdir) {
  TempDir d;
  std::string a = d.write("a", "x"), b = d / "b", sub = d / "sub";
  EXPECT_TRUE(fs.rename(a.c_str(), b.c_str()));
  EXPECT_FALSE(fs.rename(a.c_str(), b.c_str()));
  EXPECT_TRUE(fs.mkdir(sub.c_str()));
  EXPECT_FALSE(fs.mkdir(sub.c_str()));
  EXPECT_FALSE(fs.mkdir((d / "x/y").c_str()));  // no parents
  EXPECT_TRUE(fs.remove(b.c_str()));
  EXPECT_TRUE(fs.remove(sub.c_str()));
  EXPECT_FALSE(fs.remove(b.c_str()));
}

TEST(FilesFs, OpenFileRecord) {
  TempDir d;
  std::string p = d.write("f", "xyz");
  EXPECT_EQ(tq_fs_open(&fs, (d / "missing").c_str(), TQ_FS_READABLE), nullptr);
  tq_open_file *fp = tq_fs_open(&fs, p.c_str(), TQ_FS_READABLE);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->fs, &fs);
  char b[3];
  EXPECT_EQ(fp->fs->read(fp->handle, b, 3), 3u);
  tq_fs_close(fp);  // the leak check sees both the record and the stream
  tq_fs_close(nullptr);
}

}  // namespace
