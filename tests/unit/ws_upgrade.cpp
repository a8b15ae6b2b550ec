// RFC 6455 opening handshake, server side (section 4.2.2).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "exact_bytes.h"
#include "net.h"

namespace {

struct Seen {
  int opens = 0;
  void *open_data = nullptr;
  std::string tx_at_open;
  std::vector<std::string> messages;
};

void record(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  auto *seen = static_cast<Seen *>(fn_data);
  if (ev == TQ_EV_WS_OPEN) {
    seen->opens++;
    seen->open_data = ev_data;
    // A copy of what is queued at this moment; comparing it with the final output shows whether
    // anything was added after the open event.
    seen->tx_at_open.assign((const char *) c->tx.data, c->tx.length);
  } else if (ev == TQ_EV_WS_MSG) {
    auto *m = static_cast<tq_ws_msg *>(ev_data);
    seen->messages.emplace_back(m->data.ptr, m->data.len);
  }
}

const char kHead101[] =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
// The sample handshake of RFC 6455 section 1.3, its header lines.
const char kRequest[] =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

class WsUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(c, nullptr);
    c->responding = 1;  // as the HTTP layer leaves it for the request event
  }
  // Parses the request from an exact-size heap copy, which must outlive
  // the upgrade: the message views it.
  void parse(const std::string &headers, const std::string &line = "GET /websocket HTTP/1.1") {
    request = line + "\r\nHost: d\r\n" + headers + "\r\n";
    copy.emplace(request);
    ASSERT_EQ(tq_http_parse(copy->ptr, copy->len, &hm), (int) copy->len);
  }
  std::string tx() const { return conn.tx(); }

  // The request first: it outlives the connection's close at the end.
  std::string request;
  std::optional<ExactBytes> copy;
  tq_http_msg hm;
  // Declared after the request and its copy, so it is destroyed before them, and before c and
  // seen, which are initialised from it.
  TestConn<Seen> conn{record};
  tq_conn *c = conn.c;
  Seen &seen = conn.seen;
};

TEST_F(WsUpgrade, SampleKeyGivesTheExactHandshake) {
  parse(
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n");
  tq_ws_upgrade(c, &hm, nullptr);
  EXPECT_EQ(tx(), std::string(kHead101) + "\r\n");
  EXPECT_TRUE(c->websocket);
  EXPECT_FALSE(c->responding);
  EXPECT_FALSE(c->draining);
  EXPECT_EQ(c->proto, &tq_ws_cb);
  // The frame decoder reads proto_data as the length gathered so far, so it has to start at zero.
  EXPECT_EQ(c->proto_data, nullptr);
  // The open event comes once the whole handshake is queued.
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.open_data, &hm);
  EXPECT_EQ(seen.tx_at_open, tx());
}

// RFC 6455 section 4.2.1: names and the list tokens in any letter case,
// each token anywhere in its list.
TEST_F(WsUpgrade, HeaderNamesAndTokensAreMatchedWithoutCase) {
  parse(
      "upgrade: foo/2, WebSocket\r\nconnection: keep-alive,\tUPGRADE\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "sec-websocket-version: 13\r\n"
      "SEC-WEBSOCKET-PROTOCOL: chat\r\n");
  tq_ws_upgrade(c, &hm, nullptr);
  EXPECT_EQ(tx(),
            std::string(kHead101) + "Sec-WebSocket-Protocol: chat\r\n\r\n");
}

