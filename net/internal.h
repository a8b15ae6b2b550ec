// Declarations shared between modules of the networking core, and reachable
// by its tests, but not part of the public contract in net.h.
#ifndef TQ_NET_INTERNAL_H
#define TQ_NET_INTERNAL_H

#include <string.h>

#include "net.h"

// net/base/str.cpp
bool isx(int c);  // hexadecimal digit
// The hexadecimal digits, indexed by value: every hex writer uses one of
// these two tables, the upper-case one for percent-encoding (RFC 3986
// section 2.1 recommends it).
extern const char k_hex_digits[];
extern const char k_hex_digits_upper[];

// net/base/base64.cpp: one group of up to three bytes (left counts the bytes
// from src on, only the first three are read) as four Base64 characters,
// '=' in place of missing bytes. No NUL.
void base64_group(const unsigned char *src, size_t left, char out[4]);
// The standard alphabet, digit 0 to 63 in order (RFC 4648 section 4).
extern const char k_base64_standard[65];

// net/base/digest.cpp: what SHA-1 and SHA-256 share (FIPS 180-4): 64-byte
// blocks, big-endian words, and the padding of section 5.1.1. A compress
// function takes one block into the state.
typedef void (*digest_compress_fn)(uint32_t *state, const unsigned char block[64]);
uint32_t load_be32(const unsigned char *p);
void store_be32(unsigned char *p, uint32_t v);
// Appends len bytes: block holds the *count % 64 bytes not yet compressed.
void digest_update(uint32_t *state, uint64_t *count, unsigned char block[64],
                   const void *data, size_t len, digest_compress_fn compress);
// Pads and compresses the last block(s), then writes words big-endian
// words of state to digest.
void digest_final(uint32_t *state, uint64_t count, unsigned char block[64],
                  digest_compress_fn compress, unsigned char *digest, int words);

// net/base/fmt.cpp: the sink of a buffer that grows by the owner's rule:
// grow(io, need) is asked for room of need bytes whenever fewer than two are
// free (the character and the NUL kept behind the data); a character that
// still finds no room is lost as tq_putchar_iobuf_static loses it. The
// formatter stores runs of text into such a buffer at once.
struct growing_buf {
  tq_iobuf *io;
  void (*grow)(tq_iobuf *io, size_t need);
};
void put_growing(char ch, void *param);  // param: a growing_buf
// n bytes through out, as the formatter writes its text: a buffer sink of
// this file takes them in runs.
void put_text(tq_pfn out, void *param, const char *s, size_t n);

// net/core/io.cpp: formats a text without NUL bytes onto tx; true when
// every character was stored, otherwise tx is put back as it was (a head cut
// by a failed growth must not go out).
bool printf_whole(tq_conn *c, const char *fmt, ...);
bool vprintf_whole(tq_conn *c, const char *fmt, va_list *ap);
// Fails c after a growth of its buffers was refused, saying which refusal
// it was: "buffer budget exceeded" when the budget refused, else "oom"
// (the allocator refused), as the loop's own read says.
void fail_growth(tq_conn *c);
// net/core/iobuf.cpp: the growing sink of io, grown as tq_pfn_iobuf grows
// it; through put_growing the formatter stores runs into it.
growing_buf iobuf_growing(tq_iobuf *io);
// Formatted output appended to io, which grows as
// tq_pfn_iobuf grows it; returns the length of the whole output (more than
// io took when a growth failed).
size_t iobuf_vprintf(tq_iobuf *io, const char *fmt, va_list *ap);
size_t iobuf_printf(tq_iobuf *io, const char *fmt, ...);
// n bytes without NUL appended to io exactly as iobuf_printf's "%s" of them
// would be, without reading a format.
void iobuf_puts(tq_iobuf *io, const char *s, size_t n);

// net/base/url.cpp: positions inside a URL, 0 when the part is absent.
struct url {
  size_t user_at, pass_at, host_at, port_at, path_at, end_at;
};
url urlparse(const char *s);

// net/base/log.cpp
void logc(unsigned char c);
void logs(const char *buf, size_t len);
// Copies src into dst (room bytes, no NUL added) with bytes below 0x20 and
// 0x7F written as \xNN, so that text from a request cannot forge log lines.
// Stops before the first byte whose text does not fit; *used (if not null)
// gets the number of bytes of src taken. Returns the bytes written.
size_t log_escape(const unsigned char *src, size_t len, char *dst, size_t room,
                  size_t *used);

