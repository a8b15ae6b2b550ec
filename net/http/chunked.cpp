// Chunked transfer coding (RFC 9112 section 7.1), decoded in place in rx:
// the size lines and the CR LF behind each chunk's data are removed as the
// walk goes, so that the body ends up flat right after the head.
#include <stdint.h>
#include <string.h>

#include "internal.h"
// How far a chunk (RFC 9112 section 7.1) at the walk position has arrived.
enum chunk_state {
  CHUNK_WAIT,  // its size line, or its first data byte, has not arrived
  CHUNK_BAD,   // malformed framing: the request is refused
  CHUNK_PART,  // some of its data has arrived, not all of it and its CR LF
  CHUNK_WHOLE, // its data and the CR LF behind it are there
  CHUNK_LAST,  // the last chunk "0" CR LF CR LF
};

struct chunk {
  size_t line;      // the size line with its CR LF
  uint32_t size;    // the data size
  size_t arrived;   // data bytes in rx, at most size
  size_t after;     // CHUNK_WHOLE and CHUNK_LAST: the framing behind the
                    // data, its CR LF (and the last chunk's trailer fields)
  const char *why;  // CHUNK_BAD: what is wrong
};

static chunk_state bad_chunk(chunk *ck, const char *why) {
  ck->why = why;
  return CHUNK_BAD;
}

// chunk-size [chunk-ext] CR LF: hexadecimal digits whose value fits the
// 31-bit body counter, then optionally BWS ';' and an extension, which is
// ignored. Judged as far as it has arrived, so that a line that can never
// become valid is refused at once instead of being waited for. CHUNK_PART:
// the line is complete and ck->line and ck->size are set.
static chunk_state size_line(const char *p, size_t avail, chunk *ck) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < avail && isx((unsigned char) p[i]); i++) {
    v = (v << 4) | tq_unhexn(p + i, 1);
    if (v > k_count_mask) return bad_chunk(ck, "chunk size too large");
  }
  if (i == avail) return CHUNK_WAIT;
  if (i == 0) return bad_chunk(ck, "chunk size is not hexadecimal");
  size_t digits = i;
  while (i < avail && (p[i] == ' ' || p[i] == '\t')) i++;
  if (i == avail) return CHUNK_WAIT;
  if (p[i] == ';') {
    while (i < avail && p[i] != '\r' && p[i] != '\n') i++;
    if (i == avail) return CHUNK_WAIT;
  } else if (i != digits || (p[i] != '\r' && p[i] != '\n')) {
    return bad_chunk(ck, "chunk size is not hexadecimal");
  }
  if (p[i] != '\r') return bad_chunk(ck, "chunk size line without CR LF");
  if (i + 1 == avail) return CHUNK_WAIT;
  if (p[i + 1] != '\n') return bad_chunk(ck, "chunk size line without CR LF");
  ck->line = i + 2;
  ck->size = (uint32_t) v;
  return CHUNK_PART;
}

// One trailer field line [s, e): a field line as in a head, every byte
// HTAB or from SP up.
static bool trailer_line_ok(const char *s, const char *e) {
  for (const char *p = s; p < e; p++) {
    if ((unsigned char) *p < 0x20 && *p != '\t') return false;
  }
  tq_str name, value;
  return http_field_line(s, e, &name, &value) == NULL;
}

// The trailer section behind the last chunk's size line (RFC 9112 section
// 7.1.2), which starts with a field line: lines ending in CR LF up to an
// empty one, read and dropped, since nothing here uses a trailer field.
// It may take up to limit bytes, as a head may. CHUNK_LAST with ck->after
// its length, the empty line included.
static chunk_state trailer_section(const char *p, size_t avail, size_t limit,
                                   chunk *ck) {
  size_t room = avail < limit ? avail : limit;
  for (size_t at = 0;;) {
    const char *lf = (const char *) memchr(p + at, '\n', room - at);
    if (lf == NULL) {
      if (avail >= limit) return bad_chunk(ck, "chunked trailer section too large");
      return CHUNK_WAIT;
    }
    size_t end = (size_t) (lf - p);
    if (end == at || p[end - 1] != '\r') {
      return bad_chunk(ck, "chunked trailer line without CR LF");
    }
    if (end - 1 == at) {
      ck->after = end + 1;
      return CHUNK_LAST;
    }
    if (!trailer_line_ok(p + at, p + end - 1)) {
      return bad_chunk(ck, "malformed chunked trailer field");
    }
    at = end + 1;
  }
}