// RFC 6455 section 4.2.2: one protocol of the list is chosen, the first;
// echoing the whole list makes a browser fail the connection.
TEST_F(WsUpgrade, FirstOfferedProtocolIsChosenAndExtraHeadersSentAsGiven) {
  const struct {
    const char *offered;
    const char *chosen;  // null: no protocol line
  } cases[] = {
      {"chat, superchat", "chat"},
      {"superchat,chat", "superchat"},
      {" , ,\tv2.proto , chat", "v2.proto"},
      {",", nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.offered);
    tq_iobuf_del(&c->tx, 0, c->tx.length);
    c->responding = 1;
    parse(std::string(kRequest) + "Sec-WebSocket-Protocol: " + tc.offered + "\r\n");
    tq_ws_upgrade(c, &hm, "X-Id: %d\r\nX-Name: %s\r\n", 42, "dev");
    std::string proto = tc.chosen != nullptr
                            ? std::string("Sec-WebSocket-Protocol: ") + tc.chosen + "\r\n"
                            : "";
    EXPECT_EQ(tx(), std::string(kHead101) + "X-Id: 42\r\nX-Name: dev\r\n" + proto + "\r\n");
  }
}

// RFC 6455 section 4.2.1 and RFC 9110 section 7.8: only an opening
// handshake switches. Another method is refused as any route refuses one
// and the connection stays HTTP; a request that is no handshake gets 426,
// a bad key 400, and then nothing after it is read.
TEST_F(WsUpgrade, RequestsThatAreNoHandshakeAreRefused) {
  const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const char *k426 = "HTTP/1.1 426 Upgrade Required\r\n";
  const struct {
    const char *what;
    std::string line, headers;
    std::string status_line, header, body;
    bool closes;
  } cases[] = {
      {"POST", "POST /websocket HTTP/1.1", up + key + v13, "HTTP/1.1 405 Method Not Allowed\r\n",
       "Allow: GET\r\n", "method not allowed\n", false},
      {"get in lower case", "get /websocket HTTP/1.1", up + key + v13, "HTTP/1.1 405 ",
       "Allow: GET\r\n", "method not allowed\n", false},
      {"HTTP/1.0", "GET /websocket HTTP/1.0", up + key + v13, k426, "Upgrade: websocket\r\n",
       "WS upgrade expected\n", true},
      {"key alone", "GET /websocket HTTP/1.1", key, k426, "Upgrade: websocket\r\n",
       "WS upgrade expected\n", true},
      {"Upgrade: h2c", "GET /websocket HTTP/1.1",
       "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key + v13, k426, "Upgrade: websocket\r\n",
       "WS upgrade expected\n", true},
      {"Connection without upgrade", "GET /websocket HTTP/1.1",
       "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key + v13, k426,
       "Upgrade: websocket\r\n", "WS upgrade expected\n", true},
      {"upgrade inside a token", "GET /websocket HTTP/1.1",
       "Upgrade: websockets\r\nConnection: upgraded\r\n" + key + v13, k426,
       "Upgrade: websocket\r\n", "WS upgrade expected\n", true},
      {"version 8", "GET /websocket HTTP/1.1", up + key + "Sec-WebSocket-Version: 8\r\n", k426,
       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", "WS version 13 expected\n", true},
      {"no version", "GET /websocket HTTP/1.1", up + key, k426, "Sec-WebSocket-Version: 13\r\n",
       "WS version 13 expected\n", true},
      {"key abc", "GET /websocket HTTP/1.1", up + "Sec-WebSocket-Key: abc\r\n" + v13,
       "HTTP/1.1 400 ", "Connection: close\r\n", "Bad request\n", true},
      {"key of 15 bytes", "GET /websocket HTTP/1.1",
       up + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n" + v13, "HTTP/1.1 400 ", "", "Bad request\n", true},
      {"key of 17 bytes", "GET /websocket HTTP/1.1",
       up + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n" + v13, "HTTP/1.1 400 ", "", "Bad request\n", true},
      {"key with bits past the 16 bytes", "GET /websocket HTTP/1.1",
       up + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n" + v13, "HTTP/1.1 400 ", "", "Bad request\n",
       true},
      {"key with a character outside base64", "GET /websocket HTTP/1.1",
       up + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n" + v13, "HTTP/1.1 400 ", "", "Bad request\n",
       true},
      {"key of 3000 bytes", "GET /websocket HTTP/1.1",
       up + "Sec-WebSocket-Key: " + std::string(3000, 'k') + "\r\n" + v13, "HTTP/1.1 400 ", "", "Bad request\n",
       true},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    TestConn<Seen> fresh{record};
    fresh.c->responding = 1;
    parse(tc.headers, tc.line);
    tq_ws_upgrade(fresh.c, &hm, nullptr);
    std::string out = fresh.tx();
    EXPECT_EQ(out.rfind(tc.status_line, 0), 0u) << out;
    EXPECT_NE(out.find(tc.header), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), tc.body) << out;
    EXPECT_FALSE(fresh.c->websocket);
    EXPECT_EQ(fresh.seen.opens, 0);
    EXPECT_EQ((bool) fresh.c->draining, tc.closes);
    EXPECT_EQ(fresh.c->proto == &tq_ws_cb, false);
  }
}

TEST_F(WsUpgrade, MissingKeyIsRefusedAndNothingAfterItIsRead) {
  parse("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  tq_ws_upgrade(c, &hm, nullptr);
  std::string out = tx();
  // RFC 9110 section 15.5.22: the protocol to upgrade to, and the upgrade
  // option with the close (section 7.8).
  EXPECT_EQ(out, "HTTP/1.1 426 Upgrade Required\r\nConnection: upgrade, close\r\n"
                 "Upgrade: websocket\r\nContent-Length: 20         \r\n\r\n"
                 "WS upgrade expected\n");
  EXPECT_TRUE(c->draining);
  EXPECT_FALSE(c->websocket);
  EXPECT_EQ(seen.opens, 0);

  // The client never switched protocols: what follows is dropped, neither
  // answered as HTTP nor decoded as frames (a close frame would follow
  // the HTTP answer).
  const unsigned char frame[] = {0x81, 0x02, 'h', 'i', 'G', 'E', 'T', ' '};
  ASSERT_EQ(tq_iobuf_add(&c->rx, 0, frame, sizeof(frame)), sizeof(frame));
  long n = sizeof(frame);
  tq_call(c, TQ_EV_READ, &n);
  EXPECT_TRUE(seen.messages.empty());
  EXPECT_EQ(tx(), out);
  EXPECT_EQ(c->rx.length, 0u);
}

// An address holding limits.max_ws_per_addr WebSocket connections gets
// 503 for the next upgrade; connections of other addresses, and those
// already closing, do not count.
TEST_F(WsUpgrade, UpgradeBeyondThePerAddressLimitGets503) {
  for (uint32_t limit : {3u, 2u}) {
    SCOPED_TRACE(limit);
    conn.mgr.limits.max_ws_per_addr = limit;
    conn.mgr.connections = nullptr;
    std::vector<tq_conn *> others;
    for (int i = 0; i < 4; i++) {
      tq_conn *o = tq_alloc_conn(&conn.mgr);
      o->accepted = o->websocket = 1;
      o->peer.addr4[3] = i == 2 ? 9 : 0;  // c's address is all zero
      o->draining = i == 3;
      o->next = conn.mgr.connections;
      conn.mgr.connections = o;
      others.push_back(o);
    }
    parse(kRequest);
    c->draining = 0;
    c->websocket = 0;
    c->responding = 1;
    tq_iobuf_del(&c->tx, 0, c->tx.length);
    tq_ws_upgrade(c, &hm, nullptr);
    std::string out = tx();
    if (limit == 3) {
      EXPECT_EQ(out.rfind("HTTP/1.1 101 ", 0), 0u) << out;
      EXPECT_TRUE(c->websocket);
    } else {
      EXPECT_EQ(out.rfind("HTTP/1.1 503 ", 0), 0u) << out;
      EXPECT_NE(out.find("\r\n\r\nToo many WebSocket connections\n"),
                std::string::npos) << out;
      EXPECT_FALSE(c->websocket);
      EXPECT_TRUE(c->draining);
    }
    for (tq_conn *o : others) free(o);
    conn.mgr.connections = nullptr;
  }
}

}  // namespace
