// An HTTP connection without a socket (TestConn as the listener leaves it)
// whose user handler records every message and answers it through a
// function the test chooses; what the service would send is read from tx.
#ifndef TQ_TESTS_HTTP_WIRE_H
#define TQ_TESTS_HTTP_WIRE_H

#include <functional>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "log_capture.h"

struct WireData {
  std::vector<std::string> messages;  // "<method> <uri> <body>" of each message event
  std::function<void(tq_conn *, tq_http_msg *)> answer = [](tq_conn *c, tq_http_msg *) {
    tq_http_reply(c, 200, "", "x");
  };
};

struct Wire : TestConn<WireData> {
  std::vector<std::string> &messages = seen.messages;
  std::function<void(tq_conn *, tq_http_msg *)> &answer = seen.answer;

  Wire() : TestConn<WireData>(handler) { as_http(); }

  static void handler(tq_conn *c, int ev, void *ev_data, void *fn_data) {
    if (ev != TQ_EV_HTTP_MSG) return;
    WireData *w = static_cast<WireData *>(fn_data);
    tq_http_msg *hm = static_cast<tq_http_msg *>(ev_data);
    w->messages.push_back(std::string(hm->method.ptr, hm->method.len) + " " +
                          std::string(hm->uri.ptr, hm->uri.len) + " " +
                          std::string(hm->body.ptr, hm->body.len));
    w->answer(c, hm);
  }
  // The bytes in two reads, cut at the offset; no empty read at the end.
  void feed_cut(const std::string &bytes, size_t cut) {
    Reads pieces = cut_at(bytes, {cut});
    feed(pieces[0]);
    if (!pieces[1].empty()) feed(pieces[1]);
  }
};

#endif  // TQ_TESTS_HTTP_WIRE_H
