// File responses: entity tag, If-None-Match, If-Range, one byte range (RFC
// 9110 sections 8.8.3, 13.1.2, 13.1.5 and 14), the precompressed variant, and the
// streaming of the body: from the file into tx one piece per event, or for
// files of the posix table from the file straight to the socket.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include "internal.h"
#include "net.h"

// A piece of a body that passes through tx; bodies that fit one piece with
// their head go that way, in the same send as the head.
static constexpr int PIECE = 2048;
// sendfile(2) hands the file's pages to the socket without a copy, so bytes
// already sent but not yet taken by the peer are read from the page cache
// when they leave: if the file is cut meanwhile, those beyond its new end
// may go out as zeros (the piece path copies at send time and sends the old
// bytes). The connection closes short either way.

// While a body streams, the last word of scratch counts the bytes still to
// be sent. memcpy: scratch has no alignment guarantee.
enum { REMAINING_AT = sizeof(((tq_conn *) 0)->scratch) - sizeof(uint32_t) };

static uint32_t remaining(const tq_conn *c) {
  uint32_t n;
  memcpy(&n, c->scratch + REMAINING_AT, sizeof(n));
  return n;
}

static void set_remaining(tq_conn *c, uint32_t n) {
  memcpy(c->scratch + REMAINING_AT, &n, sizeof(n));
}

// Decimal digits of v, no NUL; at most 20.
static size_t put_dec(char *buf, uint64_t v) {
  return tq_lld(buf, (int64_t) v, false, false);
}

static char *put(char *p, const char *s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}

#define PUT_LIT(p, lit) put(p, lit, sizeof(lit) - 1)

size_t file_etag(char *buf, uint32_t size, uint32_t mtime) {
  char *p = buf;
  *p++ = '"';
  p += put_dec(p, mtime);
  *p++ = '.';
  p += put_dec(p, size);
  *p++ = '"';
  *p = '\0';
  return (size_t) (p - buf);
}

// file_etag's text, cut to len - 1 bytes as tq_snprintf cuts.
char *tq_http_etag(char *buf, size_t len, uint32_t size, uint32_t mtime) {
  char tag[ETAG_SIZE];
  file_etag(tag, size, mtime);
  tq_snprintf(buf, len, "%s", tag);
  return buf;
}

// Appends the runs to tx, all or none: false, with tx as it was, when tx
// cannot grow by their sum.
static bool put_runs(tq_conn *c, const tq_str *runs, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; i++) n += runs[i].len;
  size_t at = c->tx.length;
  if (tq_iobuf_add(&c->tx, at, NULL, n) != n) return false;
  char *p = (char *) c->tx.data + at;
  for (size_t i = 0; i < count; i++) p = put(p, runs[i].ptr, runs[i].len);
  return true;
}

#define RUN_LIT(lit) {lit, sizeof(lit) - 1}

static const char k_type[] = "Content-Type: ";
static const char k_etag[] = "\r\nEtag: ";
static const char k_length[] = "\r\nContent-Length: ";
static const char k_gzip[] = "Content-Encoding: gzip\r\n";

bool put_file_head(tq_conn *c, const file_head *h) {
  char status[STATUS_LINE_SIZE], length[20];
  size_t status_len = http_answer_line(c, status, h->status);
  size_t length_len = put_dec(length, h->length);
  size_t etag_len = strlen(h->etag);
  size_t range_len = h->range[0] != '\0' ? strlen(h->range) : 0;
  size_t extra_len = h->extra != NULL ? strlen(h->extra) : 0;
  size_t keep_len = h->keep_alive[0] != '\0' ? strlen(h->keep_alive) : 0;
  size_t n = status_len + keep_len + sizeof(k_type) - 1 + h->type.len + sizeof(k_etag) - 1 + etag_len +
             sizeof(k_length) - 1 + length_len + 2 +
             (h->gzip ? sizeof(k_gzip) - 1 : 0) + range_len + extra_len + 2;
  size_t at = c->tx.length;
  if (tq_iobuf_add(&c->tx, at, NULL, n) != n) return false;
  char *p = (char *) c->tx.data + at;
  p = put(p, status, status_len);
  p = put(p, h->keep_alive, keep_len);
  p = PUT_LIT(p, k_type);
  p = put(p, h->type.ptr, h->type.len);
  p = PUT_LIT(p, k_etag);
  p = put(p, h->etag, etag_len);
  p = PUT_LIT(p, k_length);
  p = put(p, length, length_len);
  p = PUT_LIT(p, "\r\n");
  if (h->gzip) p = PUT_LIT(p, k_gzip);
  p = put(p, h->range, range_len);
  if (extra_len > 0) p = put(p, h->extra, extra_len);
  PUT_LIT(p, "\r\n");
  return true;
}

