// The HTTP/1.1 protocol handler of a connection: turns the front of rx into
// chunk and message events, one pipelined request after another (RFC 9112).
//
// proto_data is the delivery word of the message at the front of rx:
// bits 0-30 the delivered count, bit 31 the deleted mark. It is 0 between
// messages. On hosts with 64-bit pointers only its low 32 bits are used.
#include <stdint.h>
#include <string.h>

#include "internal.h"

static const uint32_t k_deleted = 0x80000000u;
static const uint32_t k_count_mask = 0x7fffffffu;

// What a body delivery leaves for the main loop.
enum delivery { DELIVERED, WAIT, DROPPED, FAILED };

static uint32_t word_get(const tq_conn *c) {
  return (uint32_t) (uintptr_t) c->proto_data;
}

static void word_set(tq_conn *c, uint32_t w) {
  c->proto_data = (void *) (uintptr_t) w;
}

// The request bytes go into the log: control bytes are escaped so that a
// request cannot start a forged log line. tq_error keeps 63 characters, so
// only as many bytes are escaped as can show.
static void parse_error(tq_conn *c) {
  static const char hex[] = "0123456789abcdef";
  char text[64];
  size_t room = sizeof(text) - 13;  // 63 minus "HTTP parse:\n"
  size_t n = 0;
  for (size_t i = 0; i < c->rx.length && n < room; i++) {
    unsigned char ch = c->rx.data[i];
    if (ch >= 0x20 && ch != 0x7f) {
      text[n++] = (char) ch;
      continue;
    }
    if (room - n < 4) break;
    text[n++] = '\\';
    text[n++] = 'x';
    text[n++] = hex[ch >> 4];
    text[n++] = hex[ch & 15];
  }
  tq_error(c, "HTTP parse:\n%.*s", (int) n, text);
}

static bool is_chunked(tq_http_msg *hm) {
  tq_str *te = tq_http_get_header(hm, "Transfer-Encoding");
  return te != NULL && tq_vcasecmp(te, "chunked") == 0;
}

static void raise_chunk(tq_conn *c, tq_http_msg *hm, size_t ofs, size_t len) {
  hm->chunk = tq_str_n((const char *) c->rx.data + ofs, len);
  tq_call(c, TQ_EV_HTTP_CHUNK, hm);
}

// Drops a message whose body a handler deleted: its head and the body bytes
// still known to be kept right after it leave rx, no message event.
static delivery drop(tq_conn *c, size_t h, size_t kept) {
  tq_iobuf_del(&c->rx, 0, h + kept);
  word_set(c, 0);
  return DROPPED;
}

// The final empty chunk event of a body by length. A deletion during it
// counts like one before it: the handler has taken the message over.
static delivery finish_by_length(tq_conn *c, tq_http_msg *hm, size_t h,
                                 uint32_t n, uint32_t w) {
  size_t kept = (w & k_deleted) ? 0 : n;
  raise_chunk(c, hm, h, 0);
  bool deleted = (word_get(c) & k_deleted) != 0;
  word_set(c, 0);
  if (deleted) return drop(c, h, kept);
  return DELIVERED;
}

// Bodies with a Content-Length, of length 0, or open-ended: every new byte
// after the head goes out as one chunk event, up to the body's length.
static delivery deliver_by_length(tq_conn *c, tq_http_msg *hm, size_t h) {
  uint32_t w = word_get(c);
  uint32_t n = w & k_count_mask;
  size_t ofs = h, len = c->rx.length - h;
  if (!(w & k_deleted)) {
    // Undeleted delivered bytes are still in rx; anything else is a stale
    // word that would make the piece start outside the buffer.
    if (n > len) {
      parse_error(c);
      return FAILED;
    }
    ofs += n;
    len -= n;
  }
  size_t left = hm->body.len > n ? hm->body.len - n : 0;
  if (len > left) len = left;
  if (len > (size_t) (k_count_mask - n)) {  // only an open-ended body gets here
    tq_error(c, "HTTP body too large");
    return FAILED;
  }
  if (len > 0) raise_chunk(c, hm, ofs, len);
  n += (uint32_t) len;
  w = word_get(c);
  if (n < hm->body.len) {
    word_set(c, n | (w & k_deleted));
    return WAIT;
  }
  return finish_by_length(c, hm, h, n, w);
}