// net/core/loop.cpp: the number of the loop's current turn (tq_mgr.priv.turn),
// for what the requests of one turn share; 0 before the first poll.
uint64_t loop_turn(const tq_mgr *mgr);
// net/core/loop.cpp: receive buffer content at which a readable connection
// is failed: a peer that keeps sending unparsed bytes cannot grow rx without
// limit. The WebSocket framing bounds frames by it.
static constexpr size_t TQ_MAX_RECV_BUF = 3145728;

// net/core/iobuf.cpp: a wipe the compiler may not elide.
void zeromem(volatile unsigned char *buf, size_t len);
// memset(p, 0, len) by the C library's call, never expanded in line: for
// records of a kilobyte and more, such as a parsed head.
void zero_bytes(void *p, size_t len);

// A view against a literal, equal or not: by length first, then the bytes
// (any letter case for TQ_VCASEEQ). Same answers as tq_vcmp and tq_vcasecmp
// giving 0, without measuring the literal at run time.
#define TQ_VEQ(s, lit) \
  ((s)->len == sizeof(lit) - 1 && memcmp((s)->ptr, lit, sizeof(lit) - 1) == 0)
#define TQ_VCASEEQ(s, lit) \
  ((s)->len == sizeof(lit) - 1 && tq_ncasecmp((s)->ptr, lit, sizeof(lit) - 1) == 0)

// net/http/parse.cpp: tq_http_get_header with the name's length given;
// HTTP_HEADER names a literal.
tq_str *http_get_header_n(tq_http_msg *hm, const char *name, size_t n);
#define HTTP_HEADER(hm, lit) http_get_header_n((hm), lit, sizeof(lit) - 1)
// The capacity a buffer grows to when it needs at least n bytes: by half its
// size, at least one granule (2 KiB for connection buffers), so that filling
// it byte by byte costs copies in proportion to its size, not its square.
size_t iobuf_grown(const tq_iobuf *io, size_t n);

// net/core/accept.cpp: the accepted connections from the IPv4 address addr
// that are not closing and that `counts` takes (null: every one), counted
// up to enough (UINT32_MAX: all of them), so that a per-address limit
// stops at the limit.
uint32_t conns_from_addr(const tq_mgr *mgr, const uint8_t addr[4], uint32_t enough,
                         bool (*counts)(const tq_conn *c));

// net/core/reclaim.cpp, for tests: the candidates the reclaim choices of
// mgr have looked at so far, the measure of what a choice costs.
unsigned long reclaim_steps(const tq_mgr *mgr);

// net/core/conn.cpp: a read event of 0 new bytes, so that the protocol
// handler looks at what rx holds again (requests that waited behind a
// response that has ended, bytes left for a handler that took over).
void conn_rescan_rx(tq_conn *c);
// A connection's one timer. Arming sets its kind and a
// deadline ms after from (ms 0: none); disarming clears both.
void timer_arm(tq_conn *c, unsigned kind, uint32_t ms, uint64_t from);
void timer_disarm(tq_conn *c);

// net/http/parse.cpp. The end of a head in buf[0, len), searched from
// *scanned on (bytes before it were searched before and are not looked at
// again, so a head costs time linear in its length however it arrives):
// the head length; 0 when more bytes are needed, *scanned then being where
// to go on; -1 for a byte no head may hold. *why names the fault, or is
// null for a control byte.
int http_head_end(const unsigned char *buf, size_t len, size_t *scanned,
                  const char **why);
// Parses a complete head of h bytes: h, or -1 with *why naming the fault of
// the request line or the framing (null for a first line without method or
// target; k_unsupported_version for an HTTP version other than 1.x, which
// is answered 505, every other fault 400).
int http_parse_head(const char *s, size_t h, tq_http_msg *hm, const char **why,
                    bool *chunked);
extern const char k_unsupported_version[];
// One field line [s, e), without its line end (a header line, or a trailer
// line of a chunked body): its name, a token right before the colon, and
// its value without the whitespace around it; or a reason for a malformed
// line (folded, no colon, whitespace before the colon, a name that is no
// token, RFC 9112 section 5).
const char *http_field_line(const char *s, const char *e, tq_str *name,
                            tq_str *value);