void tq_http_serve_ssi(tq_conn *c, const char *root, const char *fullpath) {
  (void) root;
  (void) fullpath;
  tq_http_reply(c, 501, NULL, "SSI not enabled");
}

// While a body streams by sendfile, each turn's call ends in a part of a
// segment: with TCP_NODELAY, as every accepted socket has it, that part goes
// out at once as a small segment of its own, one per turn. Nagle's rule
// holds it back while data is unacknowledged instead, and the next turn
// fills it: fewer and fuller segments. Setting TCP_NODELAY again at the end
// of the body pushes what is held, and keeps the answers that follow on the
// connection from waiting for an acknowledgement. TCP_CORK, which holds
// every part until it is cleared, halved the rate instead.
static void coalesce(tq_conn *c, bool on) {
  if (on == (bool) c->coalescing) return;
  c->coalescing = on;
  int nodelay = on ? 0 : 1;
  tq_setsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
}

// Ends the body: the file goes, the HTTP handler comes back, and the next
// pipelined request may be parsed.
static void end_body(tq_conn *c, tq_open_file *fp) {
  c->streaming = 0;
  coalesce(c, false);
  tq_fs_close(fp);
  proto_give_back(c);
  http_end_response(c);
}

// The head announced more than the file gave (read error, or a file that
// shrank after stat). The client would take the next answer for the rest of
// this body: close once the bytes sent so far are out.
static void end_short(tq_conn *c, tq_open_file *fp, uint32_t left) {
  TQ_DEBUG(("%lu body short by %lu", (unsigned long) c->id,
            (unsigned long) left));
  c->draining = 1;
  end_body(c, fp);
}

// Reads the next piece of the file straight into the free tail of tx. A
// file whose bytes are kept goes whole, in one send with its head.
static void send_piece(tq_conn *c, tq_open_file *fp) {
  size_t want = PIECE;
  if (posix_kept(fp) && c->tx.length + remaining(c) > want) {
    want = c->tx.length + remaining(c);
  }
  if (c->tx.capacity < want) tq_iobuf_resize(&c->tx, want);
  if (c->tx.length >= c->tx.capacity) return;  // full, or no storage at all
  uint32_t left = remaining(c);
  size_t n = c->tx.capacity - c->tx.length;
  if (n > left) n = left;
  unsigned char *tail = c->tx.data + c->tx.length;
  size_t got = n == 0 ? 0 : fp->fs->read(fp->handle, tail, n);
  if (got > n) got = n;  // a table that claims more than asked
  c->tx.length += got;
  set_remaining(c, left - (uint32_t) got);
  if (got != 0) return;
  if (left != 0) return end_short(c, fp, left);
  end_body(c, fp);
}

// The bytes one write event may send from the file: limits.sendfile_turn,
// so that every connection gets its turn; limits.sendfile_turn_alone (a
// lone download with fewer calls) while no other connection is open and
// none waits in this turn. Several bodies streaming at once do not shrink
// each other's turns: each waits for the others' at most.
static size_t sendfile_turn(const tq_mgr *mgr) {
  const tq_limits *l = &mgr->limits;
  size_t turn = l->sendfile_turn;
  bool alone = mgr->priv.waiting == 0 && mgr->priv.others_open == 0;
  if (alone && l->sendfile_turn_alone > turn) turn = l->sendfile_turn_alone;
  return turn == 0 ? 1 : turn;
}

// Moves the next part of the body from the file to the socket (sendfile(2)),
// once everything before it in tx (the head) is out: no body byte passes
// through tx. A poll event moves nothing unless the socket was reported
// writable, so a full socket costs no call per turn.
static void send_direct(tq_conn *c, tq_open_file *fp, int ev) {
  if (c->tx.length > 0 || (ev == TQ_EV_POLL && !c->writable)) return;
  uint32_t left = remaining(c);
  if (left == 0) return end_body(c, fp);
  posix_file *pf = (posix_file *) fp->handle;
  off_t ofs = (off_t) pf->pos;
  size_t turn = sendfile_turn(c->owner);
  size_t n = left < turn ? left : turn;
  if (n < left) coalesce(c, true);  // more turns follow
  ssize_t sent = sendfile(c->sock, pf->fd, &ofs, n);
  if (sent > 0) {
    c->owner->counters.bytes_sent += (uint64_t) sent;
    c->sent_direct = 1;  // the send timeout starts again
    pf->pos += (uint64_t) sent;
    set_remaining(c, left - (uint32_t) sent);
    if ((uint32_t) sent == left) end_body(c, fp);
    return;
  }
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (sent < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // A file the kernel cannot send from: the rest goes through tx.
    c->streaming = 0;
    return send_piece(c, fp);
  }
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    c->closing = 1;  // the peer has gone; the close event ends the body
    return;
  }
  end_short(c, fp, left);  // 0: the file ended early; or it failed
}

