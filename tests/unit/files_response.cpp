// File responses: heads, validators, ranges, variants, and the body streamed
// by static_cb.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files_fixture.h"
#include "log_capture.h"

namespace {

// The contents repeat only after 251 bytes, because 7 and the prime 251 share no factor. A piece
// sent twice, dropped or taken from the wrong offset therefore shows up when compared, even when
// it is a whole 2048-byte buffer: 2048 is 8 * 251 + 40, so the bytes would be out of step by 40.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) (i * 7 % 251);
  return s;
}

// One connection serves all the requests of a test, so a response that leaves a body to send needs
// conn.stream() before the next serve(). The file comes from the path argument; the request's own
// URI stays "/x".
struct FileResponse : ::testing::Test {
  TempDir d;
  Conn conn;
  tq_serve_opts opts = {};

  // Returns what the call itself put in tx: the head, plus the body for short replies such as the
  // 404. A file's body is still unsent then and comes from conn.stream().
  Response serve(const std::string &path, const std::string &method = "GET",
                 const std::string &headers = "") {
    tq_http_serve_file(conn.c, conn.request(method, "/x", headers),
                       path.c_str(), &opts);
    return Response(conn.take_tx());
  }
};

TEST_F(FileResponse, SendsHeadThenStreamsTheBody) {
  std::string f = d.write("hello.txt", "hello");
  set_mtime(f, 100);
  opts.extra_headers = "AA: bb\r\nCC: dd\r\n";
  Response r = serve(f);
  // The tag is the modification time and the size, here 100 and 5, and the extra headers come
  // last, just before the blank line.
  EXPECT_EQ(r.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Etag: \"100.5\"\r\nContent-Length: 5\r\nAA: bb\r\nCC: dd\r\n\r\n");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(conn.c->proto, static_cb);
  EXPECT_TRUE(conn.c->responding);  // later requests wait for the body

  EXPECT_EQ(conn.stream(), "hello");
  // The end of the body hands the connection back to the HTTP handler with no file record left, so
  // it can take another request.
  EXPECT_EQ(conn.c->proto, http_cb);
  EXPECT_EQ(conn.c->proto_data, nullptr);
  EXPECT_FALSE(conn.c->responding);
  EXPECT_FALSE(conn.c->draining);
}

TEST_F(FileResponse, LargeFileArrivesWholeInPiecesThatFitTheBuffer) {
  std::string content = pattern(100000);
  std::string f = d.write("big.bin", content);
  // Poll and write events must each be able to move the body. The first piece is driven by hand
  // with a poll so that its size can be checked, and stream(ev) moves the rest with the event
  // under test.
  for (int ev : {TQ_EV_POLL, TQ_EV_WRITE}) {
    Response r = serve(f);
    EXPECT_EQ(r.header("Content-Length"), "100000");
    // Other events leave the body where it is.
    long zero = 0;
    tq_call(conn.c, TQ_EV_READ, &zero);
    EXPECT_EQ(conn.c->tx.length, 0u);
    uint64_t now = 0;
    tq_call(conn.c, TQ_EV_POLL, &now);
    EXPECT_GT(conn.c->tx.length, 0u);
    EXPECT_LE(conn.c->tx.length, 2048u);  // one buffer's worth, no more
    std::string body = conn.take_tx() + conn.stream(ev);
    EXPECT_EQ(body.size(), content.size());
    EXPECT_TRUE(body == content);
    EXPECT_FALSE(conn.c->draining);
  }
}

struct RangeCase {
  const char *range;
  int status;
  const char *content_range;  // "" when absent
  // The expected body as a slice of the content. A 416 uses 0, 0, which also makes its expected
  // Content-Length 0.
  size_t start, length;
};

