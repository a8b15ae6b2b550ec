// The networking core: records, event numbers, handler types and every tq_
// operation. This header is the contract; everything else is module-private.
//
// Production code built on it uses the C library and the core language only:
// no exceptions, no RTTI, no C++ standard library at run time.
#ifndef TQ_NET_H
#define TQ_NET_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---------------------------------------------------------------------------
// String views (net/base/str.cpp)
// ---------------------------------------------------------------------------

// A read-only view of bytes. Owns nothing, not NUL-terminated. Bytes are
// compared as unsigned 8-bit values.
struct tq_str {
  const char *ptr;
  size_t len;
};

tq_str tq_str_s(const char *s);                 // view up to the NUL; null -> {null, 0}
tq_str tq_str_n(const char *s, size_t n);       // view of exactly n bytes
int tq_lower(const char *s);                    // ASCII fold of one byte
int tq_ncasecmp(const char *s1, const char *s2, size_t n);  // 0 when equal folded
int tq_vcmp(const tq_str *s1, const char *s2);  // 0 only for same length and bytes
int tq_vcasecmp(const tq_str *s1, const char *s2);
int tq_strcmp(const tq_str str1, const tq_str str2);  // exactly -1, 0 or 1
int64_t tq_to64(tq_str str);                    // decimal; 0 on overflow
char *tq_hex(const void *buf, size_t len, char *dst);  // 2n digits + NUL
uint32_t tq_unhexn(const char *s, size_t len);  // no validation
void tq_unhex(const char *buf, size_t len, unsigned char *to);
// Percent-decoding; -1 on a malformed escape or a full destination.
int tq_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len,
                  int is_form_url_encoded);
// Percent-encoding; 0 when the destination is too small.
int tq_url_encode(const char *s, size_t n, char *buf, size_t len);

// ---------------------------------------------------------------------------
// Glob patterns and comma lists (net/base/match.cpp)
// ---------------------------------------------------------------------------

// '?' one byte, '*' a run without '/', '#' any run. Anchored both ends.
bool tq_match(tq_str str, tq_str pattern);
bool tq_globmatch(const char *pattern, size_t plen, const char *s, size_t n);
// Takes the next element of *s into key=value; false when *s is empty.
bool tq_split(tq_str *s, tq_str *k, tq_str *v, char sep);
bool tq_commalist(tq_str *s, tq_str *k, tq_str *v);

// ---------------------------------------------------------------------------
// Formatted output (net/base/fmt.cpp)
// ---------------------------------------------------------------------------

typedef void (*tq_pfn)(char ch, void *param);  // output sink
// Print function of the %M conversion: takes its own arguments from *ap.
typedef size_t (*tq_print_fn)(tq_pfn out, void *param, va_list *ap);

size_t tq_vxprintf(tq_pfn out, void *param, const char *fmt, va_list *ap);
size_t tq_xprintf(tq_pfn out, void *param, const char *fmt, ...);
// Bounded output into an array; returns the length the whole output needs.
size_t tq_vsnprintf(char *buf, size_t len, const char *fmt, va_list *ap);
size_t tq_snprintf(char *buf, size_t len, const char *fmt, ...);
void tq_putchar_iobuf_static(char ch, void *param);  // fixed array as tq_iobuf
void tq_pfn_stdout(char c, void *param);             // putchar
size_t tq_lld(char *buf, int64_t val, bool is_signed, bool is_hex);  // no NUL
size_t tq_dtoa(char *dst, size_t dstlen, double d, int width);       // NUL-terminated
// %M: a NUL-terminated text (null: empty) with bytes below 0x20 and 0x7F
// written as \xNN, so that text from a client cannot forge a log line.
size_t tq_print_escaped(tq_pfn out, void *param, va_list *ap);

// ---------------------------------------------------------------------------
// Base64 (net/base/base64.cpp)
// ---------------------------------------------------------------------------