void static_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  tq_open_file *fp = (tq_open_file *) fn_data;
  if (ev == TQ_EV_POLL || ev == TQ_EV_WRITE) {
    if (c->streaming) {
      send_direct(c, fp, ev);
    } else {
      send_piece(c, fp);
    }
  } else if (ev == TQ_EV_CLOSE) {
    // The connection is going: the file goes, and no protocol handler takes
    // over, so that requests pipelined behind this one are not answered
    // into the void one file after another.
    c->streaming = 0;
    tq_fs_close(fp);
    proto_hand_over(c, NULL, NULL);
    http_end_response(c);
  }
}

struct file_range {
  int status;        // 200, 206 or 416
  uint64_t length;   // bytes of body announced
  int64_t start;     // first byte sent, for 206
  char line[100];    // the Content-Range line, or empty
};

// The decimal digits at p[*i], passed over; false when there are none. The
// value stops growing past 2^40: any position beyond a 32-bit size means
// the same, and a longer number never wraps into a small one.
static bool range_pos(tq_str p, size_t *i, uint64_t *out) {
  size_t from = *i;
  uint64_t v = 0;
  for (; *i < p.len && p.ptr[*i] >= '0' && p.ptr[*i] <= '9'; (*i)++) {
    if (v < ((uint64_t) 1 << 40)) v = v * 10 + (uint64_t) (p.ptr[*i] - '0');
  }
  *out = v;
  return *i > from;
}

// One element of a byte range set (RFC 9110 section 14.1.2): int-range
// "first-last" or "first-", or suffix-range "-length".
struct range_elem {
  bool suffix, has_last;
  uint64_t first, last;  // last: the suffix length of a suffix-range
};

// The element e, without the blanks around it, as a range; false when it
// is none (nothing else may stand in it, a blank neither).
static bool parse_elem(tq_str e, range_elem *r) {
  size_t i = 0;
  bool has_first = range_pos(e, &i, &r->first);
  if (i == e.len || e.ptr[i] != '-') return false;
  i++;
  r->has_last = range_pos(e, &i, &r->last);
  r->suffix = !has_first;
  return i == e.len && (has_first || r->has_last);
}

// RFC 9110 section 14.1.2: an int-range is satisfiable when it starts
// before the end (one whose last position is before its first is invalid,
// and counts as unsatisfiable), a suffix-range when its length is not 0.
static bool satisfiable(const range_elem *r, uint32_t size) {
  if (r->suffix) return r->last > 0;
  if (r->has_last && r->last < r->first) return false;
  return r->first < size;
}

static bool is_blank(char ch) {
  return ch == ' ' || ch == '\t';
}

// RFC 9110 section 14.1.1: "bytes" (any letter case) "=" and a list of
// ranges, blanks only next to the commas, empty elements passed over
// (section 5.6.1), at least one range. False when v is no such set; else
// *found tells whether a range is satisfiable, and *first is the first that is.
static bool parse_range_set(const tq_str *v, uint32_t size, bool *found,
                            range_elem *first) {
  if (v->len < 6 || tq_ncasecmp(v->ptr, "bytes=", 6) != 0) return false;
  const char *p = v->ptr + 6, *end = v->ptr + v->len;
  bool any = false;
  *found = false;
  for (bool after_comma = false, more = true; more; after_comma = true) {
    const char *comma = (const char *) memchr(p, ',', (size_t) (end - p));
    const char *stop = comma != NULL ? comma : end;
    tq_str e = tq_str_n(p, (size_t) (stop - p));
    more = comma != NULL;
    p = more ? comma + 1 : end;
    if (after_comma) {
      while (e.len > 0 && is_blank(*e.ptr)) e = tq_str_n(e.ptr + 1, e.len - 1);
    }
    if (comma != NULL) {
      while (e.len > 0 && is_blank(e.ptr[e.len - 1])) e.len--;
    }
    if (e.len == 0) continue;
    range_elem r;
    if (!parse_elem(e, &r)) return false;
    any = true;
    if (!*found && satisfiable(&r, size)) {
      *found = true;
      *first = r;
    }
  }
  return any;
}

