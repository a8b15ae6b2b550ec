// An HTTP connection without a socket, driven as the poll loop would drive
// it: bytes are appended to rx and a read event raised; a user handler
// answers every message through a function the test chooses, and what the
// service would send is read from tx.
#ifndef TQ_TESTS_HTTP_WIRE_H
#define TQ_TESTS_HTTP_WIRE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal.h"

struct Wire {
  tq_mgr mgr;
  tq_conn *c = nullptr;
  std::vector<std::string> messages;  // "<method> <uri> <body>" of each message event
  std::function<void(tq_conn *, tq_http_msg *)> answer = [](tq_conn *c, tq_http_msg *) {
    tq_http_reply(c, 200, "", "x");
  };

  Wire() {
    tq_mgr_init(&mgr);
    c = tq_alloc_conn(&mgr);
    c->accepted = 1;
    c->handler = handler;
    c->handler_data = this;
    c->proto = http_cb;
  }
  ~Wire() {
    if (c != nullptr) tq_close_conn(c);  // not listed: only freed
    tq_mgr_free(&mgr);
  }
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;

  static void handler(tq_conn *c, int ev, void *ev_data, void *fn_data) {
    if (ev != TQ_EV_HTTP_MSG) return;
    Wire *w = static_cast<Wire *>(fn_data);
    tq_http_msg *hm = static_cast<tq_http_msg *>(ev_data);
    w->messages.push_back(std::string(hm->method.ptr, hm->method.len) + " " +
                          std::string(hm->uri.ptr, hm->uri.len) + " " +
                          std::string(hm->body.ptr, hm->body.len));
    w->answer(c, hm);
  }
  void feed(const std::string &bytes) {
    ASSERT_EQ(tq_iobuf_add(&c->rx, c->rx.length, bytes.data(), bytes.size()), bytes.size());
    long n = (long) bytes.size();
    tq_call(c, TQ_EV_READ, &n);
  }
  // The bytes in two reads, cut at the offset.
  void feed_cut(const std::string &bytes, size_t cut) {
    feed(bytes.substr(0, cut));
    if (cut < bytes.size()) feed(bytes.substr(cut));
  }
  // The peer ends its side in order: the core's close step, on a
  // connection not listed.
  void close() {
    c->peer_closed = 1;
    tq_close_conn(c);
    c = nullptr;
  }
  std::string take_tx() {
    std::string s(reinterpret_cast<const char *>(c->tx.data), c->tx.length);
    tq_iobuf_del(&c->tx, 0, c->tx.length);
    return s;
  }
  std::string rx() const {
    return std::string(reinterpret_cast<const char *>(c->rx.data), c->rx.length);
  }
};

// Everything the log writes while it lives, at the error level.
struct ErrorLog {
  std::string text;
  ErrorLog() {
    tq_log_set_fn(sink, this);
    tq_log_set(TQ_LOG_ERROR);
  }
  ~ErrorLog() {
    tq_log_set(TQ_LOG_INFO);
    tq_log_set_fn(tq_pfn_stdout, nullptr);
  }
  ErrorLog(const ErrorLog &) = delete;
  ErrorLog &operator=(const ErrorLog &) = delete;
  static void sink(char ch, void *param) { static_cast<ErrorLog *>(param)->text += ch; }
};

#endif  // TQ_TESTS_HTTP_WIRE_H
