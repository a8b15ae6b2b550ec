// The HTTP protocol handler on a connection without a socket: bytes are put
// into rx and a read event raised, as the poll loop would; a recording user
// handler notes every chunk, message and error event.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "internal.h"
#include "log_capture.h"

namespace {

struct Event {
  int ev;
  std::string data;  // chunk, body or error text
  std::string uri;
  bool operator==(const Event &o) const {
    return ev == o.ev && data == o.data && uri == o.uri;
  }
};

void PrintTo(const Event &e, std::ostream *os) {
  *os << "{" << e.ev << ", \"" << testing::PrintToString(e.data) << "\", " << e.uri << "}";
}

Event chunk(const std::string &data, const std::string &uri = "/") {
  return {TQ_EV_HTTP_CHUNK, data, uri};
}
Event msg(const std::string &body, const std::string &uri = "/") {
  return {TQ_EV_HTTP_MSG, body, uri};
}

std::string str(tq_str v) { return v.ptr ? std::string(v.ptr, v.len) : std::string(); }

struct Recorder {
  std::vector<Event> events;
  std::vector<size_t> message_lens;  // message.len - head.len of each message
  bool delete_chunks = false;        // on /upload, like the upload receiver
  bool delete_final = false;         // on /upload, delete only the empty chunk
  bool reply = true;                 // answer each message (clears responding)
  bool reply_by_hand = false;        // answer with tq_printf instead
  bool record_close = false;         // note TQ_EV_CLOSE as an event
  tq_event_fn switch_to = nullptr;   // installed by a message handler
  void *switch_data = nullptr;
  std::string proto_rx;              // rx as seen by the switched-to handler
  int proto_reads = 0;
};

void handler(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  Recorder *r = static_cast<Recorder *>(fn_data);
  if (ev == TQ_EV_ERROR) r->events.push_back({ev, static_cast<const char *>(ev_data), ""});
  if (ev == TQ_EV_CLOSE && r->record_close) r->events.push_back({ev, "", ""});
  if (ev != TQ_EV_HTTP_CHUNK && ev != TQ_EV_HTTP_MSG) return;
  tq_http_msg *hm = static_cast<tq_http_msg *>(ev_data);
  if (ev == TQ_EV_HTTP_CHUNK) {
    r->events.push_back(chunk(str(hm->chunk), str(hm->uri)));
    if (r->delete_chunks && tq_http_match_uri(hm, "/upload")) {
      size_t len = hm->chunk.len;
      EXPECT_EQ(tq_http_delete_chunk(c, hm), len);
      if (len == 0) tq_http_reply(c, 200, "", "ok\n");
    } else if (r->delete_final && hm->chunk.len == 0 && tq_http_match_uri(hm, "/upload")) {
      tq_http_delete_chunk(c, hm);
    }
    return;
  }
  r->events.push_back(msg(str(hm->body), str(hm->uri)));
  r->message_lens.push_back(hm->message.len - hm->head.len);
  if (r->switch_to != nullptr) {
    c->proto = r->switch_to;
    c->proto_data = r->switch_data;
  } else if (r->reply_by_hand) {
    tq_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
  } else if (r->reply) {
    tq_http_reply(c, 200, "", "x");
  }
}

// Stands in for a protocol handler installed by an upgrade.
void other_proto(tq_conn *c, int ev, void *, void *) {
  Recorder *r = static_cast<Recorder *>(c->handler_data);
  if (ev != TQ_EV_READ) return;
  r->proto_reads++;
  r->proto_rx.assign(reinterpret_cast<const char *>(c->rx.data), c->rx.length);
}

// A connection as an accepted one: http_cb as protocol handler, the
// recorder as user handler.
struct Conn : TestConn<Recorder> {
  Recorder &rec = seen;
  Conn() : TestConn<Recorder>(handler) {
    c->accepted = 1;
    c->proto = http_cb;
  }
  uint32_t word() const { return (uint32_t) (uintptr_t) c->proto_data; }
};

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

const std::string GET = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string POST10 = "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
const std::string CHUNKED_HEAD = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string WIKI = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

TEST(HttpProto, RequestWithoutBody) {
  Conn k;
  k.feed(GET);
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk(""), msg("")}));
  EXPECT_EQ(k.rx(), "");
  EXPECT_FALSE(k.c->responding);
  EXPECT_EQ(k.word(), 0u);
}

