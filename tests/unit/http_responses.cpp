// What a response owes its request, through the HTTP handler: a HEAD gets
// the head a GET would get and no body (RFC 9110 section 9.3.2); the
// connection stays or closes as the request's version and Connection
// header say (RFC 9112 section 9.3); a Location never carries a line end.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http_wire.h"

namespace {

struct Root {
  std::string path;
  std::string opts_root;
  Root() {
    char tmpl[] = "/tmp/http_responses_XXXXXX";
    path = mkdtemp(tmpl);
    std::ofstream(path + "/a.txt", std::ios::binary) << "hello";
    mkdir((path + "/sub").c_str(), 0755);
    std::ofstream(path + "/sub/b.txt", std::ios::binary) << "b";
    mkdir((path + "/d\r").c_str(), 0755);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void serve(tq_conn *c, tq_http_msg *hm) {
    tq_serve_opts opts = {};
    opts.root = path.c_str();
    tq_http_serve_dir(c, hm, &opts);
  }
};

std::string head_part(const std::string &response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? response : response.substr(0, at + 4);
}

std::string run(Root &root, const std::string &request) {
  Wire w;
  w.answer = [&root](tq_conn *c, tq_http_msg *hm) { root.serve(c, hm); };
  w.feed(request);
  return w.take_tx();
}

// Every kind of response: the HEAD answer is the GET answer's head, and
// the request behind it on the same connection is answered after it; the
// connection stays, after the HEAD of a file too.
TEST(HttpResponses, HeadGetsTheHeadOnly) {
  Root root;
  struct Row {
    const char *what, *uri;
    bool body;  // the GET answer has one here
  };
  const std::vector<Row> rows = {
      {"missing", "/missing", true},
      {"listing", "/sub/", true},
      {"redirect", "/sub", false},
      {"file", "/a.txt", false},  // its body would stream in later events
  };
  const std::string next = "GET /missing HTTP/1.1\r\n\r\n";
  const std::string next_answer = run(root, next);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string get = run(root, std::string("GET ") + row.uri + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(head_part(get) != get, row.body);
    Wire w;
    w.answer = [&root](tq_conn *c, tq_http_msg *hm) { root.serve(c, hm); };
    w.feed(std::string("HEAD ") + row.uri + " HTTP/1.1\r\n\r\n" + next);
    // A file's body would stream in later events; a HEAD has none to stream.
    EXPECT_EQ(w.c->proto, http_cb);
    EXPECT_EQ(w.take_tx(), head_part(get) + next_answer);
    EXPECT_FALSE(w.c->draining);
  }
  // A generated reply of a route, and an error reply.
  for (int status : {200, 500}) {
    Wire w;
    w.answer = [status](tq_conn *c, tq_http_msg *) {
      tq_http_reply(c, status, "", "{\"result\": %d}\n", 123);
    };
    w.feed("HEAD /rest HTTP/1.1\r\n\r\nGET /rest HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                             tq_http_status_code_str(status) +
                             "\r\nContent-Length: 16         \r\n\r\n";
    EXPECT_EQ(w.take_tx(), head + head + "{\"result\": 123}\n");
  }
}

// A target that ended at a CR (a request line without a protocol) names a
// directory: the redirect encodes the CR instead of ending its line there.
TEST(HttpResponses, LocationNeverEndsItsLine) {
  Root root;
  EXPECT_EQ(run(root, "GET /d\r\n\r\n"),
            "HTTP/1.1 301 Moved\r\nLocation: /d%0D/\r\nContent-Length: 0\r\n\r\n");
}

struct PersistRow {
  const char *request_lines;  // after the request line's method and target
  bool keep_alive_line;
  bool closes;
};

// RFC 9112 section 9.3: HTTP/1.1 stays unless the request says close;
// HTTP/1.0 closes unless it asks to stay, and is then told it does. An
// answer after which the connection closes says so (section 9.6).
TEST(HttpResponses, Persistence) {
  const std::vector<PersistRow> rows = {
      {"HTTP/1.1\r\n", false, false},
      {"HTTP/1.1\r\nConnection: close\r\n", false, true},
      {"HTTP/1.1\r\nConnection: Upgrade, Close\r\n", false, true},
      {"HTTP/1.1\r\nConnection: keep-alive\r\n", false, false},
      {"HTTP/1.0\r\n", false, true},
      {"HTTP/1.0\r\nConnection: other\r\n", false, true},
      {"HTTP/1.0\r\nConnection: Keep-Alive\r\n", true, false},
      {"HTTP/1.0\r\nConnection:  keep-alive ,te\r\n", true, false},
      {"HTTP/1.0\r\nConnection: keep-alive, close\r\n", false, true},
  };
  for (const PersistRow &row : rows) {
    SCOPED_TRACE(row.request_lines);
    Wire w;
    w.feed(std::string("GET /a ") + row.request_lines + "\r\nGET /b HTTP/1.1\r\n\r\n");
    const std::string one = std::string("HTTP/1.1 200 OK\r\n") +
                            (row.keep_alive_line ? "Connection: keep-alive\r\n" : "") +
                            (row.closes ? "Connection: close\r\n" : "") +
                            "Content-Length: 1          \r\n\r\nx";
    const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1          \r\n\r\nx";
    EXPECT_EQ(w.take_tx(), row.closes ? one : one + two);
    EXPECT_EQ(w.c->draining, row.closes ? 1u : 0u);
    EXPECT_EQ(w.rx(), "");  // a closing connection drops what follows
    w.feed("GET /c HTTP/1.1\r\n\r\n");
    EXPECT_EQ(w.take_tx(), row.closes ? "" : two);
  }
}

// The connection closes when the response ends, however late that is, and
// every generated head says whether it stays: each of an HTTP/1.0
// keep-alive request that it does, each of a request that asked to close
// that it does not.
TEST(HttpResponses, PersistenceFollowsTheResponse) {
  Wire late;
  late.answer = [](tq_conn *, tq_http_msg *) {};
  late.feed("GET /a HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(late.c->draining);
  tq_http_reply(late.c, 200, "", "x");
  EXPECT_TRUE(late.c->draining);

  // A closing answer says so once, whatever the request asked.
  for (const char *ask : {"HTTP/1.1", "HTTP/1.1\r\nConnection: close", "HTTP/1.0",
                          "HTTP/1.0\r\nConnection: keep-alive"}) {
    SCOPED_TRACE(ask);
    Wire w;
    w.answer = [](tq_conn *c, tq_http_msg *) { tq_http_reply_close(c, 409, "", "busy\n"); };
    w.feed(std::string("POST /u ") + ask + "\r\nContent-Length: 0\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(w.take_tx(), "HTTP/1.1 409 Conflict\r\nConnection: close\r\n"
                           "Content-Length: 5          \r\n\r\nbusy\n");
    EXPECT_TRUE(w.c->draining);
  }

  Root root;
  for (const char *uri : {"/sub/", "/a.txt", "/sub", "/missing"}) {
    SCOPED_TRACE(uri);
    for (const char *method : {"GET", "HEAD"}) {
      for (const char *ask : {"HTTP/1.0\r\nConnection: keep-alive", "HTTP/1.1\r\nConnection: close"}) {
        std::string tx = run(root, std::string(method) + " " + uri + " " + ask + "\r\n\r\n");
        const char *line = ask[7] == '0' ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
        EXPECT_EQ(tx.find(line), tx.find("\r\n")) << tx;
        EXPECT_EQ(tx.find("Connection:"), tx.rfind("Connection:")) << tx;
      }
    }
  }
}

}  // namespace
