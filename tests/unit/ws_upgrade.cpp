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

class WsUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(c, nullptr);
    c->responding = 1;  // as the HTTP layer leaves it for the request event
  }
  // Parses the request from an exact-size heap copy, which must outlive
  // the upgrade: the message views it.
  void parse(const std::string &headers) {
    request = "GET /websocket HTTP/1.1\r\nHost: d\r\n" + headers + "\r\n";
    copy.emplace(request);
    ASSERT_EQ(tq_http_parse(copy->ptr, copy->len, &hm), (int) copy->len);
  }
  std::string tx() const { return conn.tx(); }

  // The request first: it outlives the connection's close at the end.
  std::string request;
  std::optional<ExactBytes> copy;
  tq_http_msg hm;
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
  EXPECT_EQ(c->proto_data, nullptr);
  // The open event comes once the whole handshake is queued.
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.open_data, &hm);
  EXPECT_EQ(seen.tx_at_open, tx());
}

TEST_F(WsUpgrade, HeaderNamesAreMatchedWithoutCase) {
  parse(
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "SEC-WEBSOCKET-PROTOCOL: chat\r\n");
  tq_ws_upgrade(c, &hm, nullptr);
  EXPECT_EQ(tx(),
            std::string(kHead101) + "Sec-WebSocket-Protocol: chat\r\n\r\n");
}

TEST_F(WsUpgrade, ProtocolListAndExtraHeadersAreSentAsGiven) {
  parse(
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: chat, superchat\r\n");
  tq_ws_upgrade(c, &hm, "X-Id: %d\r\nX-Name: %s\r\n", 42, "dev");
  EXPECT_EQ(tx(), std::string(kHead101) +
                      "X-Id: 42\r\nX-Name: dev\r\n"
                      "Sec-WebSocket-Protocol: chat, superchat\r\n\r\n");
}

// A key nearly as large as the receive buffer is hashed where it lies.
TEST_F(WsUpgrade, LongKeyIsHashedWhole) {
  std::string key(3000, 'k');
  parse("Sec-WebSocket-Key: " + key + "\r\n");
  tq_ws_upgrade(c, &hm, nullptr);
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  tq_sha1_ctx ctx;
  tq_sha1_init(&ctx);
  tq_sha1_update(&ctx, joined.data(), joined.size());
  unsigned char digest[20];
  tq_sha1_final(&ctx, digest);
  char accept[29];
  tq_base64_encode(digest, 20, accept);
  EXPECT_NE(tx().find(std::string("Sec-WebSocket-Accept: ") + accept + "\r\n"),
            std::string::npos);
  EXPECT_EQ(seen.opens, 1);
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
    parse("Upgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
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
