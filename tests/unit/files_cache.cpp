// The open-file cache: a kept descriptor is read only while the stat made
// for the request still names the file it was opened on.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files_fixture.h"

namespace {

struct FileCache : ::testing::Test {
  TempDir d;
  void SetUp() override { fcache_drop_all(); }
  void TearDown() override { fcache_drop_all(); }

  // Opened as the directory server opens a file: with the stat it has just
  // made of the path.
  static tq_open_file *open(const std::string &path, posix_stat *st) {
    posix_stat known;
    posix_stat_ex(path.c_str(), &known);
    return posix_open_cached(path.c_str(), &known, st);
  }
  static std::string read_all(tq_open_file *fp, size_t size) {
    std::string s(size + 16, '\0');
    s.resize(fp->fs->read(fp->handle, s.data(), s.size()));
    return s;
  }
  // The file's content through the cache, and the size its stat gave.
  static std::string content(const std::string &path) {
    posix_stat st;
    tq_open_file *fp = open(path, &st);
    if (fp == nullptr) return "<not opened>";
    std::string s = read_all(fp, st.size);
    EXPECT_EQ(s.size(), st.size);
    tq_fs_close(fp);
    return s;
  }
};

TEST_F(FileCache, FileAskedForAgainIsReadThroughTheSameDescriptor) {
  std::string f = d.write("a.txt", "0123456789");
  EXPECT_EQ(content(f), "0123456789");
  EXPECT_EQ(fcache_count(), 1u);
  posix_stat st;
  tq_open_file *one = open(f, &st), *two = open(f, &st);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(posix_fd(one->handle), posix_fd(two->handle));
  EXPECT_EQ(fcache_count(), 1u);
  // Each reader has a position of its own.
  char b[4] = {};
  EXPECT_EQ(one->fs->seek(one->handle, 6), 6u);
  EXPECT_EQ(one->fs->read(one->handle, b, 3), 3u);
  EXPECT_EQ(std::string(b, 3), "678");
  EXPECT_EQ(two->fs->read(two->handle, b, 2), 2u);
  EXPECT_EQ(std::string(b, 2), "01");
  // The programs the service starts must not inherit the kept descriptors.
  EXPECT_TRUE(fcntl(posix_fd(one->handle), F_GETFD) & FD_CLOEXEC);
  tq_fs_close(one);
  tq_fs_close(two);
  EXPECT_EQ(fcache_count(), 1u);
}

// Every way of changing the file behind a cached name: the next open reads
// the file as it is now, never the one the descriptor was opened on.
TEST_F(FileCache, ChangedFileIsNeverReadStale) {
  struct Case {
    const char *what;
    void (*change)(const TempDir &d, const std::string &f);
    const char *now;
  };
  static const Case cases[] = {
      {"renamed over: same size and time, another inode",
       [](const TempDir &d, const std::string &f) {
         std::string tmp = d.write("new.tmp", "NEW-CONTENT");
         set_mtime(tmp, 1000);
         ASSERT_EQ(rename(tmp.c_str(), f.c_str()), 0);
       },
       "NEW-CONTENT"},
      {"rewritten in place: same size, another time",
       [](const TempDir &, const std::string &f) {
         FILE *fp = fopen(f.c_str(), "r+");
         fputs("REWRITTEN!!", fp);
         fclose(fp);
         set_mtime(f, 2000);
       },
       "REWRITTEN!!"},
      {"rewritten in place: same size, time set back",
       [](const TempDir &, const std::string &f) {
         FILE *fp = fopen(f.c_str(), "r+");
         fputs("SAME-TIME!!", fp);
         fclose(fp);
         set_mtime(f, 1000);
       },
       "SAME-TIME!!"},
      {"truncated and written shorter",
       [](const TempDir &, const std::string &f) {
         FILE *fp = fopen(f.c_str(), "w");
         fputs("short", fp);
         fclose(fp);
         set_mtime(f, 1000);
       },
       "short"},
      {"removed and made again",
       [](const TempDir &d, const std::string &f) {
         ASSERT_EQ(unlink(f.c_str()), 0);
         d.write("f.txt", "again-made!");
         set_mtime(f, 1000);
       },
       "again-made!"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string f = d.write("f.txt", "old-content");
    set_mtime(f, 1000);
    EXPECT_EQ(content(f), "old-content");
    // Also while a reader still holds the old file open.
    posix_stat st;
    tq_open_file *old = open(f, &st);
    ASSERT_NE(old, nullptr);
    tc.change(d, f);
    EXPECT_EQ(content(f), tc.now);
    EXPECT_EQ(content(f), tc.now);
    tq_fs_close(old);
    EXPECT_LE(fcache_count(), 1u);  // the old descriptor has gone
  }
}

TEST_F(FileCache, MissingFilesAndDirectoriesAreNotKept) {
  posix_stat st;
  EXPECT_EQ(open(d / "missing", &st), nullptr);
  d.mkdir("sub");
  tq_open_file *fp = open(d / "sub", &st);
  ASSERT_NE(fp, nullptr);  // opened, as fopen would; reads give nothing
  EXPECT_TRUE(st.flags & TQ_FS_IS_DIR);
  tq_fs_close(fp);
  EXPECT_EQ(fcache_count(), 0u);
}

TEST_F(FileCache, LeastRecentlyUsedGoesWhenFull) {
  std::vector<std::string> files;
  for (int i = 0; i < 20; i++) {
    files.push_back(d.write("f" + std::to_string(i), "content " + std::to_string(i)));
  }
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(content(files[i]), "content " + std::to_string(i));
    }
  }
  EXPECT_EQ(fcache_count(), 16u);
  // The sixteen used last are the ones kept: the newest is found again.
  posix_stat st;
  tq_open_file *a = open(files.back(), &st), *b = open(files.back(), &st);
  EXPECT_EQ(posix_fd(a->handle), posix_fd(b->handle));
  tq_fs_close(a);
  tq_fs_close(b);
}

