// Chunked bodies (RFC 9112 section 7.1) through the HTTP protocol handler on
// a connection without a socket: a table of framings, each fed whole, split
// at every offset and byte by byte, to a handler that keeps its pieces and
// to one that deletes them as the upload receiver does.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "conn_fixture.h"
#include "internal.h"
#include "log_capture.h"

namespace {

struct Seen {
  std::string data;      // the non-empty pieces, joined
  int pieces = 0;        // non-empty chunk events
  int ends = 0;          // empty chunk events
  bool data_after_end = false;
  std::vector<std::string> messages;  // bodies of message events
  bool deleting = false;
  size_t max_rx = 0;     // rx length seen during any chunk event
};

std::string str(tq_str v) { return v.ptr ? std::string(v.ptr, v.len) : std::string(); }

void handler(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  Seen *s = static_cast<Seen *>(fn_data);
  tq_http_msg *hm = static_cast<tq_http_msg *>(ev_data);
  if (ev == TQ_EV_HTTP_CHUNK && tq_http_match_uri(hm, "/upload")) {
    if (c->rx.length > s->max_rx) s->max_rx = c->rx.length;
    if (hm->chunk.len == 0) {
      s->ends++;
    } else {
      if (s->ends > 0) s->data_after_end = true;
      s->pieces++;
      s->data += str(hm->chunk);
    }
    if (s->deleting) {
      EXPECT_EQ(tq_http_delete_chunk(c, hm), hm->chunk.len);
      if (hm->chunk.len == 0) tq_http_reply(c, 200, "", "ok\n");
    }
  } else if (ev == TQ_EV_HTTP_MSG) {
    s->messages.push_back(str(hm->body));
    tq_http_reply(c, 200, "", "x");
  }
}

// An accepted HTTP connection whose handler keeps or deletes the pieces.
struct Conn : TestConn<Seen> {
  explicit Conn(bool deleting) : TestConn<Seen>(handler) {
    seen.deleting = deleting;
    as_http();
  }
};

const std::string HEAD = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string NEXT = "GET /next HTTP/1.1\r\n\r\n";

struct Good {
  const char *what, *body, *data;
};

const Good k_good[] = {
    {"two chunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
    {"an extension is ignored", "4;x=y\r\nWiki\r\n0;last\r\n\r\n", "Wiki"},
    {"white space before an extension", "4 \t;x\r\nWiki\r\n0\r\n\r\n", "Wiki"},
    {"upper-case digits", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
    {"leading zeros", "00000000004\r\nWiki\r\n0\r\n\r\n", "Wiki"},
    {"data that looks like framing", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n"},
    {"no data", "0\r\n\r\n", ""},
    // RFC 9112 section 7.1.2: trailer fields are read and dropped.
    {"trailer fields", "4\r\nWiki\r\n0\r\nExpires: x\r\nB:\t y \r\nE:\r\n\r\n", "Wiki"},
    {"a trailer that looks like a chunk", "0\r\n0: x\r\n\r\n", ""},
};

TEST(HttpChunked, WellFormedBodiesAnyHowSplit) {
  for (const Good &row : k_good) {
    for (bool deleting : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (deleting ? ", deleting" : ", keeping"));
      for (const auto &reads : every_split(HEAD + row.body + NEXT)) {
        Conn k(deleting);
        for (const std::string &r : reads) k.feed(r);
        ASSERT_EQ(k.seen.data, row.data) << reads.size() << " reads";
        EXPECT_EQ(k.seen.ends, 1);
        EXPECT_FALSE(k.seen.data_after_end);
        // The decoded body, without framing, then the pipelined request.
        std::vector<std::string> want = {row.data, ""};
        if (deleting) want = {""};
        ASSERT_EQ(k.seen.messages, want);
        EXPECT_EQ(k.c->rx.length, 0u);
        EXPECT_EQ((uintptr_t) k.c->proto_data, 0u);
      }
    }
  }
}

struct Bad {
  const char *what, *body, *why;
};

const Bad k_bad[] = {
    {"a sign", "-1\r\nW\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
    {"a 0x prefix", "0x10\r\n0123456789abcdef\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
    {"no digits", "\r\nWiki\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
    {"a letter past f", "g\r\nWiki\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
    {"space without an extension", "4 \r\nWiki\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
    {"past the 31-bit counter", "ffffffffffffffff\r\nWiki\r\n0\r\n\r\n", "chunk size too large"},
    {"just past the 31-bit counter", "80000000\r\nWiki\r\n0\r\n\r\n", "chunk size too large"},
    {"bare LF after the size", "4\nWiki\r\n0\r\n\r\n", "chunk size line without CR LF"},
    {"bare CR after the size", "4\rWiki\r\n0\r\n\r\n", "chunk size line without CR LF"},
    {"no CR LF after the data", "4\r\nWikiXY0\r\n\r\n", "chunk data without CR LF"},
    {"CR without LF after the data", "4\r\nWiki\rX0\r\n\r\n", "chunk data without CR LF"},
    {"second chunk without CR LF", "4\r\nWiki\r\n5\r\npediaX", "chunk data without CR LF"},
    {"trailer without a colon", "0\r\nTrailer\r\n\r\n", "malformed chunked trailer field"},
    {"trailer with space before the colon", "0\r\nX : y\r\n\r\n", "malformed chunked trailer field"},
    {"trailer with a control byte", "0\r\nX: \x01\r\n\r\n", "malformed chunked trailer field"},
    {"trailer with a bare CR", "0\r\nX: a\rb\r\n\r\n", "malformed chunked trailer field"},
    {"folded trailer", "0\r\nX: y\r\n z\r\n\r\n", "malformed chunked trailer field"},
    {"trailer with a bare LF", "0\r\nX: y\n\r\n", "chunked trailer line without CR LF"},
    {"trailer section without CR LF", "0\r\nX: y\r\n\n", "chunked trailer line without CR LF"},
    {"last chunk without its CR LF", "0\r\n\rX", "chunk data without CR LF"},
};

TEST(HttpChunked, MalformedFramingIsRefused) {
  for (const Bad &row : k_bad) {
    for (bool deleting : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (deleting ? ", deleting" : ", keeping"));
      for (const auto &reads : every_split(HEAD + row.body + NEXT)) {
        LogCapture log(TQ_LOG_ERROR);
        Conn k(deleting);
        for (const std::string &r : reads) k.feed(r);
        // 400 and a close; the body never ends and nothing after it is read.
        ASSERT_EQ(k.tx().rfind("HTTP/1.1 400 ", 0), 0u) << reads.size() << " reads";
        EXPECT_TRUE(k.c->draining);
        EXPECT_EQ(k.seen.ends, 0);
        EXPECT_TRUE(k.seen.messages.empty());
        EXPECT_NE(log.text.find(row.why), std::string::npos) << log.text;
      }
    }
  }
}

// A trailer section may be as long as a head (DEVICE_MAX_HEAD_SIZE) and no
// longer: past it the request is refused before the rest has arrived.
TEST(HttpChunked, TrailerSectionBoundedByTheHeadLimit) {
  for (bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "deleting" : "keeping");
    Conn k(deleting);
    size_t limit = k.c->owner->limits.max_head_size;
    // The field line and the empty line: limit bytes.
    std::string field = "X: " + std::string(limit - 7, 'a') + "\r\n";
    k.feed(HEAD + "1\r\nW\r\n0\r\n" + field + "\r\n" + NEXT);
    EXPECT_EQ(k.seen.ends, 1);
    EXPECT_EQ(k.seen.messages.size(), deleting ? 1u : 2u);
    LogCapture log(TQ_LOG_ERROR);
    Conn big(deleting);
    big.feed(HEAD + "0\r\n" + field);
    big.feed("Y");
    EXPECT_EQ(big.tx(), "");  // one byte short of the limit: it may still end
    big.feed("Z");
    EXPECT_EQ(big.tx().rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_EQ(big.seen.ends, 0);
    EXPECT_NE(log.text.find("chunked trailer section too large"), std::string::npos);
  }
}

// A body that has not ended raises nothing more at the peer's close: no
// final empty chunk, no message.
TEST(HttpChunked, UnfinishedBodyRaisesNoEndAtClose) {
  const std::string input = HEAD + "4\r\nWiki\r\n5\r\npedia\r\n0\r\n";
  for (size_t cut = 0; cut <= input.size(); cut++) {
    for (bool deleting : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (deleting ? ", deleting" : ", keeping"));
      Conn k(deleting);
      k.feed(input.substr(0, cut));
      std::string data = k.seen.data;
      k.close(false);  // the connection goes away without an orderly end
      EXPECT_EQ(k.seen.ends, 0);
      EXPECT_TRUE(k.seen.messages.empty());
      EXPECT_EQ(k.seen.data, data);  // nothing new at the close
      EXPECT_EQ(std::string("Wikipedia").rfind(data, 0), 0u);
    }
  }
  Conn whole(true);
  whole.feed(input);
  EXPECT_EQ(whole.seen.data, "Wikipedia");
}

// A chunk far larger than the receive limit, in reads of 2 KiB, to a
// handler that deletes its pieces: rx holds the head and at most one read.
TEST(HttpChunked, HugeChunkInFlatMemory) {
  const size_t size = 4u << 20, step = 2048;
  std::string data(size, 0);
  for (size_t i = 0; i < size; i++) data[i] = (char) ('a' + i % 26);
  Conn k(true);
  char line[32];
  snprintf(line, sizeof(line), "%zx;big\r\n", size);
  k.feed(HEAD + line);
  for (size_t at = 0; at < size; at += step) k.feed(data.substr(at, step));
  k.feed("\r\n0\r\n\r\n");
  EXPECT_TRUE(k.seen.data == data);
  EXPECT_EQ(k.seen.ends, 1);
  EXPECT_LE(k.seen.max_rx, HEAD.size() + 2 * step);
  EXPECT_EQ(k.c->rx.length, 0u);
}

}  // namespace