// net/http/proto.cpp: true when a stored header line named name (any
// letter case) is a comma list holding option (RFC 9110 section 5.6.1: any
// letter case, blanks around the elements), as Connection and Upgrade are.
bool http_lists(const tq_http_msg *hm, const char *name, const char *option);
// net/http/proto.cpp: the HTTP protocol handler.
void http_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
// net/http/proto.cpp: the delivery of a body, by length there and chunked
// in chunked.cpp. The delivery word (delivery_word, set_delivery_word) is the connection's
// proto_data: bits 0-30 the delivered count, bit 31 the deleted mark.
static const uint32_t k_deleted = 0x80000000u;
static const uint32_t k_count_mask = 0x7fffffffu;
// What a body delivery leaves for the main loop.
enum body_delivery { BODY_DELIVERED, BODY_WAIT, BODY_DROPPED, BODY_FAILED };
uint32_t delivery_word(const tq_conn *c);
void set_delivery_word(tq_conn *c, uint32_t w);
// A piece of the body at rx[ofs, ofs + len) as one TQ_EV_HTTP_CHUNK event.
void raise_chunk(tq_conn *c, tq_http_msg *hm, size_t ofs, size_t len);
// Drops a message whose body a handler deleted: its head and the body bytes
// still known to be kept right after it leave rx, no message event.
body_delivery drop_message(tq_conn *c, size_t h, size_t kept);
// Fails the connection with the front of rx, escaped, as the error text.
void parse_error(tq_conn *c);
// net/http/chunked.cpp: the chunked body of the message whose head of h
// bytes is at the front of rx, decoded in place as far as it has arrived.
body_delivery deliver_chunked(tq_conn *c, tq_http_msg *hm, size_t h);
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
// The protocol handler of a connection that is refused or timed out: its
// input is read and dropped until the close, so that the close does not
// reset the connection before the answer is read.
void http_discard_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
// Answers with status and body (a text) and closes once the answer is out;
// rx, and whatever arrives until the close, is dropped unparsed.
void http_answer_and_discard(tq_conn *c, int status, const char *body);
// Refuses the request at the front of rx (RFC 9112: malformed framing): the
// reason goes to the log at level 1, the client gets 400, nothing after it
// is parsed, and the connection closes once the answer is out.
void http_bad_request(tq_conn *c, const char *why);
// What the response now in progress owes the request (RFC 9110 section
// 9.3.2, RFC 9112 section 9.3): a HEAD request gets the head a GET would
// get and no body; an HTTP/1.0 request that asked to keep the connection is
// told so with this line ("" otherwise), right after the status line.
bool http_head_only(const tq_conn *c);
// The response in progress is the connection's last (RFC 9112 section
// 9.6): once it ends, no request after it is read and the connection
// closes. For an answer after which nothing more can be understood.
void http_close_after_response(tq_conn *c);
// The persistence line of the answer being written (RFC 9112 section 9.6):
// "Connection: close" when the connection closes once the answer is out
// (the request asked to close, or HTTP/1.0 did not ask to keep it),
// "Connection: keep-alive" for an HTTP/1.0 request that asked to keep it,
// else "". Read by every writer of a response head.
const char *http_persistence_line(const tq_conn *c);

// net/http/reply.cpp: tq_http_reply_close whose persistence line is
// connection (a whole line; tq_http_reply_close's is "Connection: close"),
// for a closing answer that names more options: the 426 of a WebSocket
// upgrade adds "upgrade" (RFC 9110 section 7.8).
void http_reply_close_line(tq_conn *c, int status_code, const char *connection,
                           const char *headers, const char *body_fmt, ...);
// net/core/io.cpp: one send of a's bytes then b's on c's stream socket,
// past tx: the bytes sent (sent_ms and the count of bytes sent kept) or a
// TQ_IO_ code as tq_io_send's. For output with nothing queued before it.
long io_send_two(tq_conn *c, const void *a, size_t alen, const void *b, size_t blen);

// net/core/conn.cpp: room for bytes more of buffer_total (memory billed to
// c that is not its rx or tx, such as a listing's snapshot) within the
// buffer budget, made by failing the budget's victims as a growth of c's
// buffers would; false when c's own address holds the most, with c marked
// over_budget and counted in counters.budget_failed as a refused growth is.
bool conn_budget_room(tq_conn *c, size_t bytes);

