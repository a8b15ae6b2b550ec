// Directory serving: ".." removal, URI to path below the root (a jail),
// redirects, index files and the HTML listing.
#include <errno.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "log_capture.h"

namespace {

// The removal works on the text and does not resolve the path: ".." and the separators around it
// go, but the name before them stays, so "a/b/../c" gives "a/b/c" and not "a/c". Of a run of
// separators the first is kept, whichever kind it is, as "a//../..\c" giving "a/c" shows. A
// segment that merely contains dots, such as "..b" or "...", is left alone.
TEST(FilesDir, RemoveDoubleDots) {
  static const char *const cases[][2] = {
      {"a/b/../c", "a/b/c"},
      {"a//../..\\c", "a/c"},
      {"a/..", "a/"},
      {"a/b/..", "a/b/"},
      {"a/../../../", "a/"},
      {"/y//f", "/y/f"},
      {"a\\..\\b", "a\\b"},
      {"a/./b", "a/./b"},  // "." stays
      {"a/..b/c..", "a/..b/c.."},
      {"a/.../b", "a/.../b"},
      {"../a", "../a"},  // only after a separator
      {"", ""},
  };
  for (const auto &tc : cases) {
    char buf[64];
    // The function edits its argument in place, so the literal needs a writable copy.
    snprintf(buf, sizeof(buf), "%s", tc[0]);
    tq_remove_double_dots(buf);
    EXPECT_STREQ(buf, tc[1]) << tc[0];
  }
}

// All requests of a test go through the one connection, so an answer that left it streaming or
// with bytes in tx would show up in the next one.
struct DirServing : ::testing::Test {
  TempDir d;
  std::string root;
  tq_serve_opts opts = {};
  Conn conn;