// Base64 (RFC 4648, standard alphabet, '=' padding). Writes 4*ceil(n/3)
// characters and a NUL; returns the number of characters.
size_t tq_base64_encode(const unsigned char *src, size_t n, char *dst);

// ---------------------------------------------------------------------------
// Clock and writes (net/base/sys.cpp)
// ---------------------------------------------------------------------------

uint64_t tq_millis(void);  // CLOCK_MONOTONIC_RAW
// Writes len bytes of buf to fd, again after EINTR and after a short write;
// returns the bytes written, len unless a write failed (errno then tells
// why; ENOSPC for a write that took nothing).
size_t tq_write_all(int fd, const void *buf, size_t len);

// ---------------------------------------------------------------------------
// Log (net/base/log.cpp)
// ---------------------------------------------------------------------------

enum { TQ_LOG_NONE, TQ_LOG_ERROR, TQ_LOG_INFO, TQ_LOG_DEBUG, TQ_LOG_VERBOSE };

void tq_log_set(int level);
bool tq_log_prefix(int level, const char *file, int line, const char *fname);
void tq_log(const char *fmt, ...);
// Replaces the sink of every log character (stdout by default). For tests.
void tq_log_set_fn(tq_pfn fn, void *param);

// A log statement: arguments are evaluated only when the level admits it.
// The prefix names the function the statement sits in (__func__), and tests
// and log readers match it: renaming a function changes the log.
#define TQ_LOG(level, args)                                            \
  do {                                                                 \
    if (tq_log_prefix((level), __FILE__, __LINE__, __func__)) tq_log args; \
  } while (0)
// The same, naming the operation the line belongs to when the statement sits
// in one of its helpers.
#define TQ_LOG_AS(level, fname, args)                                  \
  do {                                                                 \
    if (tq_log_prefix((level), __FILE__, __LINE__, (fname))) tq_log args;  \
  } while (0)
#define TQ_ERROR(args) TQ_LOG(TQ_LOG_ERROR, args)
#define TQ_INFO(args) TQ_LOG(TQ_LOG_INFO, args)
#define TQ_DEBUG(args) TQ_LOG(TQ_LOG_DEBUG, args)
#define TQ_VERBOSE(args) TQ_LOG(TQ_LOG_VERBOSE, args)

// ---------------------------------------------------------------------------
// Addresses and URLs (net/base/url.cpp)
// ---------------------------------------------------------------------------

struct tq_addr {
  uint16_t port;        // network byte order
  uint8_t addr4[4];     // network byte order
  uint8_t addr6[16];    // network byte order
  bool is_v6;
};

tq_str tq_url_host(const char *url);     // view into url, brackets kept
unsigned short tq_url_port(const char *url);  // host order; scheme default
bool tq_aton(tq_str str, tq_addr *addr);
bool tq_aton4(tq_str str, tq_addr *addr);
size_t tq_print_ip(tq_pfn out, void *arg, va_list *ap);       // %M: tq_addr *
size_t tq_print_ip_port(tq_pfn out, void *arg, va_list *ap);  // %M: tq_addr *
uint16_t tq_ntohs(uint16_t net);
uint32_t tq_ntohl(uint32_t net);

// ---------------------------------------------------------------------------
// Buffers, manager, connections, events (net/core)
// ---------------------------------------------------------------------------

// Growable byte buffer. Invariant: length <= capacity; data is null while
// capacity is 0. Storage comes zero-filled and every byte that leaves use is
// wiped before it is released or dropped.
struct tq_iobuf {
  unsigned char *data;
  size_t capacity;
  size_t length;
  size_t granule;  // capacities are multiples of this; 0: no rounding
};

int tq_iobuf_resize(tq_iobuf *io, size_t new_size);  // 1, or 0 on OOM
// Inserts len bytes at ofs (buf may be null: gap left unfilled). Returns len,
// or 0 when nothing was inserted (OOM, or a size that would wrap).
size_t tq_iobuf_add(tq_iobuf *io, size_t ofs, const void *buf, size_t len);
size_t tq_iobuf_del(tq_iobuf *io, size_t ofs, size_t len);  // bytes removed
void tq_iobuf_free(tq_iobuf *io);
// Wipes p[0, len) so that the compiler cannot drop the wipe, then frees p
// (null: nothing). For memory that held a secret.
void tq_free_wiped(void *p, size_t len);