static void unsatisfiable(uint32_t size, file_range *r) {
  r->status = 416;
  r->length = 0;
  char *q = PUT_LIT(r->line, "Content-Range: bytes */");
  q += put_dec(q, size);
  q = PUT_LIT(q, "\r\n");
  *q = '\0';
}

// RFC 9110 section 14.2, narrowed to one part: a set that is not one by the
// grammar is ignored (200), one with no satisfiable range gets 416, else
// the first satisfiable range is sent alone. Of the suffix ranges only "-0"
// is understood (it satisfies nothing); the others get the whole file. A
// last position past the file is the file's end (section 14.1.2).
static void apply_range(const tq_str *v, uint32_t size, file_range *r) {
  bool found = false;
  range_elem chosen;
  if (!parse_range_set(v, size, &found, &chosen)) return;
  if (!found) return unsatisfiable(size, r);
  if (chosen.suffix) return;
  uint64_t first = chosen.first, last = chosen.has_last ? chosen.last : UINT64_MAX;
  if (last >= size) last = size - 1;
  r->status = 206;
  r->length = last - first + 1;
  r->start = (int64_t) first;
  char *q = PUT_LIT(r->line, "Content-Range: bytes ");
  q += put_dec(q, first);
  *q++ = '-';
  q += put_dec(q, last);
  *q++ = '/';
  q += put_dec(q, size);
  q = PUT_LIT(q, "\r\n");
  *q = '\0';
}

// One name opened for reading. Files of the posix table come from the
// open-file cache and bring their stat along; for other tables the stat is
// asked for once the file is chosen (flags -1 until then).
static tq_open_file *open_one(const tq_fs *fs, const char *path,
                              const posix_stat *known, posix_stat *st) {
  if (fs == &tq_fs_posix) return posix_open_cached(path, known, st);
  st->flags = -1;
  return tq_fs_open(fs, path, TQ_FS_READABLE);
}

// Opens the file, else its ".gz" variant, else page_404; *path and *gzip
// follow whichever opened. known is the stat of the first name only.
static tq_open_file *open_file(const tq_fs *fs, const char **path,
                               const tq_serve_opts *opts, char *gz,
                               size_t gz_size, bool *gzip,
                               const posix_stat *known, posix_stat *st) {
  tq_open_file *fp = open_one(fs, *path, known, st);
  if (fp != NULL) return fp;
  TQ_LOG_AS(TQ_LOG_DEBUG, "tq_http_serve_file", ("NULL [%M]", tq_print_escaped, *path));
  // Only a whole name is tried: a cut one could name some other file.
  if (tq_snprintf(gz, gz_size, "%s.gz", *path) < gz_size &&
      (fp = open_one(fs, gz, NULL, st)) != NULL) {
    *path = gz;
    *gzip = true;
    return fp;
  }
  if (opts->page_404 != NULL &&
      (fp = open_one(fs, opts->page_404, NULL, st)) != NULL) {
    *path = opts->page_404;
  }
  return fp;
}

static const tq_serve_opts s_no_opts = {NULL, NULL, NULL, NULL, NULL, NULL};

static void reply_not_found(tq_conn *c, const tq_serve_opts *opts) {
  tq_http_reply(c, 404, opts->extra_headers, "Not found\n");
}

// RFC 9110 section 13.1.2: "*" matches any file that exists.
static bool none_match_fails(tq_http_msg *hm, const char *etag) {
  tq_str *inm = HTTP_HEADER(hm, "If-None-Match");
  return inm != NULL && (TQ_VEQ(inm, "*") || tq_vcmp(inm, etag) == 0);
}

static bool is_get_or_head(const tq_http_msg *hm) {
  return TQ_VEQ(&hm->method, "GET") || TQ_VEQ(&hm->method, "HEAD");
}

// RFC 9110 section 13.1.5: a Range is honoured only when If-Range, if
// sent, names the file as it is now: its entity tag, compared strongly
// (byte for byte; a weak tag never matches). A date never does: the answers
// carry no Last-Modified to compare it with. Otherwise the whole file goes
// out, never a part of another version.
static bool range_applies(tq_http_msg *hm, const char *etag) {
  tq_str *if_range = HTTP_HEADER(hm, "If-Range");
  return if_range == NULL || tq_vcmp(if_range, etag) == 0;
}

// A body of a posix file goes from the file to the socket unless it fits
// one piece with what tx holds, or its bytes are kept in memory (then one
// send carries head and body). A connection without a socket of its own (a
// test's record) keeps tx.
static bool sends_direct(const tq_conn *c, const tq_open_file *fp,
                         uint64_t length) {
  return fp->fs == &tq_fs_posix && c->sock >= 0 &&
         !c->datagram && c->tx.length + length > PIECE && !posix_kept(fp);
}

