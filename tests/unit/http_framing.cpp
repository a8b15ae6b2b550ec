// Request framing at the HTTP handler (RFC 9112 sections 2, 5, 6): every
// head whose body length could be read two ways is refused with 400 and a
// close, whichever way its bytes arrive; heads are bounded; a request says
// whether it has a body, or has none.
#include <string.h>

#include <string>
#include <vector>

#include "http_wire.h"

namespace {

struct FramingCase {
  const char *what;
  std::string input;
  const char *why;        // the refusal's reason in the log; null: accepted
  std::string message{};  // accepted: "<method> <uri> <body>"
};

const std::string GET = "GET /next HTTP/1.1\r\n\r\n";

std::string many_lines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "H" + std::to_string(i) + ": v\r\n";
  return s;
}

std::vector<FramingCase> framing_cases() {
  return {
      {"two different lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd",
       "two different Content-Length values"},
      {"a second length past the stored slots",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\n" + many_lines(40) + "Content-Length: 4\r\n\r\nabcd",
       "two different Content-Length values"},
      {"length with chunked coding",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "Content-Length with Transfer-Encoding"},
      {"chunked coding with length",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       "Content-Length with Transfer-Encoding"},
      {"a coding other than chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "Transfer-Encoding other than chunked"},
      {"two coding lines",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Transfer-Encoding other than chunked"},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "header line without a colon"},
      {"a lone word", "GET / HTTP/1.1\r\nA: 1\r\nHost\r\n\r\n", "header line without a colon"},
      {"line without a colon past the stored slots", "GET / HTTP/1.1\r\n" + many_lines(31) + "X\r\n\r\n",
       "header line without a colon"},
      {"header line without a name", "GET / HTTP/1.1\r\n: x\r\n\r\n", "header line without a name"},
      {"folded line", "GET / HTTP/1.1\r\nA: 1\r\n folded\r\nContent-Length: 1\r\n\r\nx",
       "folded header line"},
      {"bare CR in a value", "GET / HTTP/1.1\r\nA: 1\rContent-Length: 2\r\n\r\nab", "bare CR in the head"},
      {"bare CR in the target", "GET /a\rLocation: x HTTP/1.1\r\n\r\n", "bare CR in the head"},
      {"CR CR LF", "GET / HTTP/1.1\r\r\n\r\n", "bare CR in the head"},
      {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "unusable Content-Length"},
      {"length without digits", "POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "unusable Content-Length"},
      {"empty length", "POST /p HTTP/1.1\r\nContent-Length:\r\n\r\n", "unusable Content-Length"},
      {"length with text behind", "POST /p HTTP/1.1\r\nContent-Length: 1a\r\n\r\nx", "unusable Content-Length"},
      {"length list", "POST /p HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", "unusable Content-Length"},
      {"length past 31 bits", "POST /p HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n",
       "unusable Content-Length"},
      {"control byte", "GET / HTTP/1.1\r\nA: \x01\r\n\r\n",
       "HTTP parse:\nGET / HTTP/1.1\\x0d\\x0aA: \\x01"},
      {"no target", "GET\r\n\r\n", "HTTP parse:\nGET\\x0d\\x0a\\x0d\\x0a"},
      // RFC 9112 section 5.1: the smuggling form a proxy in front may read
      // otherwise.
      {"whitespace before the colon",
       "POST /p HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "whitespace before the colon"},
      {"HTAB before the colon past the stored slots",
       "POST /p HTTP/1.1\r\n" + many_lines(31) + "Content-Length\t: 1\r\n\r\nx", "whitespace before the colon"},
      {"space inside a name", "GET / HTTP/1.1\r\nA B: c\r\n\r\n", "field name is not a token"},
      {"folded with HTAB", "GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n\r\n", "folded header line"},
      {"two Host lines past the stored slots",
       "GET / HTTP/1.1\r\nHost: a\r\n" + many_lines(31) + "Host: a\r\n\r\n", "two Host lines"},
      {"HTAB in the target", "GET /a\tb HTTP/1.1\r\n\r\n", "HTAB in the request line"},
      {"encoded NUL in the target", "GET /hello.txt%00.jpg HTTP/1.1\r\n\r\n", "encoded NUL in the target"},
      {"malformed version", "GET / HTTP/1.1x\r\n\r\n", "malformed HTTP version"},
      {"method that is no token", "G\x7fT / HTTP/1.1\r\n\r\n", "method is not a token"},
      {"absolute-form without a host", "GET http:///g HTTP/1.1\r\n\r\n",
       "absolute-form target without a plain host"},
      // Accepted forms.
      {"two equal lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 003\r\n\r\nabc",
       nullptr, "POST /p abc"},
      {"blanks around the length", "POST /p HTTP/1.1\r\nContent-Length:   2  \r\n\r\nab", nullptr,
       "POST /p ab"},
      {"zeros", "PUT /p HTTP/1.1\r\nContent-Length: 0000\r\n\r\n", nullptr, "PUT /p "},
      {"chunked in any case", "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       nullptr, "POST /p ab"},
      {"LF line ends", "POST /p HTTP/1.1\nContent-Length: 1\n\nz", nullptr, "POST /p z"},
      {"a colon inside the value", "GET /g HTTP/1.1\r\nHost: a:81\r\n\r\n", nullptr, "GET /g "},
      {"HTAB around the length", "POST /p HTTP/1.1\r\nContent-Length:\t2\t\r\n\r\nab", nullptr,
       "POST /p ab"},
      {"absolute-form target", "GET http://h:81/g?x HTTP/1.1\r\nHost: h:81\r\n\r\n", nullptr,
       "GET /g "},
      {"chunked coding past the stored slots",
       "POST /p HTTP/1.1\r\n" + many_lines(31) + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       nullptr, "POST /p ab"},
  };
}

// Each row whole and cut in two at every offset, with a pipelined request
// behind it: a refused head gets one 400, nothing after it is parsed, and
// the connection drains; an accepted one is answered and the next follows.
TEST(HttpFraming, RowsWholeAndCutAnywhere) {
  for (const FramingCase &tc : framing_cases()) {
    SCOPED_TRACE(tc.what);
    const std::string input = tc.input + GET;
    for (size_t cut = 0; cut <= input.size(); cut++) {
      SCOPED_TRACE(cut);
      LogCapture log(TQ_LOG_ERROR);
      Wire w;
      w.feed_cut(input, cut);
      std::string tx = w.take_tx();
      if (tc.why != nullptr) {
        ASSERT_EQ(tx, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                      "Content-Length: 12         \r\n\r\nBad request\n");
        EXPECT_TRUE(w.messages.empty());
        EXPECT_TRUE(w.c->draining);
        EXPECT_NE(log.text.find(std::string("bad request: ") + tc.why), std::string::npos) << log.text;
        EXPECT_EQ(w.rx(), "");
      } else {
        ASSERT_EQ(w.messages, (std::vector<std::string>{tc.message, "GET /next "}));
        EXPECT_FALSE(w.c->draining);
        EXPECT_EQ(log.text, "");
      }
    }
  }
}

// The search for the end of a head goes on where it stopped: bytes before
// *scanned are not looked at again (a control byte there is not seen), so
// a head that comes in small reads costs time linear in its length.
TEST(HttpFraming, HeadSearchResumes) {
  const std::string head = "GET / HTTP/1.1\r\nA: \x01\r\n\r\n";
  const unsigned char *b = reinterpret_cast<const unsigned char *>(head.data());
  const char *why = "unset";
  size_t scanned = 0;
  EXPECT_EQ(http_head_end(b, 10, &scanned, &why), 0);
  EXPECT_EQ(scanned, 10u);
  scanned = 22;  // past the control byte at 19
  EXPECT_EQ(http_head_end(b, head.size(), &scanned, &why), (int) head.size());
  scanned = 0;
  EXPECT_EQ(http_head_end(b, head.size(), &scanned, &why), -1);
  EXPECT_EQ(why, nullptr);
  // A CR as the last byte is looked at again once its successor is there.
  const std::string cr = "GET / HTTP/1.1\r";
  scanned = 0;
  EXPECT_EQ(http_head_end(reinterpret_cast<const unsigned char *>(cr.data()), cr.size(), &scanned, &why), 0);
  EXPECT_EQ(scanned, cr.size() - 1);
}

// Through the handler: what was searched of an incomplete head is not
// searched again when more of it comes (a byte changed there is not seen).
TEST(HttpFraming, IncompleteHeadIsNotSearchedAgain) {
  Wire w;
  w.feed("GET / HTTP/1.1\r\nA: b");
  w.c->rx.data[19] = 0x01;  // the 'b', searched already
  w.feed("\r\n\r\n");
  EXPECT_EQ(w.messages, (std::vector<std::string>{"GET / "}));
}

std::string head_of(size_t total) {
  std::string h = "GET / HTTP/1.1\r\nX: ";
  h += std::string(total - h.size() - 4, 'a');
  return h + "\r\n\r\n";
}

// RFC 9110 section 15.6.6: a major version other than 1 is not served; a
// higher minor version is served as HTTP/1.1 (section 2.5).
TEST(HttpFraming, OtherMajorVersionGets505) {
  for (const char *version : {"HTTP/9.9", "HTTP/2.0", "HTTP/0.9"}) {
    SCOPED_TRACE(version);
    LogCapture log(TQ_LOG_ERROR);
    Wire w;
    w.feed(std::string("GET / ") + version + "\r\n\r\n" + GET);
    EXPECT_EQ(w.take_tx(), "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\n"
                           "Content-Length: 27         \r\n\r\nHTTP version not supported\n");
    EXPECT_TRUE(w.messages.empty());
    EXPECT_TRUE(w.c->draining);
    EXPECT_NE(log.text.find("bad request: unsupported HTTP version"), std::string::npos);
  }
  Wire w;
  w.feed("GET / HTTP/1.2\r\n\r\n" + GET);
  EXPECT_EQ(w.messages, (std::vector<std::string>{"GET / ", "GET /next "}));
}

// A head of the default max_head_size bytes is taken; one that has not ended
// by then gets 431 and the connection closes, whether it came in one read or
// byte by byte.
TEST(HttpFraming, HeadSizeLimit) {
  const size_t max = tq_limit_defaults.max_head_size;
  ASSERT_EQ(head_of(max).size(), max);
  {
    Wire w;
    w.feed(head_of(max));
    EXPECT_EQ(w.messages, (std::vector<std::string>{"GET / "}));
  }
  const std::string big = head_of(max + 1);
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise);
    LogCapture log(TQ_LOG_ERROR);
    Wire w;
    if (bytewise) {
      for (size_t i = 0; i < big.size() && w.c->proto == http_cb; i++) w.feed(big.substr(i, 1));
    } else {
      w.feed(big);
    }
    EXPECT_TRUE(w.messages.empty());
    EXPECT_EQ(w.take_tx(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Length: 25         \r\n\r\nRequest header too large\n");
    EXPECT_TRUE(w.c->draining);
    EXPECT_NE(log.text.find("bad request: request head too large"), std::string::npos);
  }
}

// RFC 9112 section 6.3: without Content-Length and chunked coding there is
// no body, so the request is answered at once, except a POST or PUT to a
// URI whose body runs until the close.
TEST(HttpFraming, NoFramingNoBody) {
  for (const char *method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    Wire w;
    w.mgr.http_open_ended = "/upload";
    w.feed(std::string(method) + " /process/start HTTP/1.1\r\n\r\n" + GET);
    EXPECT_EQ(w.messages, (std::vector<std::string>{std::string(method) + " /process/start ", "GET /next "}));

    Wire open;
    open.mgr.http_open_ended = "/upload";
    open.feed(std::string(method) + " /upload HTTP/1.1\r\n\r\nab");
    open.feed("cd");
    EXPECT_TRUE(open.messages.empty());
    open.close();
    EXPECT_EQ(open.messages, (std::vector<std::string>{std::string(method) + " /upload abcd"}));
  }
}

// RFC 9110 section 10.1.1: the interim answer goes out once, before the
// body, and only to an HTTP/1.1 request that has a body to send.
TEST(HttpFraming, ContinueBeforeTheBody) {
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1          \r\n\r\nx";
  struct Row {
    std::string head, body;
    bool sent;
  };
  const std::vector<Row> rows = {
      {"POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc", true},
      {"PUT /p HTTP/1.1\r\nexpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", true},
      {"POST /p HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
       "Content-Length: 3\r\n\r\n", "abc", false},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.head);
    Wire w;
    w.feed(row.head);
    EXPECT_EQ(w.take_tx(), row.sent ? cont : "");
    w.feed("");  // another read before the body: not again
    EXPECT_EQ(w.take_tx(), "");
    w.feed(row.body);
    EXPECT_EQ(w.messages, (std::vector<std::string>{row.head.substr(0, row.head.find(" HTTP")) + " abc"}));
    EXPECT_NE(w.take_tx().find("\r\n\r\nx"), std::string::npos);
  }
  // No body, or the body came with the head: nobody waits for the answer.
  for (const std::string &input :
       {std::string("POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"),
        rows[0].head + "abc"}) {
    Wire w;
    w.feed(input);
    EXPECT_EQ(w.take_tx(), reply);
  }
}

}  // namespace