// net/http/reply.cpp: the status line of every answer, "HTTP/1.1 ", the
// status, a space, the reason and CR LF, into buf (STATUS_LINE_SIZE bytes;
// a longer reason is cut), no NUL; returns its length. Reason null: the
// status's phrase (tq_http_status_code_str).
enum { STATUS_LINE_SIZE = 64 };
size_t http_status_line(char *buf, int status, const char *reason);
// The same for a final answer queued on c: tells the manager's
// http_status_fn first (http_count_answer), so that every answer is
// counted once.
size_t http_answer_line(tq_conn *c, char *buf, int status);
// Tells the manager's http_status_fn of a final answer whose head is
// written without http_answer_line (the 301 of a directory, a listing's
// head); called once its head is queued.
void http_count_answer(tq_conn *c, int status);
// A head written before its body ends in
// "Content-Length:", a placeholder of `blank` spaces and the blank line.
// Writes n in decimal, left-aligned, into the `width` columns after the
// first space (the digits beyond width are cut); the other spaces stay.
// Nothing is written unless the whole placeholder ends at head_end in tx
// (a head cut short by a failed growth does not).
void patch_length(tq_iobuf *tx, size_t head_end, size_t blank, size_t width,
                  size_t n);

// net/http/stat.cpp: what the stat of tq_fs_posix knows of a file, beyond
// its table's stat: the identity the open-file cache tells files apart by.
struct posix_stat {
  uint64_t dev, ino;
  uint32_t size, mtime;
  uint32_t ctime;  // the last change of content or status: set by the kernel
  int flags;     // as the table's stat returns: 0 missing or not examinable
  int err;       // errno of a failed stat (EOVERFLOW: 4 GiB or more)
  bool regular;  // a regular file, the only kind the cache keeps
};
int posix_stat_ex(const char *path, posix_stat *st);  // st->flags
int posix_fstat_ex(int fd, posix_stat *st);
// posix_stat_ex, or what it gave for the same path earlier in the same turn
// of the loop (loop_turn; 0 shares nothing). For the directory server,
// whose requests of one turn ask for the same few paths.
int posix_stat_in_turn(uint64_t turn, const char *path, posix_stat *st);
// The descriptor tq_fs_posix opens path with for flags (TQ_FS_READABLE or
// not), close-on-exec; -1 with errno.
int posix_open_fd(const char *path, int flags);

// net/http/fcache.cpp: the open-file cache, descriptors of the files of
// tq_fs_posix served lately (FCACHE_SLOTS, least recently used goes first).
// An entry is found only by the device, inode, size and modification time
// of a stat made for the request at hand, so a file replaced (another
// inode) or rewritten (another size or time) is opened afresh, never served
// from an old descriptor.
//
// Opens path for reading: from the cache when `known` (the stat of path made
// just before; null: made here) names a cached file, else with open(2),
// after which the descriptor's own fstat is what *st reports. A missing file
// (a failed stat other than EOVERFLOW) is not tried. Returns the descriptor
// to read, -1 when nothing opened; *slot is the entry that owns it, which
// counts the caller as one more reader, or -1 when the descriptor is the
// caller's own. st->flags 0 when it opened but cannot be examined.
int fcache_open(const char *path, const posix_stat *known, posix_stat *st,
                int *slot);
void fcache_release(int slot);  // a reader of the entry has closed its file
// Closes every cached descriptor that no file is read through now; the
// others close when their last reader does. For descriptor pressure.
void fcache_drop_all(void);
size_t fcache_count(void);  // descriptors the cache holds open
// The bytes the entry keeps of its file (small files only, see fcache.cpp),
// valid until the next call into the cache; null when it keeps none.
const unsigned char *fcache_kept(int slot, size_t *len);
// net/http/fcache_clock.cpp: the wall clock (seconds, time(2)) against
// which a file counts as settled enough to keep its bytes. In a file of its
// own so that a test program can link its own clock in its place.
uint32_t fcache_wall_s(void);