TEST(HttpProto, PipelinedRequestsInOneRead) {
  Conn k;
  k.feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c");
  EXPECT_EQ(k.rec.events,
            (std::vector<Event>{chunk("", "/a"), msg("", "/a"), chunk("", "/b"), msg("", "/b")}));
  EXPECT_EQ(k.rx(), "GET /c");
}

TEST(HttpProto, PendingResponseHoldsNextRequest) {
  Conn k;
  k.rec.reply = false;
  k.feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("", "/a"), msg("", "/a")}));
  EXPECT_TRUE(k.c->responding);
  k.feed("");  // more bytes change nothing while the response is pending
  EXPECT_EQ(k.rec.events.size(), 2u);
  k.c->responding = 0;  // the response completed: the loop raises READ(0)
  k.feed("");
  EXPECT_EQ(k.rec.events.back(), msg("", "/b"));
  EXPECT_EQ(k.rx(), "");
}

TEST(HttpProto, BodyByLengthInPieces) {
  Conn k;
  k.feed(POST10 + "abcd");
  k.feed("efghijGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(k.rec.events,
            (std::vector<Event>{chunk("abcd", "/upload"), chunk("efghij", "/upload"),
                                chunk("", "/upload"), msg("abcdefghij", "/upload"),
                                chunk(""), msg("")}));
  EXPECT_EQ(k.rx(), "");
  EXPECT_EQ(k.word(), 0u);
}

TEST(HttpProto, DeletedBodyByLengthRaisesNoMessage) {
  Conn k;
  k.rec.delete_chunks = true;
  k.feed(POST10 + "abcd");
  EXPECT_EQ(k.rx(), POST10);  // the piece left memory at once
  k.feed("efghij");
  EXPECT_EQ(k.rec.events,
            (std::vector<Event>{chunk("abcd", "/upload"), chunk("efghij", "/upload"),
                                chunk("", "/upload")}));
  EXPECT_EQ(k.rx(), "");
  EXPECT_EQ(k.word(), 0u);
  EXPECT_EQ(count(k.tx(), "HTTP/1.1 200"), 1u);
}

// A body read in bulk (the upload's reads) may leave its deleted pieces in
// rx past its length, for the next read to overwrite; once the bulk reads
// end, nothing of them is left in rx's storage, as with usual reads.
TEST(HttpProto, DeletedPiecesLeaveNothingOnceBulkReadsEnd) {
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk reads" : "usual reads");
    Conn k;
    k.rec.delete_chunks = true;
    if (bulk) tq_bulk_reads(k.c, 1);
    k.feed(POST10 + "abcd");
    k.feed("efghij");
    EXPECT_EQ(count(k.tx(), "HTTP/1.1 200"), 1u);
    tq_bulk_reads(k.c, 0);
    const tq_iobuf &rx = k.c->rx;
    ASSERT_NE(rx.data, nullptr);
    size_t left = 0;
    for (size_t i = rx.length; i < rx.capacity; i++) left += rx.data[i] != 0;
    EXPECT_EQ(left, 0u) << "bytes of the body past rx's length";
  }
}

TEST(HttpProto, DeletionDuringFinalEventOfEmptyBodyCounts) {
  // An upload without a body: the receiver answers at the empty chunk, so
  // no message event (and no second answer) may follow.
  for (const std::string &req : {std::string("GET /upload HTTP/1.1\r\n\r\n"),
                                 std::string("POST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n")}) {
    Conn k;
    k.rec.delete_chunks = true;
    k.feed(req + GET);
    EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("", "/upload"), chunk(""), msg("")}));
    EXPECT_EQ(count(k.tx(), "HTTP/1.1 200"), 2u);  // one for each request
    EXPECT_EQ(k.rx(), "");
  }
}

TEST(HttpProto, TakeoverAtFinalEventDropsKeptBody) {
  // A handler that keeps the pieces and deletes only at the end has taken
  // the message over: its body must not be read as the next request.
  for (const std::string &req : {POST10 + "Xy: 1\r\n\r\na", CHUNKED_HEAD + "4\r\nXy: \r\n0\r\n\r\n"}) {
    SCOPED_TRACE(req);
    Conn k;
    k.rec.delete_final = true;
    k.feed(req + GET);
    ASSERT_EQ(k.rec.events.size(), 4u);
    EXPECT_EQ(k.rec.events[1], chunk("", "/upload"));
    EXPECT_EQ(k.rec.events[2], chunk(""));
    EXPECT_EQ(k.rec.events[3], msg(""));
    EXPECT_EQ(k.rx(), "");
  }
}