struct tq_conn;
struct tq_mgr;

// Event handler: connection, event number, event data, handler data.
typedef void (*tq_event_fn)(tq_conn *c, int ev, void *ev_data, void *fn_data);

// Event numbers. Event data is valid only during the call.
enum {
  TQ_EV_ERROR,       // const char *: the error text, at most 63 characters
  TQ_EV_OPEN,        // null
  TQ_EV_POLL,        // uint64_t *: milliseconds read after the wait
  TQ_EV_RESOLVE,     // never raised
  TQ_EV_CONNECT,     // never raised
  TQ_EV_ACCEPT,      // null
  TQ_EV_TLS_HS,      // never raised
  TQ_EV_READ,        // long *: bytes just appended to rx
  // long *: bytes sent and removed from tx. 0: nothing was sent yet; the
  // loop is about to send what tx holds of a response in progress, and a
  // streamer may append to it first.
  TQ_EV_WRITE,
  // null. The last event of a connection, which is already off the list.
  // The protocol handlers get it first, so every event they raise at the
  // close (the last TQ_EV_HTTP_CHUNK and TQ_EV_HTTP_MSG of a body that ends
  // with the peer's close) reaches the user handler before its TQ_EV_CLOSE.
  TQ_EV_CLOSE,
  // tq_http_msg *. The connection is responding from this event on: its
  // later pipelined requests wait unparsed until the response ends, which
  // tq_http_reply, tq_http_serve_file, tq_http_serve_dir and tq_ws_upgrade
  // do (a file response when its body is out). Output queued by other means
  // (tq_printf, tq_send) does not end it: a handler that answers that way
  // leaves the connection's further requests unanswered until it closes. A
  // handler may also return without answering and call tq_http_reply later.
  TQ_EV_HTTP_MSG,
  TQ_EV_HTTP_CHUNK,  // tq_http_msg *
  TQ_EV_WS_OPEN,     // tq_http_msg *: the upgrade request
  TQ_EV_WS_MSG,      // tq_ws_msg *
  TQ_EV_WS_CTL,      // tq_ws_msg *
};

// Defaults of the manager's limits, the device's values. A build may set
// others through mgr->limits after tq_mgr_init (app/config.h does).
#define TQ_DEFAULT_FIRST_BYTE_TIMEOUT_MS 30000
#define TQ_DEFAULT_HEAD_TIMEOUT_MS 30000
#define TQ_DEFAULT_BODY_TIMEOUT_MS 60000
#define TQ_DEFAULT_SEND_TIMEOUT_MS 60000
#define TQ_DEFAULT_KEEPALIVE_TIMEOUT_MS 60000
#define TQ_DEFAULT_MAX_CONNS_PER_ADDR 32
#define TQ_DEFAULT_MAX_HEAD_SIZE 16384
#define TQ_DEFAULT_BUFFER_BUDGET 16777216
#define TQ_DEFAULT_ACCEPTS_PER_TURN 16
#define TQ_DEFAULT_LISTEN_BACKLOG 128
#define TQ_DEFAULT_BULK_READ 65536
#define TQ_DEFAULT_IDLE_WAIT_MS 1000
#define TQ_DEFAULT_SENDFILE_TURN 65536