// Entries being read are never closed under a reader: with every entry
// busy, another file still opens with a descriptor of its own.
TEST_F(FileCache, BusyEntriesStayUntilTheirLastReaderCloses) {
  std::vector<tq_open_file *> open_files;
  posix_stat st;
  for (int i = 0; i < 17; i++) {
    std::string f = d.write("f" + std::to_string(i), std::to_string(i));
    open_files.push_back(open(f, &st));
    ASSERT_NE(open_files.back(), nullptr);
  }
  EXPECT_EQ(fcache_count(), 16u);
  fcache_drop_all();  // under descriptor pressure
  EXPECT_EQ(fcache_count(), 16u);
  for (size_t i = 0; i < open_files.size(); i++) {
    EXPECT_EQ(read_all(open_files[i], 4), std::to_string(i));
    tq_fs_close(open_files[i]);
  }
  EXPECT_EQ(fcache_count(), 0u);
}

TEST_F(FileCache, DropAllClosesIdleDescriptorsAndLaterOpensStillWork) {
  std::string f = d.write("a", "abc");
  EXPECT_EQ(content(f), "abc");
  EXPECT_EQ(fcache_count(), 1u);
  fcache_drop_all();
  EXPECT_EQ(fcache_count(), 0u);
  EXPECT_EQ(content(f), "abc");
  EXPECT_EQ(fcache_count(), 1u);
}

// A served file is answered from what the stat says now, head included.
TEST_F(FileCache, ServedFileReplacedBetweenRequests) {
  std::string f = d.write("page.html", "<p>one</p>");
  set_mtime(f, 50);
  Conn conn;
  tq_http_serve_file(conn.c, conn.request("GET", "/page.html"), f.c_str(), nullptr);
  Response r(conn.take_tx());
  EXPECT_EQ(r.header("Etag"), "\"50.10\"");
  EXPECT_EQ(conn.stream(), "<p>one</p>");
  std::string tmp = d.write("page.tmp", "<p>two</p>");
  set_mtime(tmp, 50);
  ASSERT_EQ(rename(tmp.c_str(), f.c_str()), 0);
  tq_http_serve_file(conn.c, conn.request("GET", "/page.html"), f.c_str(), nullptr);
  r = Response(conn.take_tx());
  EXPECT_EQ(r.header("Etag"), "\"50.10\"");  // same size and time ...
  EXPECT_EQ(conn.stream(), "<p>two</p>");   // ... yet the new file
}

// The directory server's stats are shared by the requests of one turn of
// the loop, and by no others: a file replaced before a turn began is served
// new in it. A request behind one answered on its connection in the same
// turn (pipelined, maybe sent after the turn's wait) and a manager that was
// never polled share nothing.
TEST_F(FileCache, DirectoryServerSharesItsStatsWithinOneTurnOnly) {
  std::string f = d.write("page.html", "<p>one</p>");
  tq_serve_opts opts = {};
  opts.root = d.path.c_str();
  auto replace = [&](const char *text) {
    std::string tmp = d.write("page.tmp", text);
    ASSERT_EQ(rename(tmp.c_str(), f.c_str()), 0);
  };
  // A request in the given turn, on a connection that answered nothing
  // else in it unless `behind`.
  auto get = [&](uint64_t turn, bool behind = false) {
    Conn conn;
    conn.mgr.priv.turn = turn;
    conn.c->ended_in_turn = behind;
    tq_http_serve_dir(conn.c, conn.request("GET", "/page.html"), &opts);
    Response r(conn.take_tx());
    std::string body = r.body + conn.stream();
    EXPECT_TRUE(conn.c->ended_in_turn);  // what follows shares nothing
    return body;
  };
  EXPECT_EQ(get(0), "<p>one</p>");
  replace("<p>two</p>");
  EXPECT_EQ(get(0), "<p>two</p>");  // never polled: a stat per request
  EXPECT_EQ(get(41), "<p>two</p>");
  replace("<p>three</p>");
  EXPECT_EQ(get(41), "<p>two</p>");  // the same turn, the same stat
  EXPECT_EQ(get(41, true), "<p>three</p>");
  replace("<p>four</p>");
  EXPECT_EQ(get(42), "<p>four</p>");
}

}  // namespace

