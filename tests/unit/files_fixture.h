// Shared pieces of the file-serving tests: a temporary directory, a
// connection answering a request parsed from text, and a response split
// into head and body.
#ifndef TQ_TESTS_FILES_FIXTURE_H
#define TQ_TESTS_FILES_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conn_fixture.h"
#include "internal.h"
#include "net.h"

// Seconds the file cache's clock runs ahead of time(2) in these tests
// (tests/unit/files_clock.cpp): 0 but in a test that sets it back to 0.
extern uint32_t files_clock_ahead;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/files_test_XXXXXX";
    const char *p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path = p != nullptr ? p : "/nonexistent";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string &rel) const {
    return path + "/" + rel;
  }
  std::string write(const std::string &rel, const std::string &content) const {
    std::string p = *this / rel;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string mkdir(const std::string &rel) const {
    std::string p = *this / rel;
    ::mkdir(p.c_str(), 0755);
    return p;
  }
};

inline void set_mtime(const std::string &path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  utimes(path.c_str(), tv);
}

// A connection as the HTTP handler leaves it while a request is answered:
// accepted, responding, http_cb as protocol handler. Its close at the end
// closes a file that is still streaming.
struct Conn : TestConn<> {
  std::string request_text;
  tq_http_msg hm;

  std::string raw_uri;

  Conn() { as_http(); }
  // The parsed request. The parser refuses a target with an encoded NUL;
  // the responders are public and must stay inside the root with one all
  // the same, so such a URI is put into a request parsed with "/".
  tq_http_msg *request(const std::string &method, const std::string &uri,
                       const std::string &headers = "") {
    bool nul = uri.find("%00") != std::string::npos;
    raw_uri = uri;
    request_text = method + " " + (nul ? "/" : uri) + " HTTP/1.1\r\n" + headers + "\r\n";
    EXPECT_GT(tq_http_parse(request_text.data(), request_text.size(), &hm), 0);
    if (nul) hm.uri = tq_str_n(raw_uri.data(), raw_uri.size());
    c->responding = 1;
    return &hm;
  }
  // Drives the file streamer as the poll loop would, draining tx between
  // events; returns the body bytes and checks every piece fits the buffer.
  std::string stream(int ev = TQ_EV_POLL, size_t max_events = 100000) {
    std::string body;
    uint64_t now = 0;
    long sent = 0;
    for (size_t i = 0; i < max_events && c->proto == static_cb; i++) {
      if (ev == TQ_EV_POLL) {
        tq_call(c, TQ_EV_POLL, &now);
      } else {
        tq_call(c, TQ_EV_WRITE, &sent);
      }
      EXPECT_LE(c->tx.length, c->tx.capacity);
      body += take_tx();
    }
    EXPECT_NE(c->proto, static_cb) << "body did not end";
    return body;
  }
};

// Head and body of one response text.
struct Response {
  std::string head, body;
  explicit Response(const std::string &s) {
    size_t at = s.find("\r\n\r\n");
    head = at == std::string::npos ? s : s.substr(0, at + 4);
    body = at == std::string::npos ? "" : s.substr(at + 4);
  }
  std::string status() const { return head.substr(0, head.find("\r\n")); }
  bool has(const std::string &line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
  // The value of a header, trailing blanks removed; "" when absent.
  std::string header(const std::string &name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    std::string v = head.substr(at, head.find("\r\n", at) - at);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
};

#endif  // TQ_TESTS_FILES_FIXTURE_H