// What one client may hold of the device, so that no client can lock the
// others out. Times are milliseconds; a timeout of 0 never fires.
struct tq_limits {
  // A connection that sends nothing: closed without a reply, so that silent
  // sockets cannot hold every descriptor.
  uint32_t first_byte_ms;
  // A request head begun and not complete: 408, then closed (a head sent a
  // byte at a time holds a connection no longer than this).
  uint32_t head_ms;
  // No byte of an incomplete body for this long: closed, so that a stalled
  // upload does not keep the one upload slot.
  uint32_t body_ms;
  // The peer takes no byte of a pending response: closed, so that a reader
  // that never reads does not keep its buffers.
  uint32_t send_ms;
  // A keep-alive connection idle with nothing in flight: closed. WebSocket
  // connections have no idle timeout.
  uint32_t keepalive_ms;
  // Connections from one IPv4 address at a time: one machine cannot take
  // every descriptor. A further one is closed at once. 0: no limit.
  uint32_t max_conns_per_addr;
  // Bytes of a request head: a larger one gets 431, so that a head costs
  // bounded memory and parsing.
  uint32_t max_head_size;
  // Bytes of all connection buffers (rx and tx capacities) together: a
  // connection whose buffer would grow past it is failed, the others go on.
  size_t buffer_budget;
  // Connections a listener takes per poll: a burst larger than what the
  // kernel queues (listen_backlog) would otherwise lose SYNs and cost each
  // client a 1 s retransmission. At least 1.
  uint32_t accepts_per_turn;
  // Connections the kernel holds for a listener before it accepts them. A
  // queue of a few would drop SYNs whenever a burst arrives (every dropped
  // SYN costs its client a 1 s retransmission), which any client on the
  // network could cause at will.
  uint32_t listen_backlog;
  // Bytes one read may bring into rx while a body handler deletes every
  // piece as it comes (tq_conn.rx_bulk): fewer, larger pieces of a large
  // upload. Counted in the buffer budget like any growth.
  uint32_t bulk_read;
  // The longest wait of tq_mgr_poll when nothing needs the interval it is
  // given (see tq_mgr.ticking): an idle device wakes this seldom, or at the
  // nearest deadline. At most the interval: every wait is the interval.
  uint32_t idle_wait_ms;
  // Bytes of a file body one write event moves from the file to the socket
  // (sendfile), so that a download leaves the other connections their
  // turns. Larger turns move a lone download faster (fewer calls, fewer
  // pushes of a part of a segment) and give downloads a larger share of
  // the loop beside other clients. At least 1.
  uint32_t sendfile_turn;
};

struct tq_mgr {
  tq_conn *connections;        // newest first, linked through next
  unsigned long last_conn_id;  // the first connection gets 1
  int wait_fd;                 // epoll descriptor; negative if creation failed
  size_t conn_extra;           // extra zero-filled bytes behind every tq_conn
  // The listeners whose accept failed for lack of descriptors or memory are
  // not watched for input until a connection closes; this counts them.
  unsigned long paused_listeners;
  // Glob of request URIs whose POST or PUT body, sent with neither
  // Content-Length nor chunked coding, runs until the peer closes; any other
  // such request has no body (RFC 9112 section 6.3). Null: none.
  const char *http_open_ended;
  tq_limits limits;            // set to the TQ_DEFAULT_ values by tq_mgr_init
  uint64_t now;                // tq_millis() read after the last wait
  size_t buffer_total;         // rx and tx capacities of all connections
  // Refusals for the per-address limit are logged once per burst: the
  // address of the current burst, its count and the time of its last one.
  uint8_t refused_addr[4];
  unsigned long refused;
  uint64_t refused_ms;
  // Whatever needs a poll event on every tick of the caller's interval that
  // the loop cannot see for itself (a device program running: its end is
  // found by polling) counts itself here while it lasts: incremented when
  // it begins, decremented when it ends. While it is 0 and nothing streams
  // or responds, tq_mgr_poll waits until the nearest deadline, at most
  // limits.idle_wait_ms, instead of the interval it is given.
  unsigned long ticking;
  // The last poll had no event and nothing ticked: the handlers have armed
  // their timers for the state things are in. The loop's own.
  bool quiet;
  // The number of the current turn (from one wait for events to the next),
  // unique in the process (0: never polled). What the requests served in
  // one turn share is kept under it (the directory server's stats). The
  // loop's own.
  uint64_t turn;
};

