// A body by length piped from the socket into a file (tq_http_pipe_body)
// over real loopback connections and the real loop: the file gets the body
// byte for byte, a read moves at most the pipe's size and only four bulk
// reads' worth while another connection waits, what follows the body is
// the next request's, and the one pipe is free again afterwards.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core_server.h"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) (i * 29 % 253);
  return s;
}

std::string file_text(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n) s.append(buf, (size_t) n);
  return s;
}

struct Pipe : Server {
  enum Leave { TAKE_ALL, LEAVE_SECOND_PIECE };
  int file = -1;
  Leave leave = TAKE_ALL;
  bool piped = false;           // tq_http_pipe_body said yes
  int piped_pieces = 0;
  size_t largest = 0;           // the largest piped piece
  int large_pieces = 0;         // piped pieces over four bulk reads
  size_t stored = 0;            // bytes in the file by either path
  bool ended = false;           // the final empty chunk event came
  bool messages = false;        // a message event of the body

  void SetUp() override {
    Server::SetUp();
    mgr.limits.pipe_size = 65536;
    mgr.limits.bulk_read = 4096;
    FILE *f = tmpfile();
    file = dup(fileno(f));
    fclose(f);
    on_event = [this](tq_conn *c, int ev, void *ev_data) { handle(c, ev, ev_data); };
  }
  void TearDown() override {
    Server::TearDown();
    close(file);
  }

  void handle(tq_conn *c, int ev, void *ev_data) {
    tq_http_msg *hm = (tq_http_msg *) ev_data;
    if (ev == TQ_EV_HTTP_MSG) {
      if ((tq_vcmp(&hm->uri, "/upload") == 0)) messages = true;
      tq_http_reply(c, 200, "", "ok\n");
    }
    if (ev != TQ_EV_HTTP_CHUNK || !(tq_vcmp(&hm->uri, "/upload") == 0)) return;
    if (hm->chunk.len == 0) {
      ended = true;
      tq_http_delete_chunk(c, hm);
      tq_http_reply(c, 200, "", "stored\n");
      return;
    }
    if (hm->chunk.ptr != NULL) {
      stored += (size_t) pwrite(file, hm->chunk.ptr, hm->chunk.len, (off_t) stored);
      tq_http_delete_chunk(c, hm);
      if (!piped) piped = tq_http_pipe_body(c, hm);
      return;
    }
    piped_pieces++;
    largest = std::max(largest, hm->chunk.len);
    if (hm->chunk.len > 4 * mgr.limits.bulk_read) large_pieces++;
    if (leave == LEAVE_SECOND_PIECE && piped_pieces == 2) return;
    lseek(file, (off_t) stored, SEEK_SET);
    EXPECT_EQ(tq_http_chunk_to_fd(c, hm, file), hm->chunk.len);
    stored += hm->chunk.len;
  }

  // Sends the whole request from fd while polling; then polls until want
  // has come back.
  void upload(int fd, const std::string &request, const std::string &want,
              const std::function<void()> &each_poll = nullptr) {
    size_t sent = 0;
    std::string got;
    bool closed = false;
    ASSERT_TRUE(poll_until([&] {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += (size_t) n;
      if (each_poll) each_poll();
      got += take(fd, &closed);
      return got.find(want) != std::string::npos;
    }, 200000)) << got;
  }
};

std::string put(const std::string &body) {
  return "PUT /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Alone, a read moves up to the pipe's size; while another connection has
// input in the turn, four bulk reads' worth. The file is the body either
// way, and a request pipelined behind the body is answered as the next one.
TEST_F(Pipe, TheBodyGoesWholeInTurnsOfTheLimits) {
  const std::string body = pattern(3 << 20);
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "another waits" : "alone");
    piped = ended = false;
    piped_pieces = large_pieces = 0;
    largest = stored = 0;
    ASSERT_EQ(ftruncate(file, 0), 0);
    int a = client();
    int other = busy ? client() : -1;
    auto keep_busy = [&] {
      if (other >= 0) send_text(other, "GET /rest HTTP/1.1\r\n\r\n");
    };
    upload(a, put(body) + "GET /rest HTTP/1.1\r\n\r\n", "stored\n", keep_busy);
    ASSERT_TRUE(poll_until_received(a, "ok\n"));
    EXPECT_TRUE(piped);
    EXPECT_TRUE(ended);
    EXPECT_GT(piped_pieces, 1);
    EXPECT_TRUE(file_text(file) == body);
    if (busy) {
      // A turn in which the other's bytes have not arrived yet (the kernel
      // may deliver them late on a loaded machine) is a turn alone.
      EXPECT_LE(large_pieces * 10, piped_pieces) << "largest " << largest;
    } else {
      EXPECT_LE(largest, 65536u);
      EXPECT_GT(largest, 4u * 4096);
    }
  }
}

// A piece left in the pipe is discarded with the pipe; the rest of the body
// comes through rx and is deleted, the body ends as usual, and the pipe is
// free for the next body.
TEST_F(Pipe, APieceLeftEndsThePipe) {
  const std::string body = pattern(1 << 20);
  leave = LEAVE_SECOND_PIECE;
  int a = client();
  upload(a, put(body), "stored\n");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(messages);
  EXPECT_EQ(piped_pieces, 2);  // nothing piped after the piece left
  EXPECT_LT(stored, body.size());

  leave = TAKE_ALL;
  piped = ended = false;
  piped_pieces = 0;
  stored = 0;
  ASSERT_EQ(ftruncate(file, 0), 0);
  upload(a, put(body), "stored\n");
  EXPECT_TRUE(piped);
  EXPECT_TRUE(file_text(file) == body);
}

// The pipe is for a body by length still to come, after its chunk was
// taken, and for one connection at a time.
TEST_F(Pipe, RefusedWhereItCannotServe) {
  struct Case {
    const char *name, *head;
    bool delete_first;
  } cases[] = {
      {"chunked", "PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n", true},
      {"chunk kept", "PUT /upload HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", false},
      {"all here", "PUT /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    int said = -1;
    on_event = [&](tq_conn *c, int ev, void *ev_data) {
      tq_http_msg *hm = (tq_http_msg *) ev_data;
      if (ev != TQ_EV_HTTP_CHUNK || hm->chunk.len == 0 || said >= 0) return;
      if (tc.delete_first) tq_http_delete_chunk(c, hm);
      said = tq_http_pipe_body(c, hm);
      EXPECT_FALSE(c->rx_piped);
    };
    int a = client();
    send_text(a, std::string(tc.head) + "x");
    ASSERT_TRUE(poll_until([&] { return said >= 0; }));
    EXPECT_EQ(said, 0);
    close(a);
    clients.erase(std::find(clients.begin(), clients.end(), a));
  }

  // A second body while the first holds the pipe.
  std::vector<int> answers;
  on_event = [&](tq_conn *c, int ev, void *ev_data) {
    tq_http_msg *hm = (tq_http_msg *) ev_data;
    if (ev != TQ_EV_HTTP_CHUNK || hm->chunk.len == 0 || hm->chunk.ptr == NULL) return;
    tq_http_delete_chunk(c, hm);
    answers.push_back(tq_http_pipe_body(c, hm));
  };
  int a = client(), b = client();
  send_text(a, "PUT /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nfirst");
  ASSERT_TRUE(poll_until([&] { return answers.size() == 1; }));
  send_text(b, "PUT /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nsecond");
  ASSERT_TRUE(poll_until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<int>{1, 0}));
}

}  // namespace
