// Generated replies, reason texts and URI matching.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../net/core/core.h"
#include "conn_fixture.h"
#include "log_capture.h"

namespace {

using Conn = TestConn<>;

// The length value fills a field of 11 characters, digits first and then spaces: "16" is followed
// by nine. The expected strings must keep these spaces, since whole replies are compared.
TEST(HttpReply, HeadAndPatchedLength) {
  struct Row {
    int code;
    const char *headers;
    std::string want;
  };
  const std::string body = "{\"result\": 123}\n";
  // Null headers must give the same head as an empty string. Extra header lines bring their own
  // CRLF and land before Content-Length.
  const std::vector<Row> rows = {
      {200, "", "HTTP/1.1 200 OK\r\nContent-Length: 16         \r\n\r\n" + body},
      {200, nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 16         \r\n\r\n" + body},
      {404, "AA: bb\r\nCC: dd\r\n",
       "HTTP/1.1 404 Not Found\r\nAA: bb\r\nCC: dd\r\nContent-Length: 16         \r\n\r\n" + body},
  };
  for (const Row &row : rows) {
    Conn k;
    // Set by hand, as no request was fed; otherwise the check below could pass without the reply
    // ending the response.
    k.c->responding = 1;
    tq_http_reply(k.c, row.code, row.headers, "{\"result\": %d}\n", 123);
    EXPECT_EQ(k.tx(), row.want);
    EXPECT_FALSE(k.c->responding);
  }
}

TEST(HttpReply, EmptyLargeAndAppendedBodies) {
  Conn k;
  tq_http_reply(k.c, 200, "", "");
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 0          \r\n\r\n";
  EXPECT_EQ(k.tx(), first);
  // A body that grows tx past several granules; the second head counts only
  // its own body.
  std::string big(5000, 'z');
  // The first reply is still in tx, so a length counted from the start of tx would exceed 5000.
  tq_http_reply(k.c, 500, "", "%s", big.c_str());
  EXPECT_EQ(k.tx(), first +
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000       "
                        "\r\n\r\n" + big);
}

// The head is put together in place, and tx grows to the room the
// formatter's sink gave it, behind output already waiting in tx and with
// lines longer than a growth step: what a connection holds stays as it was.
TEST(HttpReply, HeadTakesTheRoomTheFormatterGave) {
  const std::string long_lines = "X-Long: " + std::string(5000, 'l') + "\r\n";
  for (size_t waiting : {0, 100, 1990, 2047, 2048, 3071, 5000}) {
    for (const std::string &lines : {std::string(), std::string("AA: bb\r\n"), long_lines}) {
      SCOPED_TRACE(std::to_string(waiting) + " waiting, lines of " + std::to_string(lines.size()));
      Conn k, ref;
      const std::string before(waiting, 'w');
      tq_printf(k.c, "%s", before.c_str());
      tq_printf(ref.c, "%s", before.c_str());
      tq_http_reply(k.c, 200, lines.c_str(), "{\"result\": %d}\n", 123);
      tq_printf(ref.c, "HTTP/1.1 200 OK\r\n%sContent-Length: 16         \r\n\r\n%s",
                lines.c_str(), "{\"result\": 123}\n");
      EXPECT_EQ(k.tx(), ref.tx());
      EXPECT_EQ(k.c->tx.capacity, ref.c->tx.capacity);
    }
  }
}

// An answer the budget cannot take leaves nothing of itself in tx (what
// waited there stays) and fails the connection, saying it was the budget:
// a cut head, or a body shorter than its length, would go out otherwise.
TEST(HttpReply, AnswerTheBudgetRefusesIsNotQueuedAtAll) {
  for (size_t body : {size_t(0), size_t(20000)}) {
    SCOPED_TRACE(body);
    LogCapture log(TQ_LOG_ERROR);
    Conn k;
    k.mgr.limits.buffer_budget = 8192;
    k.mgr.limits.buffer_floor = 4096;
    tq_printf(k.c, "waiting");
    tq_conn *was = iobuf_bill_to(k.c);
    const std::string lines = body == 0 ? "X-Long: " + std::string(20000, 'l') + "\r\n" : "";
    tq_http_reply(k.c, 200, lines.c_str(), "%s", std::string(body, 'b').c_str());
    iobuf_bill_to(was);
    EXPECT_EQ(k.tx(), "waiting");
    EXPECT_TRUE(k.c->closing);
    EXPECT_NE(log.text.find("buffer budget exceeded"), std::string::npos) << log.text;
  }
}

TEST(HttpReply, StatusTexts) {
  const std::vector<std::pair<int, const char *>> rows = {
      {100, "Continue"}, {204, "No Content"}, {206, "Partial Content"},
      {304, "Not Modified"}, {404, "Not Found"}, {418, "I'm a teapot"},
      {501, "Not Implemented"}, {200, "OK"}, {426, "Upgrade Required"}, {409, "Conflict"},
      {431, "Request Header Fields Too Large"}, {505, "HTTP Version Not Supported"},
      {421, "Misdirected Request"},
      {999, "OK"}, {-1, "OK"},
  };
  for (const auto &[code, text] : rows) EXPECT_STREQ(tq_http_status_code_str(code), text) << code;
}

TEST(HttpReply, MatchUriIgnoresQuery) {
  const char req[] = "GET /device/info?x=1 HTTP/1.1\r\n\r\n";
  tq_http_msg hm;
  // The size leaves out the terminating NUL. A failed parse must stop the test, as the matches
  // below read hm.
  ASSERT_GT(tq_http_parse(req, sizeof(req) - 1, &hm), 0);
  EXPECT_TRUE(tq_http_match_uri(&hm, "/device/info"));
  EXPECT_TRUE(tq_http_match_uri(&hm, "/device/*"));
  EXPECT_FALSE(tq_http_match_uri(&hm, "/device/info/"));
  // The query is dropped from the request's side only, so a pattern that contains one does not
  // match.
  EXPECT_FALSE(tq_http_match_uri(&hm, "/device/info?x=1"));
}

}  // namespace