TEST_F(FileResponse, SingleByteRange) {
  std::string content = pattern(1000);
  std::string f = d.write("f.bin", content);
  static const RangeCase cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=0-1,5-6", 206, "bytes 0-1/1000", 0, 2},  // first range only
      // RFC 9110 section 14.1.2: a last position past the file is its end;
      // only a first position past it is unsatisfiable.
      {"bytes=900-1000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=999-5000000", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=5-2", 416, "bytes */1000", 0, 0},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=1000-1000", 416, "bytes */1000", 0, 0},
      // No 32-bit truncation and no overflow of what the client asks for.
      {"bytes=4294967296-4294967297", 416, "bytes */1000", 0, 0},
      {"bytes=0-4294967296", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=99999999999999999999999-", 416, "bytes */1000", 0, 0},
      {"bytes=18446744073709551616-18446744073709551617", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},  // a suffix of no bytes (section 14.1.1)
      {"bytes=-500", 200, "", 0, 1000},  // other suffix ranges are not supported
      {"items=0-5", 200, "", 0, 1000},
      {"bytes= 0-99", 200, "", 0, 1000},
      {"bytes=", 200, "", 0, 1000},
      // RFC 9110 section 14.1.1: the unit in any letter case; a set that
      // is not one by the grammar, anywhere in it, is ignored.
      {"Bytes=0-5", 206, "bytes 0-5/1000", 0, 6},
      {"bytes=500", 200, "", 0, 1000},
      {"x; bytes=10-19", 200, "", 0, 1000},
      {"bytes=0 -9", 200, "", 0, 1000},
      {"bytes=5- 9", 200, "", 0, 1000},
      {"bytes=10-20-30", 200, "", 0, 1000},
      {"bytes=-", 200, "", 0, 1000},
      {"bytes=0-4,x", 200, "", 0, 1000},
      {"bytes=0-4,5-6;", 200, "", 0, 1000},
      {"bytes=,,", 200, "", 0, 1000},
      {"bytes =0-4", 200, "", 0, 1000},
      {"bytes=0x1-4", 200, "", 0, 1000},
      // Blanks around the commas and empty elements belong to a list.
      {"bytes=0-1 ,\t5-6", 206, "bytes 0-1/1000", 0, 2},
      {"bytes=, ,10-19", 206, "bytes 10-19/1000", 10, 10},
      // Section 14.2: 416 only when no range is satisfiable; the first
      // that is goes out alone.
      {"bytes=2000-3000,0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=5-2,1000-,10-19,0-1", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=2000-3000,1500-", 416, "bytes */1000", 0, 0},
      {"bytes=-0,5-2", 416, "bytes */1000", 0, 0},
      {"bytes=-0,-5", 200, "", 0, 1000},
  };
  for (const RangeCase &rc : cases) {
    SCOPED_TRACE(rc.range);
    Response r = serve(f, "GET", std::string("Range: ") + rc.range + "\r\n");
    EXPECT_EQ(r.status(), "HTTP/1.1 " + std::to_string(rc.status) + " " +
                              (rc.status == 206   ? "Partial Content"
                               : rc.status == 416 ? "Range Not Satisfiable"
                                                  : "OK"));
    EXPECT_EQ(r.header("Content-Range"), rc.content_range);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(rc.length));
    EXPECT_TRUE(conn.stream() == content.substr(rc.start, rc.length));
    EXPECT_FALSE(conn.c->draining);
  }
}