void tq_http_serve_file(tq_conn *c, tq_http_msg *hm, const char *path,
                        const tq_serve_opts *opts) {
  http_serve_file_known(c, hm, path, opts, NULL);
}

// Closes the file and answers status without a file body: 404 (the file
// cannot be examined), 412 (If-None-Match of another method than GET or
// HEAD matched), 500 (the seek of a range failed).
static void close_and_reply(tq_conn *c, tq_open_file *fp,
                            const tq_serve_opts *opts, int status) {
  tq_fs_close(fp);
  if (status == 404) return reply_not_found(c, opts);
  tq_http_reply(c, status, opts->extra_headers, "");
}

// 304 carries the tag the 200 would have carried and no Content-Length,
// which a cache could take for the file's (RFC 9110 section 15.4.5).
static void reply_not_modified(tq_conn *c, tq_open_file *fp,
                               const tq_serve_opts *opts, const char *etag) {
  tq_fs_close(fp);
  char status[STATUS_LINE_SIZE];
  const char *extra = opts->extra_headers != NULL ? opts->extra_headers : "";
  tq_str runs[] = {
      {status, http_answer_line(c, status, 304)},
      tq_str_s(http_persistence_line(c)),
      tq_str_s(extra),
      RUN_LIT("Etag: "),
      tq_str_s(etag),
      RUN_LIT("\r\n\r\n"),
  };
  if (!put_runs(c, runs, sizeof(runs) / sizeof(runs[0]))) return fail_growth(c);
  http_end_response(c);
}

// The part of the file the answer sends (RFC 9110 section 14), the file
// positioned at its start; status 500 when that seek failed, since the
// wrong bytes would go out as the asked-for range.
static void choose_range(tq_http_msg *hm, tq_open_file *fp, uint32_t size,
                         const char *etag, file_range *r) {
  r->status = 200;  // its line is written only as far as it is used
  r->length = size;
  r->start = 0;
  r->line[0] = '\0';
  tq_str *range = HTTP_HEADER(hm, "Range");
  if (range != NULL && range_applies(hm, etag)) apply_range(range, size, r);
  if (r->status == 206 &&
      fp->fs->seek(fp->handle, (uint32_t) r->start) != (size_t) r->start) {
    r->status = 500;
  }
}

// Queues the head; the body streams from the file from then on. A HEAD
// answer has no body: it ends with its head, and the connection stays as
// after any other answer.
static void start_answer(tq_conn *c, tq_open_file *fp, const file_head *h,
                         bool head) {
  if (!put_file_head(c, h)) {
    tq_fs_close(fp);
    return fail_growth(c);
  }
  if (head) {
    http_end_response(c);
    return tq_fs_close(fp);
  }
  proto_hand_over(c, static_cb, fp);
  set_remaining(c, (uint32_t) h->length);
  c->streaming = sends_direct(c, fp, h->length);
}

void http_serve_file_known(tq_conn *c, tq_http_msg *hm, const char *path,
                           const tq_serve_opts *opts, const posix_stat *known) {
  if (opts == NULL) opts = &s_no_opts;
  const tq_fs *fs = fs_of(opts);
  // The type of the name asked for, whichever file answers for it.
  tq_str mime = guess_content_type(tq_str_s(path), opts->mime_overrides);
  char gz[PATH_SIZE], etag[ETAG_SIZE];
  bool gzip = false;
  posix_stat st;
  memset(&st, 0, sizeof(st));
  tq_open_file *fp = open_file(fs, &path, opts, gz, sizeof(gz), &gzip,
                               fs == &tq_fs_posix ? known : NULL, &st);
  if (fp == NULL) return reply_not_found(c, opts);
  if (st.flags < 0) st.flags = fs->stat(path, &st.size, &st.mtime);
  if (st.flags == 0) return close_and_reply(c, fp, opts, 404);
  file_etag(etag, st.size, st.mtime);
  if (none_match_fails(hm, etag)) {
    // Section 13.1.2: 304 to GET and HEAD, 412 to any other method.
    if (is_get_or_head(hm)) return reply_not_modified(c, fp, opts, etag);
    return close_and_reply(c, fp, opts, 412);
  }
  file_range r;
  choose_range(hm, fp, st.size, etag, &r);
  if (r.status == 500) return close_and_reply(c, fp, opts, 500);
  bool head = TQ_VCASEEQ(&hm->method, "HEAD");
  file_head h = {r.status, http_persistence_line(c), mime, etag,
                 r.length, gzip, r.line, opts->extra_headers};
  start_answer(c, fp, &h, head);
}