// The bytes of small files: kept only of a file whose last change is at
// least two seconds before the clock, so that a change in the same second
// as the stat that validated them cannot go unseen.
struct KeptBytes : FileCache {
  void SetUp() override {
    FileCache::SetUp();
    files_clock_ahead = 10;
  }
  void TearDown() override {
    files_clock_ahead = 0;
    FileCache::TearDown();
  }
  static bool kept(const std::string &path) {
    posix_stat st;
    tq_open_file *fp = open(path, &st);
    bool k = fp != nullptr && posix_kept(fp);
    if (fp != nullptr) tq_fs_close(fp);
    return k;
  }
};

TEST_F(KeptBytes, OnlySmallSettledFilesAreKept) {
  static const struct {
    size_t size;
    uint32_t offset;
    bool kept;
  } cases[] = {
      {1, 10, true},      {4096, 10, true}, {4097, 10, false},
      {0, 10, false},     {1024, 2, true},  // changed two seconds ago
      {1024, 1, false},   // in the second before: could change unseen
      {1024, 0, false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.size) + " bytes, clock +" + std::to_string(tc.offset));
    fcache_drop_all();
    std::string text(tc.size, 'k');
    for (size_t i = 0; i < tc.size; i++) text[i] = (char) ('a' + i % 26);
    std::string f = d.write("f.txt", text);
    struct stat sb;
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    files_clock_ahead = (uint32_t) (sb.st_ctime - time(nullptr)) + tc.offset;
    EXPECT_EQ(content(f), text);
    EXPECT_EQ(kept(f), tc.kept);
    EXPECT_EQ(content(f), text);  // from the kept bytes, when kept
    // Any position, as pread would give it.
    posix_stat st;
    tq_open_file *fp = open(f, &st);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->fs->seek(fp->handle, 1), 1u);
    EXPECT_EQ(read_all(fp, tc.size), text.substr(tc.size > 0 ? 1 : 0));
    EXPECT_EQ(fp->fs->seek(fp->handle, 9000), 9000u);
    EXPECT_EQ(read_all(fp, 10), "");
    tq_fs_close(fp);
  }
}

// A change after the bytes were kept is seen by the next request's stat,
// the content's size and time kept or set back: its ctime is new.
TEST_F(KeptBytes, ChangeInPlaceIsNeverServedFromTheKeptBytes) {
  std::string f = d.write("f.txt", "old-content");
  set_mtime(f, 1000);
  EXPECT_EQ(content(f), "old-content");
  ASSERT_TRUE(kept(f));
  // A change made in the same second as the kept ctime is what the settled
  // rule excludes (the clock here pretends the file is old): wait until a
  // change gets a later second, as any real change after the keeping does.
  // The file system's clock, not time(): the two may stand in different
  // seconds for a moment (time() can read a coarser clock).
  struct stat was;
  ASSERT_EQ(stat(f.c_str(), &was), 0);
  std::string probe = d.write("probe", "");
  for (struct stat now = was; now.st_ctime <= was.st_ctime; usleep(10000)) {
    ASSERT_EQ(chmod(probe.c_str(), 0644), 0);
    ASSERT_EQ(stat(probe.c_str(), &now), 0);
  }
  FILE *fp = fopen(f.c_str(), "r+");
  fputs("NEW-CONTENT", fp);
  fclose(fp);
  set_mtime(f, 1000);
  EXPECT_EQ(content(f), "NEW-CONTENT");
  EXPECT_EQ(content(f), "NEW-CONTENT");
}

// More small files than blocks: the least recently used one nothing reads
// gives its block up, and every file still reads as itself.
TEST_F(KeptBytes, MoreFilesThanBlocks) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; i++) {
    files.push_back(d.write("f" + std::to_string(i), "content " + std::to_string(i)));
  }
  posix_stat st;
  tq_open_file *held = open(files[0], &st);  // its block stays taken
  ASSERT_TRUE(posix_kept(held));
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(content(files[i]), "content " + std::to_string(i));
    }
  }
  EXPECT_TRUE(kept(files.back()));
  EXPECT_EQ(read_all(held, 20), "content 0");
  tq_fs_close(held);
}