TEST_F(FileResponse, EmptyFileHasNoSatisfiableRange) {
  std::string f = d.write("empty", "");
  // With no bytes in the file even offset 0 lies past the end, so the open range that works on
  // other files gives 416 here.
  Response r = serve(f, "GET", "Range: bytes=0-\r\n");
  EXPECT_EQ(r.status(), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_TRUE(r.has("Content-Range: bytes */0"));
  EXPECT_EQ(conn.stream(), "");
  EXPECT_FALSE(conn.c->responding);
}

TEST_F(FileResponse, IfNoneMatchComparesTheWholeTag) {
  std::string f = d.write("f.txt", "abc");
  set_mtime(f, 77);
  opts.extra_headers = "AA: bb\r\n";
  struct {
    const char *value;
    bool matches;
  } cases[] = {
      {"\"77.3\"", true},
      {"\"77.3\"  ", true},  // the parser drops trailing blanks
      {"*", true},  // RFC 9110 section 13.1.2: any file that exists
      {"\"77.3\", \"1.2\"", false},
      {"W/\"77.3\"", false},
      {"\"77.4\"", false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.value);
    Response r =
        serve(f, "GET", std::string("If-None-Match: ") + tc.value + "\r\n");
    if (tc.matches) {
      // The tag, and no Content-Length a cache could take for the file's
      // (RFC 9110 section 15.4.5).
      EXPECT_EQ(r.head, "HTTP/1.1 304 Not Modified\r\nAA: bb\r\nEtag: \"77.3\"\r\n\r\n");
      EXPECT_EQ(conn.c->proto, http_cb);  // the file is closed already
      EXPECT_FALSE(conn.c->responding);
    } else {
      EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
      EXPECT_EQ(conn.stream(), "abc");
    }
    // Section 13.1.2: a method other than GET or HEAD that the condition
    // fails gets 412, neither 304 nor the file.
    r = serve(f, "POST", std::string("If-None-Match: ") + tc.value + "\r\n");
    if (tc.matches) {
      EXPECT_EQ(r.status(), "HTTP/1.1 412 Precondition Failed");
      EXPECT_EQ(r.header("Content-Length"), "0");
      EXPECT_EQ(conn.stream(), "");
    } else {
      EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
      EXPECT_EQ(conn.stream(), "abc");
    }
  }
}

// RFC 9110 section 13.1.5: the range of the file as the client has it, or
// the whole file as it is now; never the part of a file that changed.
TEST_F(FileResponse, IfRangeHonoursTheRangeOnlyForTheCurrentTag) {
  std::string content = pattern(1000);
  std::string f = d.write("f.bin", content);
  set_mtime(f, 77);
  struct {
    const char *headers;
    int status;
  } cases[] = {
      {"Range: bytes=10-19\r\nIf-Range: \"77.1000\"\r\n", 206},
      {"If-Range: \"77.1000\" \r\nRange: bytes=10-19\r\n", 206},
      {"Range: bytes=10-19\r\nIf-Range: \"76.1000\"\r\n", 200},
      {"Range: bytes=10-19\r\nIf-Range: W/\"77.1000\"\r\n", 200},  // strong comparison
      {"Range: bytes=10-19\r\nIf-Range: \"77.1000\", \"1.2\"\r\n", 200},
      // No Last-Modified is sent, so no date names the file as it is.
      {"Range: bytes=10-19\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200},
      {"Range: bytes=10-19\r\nIf-Range: Thu, 01 Jan 1970 00:01:17 GMT\r\n", 200},
      {"If-Range: \"76.1000\"\r\n", 200},
      {"Range: bytes=2000-\r\nIf-Range: \"77.1000\"\r\n", 416},
      {"Range: bytes=2000-\r\nIf-Range: \"76.1000\"\r\n", 200},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.headers);
    Response r = serve(f, "GET", tc.headers);
    std::string body = conn.stream();
    EXPECT_EQ(r.status().substr(9, 3), std::to_string(tc.status));
    if (tc.status == 206) {
      EXPECT_EQ(body, content.substr(10, 10));
    } else if (tc.status == 200) {
      EXPECT_TRUE(body == content);
      EXPECT_EQ(r.header("Content-Range"), "");
    }
  }
}

TEST_F(FileResponse, HeadGetsTheSameHeadAndNoBody) {
  std::string f = d.write("f.txt", "abcdef");
  std::string get_head = serve(f).head;
  conn.stream();
  Response r = serve(f, "head");
  EXPECT_EQ(r.head, get_head);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(conn.c->proto, http_cb);
  EXPECT_EQ(conn.c->proto_data, nullptr);
  EXPECT_FALSE(conn.c->responding);
  EXPECT_FALSE(conn.c->draining);  // stays, as after any other answer
}

TEST_F(FileResponse, CompressedVariantWhenThePlainFileIsMissing) {
  std::string gz = d.write("app.js.gz", "GZDATA");
  set_mtime(gz, 5);
  Response r = serve(d / "app.js");
  // The type follows the name asked for, .js, while the tag below describes the file really sent:
  // time 5 and the 6 bytes of GZDATA.
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(r.has("Content-Encoding: gzip"));
  EXPECT_EQ(r.header("Etag"), "\"5.6\"");
  EXPECT_EQ(conn.stream(), "GZDATA");

  d.write("app.js", "plain");  // the plain file wins whenever it opens
  r = serve(d / "app.js");
  EXPECT_FALSE(r.has("Content-Encoding: gzip"));
  EXPECT_EQ(conn.stream(), "plain");
}

TEST_F(FileResponse, MissingFileGetsPage404OrNotFound) {
  opts.extra_headers = "AA: bb\r\n";
  Response r = serve(d / "none.png");
  EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(r.has("AA: bb"));
  EXPECT_EQ(r.body, "Not found\n");
  EXPECT_FALSE(conn.c->responding);

  std::string page = d.write("404.html", "<p>gone</p>");
  // opts holds only the pointer, so page has to outlive the requests that use it.
  opts.page_404 = page.c_str();
  r = serve(d / "none.png");
  // The page goes out as an ordinary file response, status 200 included.
  EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "image/png");  // from the asked name
  EXPECT_FALSE(r.has("Content-Encoding: gzip"));
  EXPECT_EQ(conn.stream(), "<p>gone</p>");
}