  void SetUp() override {
    root = d.mkdir("root");
    // opts borrows the characters of root. A test that points opts.root elsewhere must keep that
    // string alive for as long as requests use it.
    opts.root = root.c_str();
  }
  // Serves the URI and returns the whole response, body included.
  std::string get(const std::string &uri, const std::string &method = "GET") {
    tq_http_serve_dir(conn.c, conn.request(method, uri), &opts);
    std::string out = conn.take_tx();
    // A file's body is still to be streamed when the call returns, which static_cb as protocol
    // handler shows. Listings, redirects and errors are already complete in tx. The head has to be
    // taken first, because stream() drains the same buffer.
    if (conn.c->proto == static_cb) out += conn.stream();
    return out;
  }
  // The path the URI resolves to, as the verbose trace of uri_to_path2
  // reports it.
  std::string resolve(const std::string &uri) {
    // The capture has to be in place before the request, as the path is read from what that
    // request logs.
    LogCapture log(TQ_LOG_VERBOSE);
    get(uri);
    size_t at = log.text.find("uri_to_path2");
    // This is also the expected result for a URI that matches no element of the root list.
    if (at == std::string::npos) return "(no trace)";
    at = log.text.find(" -> ", at);
    // The path ends at the last blank of the line, not at the first one after the arrow, so a path
    // with blanks such as "/a b.txt" comes out whole.
    size_t end = log.text.rfind(' ', log.text.find('\n', at));
    return log.text.substr(at + 4, end - at - 4);
  }
};

// Escapes are decoded before ".." is removed and trailing slashes are trimmed. A "+" stays as it
// is, since it stands for a blank in form data and not in a path.
TEST_F(DirServing, MapsUrisBelowTheRoot) {
  static const char *const cases[][2] = {
      {"/css/app.css", "/css/app.css"},
      {"/a%20b.txt", "/a b.txt"},
      {"/a+b", "/a+b"},
      {"/x/../../etc/passwd", "/x/etc/passwd"},
      {"/sub/", "/sub"},
      {"/sub//", "/sub"},
      {"/ab%zz/cd", "/ab"},  // ends where the malformed escape is
      {"/ab%2", "/ab"},
      {"/ab%", "/ab"},
      {"/a%00b", "/a"},      // a decoded NUL ends the path
      {"/", ""},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(resolve(tc[0]), root + tc[1]) << tc[0];
  }
}

// The ".." removal passes over a root of plain spelling; a root of any
// other spelling, taken in turns with a plain one, still has the removal
// run over all of the path.
TEST_F(DirServing, RootOfAnySpellingResolvesAsAWholePath) {
  const std::string roots[] = {root, root + "/", root + "//", root + "/.", root + "/./",
                               root + "/..", root + "/x/..", root + "\\", root + "/.x",
                               "/" + root, root + "/a.b", root};
  const char *const uris[] = {"/a.txt", "/../a", "//a", "/.x", "/..", "/", "/a/"};
  for (const std::string &r : roots) {
    opts.root = r.c_str();
    for (const char *uri : uris) {
      // The root and the URI are joined with a single slash of the test's own, hence uri + 1.
      std::string whole = r + "/" + std::string(uri + 1);
      std::vector<char> buf(whole.begin(), whole.end());
      buf.push_back('\0');
      // The expected path comes from running the removal over the whole joined string and then
      // trimming slashes. For a root ending in "/x/.." and the URI "/../a" the joined end is
      // "/x/..//../a", which becomes "/x/a".
      tq_remove_double_dots(buf.data());
      std::string want(buf.data());
      while (want.size() > 1 && want.back() == '/') want.pop_back();
      if (std::string(uri) == "/") continue;  // not stat'ed, not traced the same
      EXPECT_EQ(resolve(uri), want) << r << " " << uri;
    }
  }
  // The strings in roots end with this test body, so opts goes back to the fixture's own string.
  opts.root = root.c_str();
}

TEST_F(DirServing, MalformedEscapeLeavesNoGarbageInTheLog) {
  LogCapture log(TQ_LOG_DEBUG);
  get("/ab%zzcdefgh");
  // The bracket right after "/ab" is the point of the check: nothing of the undecoded rest may
  // follow the place where decoding stopped.
  EXPECT_NE(log.text.find("NULL [" + root + "/ab]\n"), std::string::npos)
      << log.text;
}

// Whatever the spelling of "..", the path stays below the root, and the file
// beside the root is never sent.
TEST_F(DirServing, NoUriLeavesTheRoot) {
  d.write("secret.txt", "TOPSECRET");
  d.mkdir("root/sub");
  d.write("root/sub/in.txt", "inside");
  // The spellings vary what is escaped (dots, separators or both), the kind of separator, the
  // depth and the place of a decoded NUL. Those with "%25" decode once to a literal "%2e" or
  // "%00", which must then remain an ordinary name.
  static const char *const hostile[] = {
      "/../secret.txt",          "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",      "/%2E%2E%2Fsecret.txt",
      "/.%2e/secret.txt",        "/%2e./secret.txt",
      "/..\\secret.txt",         "/..%5csecret.txt",
      "/%5c..%5csecret.txt",     "//../secret.txt",
      "/%2f%2e%2e%2fsecret.txt", "/sub/../../secret.txt",
      "/sub/..%2f..%2fsecret.txt", "/sub%2f..%2f..%2fsecret.txt",
      "/a/..//../secret.txt",    "/....//secret.txt",
      "/.../secret.txt",         "/..",
      "/../",                    "/%2e%2e",
      "/%2e%2e%2f",              "/sub/..",
      "/..%00/secret.txt",       "/%00/../secret.txt",
      "/sub%00/../../secret.txt", "/..%2500/secret.txt",
      "/%252e%252e/secret.txt",  "/..%c0%afsecret.txt",
      "/../../../../../../../../../../../../etc/passwd",
  };
  for (const char *uri : hostile) {
    SCOPED_TRACE(uri);
    std::string path = resolve(uri);
    ASSERT_EQ(path.compare(0, root.size(), root), 0) << path;
    std::string rest = path.substr(root.size());
    // The prefix check alone would accept a sibling whose name merely begins like the root, such
    // as "rootx", so whatever follows the root must start with a slash.
    EXPECT_TRUE(rest.empty() || rest[0] == '/') << path;
    // The added slash lets a ".." at the very end match too: "/.." becomes "/../". The four
    // patterns cover both separators on either side.
    for (const char *seg : {"/../", "/..\\", "\\../", "\\..\\"}) {
      EXPECT_EQ((rest + "/").find(seg), std::string::npos) << path;
    }
    std::string response = get(uri);
    EXPECT_EQ(response.find("TOPSECRET"), std::string::npos);
    // request() sets responding anew each time, so a clear flag shows that this answer was
    // finished.
    EXPECT_FALSE(conn.c->responding);
  }
}

TEST_F(DirServing, UriOutsideEveryRootElementIsNotFound) {
  opts.extra_headers = "AA: bb\r\n";
  // Without a leading slash the URI matches no element, and the 404 still carries the extra
  // headers.
  Response r(get("x"));
  EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(r.has("AA: bb"));
  EXPECT_EQ(r.body, "Not found\n");

  // The matched prefix is replaced by the directory and not kept, so "/b/f" becomes "/y/f".
  opts.root = "/a=/x,/b=/y";
  EXPECT_EQ(resolve("/b/f"), "/y/f");
  EXPECT_EQ(resolve("/c"), "(no trace)");
  EXPECT_EQ(Response(get("/c")).status(), "HTTP/1.1 404 Not Found");
  opts.root = "/=/x,/a=/y";  // the last matching element wins
  EXPECT_EQ(resolve("/a/f"), "/y/f");
  // Order decides, not the length of the prefix: here "/" comes last and wins over the longer
  // "/a", so the "a" stays in the path.
  opts.root = "/a=/y,/=/x";
  EXPECT_EQ(resolve("/a/f"), "/x/a/f");
  opts.root = "/x=";  // no directory after '=': the whole element is one
  EXPECT_EQ(resolve("/f"), "/x/f");
}

TEST_F(DirServing, DirectoryWithoutSlashIsRedirected) {
  d.mkdir("root/sub");
  opts.extra_headers = "AA: bb\r\n";  // not on redirects
  EXPECT_EQ(get("/sub"),
            "HTTP/1.1 301 Moved\r\nLocation: /sub/\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(conn.c->responding);
  // Location repeats the URI as it was sent. "%75" is "u", so the directory found is "sub", yet
  // the escape is not decoded in the answer.
  EXPECT_EQ(Response(get("/s%75b")).header("Location"), "/s%75b/");
}

TEST_F(DirServing, IndexFiles) {
  d.mkdir("root/a");
  d.write("root/a/index.html", "<h1>a</h1>");
  // With both files present the plain one is served. The different contents tell which was chosen.
  d.write("root/a/index.html.gz", "GZ");
  Response r(get("/a/"));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<h1>a</h1>");

  d.mkdir("root/b");
  d.write("root/b/index.html.gz", "GZ");
  r = Response(get("/b/"));
  // The type is that of the name without ".gz"; the compression is told by Content-Encoding alone.
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.has("Content-Encoding: gzip"));
  EXPECT_EQ(r.body, "GZ");

  d.mkdir("root/c");
  d.write("root/c/index.shtml", "S");
  r = Response(get("/c/"));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "S");
  // Once the pattern matches, an .shtml file is refused instead of being sent as plain text,
  // whether it was found as an index or asked for by name.
  opts.ssi_glob = "#.shtml";
  EXPECT_EQ(Response(get("/c/")).body, "SSI not enabled");
  d.write("root/page.shtml", "P");
  EXPECT_EQ(Response(get("/page.shtml")).status(),
            "HTTP/1.1 501 Not Implemented");

