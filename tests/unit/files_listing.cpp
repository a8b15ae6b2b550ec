// Listings of large directories, built across loop turns: the page is
// byte for byte what a listing in one step gives, the loop gets turns
// while it is built, a client that leaves mid-listing frees everything, and
// the listing's memory counts towards the buffer budget.
#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "log_capture.h"

namespace {

const char kPageEnd[] =
    "</tbody><tfoot><tr><td colspan=\"3\"><hr></td></tr></tfoot></table>"
    "<address>sovel v.7.9</address></body></html>\n";

// A table of objects in memory: path -> (flags, size, mtime); list yields
// the names of /big in their order. Stats are counted.
struct MemFs {
  struct Obj {
    int flags;
    uint32_t size, mtime;
  };
  static std::map<std::string, Obj> objs;
  static std::vector<std::string> names;
  static size_t stats;
  static int stat(const char *path, uint32_t *size, uint32_t *mtime) {
    stats++;
    auto it = objs.find(path);
    if (it == objs.end()) {
      errno = ENOENT;
      return 0;
    }
    if (size) *size = it->second.size;
    if (mtime) *mtime = it->second.mtime;
    return it->second.flags;
  }
  static void list(const char *dir, tq_fs_entry_fn fn, void *ud) {
    if (strcmp(dir, "/r/big") != 0) return;
    for (const std::string &n : names) fn(n.c_str(), ud);
  }
  static const tq_fs table;
};
std::map<std::string, MemFs::Obj> MemFs::objs;
std::vector<std::string> MemFs::names;
size_t MemFs::stats;
const tq_fs MemFs::table = {MemFs::stat, MemFs::list, nullptr, nullptr,
                            nullptr,     nullptr,     nullptr, nullptr,
                            nullptr,     nullptr};

std::string url_encoded(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += (char) ch;
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string html(const std::string &s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The row of one entry, as the page has it.
std::string row(const std::string &name, bool dir, uint32_t size,
                uint32_t mtime) {
  std::string suffix = dir ? "/" : "";
  std::string t = std::to_string(mtime);
  return "  <tr><td><a href=\"" + url_encoded(name) + suffix + "\">" +
         html(name) + suffix + "</a></td><td name=" + t + ">" + t +
         "</td><td name=" + (dir ? "-1" : std::to_string(size)) + ">" +
         (dir ? "[DIR]" : std::to_string(size)) + "</td></tr>\n";
}

struct Listing : ::testing::Test {
  LogCapture log{TQ_LOG_ERROR};  // the left-out entries' lines
  tq_serve_opts opts = {};
  std::unique_ptr<Conn> conn = std::make_unique<Conn>();
  size_t events = 0;     // poll and write events until the listing ended
  size_t most_added = 0; // the most bytes one event added to tx

  void SetUp() override {
    opts.root = "/r";
    opts.fs = &MemFs::table;
    MemFs::objs.clear();
    MemFs::names.clear();
    MemFs::stats = 0;
    MemFs::objs["/r/big"] = {7, 0, 0};
  }
  // 20,000 entries with names of a camera's length; every 97th a
  // directory, every 1000th one whose stat fails (left out), some with
  // bytes that the link and the text escape. Returns the rows in order.
  std::string fill(size_t count = 20000) {
    std::string rows;
    for (size_t i = 0; i < count; i++) {
      char name[96];
      snprintf(name, sizeof(name), "capture_2024-05-17_%06zu_workshop-camera%s.jpeg",
               i, i % 500 == 0 ? " <&\"copy\">" : "");
      MemFs::names.push_back(name);
      if (i % 1000 == 999) continue;  // stat fails
      bool dir = i % 97 == 0;
      uint32_t size = (uint32_t) (i * 7919u % 5000000u), mtime = 1700000000u + (uint32_t) i;
      MemFs::objs["/r/big/" + std::string(name)] = {dir ? 7 : 3, size, mtime};
      rows += row(name, dir, size, mtime);
    }
    return rows;
  }
  // Drives the listing as the loop would, tx taken whole after every event
  // (write events when `writes`, else poll events).
  std::string drive(bool writes = false) {
    std::string out = conn->take_tx();
    uint64_t now = 0;
    long sent = 1;
    for (events = 0; conn->c->responding && events < 1000000; events++) {
      if (writes) {
        tq_call(conn->c, TQ_EV_WRITE, &sent);
      } else {
        tq_call(conn->c, TQ_EV_POLL, &now);
      }
      most_added = std::max(most_added, conn->c->tx.length);
      out += conn->take_tx();
    }
    EXPECT_EQ(conn->c->proto, http_cb);
    return out;
  }
  std::string get(const std::string &uri, bool writes = false) {
    tq_http_serve_dir(conn->c, conn->request("GET", uri), &opts);
    return drive(writes);
  }
};

// The page of a listing without entries gives the page start; the large
// one is that start, the rows in the table's order, and the page end.
TEST_F(Listing, LargeListingIsByteForByteTheOneStepPage) {
  opts.extra_headers = "AA: bb\r\n";
  Response empty(get("/big/"));
  ASSERT_EQ(empty.status(), "HTTP/1.1 200 OK");
  ASSERT_EQ(events, 0u) << "an empty listing ends in the request's turn";
  std::string start = empty.body.substr(0, empty.body.size() - strlen(kPageEnd));

  std::string rows = fill();
  for (bool writes : {false, true}) {
    log.text.clear();
    std::string out = get("/big/", writes);
    std::string body = start + rows + kPageEnd;
    ASSERT_GT(body.size(), 3800000u);
    std::string len = std::to_string(body.size());
    EXPECT_EQ(out.substr(0, out.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "AA: bb\r\nContent-Length: " +
                  len + std::string(8 - len.size(), ' ') + "\r\n\r\n");
    EXPECT_TRUE(Response(out).body == body) << "the body differs";
    EXPECT_EQ(out.size(), empty.head.size() + body.size());
    EXPECT_NE(log.text.find("stat(/r/big/capture_2024-05-17_000999_workshop-camera.jpeg): 2\n"),
              std::string::npos);
    EXPECT_FALSE(conn->c->responding);
    EXPECT_FALSE(conn->c->streaming);
  }
}

// The request's turn and every later one do a bounded part: the stats are
// spread over many turns with nothing in tx (the head cannot go before the
// length is known), then the rows go out a piece at a time.
TEST_F(Listing, TheLoopGetsTurnsWhileTheListingIsBuilt) {
  fill();
  tq_http_serve_dir(conn->c, conn->request("GET", "/big/"), &opts);
  EXPECT_NE(conn->c->proto, http_cb);
  EXPECT_TRUE(conn->c->responding);
  EXPECT_EQ(conn->c->tx.length, 0u);
  EXPECT_TRUE(conn->c->streaming) << "the loop must not sleep between turns";
  EXPECT_LT(MemFs::stats, 1000u) << "stats in the request's turn";
  size_t held = 0;  // the names and their sizes, times and kinds
  for (const std::string &n : MemFs::names) held += n.size() + 10;
  EXPECT_LT(conn->mgr.buffer_total, held + 16384) << "no room kept from growth";
  std::string out = drive();
  EXPECT_GT(events, 50u);
  EXPECT_LT(most_added, 70000u);
  Response r(out);
  EXPECT_EQ(std::stoul(r.header("Content-Length")), r.body.size());
}

// A client that goes during the stats or during the rows: the close frees
// the snapshot (LeakSanitizer would see it) and gives its memory back to
// the budget's count.
TEST_F(Listing, AClientThatLeavesMidListingFreesEverything) {
  fill();
  for (size_t turns : {0, 10, 100, 120}) {
    SCOPED_TRACE(turns);
    conn = std::make_unique<Conn>();
    size_t before = conn->mgr.buffer_total;
    tq_http_serve_dir(conn->c, conn->request("GET", "/big/"), &opts);
    EXPECT_GT(conn->mgr.buffer_total, before + 1000000) << "the snapshot counts";
    uint64_t now = 0;
    for (size_t i = 0; i < turns; i++) {
      tq_call(conn->c, TQ_EV_POLL, &now);
      conn->take_tx();
    }
    EXPECT_TRUE(conn->c->responding);
    conn->close(turns % 20 == 0);
    EXPECT_EQ(conn->mgr.buffer_total, before);
  }
}

// A snapshot that would grow past the budget fails the connection with a
// line at level 1, counted with the budget's other failures; nothing of
// the page goes out.
TEST_F(Listing, ASnapshotPastTheBudgetFailsTheConnection) {
  fill();
  conn->mgr.limits.buffer_budget = 256 * 1024;
  tq_http_serve_dir(conn->c, conn->request("GET", "/big/"), &opts);
  EXPECT_TRUE(conn->c->closing);
  EXPECT_EQ(conn->c->tx.length, 0u);
  EXPECT_EQ(conn->c->proto, http_cb);
  EXPECT_EQ(conn->mgr.buffer_total, 0u);
  EXPECT_NE(log.text.find("buffer budget exceeded"), std::string::npos);
  EXPECT_EQ(conn->mgr.counters.budget_failed, 1u);
}

void serve(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  if (ev != TQ_EV_HTTP_MSG) return;
  const tq_serve_opts *opts = (const tq_serve_opts *) fn_data;
  tq_http_msg *hm = (tq_http_msg *) ev_data;
  if (tq_vcmp(&hm->uri, "/rest") == 0) {
    return tq_http_reply(c, 200, "", "{}\n");
  }
  tq_http_serve_dir(c, hm, opts);
}

// Through the HTTP handler: HEAD gets the head a GET gets, after all the
// stats it needs, and no body; the request behind it is answered next.
TEST_F(Listing, HeadOfALargeListing) {
  fill(5000);
  conn->c->handler = serve;
  conn->c->handler_data = &opts;
  conn->c->responding = 0;
  conn->feed("GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n");
  Response full(drive());
  ASSERT_EQ(std::stoul(full.header("Content-Length")), full.body.size());
  long zero = 0;
  tq_call(conn->c, TQ_EV_READ, &zero);

  conn->feed("HEAD /big/ HTTP/1.1\r\nHost: x\r\n\r\nGET /rest HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(conn->c->responding);
  std::string out = drive();
  EXPECT_GT(events, 5u);
  EXPECT_EQ(out, full.head);
  tq_call(conn->c, TQ_EV_READ, &zero);  // the loop's look at waiting requests
  EXPECT_EQ(Response(conn->take_tx()).body, "{}\n");
}

// Requests pipelined behind a listing in progress are not started at the
// close: nothing could answer them, and each would take the connection
// again during its close.
TEST_F(Listing, RequestsWaitingAtTheCloseStartNoListing) {
  fill(2000);
  conn->c->handler = serve;
  conn->c->handler_data = &opts;
  conn->c->responding = 0;
  std::string req = "GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many;
  for (int i = 0; i < 20; i++) many += req;
  size_t before = conn->mgr.buffer_total;
  conn->feed(many);
  EXPECT_NE(conn->c->proto, http_cb);
  MemFs::stats = 0;
  conn->close();
  EXPECT_EQ(MemFs::stats, 0u);
  EXPECT_EQ(conn->mgr.buffer_total, before);
}

// The posix table's directory is read across turns too, in its stream's
// order, which is the order the table's list gives.
TEST_F(Listing, RealDirectoryReadAcrossTurns) {
  TempDir d;
  std::string root = d.mkdir("root");
  for (int i = 0; i < 5000; i++) {
    d.write("root/file_" + std::to_string(i) + "_with a name of some length.txt",
            std::string((size_t) i % 7, 'x'));
  }
  d.mkdir("root/sub");
  opts.root = root.c_str();
  opts.fs = nullptr;
  std::vector<std::string> order;
  tq_fs_posix.list(root.c_str(), [](const char *name, void *ud) {
    ((std::vector<std::string> *) ud)->push_back(name);
  }, &order);
  ASSERT_EQ(order.size(), 5001u);
  std::string rows;
  for (const std::string &name : order) {
    uint32_t size = 0, mtime = 0;
    int flags = tq_fs_posix.stat((root + "/" + name).c_str(), &size, &mtime);
    rows += row(name, (flags & TQ_FS_IS_DIR) != 0, size, mtime);
  }
  std::string body = Response(get("/")).body;
  EXPECT_GT(events, 2u);
  size_t at = body.find("[DIR]</td></tr>\n") + strlen("[DIR]</td></tr>\n");
  EXPECT_TRUE(body.substr(at) == rows + kPageEnd) << "rows differ";
}

}  // namespace