// The chunk at rx[pos]; limit bounds a trailer section.
static chunk_state next_chunk(const tq_iobuf *rx, size_t pos, size_t limit,
                              chunk *ck) {
  if (pos > rx->length) return CHUNK_WAIT;  // a handler deleted past its piece
  const char *p = (const char *) rx->data + pos;
  size_t avail = rx->length - pos;
  chunk_state st = size_line(p, avail, ck);
  if (st != CHUNK_PART) return st;
  p += ck->line;
  avail -= ck->line;
  size_t s = ck->size;
  ck->arrived = avail < s ? avail : s;
  ck->after = 2;
  if (s == 0 && avail > 0 && p[0] != '\r') return trailer_section(p, avail, limit, ck);
  // Behind the data: CR LF, each byte checked as soon as it is there.
  if (avail > s && p[s] != '\r') return bad_chunk(ck, "chunk data without CR LF");
  if (avail > s + 1 && p[s + 1] != '\n') {
    return bad_chunk(ck, "chunk data without CR LF");
  }
  if (avail >= s + 2) return s == 0 ? CHUNK_LAST : CHUNK_WHOLE;
  return s == 0 || ck->arrived == 0 ? CHUNK_WAIT : CHUNK_PART;
}

// The end of a chunked body: its length is what the walk kept; the framing
// is gone, so the message event sees the decoded body right after the head.
static body_delivery finish_chunked(tq_conn *c, tq_http_msg *hm, size_t h,
                               uint32_t n, bool deleted) {
  set_delivery_word(c, 0);
  if (deleted) return drop_message(c, h, n);
  hm->body.len = n;
  hm->message.len = h + n;
  return BODY_DELIVERED;
}

// Writes the size line of the rest of a chunk whose first bytes went out,
// as the last bytes of the stale area [at, at + room): the walk then
// resumes there as at any other chunk. The rest is never 0 (a line "0"
// would read as the last chunk) and its digits never need more room than
// the line they replace, which held at least as many digits and its CR LF.
static size_t rest_line(tq_iobuf *rx, size_t at, size_t room, uint32_t rest) {
  const char *hex = k_hex_digits;
  char line[10];
  size_t len = 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    unsigned d = (rest >> shift) & 15;
    if (d != 0 || len != 0 || shift == 0) line[len++] = hex[d];
  }
  line[len++] = '\r';
  line[len++] = '\n';
  memcpy(rx->data + at + room - len, line, len);
  return len;
}

// Chunked bodies are decoded in place: rx holds the head, the n decoded
// bytes kept so far, stale framing, then the undecoded stream, which thus
// starts at h + n + framing whether or not a handler deleted its piece.
// Each piece of a chunk's data goes out as it arrives, so that a handler
// that deletes its pieces receives chunks of any size in flat memory; the
// last data byte of a chunk waits for the CR LF behind it.
body_delivery deliver_chunked(tq_conn *c, tq_http_msg *hm, size_t h) {
  uint32_t n = delivery_word(c) & k_count_mask;
  if (n > c->rx.length - h) {
    parse_error(c);
    return BODY_FAILED;
  }
  size_t framing = 0;
  bool last = false;
  // A trailer section may be as long as a head.
  size_t limit = c->owner != NULL ? c->owner->limits.max_head_size : 0;
  while (!last) {
    chunk ck;
    chunk_state st = next_chunk(&c->rx, h + n + framing, limit, &ck);
    if (st == CHUNK_BAD) {
      http_bad_request(c, ck.why);
      return BODY_FAILED;
    }
    if (st == CHUNK_WAIT) break;
    if (ck.size > k_count_mask - n) {
      tq_error(c, "HTTP body too large");
      return BODY_FAILED;
    }
    uint32_t piece = st == CHUNK_PART ? (uint32_t) ck.arrived : ck.size;
    if (st == CHUNK_PART && piece == ck.size) piece--;
    if (st == CHUNK_PART && piece == 0) break;  // an empty piece is the end
    size_t before = c->rx.length;
    memmove(c->rx.data + h + n, c->rx.data + h + n + framing + ck.line, piece);
    raise_chunk(c, hm, h + n, piece);
    if (c->rx.length == before) n += piece;
    if (st != CHUNK_PART) {
      framing += ck.line + ck.after;
      last = st == CHUNK_LAST;
      continue;
    }
    size_t stale = framing + ck.line;
    framing = stale - rest_line(&c->rx, h + n, stale, ck.size - piece);
    break;
  }
  tq_iobuf_del(&c->rx, h + n, framing);
  uint32_t mark = delivery_word(c) & k_deleted;
  if (last) return finish_chunked(c, hm, h, n, mark != 0);
  set_delivery_word(c, n | mark);
  return BODY_WAIT;
}