  d.mkdir("root/e");
  r = Response(get("/e/"));
  EXPECT_NE(r.body.find("<title>Index of /e/</title>"), std::string::npos);
}

size_t content_length(const Response &r) {
  // std::stoul throws on an empty string, so a missing header fails the test instead of reading as
  // 0.
  return (size_t) std::stoul(r.header("Content-Length"));
}

TEST_F(DirServing, ListingOfARealDirectory) {
  d.mkdir("root/img");
  std::string f = d.write("root/a b.txt", "twelve bytes");
  set_mtime(f, 1700000000);
  d.write("root/.hidden", "");
  // HEAD, which the HTTP handler notes, is in tests/unit/http_head.cpp.
  for (const char *method : {"GET"}) {
    Response r(get("/", method));
    EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(content_length(r), r.body.size());
    for (const char *row : {
             "<tr><td><a href=\"img/\">img/</a></td>",
             "<td name=-1>[DIR]</td></tr>",
             "<tr><td><a href=\"a%20b.txt\">a b.txt</a></td>"
             "<td name=1700000000>1700000000</td><td name=12>12</td></tr>\n",
             "<a href=\".hidden\">.hidden</a>",
         }) {
      EXPECT_NE(r.body.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(r.body.find("href=\".\""), std::string::npos);
    // Equal first and last positions mean that the parent row is not repeated, although reading a
    // real directory also yields "..".
    EXPECT_EQ(r.body.find("href=\"..\">"), r.body.rfind("href=\"..\">"));
    EXPECT_FALSE(conn.c->responding);
    EXPECT_FALSE(conn.c->draining);
  }
}

TEST_F(DirServing, MissingRootGetsAListingWithTheParentRowOnly) {
  std::string missing = d / "missing";
  opts.root = missing.c_str();
  Response r(get("/"));
  EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
  // Entry rows start with "<tr><td>", while the ruled line in the table head has a colspan and
  // does not match. The parent row being the last match means no entry follows it.
  EXPECT_EQ(r.body.find("<tr><td><a href=\"..\">"), r.body.rfind("<tr><td>"));
  EXPECT_EQ(content_length(r), r.body.size());
}

// A URI that resolves to a missing root itself must not reach the file
// beside it that the precompressed lookup would name (found by fuzzing).
TEST_F(DirServing, MissingRootIsNotServedFromItsCompressedNeighbour) {
  std::string missing = d / "missing";
  opts.root = missing.c_str();
  // Appending ".gz" to the root's own path gives this file, which lies beside the root and not in
  // it.
  d.write("missing.gz", "OUTSIDE");
  for (const char *uri : {"/%00", "/x/..", "/%2e%2e", "/%00/"}) {
    std::string out = get(uri);
    EXPECT_EQ(out.find("OUTSIDE"), std::string::npos) << uri;
    EXPECT_EQ(Response(out).status(), "HTTP/1.1 404 Not Found") << uri;
  }
}

// A table whose objects are a map: path -> (flags, size, mtime); list
// yields the names given, in order.
struct FakeFs {
  struct Obj {
    int flags;
    uint32_t size, mtime;
  };
  // The table holds plain functions, so their data has to be static. It outlives a test, and
  // FakeListing clears it before the next.
  static std::map<std::string, Obj> objs;
  static std::vector<std::string> names, stats;
  static size_t repeat;  // list yields names this many times
  static int stat(const char *path, uint32_t *size, uint32_t *mtime) {
    stats.push_back(path);
    auto it = objs.find(path);
    if (it == objs.end()) {
      // The server logs errno after a failed stat, so the fake has to set it as a real one would.
      errno = ENOENT;
      return 0;
    }
    if (size) *size = it->second.size;
    if (mtime) *mtime = it->second.mtime;
    return it->second.flags;
  }
  // The directory asked for is ignored: any listing yields the same names, including those without
  // an object.
  static void list(const char *, tq_fs_entry_fn fn, void *ud) {
    for (size_t i = 0; i < repeat; i++) {
      for (const std::string &n : names) fn(n.c_str(), ud);
    }
  }
  static void *open(const char *, int) { return nullptr; }
  static const tq_fs table;
};
std::map<std::string, FakeFs::Obj> FakeFs::objs;
std::vector<std::string> FakeFs::names, FakeFs::stats;
size_t FakeFs::repeat = 1;
const tq_fs FakeFs::table = {FakeFs::stat, FakeFs::list, FakeFs::open, nullptr,
                             nullptr,      nullptr,      nullptr,      nullptr,
                             nullptr,      nullptr};

const char kPageStartTail[] =
    "<style>th,td {text-align: left; padding-right: 1em; font-family: "
    "monospace; }</style></head><body><h1>Index of ";
// Dates and sizes are sorted by the number in the cell's name attribute, and names by their text,
// as their cells have no such attribute. A size of -1 marks a directory and groups it apart from
// the files. Without a hash in the address the start is column 2 with the largest first.
const char kScript[] =
    "<script>function srt(tb, sc, so, d) {var tr = Array.prototype.slice.call("
    "tb.rows, 0),tr = tr.sort(function (a, b) { var c1 = a.cells[sc], c2 = "
    "b.cells[sc],n1 = c1.getAttribute('name'), n2 = c2.getAttribute('name'), "
    "t1 = a.cells[2].getAttribute('name'), t2 = b.cells[2].getAttribute('name'"
    "); return so * (t1 < 0 && t2 >= 0 ? -1 : t2 < 0 && t1 >= 0 ? 1 : n1 ? "
    "parseInt(n2) - parseInt(n1) : c1.textContent.trim().localeCompare("
    "c2.textContent.trim())); });for (var i = 0; i < tr.length; i++) "
    "tb.appendChild(tr[i]); if (!d) window.location.hash = ('sc=' + sc + "
    "'&so=' + so); };window.onload = function() {var tb = "
    "document.getElementById('tb');var m = /sc=([012]).so=(1|-1)/.exec("
    "window.location.hash) || [0, 2, 1];var sc = m[1], so = m[2]; "
    "document.onclick = function(ev) { var c = ev.target.rel; if (c) {if (c "
    "== sc) so *= -1; srt(tb, c, so); sc = c; ev.preventDefault();}};srt(tb, "
    "sc, so, true);}</script>";
const char kTableHead[] =
    "</h1><table cellpadding=\"0\"><thead><tr><th><a href=\"#\" rel=\"0\">Name"
    "</a></th><th><a href=\"#\" rel=\"1\">Modified</a></th><th><a href=\"#\" "
    "rel=\"2\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr></thead>"
    "<tbody id=\"tb\">\n"
    "  <tr><td><a href=\"..\">..</a></td><td name=-1></td><td name=-1>[DIR]"
    "</td></tr>\n";
const char kPageEnd[] =
    "</tbody><tfoot><tr><td colspan=\"3\"><hr></td></tr></tfoot></table>"
    "<address>sovel v.7.9</address></body></html>\n";

struct FakeListing : DirServing {
  // This replaces the base SetUp, so no root is made on disk and "/r" exists only in the fake.
  void SetUp() override {
    opts.root = "/r";
    opts.fs = &FakeFs::table;
    FakeFs::objs.clear();
    FakeFs::names.clear();
    FakeFs::stats.clear();
    FakeFs::repeat = 1;
  }
};

TEST_F(FakeListing, WholePageByteForByte) {
  FakeFs::objs["/r/d <x>"] = {7, 0, 0};
  FakeFs::objs["/r/d <x>/img"] = {7, 4096, 20};
  // This is the largest uint32_t. Printed as a signed number it would read -1, the mark of a
  // directory.
  FakeFs::objs["/r/d <x>/a&b\"<i>.txt"] = {3, 4294967295u, 4294967295u};
  // "gone" has no object, so its stat fails, and the 4090-character name does not fit in a path.
  // Both are logged and get no row, and the listing goes on to the last name.
  FakeFs::names = {"img", "gone", std::string(4090, 'n'), "a&b\"<i>.txt"};
  opts.extra_headers = "AA: bb\r\n";
  LogCapture log(TQ_LOG_ERROR);
  Response r(get("/d%20%3Cx%3E/"));
  std::string title = "/d &lt;x&gt;/";
  std::string body =
      std::string("<!DOCTYPE html><html><head><title>Index of ") + title +
      "</title>" + kScript + kPageStartTail + title + kTableHead +
      "  <tr><td><a href=\"img/\">img/</a></td><td name=20>20</td>"
      "<td name=-1>[DIR]</td></tr>\n"
      "  <tr><td><a href=\"a%26b%22%3ci%3e.txt\">a&amp;b&quot;&lt;i&gt;.txt</a>"
      "</td><td name=4294967295>4294967295</td><td name=4294967295>4294967295"
      "</td></tr>\n" +
      kPageEnd;
  EXPECT_EQ(r.body, body);
  std::string len = std::to_string(body.size());
  // The length is padded with blanks to eight characters. This check also keeps the unsigned 8 -
  // len.size() below from wrapping.
  ASSERT_LE(len.size(), 8u);
  EXPECT_EQ(r.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "AA: bb\r\nContent-Length: " +
                len + std::string(8 - len.size(), ' ') + "\r\n\r\n");
  EXPECT_FALSE(conn.c->responding);
  // The number is errno; ENOENT is 2.
  EXPECT_NE(log.text.find(" stat(/r/d <x>/gone): 2\n"), std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find(std::string(4090, 'n') + " truncated\n"),
            std::string::npos);
}

TEST_F(FakeListing, RootUriIsNotStatted) {
  get("/");
  for (const std::string &p : FakeFs::stats) EXPECT_NE(p, "/r") << p;
  EXPECT_EQ(FakeFs::stats.front(), "/r/index.html");
}

TEST_F(FakeListing, IndexNameThatWouldBeCutIsNotAskedFor) {
  // "/index.html" fits behind this directory only in part.
  std::string dir = "/r/" + std::string(4086, 'd');
  FakeFs::objs[dir] = {7, 0, 0};
  FakeFs::objs[dir + "/index"] = {3, 1, 1};
  Response r(get("/" + std::string(4086, 'd') + "/"));
  for (const std::string &p : FakeFs::stats) {
    // The message is built only on failure, when p has at least 4095 characters, so p.size() - 20
    // cannot wrap.
    EXPECT_LT(p.size(), 4095u) << p.substr(p.size() - 20);
  }
  EXPECT_NE(r.body.find("<title>Index of /ddd"), std::string::npos);
}

// A body of 10^8 bytes or more cannot be announced in the head's field.
TEST_F(FakeListing, TooLargeListingIsAnsweredWith500) {
  std::string name(1300, '&');  // 3900 bytes of link, 6500 of shown name
  FakeFs::objs["/r/big"] = {7, 0, 0};
  FakeFs::objs["/r/big/" + name] = {3, 1, 1};
  FakeFs::names = {name};
  // That is 10000 rows of at least 3900 + 6500 = 10400 bytes, over 104 million in all. Such a
  // length has nine digits and the field holds eight.
  FakeFs::repeat = 100000000 / 10000;
  // Room for the whole body up front: the test measures the listing, not
  // the buffer's growth.
  ASSERT_EQ(tq_iobuf_resize(&conn.c->tx, 101000000), 1);
  Response r(get("/big/"));
  EXPECT_EQ(r.status(), "HTTP/1.1 500 Internal Server Error");
  // The error must replace the listing written so far, not follow it: the length matches the body
  // and no trace of the page is left.
  EXPECT_EQ(content_length(r), r.body.size());
  EXPECT_EQ(r.body.find("<html>"), std::string::npos);
  EXPECT_FALSE(conn.c->responding);
}

}  // namespace
