// Declarations shared between modules of the networking core, and reachable
// by its tests, but not part of the public contract in net.h.
#ifndef TQ_NET_INTERNAL_H
#define TQ_NET_INTERNAL_H

#include "net.h"

// net/base/str.cpp
bool isx(int c);  // hexadecimal digit

// net/base/url.cpp: positions inside a URL, 0 when the part is absent.
struct url {
  size_t user_at, pass_at, host_at, port_at, path_at, end_at;
};
url urlparse(const char *s);

// net/base/log.cpp
void logc(unsigned char c);
void logs(const char *buf, size_t len);

// net/core/iobuf.cpp: a wipe the compiler may not elide.
void zeromem(volatile unsigned char *buf, size_t len);
// The capacity a buffer grows to when it needs at least n bytes: by half its
// size, at least one granule (2 KiB for connection buffers), so that filling
// it byte by byte costs copies in proportion to its size, not its square.
size_t iobuf_grown(const tq_iobuf *io, size_t n);

// net/http/proto.cpp: the HTTP protocol handler.
void http_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
// net/http/timeout.cpp: the HTTP handler's timeouts (head, body, keep-alive),
// given every event the handler gets, after it has handled it.
void http_timeouts(tq_conn *c, int ev, void *ev_data);

// net/http/proto.cpp: a connection's protocol state. Nothing else sets
// responding, proto or proto_data.
//
// A response begins when the HTTP handler raises TQ_EV_HTTP_MSG and ends
// when whatever answers says so; while it lasts, later pipelined requests
// wait unparsed in rx, and the loop looks at them again in the turn in
// which it ends.
void http_begin_response(tq_conn *c);
void http_end_response(tq_conn *c);
// Another protocol handler takes the connection (a file streamer, the
// WebSocket framing) with data of its own; the HTTP handler stops looking at
// rx until it is given back.
void proto_hand_over(tq_conn *c, tq_event_fn fn, void *data);
// The HTTP handler takes the connection back, between messages.
void proto_give_back(tq_conn *c);
bool proto_is_http(const tq_conn *c);
// Refuses the request at the front of rx (RFC 9112: malformed framing): the
// reason goes to the log at level 1, the client gets 400, nothing after it
// is parsed, and the connection closes once the answer is out.
void http_bad_request(tq_conn *c, const char *why);

// net/http/file.cpp
tq_str guess_content_type(tq_str path, const char *extra);
void static_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
// %M: a NUL-terminated text with bytes below 0x20 and 0x7F written as \xNN,
// so that a path from a request cannot forge log lines.
size_t print_log_safe(tq_pfn out, void *param, va_list *ap);
// Formats a text without NUL bytes onto tx; true when every character was
// stored, otherwise tx is put back as it was (a head cut by a failed growth
// must not go out).
bool printf_whole(tq_conn *c, const char *fmt, ...);

// net/ws/frame.cpp: a frame header of at most 14 bytes; returns its length.
size_t mkhdr(size_t len, int op, bool is_client, uint8_t *buf);

#endif  // TQ_NET_INTERNAL_H