// Which timeout a connection's deadline belongs to.
enum {
  TQ_TIMER_NONE,
  TQ_TIMER_FIRST_BYTE,  // accepted, nothing received yet (armed by the loop)
  TQ_TIMER_HEAD,        // a request head has begun (the HTTP handler)
  TQ_TIMER_BODY,        // a body is incomplete (the HTTP handler)
  TQ_TIMER_SEND,        // tx holds bytes the peer has not taken (the loop)
  TQ_TIMER_KEEPALIVE,   // idle between requests (the HTTP handler)
};

// A listening or accepted socket. Handlers never free a connection: they set
// closing (or draining) and the loop frees it at the end of its own turn, so
// every listed connection stays valid for the rest of the current event.
struct tq_conn {
  tq_conn *next;
  tq_mgr *owner;
  tq_addr local;
  tq_addr peer;
  int sock;                    // -1: none
  unsigned long id;            // counts from 1 in order of allocation
  tq_iobuf rx;                 // granule 2048
  tq_iobuf tx;                 // granule 2048
  tq_event_fn handler;         // user handler, called first
  void *handler_data;
  tq_event_fn proto;           // protocol handler, read afresh after handler
  void *proto_data;
  char scratch[32];            // free for protocol code
  void *tls_ctx;               // always null: TLS is not built in
  // Flags, least significant bit first. closing and draining are never
  // cleared once set.
  unsigned listening : 1;
  unsigned outbound : 1;
  unsigned accepted : 1;
  unsigned resolving : 1;
  unsigned reserved1 : 1;
  unsigned connecting : 1;
  unsigned secure : 1;
  unsigned handshaking : 1;
  unsigned datagram : 1;
  unsigned websocket : 1;
  unsigned reserved2 : 1;
  unsigned hexdump : 1;
  unsigned draining : 1;       // close once tx is empty
  unsigned closing : 1;        // close at the end of this turn
  unsigned full : 1;
  unsigned responding : 1;     // a response to the front request is in progress;
                               // changed only by the protocol-state operations
  unsigned streaming : 1;      // a file body goes from the file to the socket
                               // (sendfile), or a listing is still being built,
                               // not through tx: the loop asks for writability
                               // though tx is empty. Set and cleared only by
                               // the file streamer and the listing
  unsigned sent_direct : 1;    // the peer took streamed bytes this turn
  unsigned coalescing : 1;     // TCP_NODELAY is off while a file body streams
  unsigned ended_in_turn : 1;  // a response ended on it in this turn: a
                               // request after it may have been sent after
                               // the turn's wait, and asks for stats anew
  unsigned rx_bulk : 1;        // a body handler deletes every piece as it
                               // comes: rx may take reads of up to
                               // limits.bulk_read and keeps that size
                               // between turns while this is set
  unsigned peer_closed : 1;    // the peer ended its side in order (a FIN),
                               // not a reset nor a close of the service's own
  unsigned evictable : 1;      // its protocol handler holds nothing between
                               // requests: when descriptors run out, the loop
                               // may close it if it is idle longest. Set and
                               // cleared by the HTTP handler as it takes the
                               // connection and hands it over
  unsigned readable : 1;
  unsigned writable : 1;
  // Not flags of the protocol: loop bookkeeping.
  unsigned accept_paused : 1;  // listener removed from input interest
  unsigned read_paused : 1;    // tx too full: the read step is skipped
  unsigned watched : 8;        // epoll mask registered now (0: none yet)
  unsigned over_budget : 1;    // a buffer growth was refused by the budget
  unsigned timer : 3;          // TQ_TIMER_ kind of deadline
  // Timeouts, on the tq_millis() clock. deadline is when the armed timeout
  // fires (0: none armed); the loop waits at most a poll interval, or until
  // the nearest deadline when nothing needs the interval, so it fires within
  // one interval of it. recv_ms is when the last bytes
  // arrived: a body times out that long after its last byte.
  uint64_t deadline;
  uint64_t recv_ms;
  size_t buf_bytes;            // rx and tx capacities counted in buffer_total
};