// net/http/fs.cpp: the file system of the options, POSIX when none is set.
const tq_fs *fs_of(const tq_serve_opts *opts);
// The handle of a file of tq_fs_posix. Reads are positioned (pread at pos),
// so a cached descriptor serves many readers at once.
struct posix_file {
  int fd;
  int slot;       // open-file cache entry that owns fd, -1: fd is its own
  bool embedded;  // allocated with its tq_open_file: freed with that
  uint64_t pos;
};
int posix_fd(const void *handle);  // the descriptor of a tq_fs_posix handle
// The whole file is in memory (fcache_kept): reading it costs no call.
bool posix_kept(const tq_open_file *fp);
// fcache_open's file as an open file of tq_fs_posix; null when nothing
// opened (the descriptor is then given back).
tq_open_file *posix_open_cached(const char *path, const posix_stat *known,
                                posix_stat *st);

// Bytes of a path buffer of the file responders, its NUL included: Linux's
// PATH_MAX, the longest a system call takes; a path that does not fit is
// cut (and then names no file of the tree).
static constexpr int PATH_SIZE = 4096;

// net/http/path.cpp: the URI of a request resolved below the options' root.
// The turn whose stats a request may share (loop_turn; 0: none).
uint64_t stat_turn(const tq_conn *c);
// Resolves the URI to path (PATH_SIZE bytes); returns its stat flags, or -1
// when no root element covers the URI. *missing_root is set when the URI
// resolves to the served directory itself and nothing is there.
int uri_to_path2(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts,
                 char *path, bool *missing_root, posix_stat *st);
// For a directory: its index file, if any, else the directory itself. A
// precompressed index is named without ".gz": the file responder finds the
// variant and marks it (*st then tells it the plain name is missing).
int find_index(const tq_fs *fs, uint64_t turn, char *path, int dir_flags,
               posix_stat *st);

// net/http/listing.cpp: answers with the HTML listing of dir, the directory
// the request resolved to.
void list_dir(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts,
              const char *dir);

// net/http/types.cpp: the content type of path: the type the overrides
// ("ext=type,...") give its extension, else the table's, else text/plain.
tq_str guess_content_type(tq_str path, const char *extra);

// net/http/sse.cpp: the handler of an event stream (tq_sse_start).
void sse_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);

// net/http/file.cpp
void static_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
// tq_http_serve_file with the stat of path the caller has just made (the
// directory server's); null: none. Read only for tq_fs_posix.
void http_serve_file_known(tq_conn *c, tq_http_msg *hm, const char *path,
                           const tq_serve_opts *opts, const posix_stat *known);
// The parts of a file response head, in their order on the wire.
struct file_head {
  int status;
  const char *keep_alive; // the persistence line after the status line, or ""
  tq_str type;            // Content-Type
  const char *etag;       // with its quotes
  uint64_t length;        // Content-Length
  bool gzip;              // Content-Encoding: gzip
  const char *range;      // the whole Content-Range line, or ""
  const char *extra;      // header lines, or null
};
// Appends the head to tx from fixed pieces and decimal numbers, the same
// bytes as the format "HTTP/1.1 %d %s\r\n%sContent-Type: %.*s\r\nEtag: %s\r\n"
// "Content-Length: %llu\r\n%s%s%s\r\n" would give. False, with tx as it
// was, when tx cannot grow.
bool put_file_head(tq_conn *c, const file_head *h);
// The entity tag "mtime.size" in quotes into buf (ETAG_SIZE bytes), NUL
// ended: the one writer of the tag, tq_http_etag's too; returns its length.
enum { ETAG_SIZE = 24 };  // two 32-bit numbers, the quotes, the dot, the NUL
size_t file_etag(char *buf, uint32_t size, uint32_t mtime);

// net/ws/frame.cpp: a frame header of at most 14 bytes; returns its length.
size_t mkhdr(size_t len, int op, bool is_client, uint8_t *buf);
// net/ws/frame.cpp: the decoder's state in scratch as a new connection has
// it (all zero, so a connection handed to tq_ws_cb without an upgrade has
// it too), for an upgrade to start from.
void ws_state_reset(tq_conn *c);

// net/ws/utf8.cpp: UTF-8 (RFC 3629) checked a piece at a time. A piece is
// checked from the state the previous one left; UTF8_OK is the state at the
// start and between whole characters, UTF8_BAD (lasting) after a byte that
// no valid text could hold there. Any other state owes continuation bytes.
enum { UTF8_OK = 0, UTF8_BAD = 8 };
uint8_t utf8_check(uint8_t state, const unsigned char *p, size_t n);

#endif  // TQ_NET_INTERNAL_H