TEST_F(FileResponse, FileOfFourGibibytesIsNotFound) {
  std::string big = d / "big.bin";
  FILE *f = fopen(big.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Cut to 32 bits this size would be 5, and the file would look like a small one that can be
  // sent. Extending with ftruncate writes no data, so the test needs little disk space.
  ASSERT_EQ(ftruncate(fileno(f), (off_t) 0x100000000LL + 5), 0);
  fclose(f);
  Response r = serve(big);
  EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(conn.c->proto, http_cb);
}

TEST_F(FileResponse, BodyEndingShortClosesTheConnection) {
  std::string f = d.write("photo.jpg", pattern(5000));
  Response r = serve(f);
  EXPECT_EQ(r.header("Content-Length"), "5000");
  // The head has already promised 5000 bytes, so the client would take whatever followed the 10
  // real ones as more of this body. Closing is the only way to mark the end.
  ASSERT_EQ(truncate(f.c_str(), 10), 0);  // rewritten meanwhile
  // Created after serve(), so the text searched below comes from the streaming alone.
  LogCapture log(TQ_LOG_DEBUG);
  EXPECT_EQ(conn.stream().size(), 10u);
  EXPECT_TRUE(conn.c->draining);  // the rest of the body never comes
  EXPECT_FALSE(conn.c->responding);
  EXPECT_NE(log.text.find("short"), std::string::npos) << log.text;
}

TEST_F(FileResponse, FileGrownAfterStatSendsOnlyTheAnnouncedBytes) {
  std::string f = d.write("log.txt", "12345");
  serve(f);
  FILE *fp = fopen(f.c_str(), "a");
  fputs("678", fp);
  fclose(fp);
  // Sending 678 as well would put three bytes past Content-Length, where the client expects the
  // next response to start.
  EXPECT_EQ(conn.stream(), "12345");
  EXPECT_FALSE(conn.c->draining);
}

TEST_F(FileResponse, CloseWhileStreamingReleasesTheFile) {
  std::string f = d.write("big.bin", pattern(50000));
  serve(f);
  uint64_t now = 0;
  // One poll moves at most a buffer's worth of the 50000 bytes, so the close below comes in
  // mid-body with the file open.
  tq_call(conn.c, TQ_EV_POLL, &now);
  tq_call(conn.c, TQ_EV_CLOSE, nullptr);  // the leak check sees a lost file
  // Nothing takes over: requests behind it are not answered into the void.
  EXPECT_EQ(conn.c->proto, nullptr);
  EXPECT_EQ(conn.c->proto_data, nullptr);
  EXPECT_FALSE(conn.c->responding);
}

// Requests pipelined behind a streaming file are not answered at the close
// (each answer would open a file and go nowhere): the first file is released
// and the rest stay unparsed, whatever their number.
TEST_F(FileResponse, CloseBehindPipelinedFileRequestsOpensNothingMore) {
  std::string f = d.write("big.bin", pattern(50000));
  // The handler is a plain function pointer, so its lambda cannot capture f; a static can be used
  // without a capture. The assignment stands apart because a static's initialiser runs only once
  // per process.
  static std::string path;
  path = f;
  conn.c->handler = [](tq_conn *c, int ev, void *ev_data, void *) {
    if (ev == TQ_EV_HTTP_MSG) {
      tq_http_serve_file(c, static_cast<tq_http_msg *>(ev_data), path.c_str(), nullptr);
    }
  };
  std::string requests;
  for (int i = 0; i < 20; i++) requests += "GET /big.bin HTTP/1.1\r\n\r\n";
  conn.feed(requests);
  // The first request has taken the connection over, and the other 19 wait behind it.
  EXPECT_EQ(conn.c->proto, static_cb);
  conn.close();  // the leak check sees a lost file
}

TEST_F(FileResponse, UnopenablePathIsLoggedWithoutControlBytes) {
  LogCapture log(TQ_LOG_DEBUG);
  std::string evil = d / "x\nfake line\x7f";
  serve(evil);
  size_t at = log.text.find("NULL [");
  ASSERT_NE(at, std::string::npos) << log.text;
  // Cuts at the first real newline. Were the one in the name logged raw, the line would stop after
  // "x" and the comparison would fail.
  std::string line = log.text.substr(at, log.text.find('\n', at) - at);
  EXPECT_EQ(line, "NULL [" + d.path + "/x\\x0afake line\\x7f]");
}

// A table that records every name it is asked to open and fails them all,
// and whose seek never moves.
struct FakeFs {
  static std::vector<std::string> opened;
  // Counted against the size of opened, so it is relative to the last clear(). With 0 the first
  // open succeeds, since the name is recorded before the test; with 1000 the few opens of a test
  // all fail.
  static int open_ok_calls;  // succeed for names after this many failures
  static void *open(const char *path, int) {
    opened.push_back(path);
    // The handle 1 is only a non-null marker: close, read and seek here ignore it, and nothing may
    // dereference it.
    return opened.size() > (size_t) open_ok_calls ? (void *) 1 : nullptr;
  }
  // Each path looks like a regular file of 100 bytes, so the range 10-19 is satisfiable and gets
  // as far as the seek.
  static int stat(const char *, uint32_t *size, uint32_t *mtime) {
    if (size) *size = 100;
    if (mtime) *mtime = 1;
    return 3;
  }
  static void close(void *) {}
  static size_t read(void *, void *, size_t) { return 0; }
  static size_t seek(void *, uint32_t) { return 0; }
  static const tq_fs table;
};
std::vector<std::string> FakeFs::opened;
int FakeFs::open_ok_calls = 1000;
// The entries are matched by position, so a change to the order of tq_fs must be repeated here. A
// test that reaches one of the null entries would call a null pointer.
const tq_fs FakeFs::table = {FakeFs::stat, nullptr, FakeFs::open, FakeFs::close,
                             FakeFs::read, nullptr, FakeFs::seek, nullptr,
                             nullptr, nullptr};

TEST_F(FileResponse, CompressedNameThatWouldBeCutIsNotTried) {
  opts.fs = &FakeFs::table;
  FakeFs::open_ok_calls = 1000;
  // With ".gz" and the terminating zero, 4092 characters take exactly 4096 bytes and 4093 take
  // 4097, so the two names lie on either side of the limit.
  std::string fits(4092, 'a'), too_long(4093, 'a');
  FakeFs::opened.clear();
  EXPECT_EQ(serve(fits).status(), "HTTP/1.1 404 Not Found");
  // The order matters too: the plain name is tried before the compressed one.
  EXPECT_EQ(FakeFs::opened, (std::vector<std::string>{fits, fits + ".gz"}));
  FakeFs::opened.clear();
  EXPECT_EQ(serve(too_long).status(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(FakeFs::opened, (std::vector<std::string>{too_long}));
}

TEST_F(FileResponse, FailedSeekIsNotSentAsTheRange) {
  opts.fs = &FakeFs::table;
  FakeFs::open_ok_calls = 0;
  EXPECT_EQ(serve("f", "GET", "Range: bytes=0-9\r\n").status(),
            "HTTP/1.1 206 Partial Content");  // position 0 is where it is
  // The read gives none of the 10 promised bytes, so this body ends at once and frees the
  // connection for the second request.
  conn.stream();
  Response r = serve("f", "GET", "Range: bytes=10-19\r\n");
  // The seek reports 0 where 10 was asked for. The check comes before the head is written, so the
  // client gets an error instead of the wrong bytes labelled 10-19.
  EXPECT_EQ(r.status(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(conn.c->proto, http_cb);
  // The setting is static and outlives the test, so it goes back to its initial value for whatever
  // runs next in the process.
  FakeFs::open_ok_calls = 1000;
}

TEST(FilesSsi, RefusesWith501) {
  Conn conn;
  conn.request("GET", "/x.shtml");
  // The refusal is complete within the call: head and body are both in tx, and no later event is
  // needed to finish it.
  tq_http_serve_ssi(conn.c, "/root", "/root/x.shtml");
  Response r(conn.take_tx());
  EXPECT_EQ(r.status(), "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(r.body, "SSI not enabled");
  EXPECT_FALSE(conn.c->responding);
}

}  // namespace