// Pieces of chunk data go out as they arrive, so where a read ends decides
// how the data is cut into events: adjacent pieces are joined to compare.
std::vector<Event> joined(const std::vector<Event> &events) {
  std::vector<Event> out;
  for (const Event &e : events) {
    bool piece = e.ev == TQ_EV_HTTP_CHUNK && !e.data.empty();
    if (piece && !out.empty() && out.back().ev == TQ_EV_HTTP_CHUNK && !out.back().data.empty()) {
      out.back().data += e.data;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

TEST(HttpProto, ChunkedBodySplitAnywhere) {
  const std::string input = CHUNKED_HEAD + WIKI + GET;
  for (size_t cut = 0; cut <= input.size(); cut++) {
    SCOPED_TRACE(cut);
    Conn k;
    k.feed_split(input, {cut});
    std::vector<Event> want = {chunk("Wikipedia", "/upload"), chunk("", "/upload"),
                               msg("Wikipedia", "/upload"), chunk(""), msg("")};
    ASSERT_EQ(joined(k.rec.events), want);
    EXPECT_EQ(k.rec.message_lens[0], 9u);  // decoded, without framing
    EXPECT_EQ(k.rx(), "");
    EXPECT_EQ(k.word(), 0u);
  }
  Conn bytewise;
  for (const std::string &byte : one_byte_each(input)) bytewise.feed(byte);
  // One event per data byte: the walk never waits for a whole chunk.
  EXPECT_EQ(bytewise.rec.events.size(), 9u + 4u) << testing::PrintToString(bytewise.rec.events);
}

TEST(HttpProto, DeletedChunkedBodySplitAnywhere) {
  const std::string input = CHUNKED_HEAD + WIKI + GET;
  for (size_t cut = 0; cut <= input.size(); cut++) {
    SCOPED_TRACE(cut);
    Conn k;
    k.rec.delete_chunks = true;
    k.feed_split(input, {cut});
    std::vector<Event> want = {chunk("Wikipedia", "/upload"), chunk("", "/upload"), chunk(""),
                               msg("")};
    ASSERT_EQ(joined(k.rec.events), want);
    EXPECT_EQ(k.rx(), "");
  }
}

TEST(HttpProto, ChunkedFramingDecidesTheLength) {
  // RFC 9112 section 6.3: chunked coding gives a GET a body too. (With a
  // Content-Length as well the request is refused: tests/unit/http_framing.cpp.)
  for (const std::string &head :
       {std::string("GET / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n")}) {
    Conn k;
    k.feed(head + "4\r\nWiki\r\n");
    EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("Wiki")}));
    k.feed("0\r\n\r\n");
    EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("Wiki"), chunk(""), msg("Wiki")}));
    EXPECT_EQ(k.rx(), "");
  }
}

// The head of a body that arrives in pieces is parsed once and kept. The
// bulk reads of an upload may move rx's storage between pieces (growth);
// every later event must see the head in the new storage (ASan catches a
// view left in the freed one), in each way a body is framed.
void move_rx(tq_conn *c) {
  tq_iobuf moved = {nullptr, 0, 0, c->rx.granule};
  ASSERT_EQ(tq_iobuf_add(&moved, 0, c->rx.data, c->rx.length), c->rx.length);
  tq_iobuf_free(&c->rx);
  c->rx = moved;
}

TEST(HttpProto, KeptHeadFollowsMovedStorage) {
  struct Case {
    std::string head, first, second;
    std::vector<Event> want;
  };
  const std::vector<Case> cases = {
      {POST10, "abcd", "efghij",
       {chunk("abcd", "/upload"), chunk("efghij", "/upload"), chunk("", "/upload"),
        msg("abcdefghij", "/upload")}},
      {CHUNKED_HEAD, "4\r\nWiki\r\n5\r\npe", "dia\r\n0\r\n\r\n",
       {chunk("Wiki", "/upload"), chunk("pe", "/upload"), chunk("dia", "/upload"),
        chunk("", "/upload"), msg("Wikipedia", "/upload")}},
  };
  for (const Case &t : cases) {
    for (bool deleting : {false, true}) {
      SCOPED_TRACE(t.head + (deleting ? " deleting" : ""));
      Conn k;
      k.rec.delete_chunks = deleting;
      k.feed(t.head + t.first);
      move_rx(k.c);
      k.feed(t.second + GET);
      std::vector<Event> want = t.want;
      if (deleting) want.pop_back();  // a deleted body raises no message
      want.push_back(chunk(""));
      want.push_back(msg(""));
      EXPECT_EQ(k.rec.events, want);
      EXPECT_EQ(k.rx(), "");
    }
  }
}