void tq_mgr_init(tq_mgr *mgr);
void tq_mgr_free(tq_mgr *mgr);
tq_conn *tq_alloc_conn(tq_mgr *mgr);  // not linked; null on OOM
void tq_call(tq_conn *c, int ev, void *ev_data);  // user handler, then proto
void tq_error(tq_conn *c, const char *fmt, ...);  // log, closing, TQ_EV_ERROR
void tq_close_conn(tq_conn *c);  // unlink, TQ_EV_CLOSE (protocols first), free

// ---------------------------------------------------------------------------
// Poll loop, listeners, socket I/O (net/core)
// ---------------------------------------------------------------------------

enum { TQ_IO_FAILED = -1, TQ_IO_BLOCKED = -2, TQ_IO_PEER_RESET = -3 };

void tq_mgr_poll(tq_mgr *mgr, int ms);
tq_conn *tq_listen(tq_mgr *mgr, const char *url, tq_event_fn fn, void *fn_data);
bool tq_send(tq_conn *c, const void *buf, size_t len);  // queues on tx
void tq_iotest(tq_mgr *mgr, int ms);
bool tq_open_listener(tq_conn *c, const char *url);
long tq_io_recv(tq_conn *c, void *buf, size_t len);
long tq_io_send(tq_conn *c, const void *buf, size_t len);
void tq_set_non_blocking_mode(int fd);

// TLS is not built in; these do nothing useful.
size_t tq_tls_pending(tq_conn *c);
void tq_tls_free(tq_conn *c);
void tq_tls_handshake(tq_conn *c);
long tq_tls_recv(tq_conn *c, void *buf, size_t len);
long tq_tls_send(tq_conn *c, const void *buf, size_t len);

void tq_pfn_iobuf(char ch, void *param);  // sink that grows a tq_iobuf
// Formatted output onto a connection's tx; returns how much tx grew.
size_t tq_vprintf(tq_conn *c, const char *fmt, va_list *ap);
size_t tq_printf(tq_conn *c, const char *fmt, ...);

// ---------------------------------------------------------------------------
// HTTP (net/http)
// ---------------------------------------------------------------------------

#define TQ_MAX_HTTP_HEADERS 30

tq_conn *tq_http_listen(tq_mgr *mgr, const char *url, tq_event_fn fn,
                        void *fn_data);

struct tq_http_header {
  tq_str name;
  tq_str value;
};

// A parsed head; every field views the parsed bytes, valid only while they
// stay where they are.
struct tq_http_msg {
  tq_str method, uri, query, protocol;
  tq_http_header headers[TQ_MAX_HTTP_HEADERS];
  tq_str body;     // after the head; length from Content-Length, or all-ones
  tq_str head;     // the head, blank line included
  tq_str chunk;    // the piece of body of a TQ_EV_HTTP_CHUNK event
  tq_str message;  // head + body, or all-ones length when open-ended
};

// Three-way: head length > 0, 0 more bytes needed, -1 not an HTTP head.
int tq_http_get_request_len(const unsigned char *buf, size_t buf_len);
int tq_http_parse(const char *s, size_t len, tq_http_msg *hm);
tq_str *tq_http_get_header(tq_http_msg *h, const char *name);  // case-insensitive
// Removes the message's chunk from rx and sets the deleted mark.
size_t tq_http_delete_chunk(tq_conn *c, tq_http_msg *hm);
// Status line, headers, patched Content-Length and a formatted body on tx;
// ends the response (TQ_EV_HTTP_MSG).
void tq_http_reply(tq_conn *c, int status_code, const char *headers,
                   const char *body_fmt, ...);
// tq_http_reply, then the connection closes once the answer is out: for an
// answer after which nothing more of the connection can be understood.
void tq_http_reply_close(tq_conn *c, int status_code, const char *headers,
                         const char *body_fmt, ...);