// Two connections sending bodies at once take turns with the kept head:
// each event shows its own connection's request.
TEST(HttpProto, InterleavedBodiesKeepTheirHeads) {
  Conn a, b;
  a.feed(POST10 + "abc");
  b.feed("POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\nw");
  a.feed("def");
  b.feed("x");
  a.feed("ghij");
  b.feed("yz");
  EXPECT_EQ(a.rec.events,
            (std::vector<Event>{chunk("abc", "/upload"), chunk("def", "/upload"),
                                chunk("ghij", "/upload"), chunk("", "/upload"),
                                msg("abcdefghij", "/upload")}));
  EXPECT_EQ(b.rec.events, (std::vector<Event>{chunk("w", "/b"), chunk("x", "/b"), chunk("yz", "/b"),
                                              chunk("", "/b"), msg("wxyz", "/b")}));
}

// A body by length or in chunks that has not ended when the peer goes away
// is not complete: no final empty chunk, no message. The user handler's
// close, the last event, is where a body handler learns that it ended early.
TEST(HttpProto, PeerClosesInsideBody) {
  const Event closed{TQ_EV_CLOSE, "", ""};
  for (bool deleting : {false, true}) {
    SCOPED_TRACE(deleting);
    Conn length;
    length.rec.record_close = true;
    length.rec.delete_chunks = deleting;
    length.feed(POST10 + "abc");
    length.close();
    EXPECT_EQ(length.rec.events, (std::vector<Event>{chunk("abc", "/upload"), closed}));

    Conn chunked;
    chunked.rec.record_close = true;
    chunked.rec.delete_chunks = deleting;
    chunked.feed(CHUNKED_HEAD + "4\r\nWiki\r\n5\r\npe");
    chunked.close();
    EXPECT_EQ(chunked.rec.events,
              (std::vector<Event>{chunk("Wiki", "/upload"), chunk("pe", "/upload"), closed}));
  }
}

// A body that runs until the close ends there: its final chunk and message
// come before the user handler's close.
TEST(HttpProto, CloseIsTheLastEvent) {
  Conn k;
  k.mgr.http_open_ended = "/u";
  k.rec.record_close = true;
  k.feed("POST /u HTTP/1.1\r\n\r\nabc");
  k.close();
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("abc", "/u"), chunk("", "/u"), msg("abc", "/u"),
                                              {TQ_EV_CLOSE, "", ""}}));
}

// A body that runs until the close is complete only at the peer's orderly
// end of its side: a reset or a close of the service's own cuts it short.
TEST(HttpProto, BodyUntilCloseEndsOnlyAtAnOrderlyClose) {
  Conn k;
  k.mgr.http_open_ended = "/u";
  k.rec.record_close = true;
  k.feed("POST /u HTTP/1.1\r\n\r\nabc");
  k.close(false);
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("abc", "/u"), {TQ_EV_CLOSE, "", ""}}));
}

// An answer queued by hand does not end the response: the next pipelined
// request waits (and the log says why) until something ends it.
TEST(HttpProto, AnswerByHandLeavesTheResponseOpen) {
  Conn k;
  k.rec.reply_by_hand = true;
  {
    LogCapture log(TQ_LOG_DEBUG);
    k.feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    EXPECT_NE(log.text.find("response not ended: later requests wait"), std::string::npos);
  }
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("", "/a"), msg("", "/a")}));
  EXPECT_TRUE(k.c->responding);
  http_end_response(k.c);
  k.feed("");
  EXPECT_EQ(k.rec.events.back(), msg("", "/b"));
}

TEST(HttpProto, OpenEndedBodyEndsAtClose) {
  Conn k;
  k.mgr.http_open_ended = "/u";
  const std::string head = "POST /u HTTP/1.1\r\n\r\n";
  k.feed(head + "4\r\nWi");
  k.feed("ki\r\n");
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("4\r\nWi", "/u"), chunk("ki\r\n", "/u")}));
  k.close();
  EXPECT_EQ(k.rec.events.back(), msg("4\r\nWiki\r\n", "/u"));
  EXPECT_EQ(k.rec.events[2], chunk("", "/u"));
}

// A head that is not HTTP gets 400 and the connection closes once it is
// out; the log shows the bytes with control bytes escaped.
TEST(HttpProto, ParseErrorIsRefusedWithEscapedText) {
  LogCapture log(TQ_LOG_ERROR);
  std::string &logged = log.text;
  {
    Conn k;
    k.feed("GET / HTTP/1.1\r\nA\x01: b\r\n\r\n");
    EXPECT_TRUE(k.rec.events.empty());
    EXPECT_EQ(k.tx().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << k.tx();
    EXPECT_TRUE(k.c->draining);
    // Control bytes cannot start a forged log line.
    EXPECT_NE(logged.find("bad request: HTTP parse:\nGET / HTTP/1.1\\x0d\\x0aA\\x01: b\\x0d\\x0a\\x0d\\x0a\n"),
              std::string::npos) << logged;
    k.close();  // refused once, not again at the close
    EXPECT_TRUE(k.rec.events.empty());
  }
  logged.clear();
  {
    Conn longer;
    longer.feed(std::string(100, 'A') + "\x01");
    EXPECT_NE(logged.find("HTTP parse:\n" + std::string(51, 'A') + "\n"), std::string::npos) << logged;
  }
  // A credential in a malformed head stays out of the log: the field's
  // name shows, its value does not.
  for (const char *field : {"Cookie: device_session=", "authorization: Bearer ", "X-API-Key: "}) {
    logged.clear();
    Conn k;
    k.feed(std::string("GET / HTTP/1.1\r\n") + field + "SeCrEt\r\nA\x01: b\r\n\r\n");
    EXPECT_EQ(logged.find("SeCrEt"), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::string(field).substr(0, strchr(field, ':') - field + 1) + "~"),
              std::string::npos) << logged;
  }
}

TEST(HttpProto, UnusableContentLengthIsRefused) {
  for (const char *value : {"-5", "4294967295", "2147483648", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    Conn k;
    k.feed(std::string("POST / HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\nabc");
    EXPECT_TRUE(k.rec.events.empty());
    EXPECT_EQ(k.tx().rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_TRUE(k.c->draining);
  }
}

TEST(HttpProto, ProtocolSwitchHandsOverTheRest) {
  Conn k;
  k.rec.switch_to = other_proto;
  // Bytes that would be a parse error as HTTP belong to the new protocol.
  const std::string rest = "\x81\x85\x01\x02\x03\x04junk";
  k.feed("GET /websocket HTTP/1.1\r\n\r\n" + rest);
  EXPECT_EQ(k.rec.events, (std::vector<Event>{chunk("", "/websocket"), msg("", "/websocket")}));
  EXPECT_EQ(k.rec.proto_reads, 1);
  EXPECT_EQ(k.rec.proto_rx, rest);
  EXPECT_FALSE(k.c->closing);
  k.feed("more");
  EXPECT_EQ(k.rec.proto_reads, 2);
  EXPECT_EQ(k.rec.events.size(), 2u);
}

TEST(HttpProto, NewHandlerKeepsItsData) {
  // A file response puts its streamer and open file in place during the
  // message event; the request leaving rx must not clobber them.
  int file = 0;
  Conn k;
  k.rec.switch_to = other_proto;
  k.rec.switch_data = &file;
  k.feed(GET);
  EXPECT_EQ(k.c->proto_data, &file);
  EXPECT_EQ(k.rec.proto_reads, 0);  // nothing left to hand over
  k.c->proto = http_cb;
  k.c->proto_data = nullptr;
}

TEST(HttpProto, StaleDeliveredCountFailsTheConnection) {
  Conn k;
  k.c->proto_data = (void *) (uintptr_t) 1000;
  k.feed(CHUNKED_HEAD + WIKI);
  ASSERT_EQ(k.rec.events.size(), 1u);
  EXPECT_EQ(k.rec.events[0].ev, TQ_EV_ERROR);
}

TEST(HttpProto, DeleteChunkMarksEvenWhenEmpty) {
  Conn k;
  tq_iobuf_add(&k.c->rx, 0, "headbody", 8);
  tq_http_msg hm;
  memset(&hm, 0, sizeof(hm));
  hm.chunk = tq_str_n(reinterpret_cast<const char *>(k.c->rx.data) + 4, 0);
  EXPECT_EQ(tq_http_delete_chunk(k.c, &hm), 0u);
  EXPECT_EQ(k.word(), 0x80000000u);
  hm.chunk.len = 2;
  EXPECT_EQ(tq_http_delete_chunk(k.c, &hm), 2u);
  EXPECT_EQ(k.rx(), "headdy");
  hm.chunk = tq_str_n("elsewhere", 4);  // not in rx: nothing to remove
  EXPECT_EQ(tq_http_delete_chunk(k.c, &hm), 0u);
  EXPECT_EQ(k.rx(), "headdy");
  k.c->proto_data = nullptr;
}

}  // namespace