const char *tq_http_status_code_str(int status_code);
bool tq_http_match_uri(const tq_http_msg *hm, const char *glob);

// File-system table. Sizes and positions are unsigned 32-bit, times 32-bit
// seconds: files of 4 GiB or more are outside this model.
enum { TQ_FS_READABLE = 1, TQ_FS_WRITABLE = 2, TQ_FS_IS_DIR = 4 };
typedef void (*tq_fs_entry_fn)(const char *name, void *userdata);

struct tq_fs {
  int (*stat)(const char *path, uint32_t *size, uint32_t *mtime);  // 0: none
  void (*list)(const char *path, tq_fs_entry_fn fn, void *userdata);
  void *(*open)(const char *path, int flags);
  void (*close)(void *fd);
  size_t (*read)(void *fd, void *buf, size_t len);
  size_t (*write)(void *fd, const void *buf, size_t len);
  size_t (*seek)(void *fd, uint32_t offset);
  bool (*rename)(const char *from, const char *to);
  bool (*remove)(const char *path);
  bool (*mkdir)(const char *path);
};

extern const tq_fs tq_fs_posix;

// An open file and the table that opened it; owned by whoever holds it.
struct tq_open_file {
  void *handle;
  const tq_fs *fs;
};

tq_open_file *tq_fs_open(const tq_fs *fs, const char *path, int flags);
void tq_fs_close(tq_open_file *fp);  // accepts null

struct tq_serve_opts {
  const char *root;            // "uri=dir,..." or a bare directory
  const char *ssi_glob;        // files that need server-side includes
  const char *extra_headers;   // lines ending in "\r\n"
  const char *mime_overrides;  // "ext=type,..."
  const char *page_404;        // file sent in place of a missing one
  const tq_fs *fs;             // null: tq_fs_posix
};

void tq_http_serve_file(tq_conn *c, tq_http_msg *hm, const char *path,
                        const tq_serve_opts *opts);
void tq_http_serve_dir(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts);
void tq_http_serve_ssi(tq_conn *c, const char *root, const char *fullpath);
char *tq_http_etag(char *buf, size_t len, uint32_t size, uint32_t mtime);
void tq_remove_double_dots(char *s);

// ---------------------------------------------------------------------------
// WebSocket (net/ws)
// ---------------------------------------------------------------------------

enum {
  TQ_WS_OP_CONTINUE = 0,
  TQ_WS_OP_TEXT = 1,
  TQ_WS_OP_BINARY = 2,
  TQ_WS_OP_CLOSE = 8,
  TQ_WS_OP_PING = 9,
  TQ_WS_OP_PONG = 10,
};

struct tq_ws_msg {
  tq_str data;    // unmasked payload inside rx
  uint8_t flags;  // first header byte: FIN 0x80, opcode 0x0f
};

void tq_ws_upgrade(tq_conn *c, tq_http_msg *hm, const char *fmt, ...);
void tq_ws_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
size_t tq_ws_send(tq_conn *c, const void *buf, size_t len, int op);
// Called during a TQ_EV_WS_MSG whose answer comes later: the connection's
// later frames wait undecoded in rx until tq_ws_release, so that answers
// keep the order of the messages. Call tq_ws_release during one of the
// connection's own events (its TQ_EV_POLL): the frames that waited are
// then decoded in the same turn.
void tq_ws_hold(tq_conn *c);
void tq_ws_release(tq_conn *c);

// SHA-1 (FIPS 180-4), incremental.
struct tq_sha1_ctx {
  uint32_t state[5];
  uint64_t count;          // bytes hashed so far
  unsigned char block[64];
};
void tq_sha1_init(tq_sha1_ctx *ctx);
void tq_sha1_update(tq_sha1_ctx *ctx, const void *data, size_t len);
void tq_sha1_final(tq_sha1_ctx *ctx, unsigned char digest[20]);

#endif  // TQ_NET_H
