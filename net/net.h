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
// The first n bytes, ASCII letters folded, stopping after a NUL in s1:
// 0, or the difference of the first folded bytes that differ.
int tq_ncasecmp(const char *s1, const char *s2, size_t n);  // 0 when equal folded
// View against a C string: memcmp-like sign over the common length (a NUL
// in the view ends the comparison), then the shorter one sorts first.
int tq_vcmp(const tq_str *s1, const char *s2);  // 0 only for same length and bytes
// The same with ASCII letters folded; 0 for equal length and folded bytes.
int tq_vcasecmp(const tq_str *s1, const char *s2);
// Views byte by byte, unsigned; a view sorts before any longer one it starts.
int tq_strcmp(const tq_str str1, const tq_str str2);  // exactly -1, 0 or 1
// Leading blanks, an optional '-', then digits up to the first other byte.
// 0 also when there are no digits, and for a magnitude of 19 digits from
// 9223372036854775710 on (the overflow check is that coarse) or more.
int64_t tq_to64(tq_str str);                    // decimal
// Lower-case hex of len bytes into dst (2 * len + 1 bytes); returns dst.
char *tq_hex(const void *buf, size_t len, char *dst);  // 2n digits + NUL
// The value of len hex digits; beyond 8 only the last 8 count. Bytes that
// are no digit give some value.
uint32_t tq_unhexn(const char *s, size_t len);  // no validation
// len / 2 bytes into to, two digits each (an odd last digit is ignored);
// no validation.
void tq_unhex(const char *buf, size_t len, unsigned char *to);
// Percent-decoding (RFC 3986 section 2.1; '+' is a space when
// is_form_url_encoded): the decoded length, or -1 on a malformed escape or a
// full destination. dst is NUL-terminated whenever dst_len > 0.
int tq_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len,
                  int is_form_url_encoded);
// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (as %xx, lower
// case): the length written before the NUL; 0 when the destination is too
// small (each input byte needs room for 3 and the NUL), and for n == 0.
int tq_url_encode(const char *s, size_t n, char *buf, size_t len);
// The file name a client sends percent-encoded (an upload's X-File-Name):
// decoded as tq_url_decode does (no '+' rule), then only what follows the
// last '/' or '\\' kept, into dst (dst_len bytes, NUL-terminated when
// dst_len > 0). Returns its length; -1 for a malformed escape, a name that
// does not fit in dst_len - 1 bytes, an empty last segment, "." or "..", and
// a control byte (below 0x20, 0x7F) anywhere in it: dst is then empty.
int tq_url_file_name(const char *src, size_t src_len, char *dst, size_t dst_len);

// ---------------------------------------------------------------------------
// Glob patterns and comma lists (net/base/match.cpp)
// ---------------------------------------------------------------------------

// '?' one byte, '*' a run without '/', '#' any run. Anchored both ends.
// True when str matches; time at most len(pattern) * len(str), no recursion.
bool tq_match(tq_str str, tq_str pattern);
// tq_match with the pattern first, both as pointer and length.
bool tq_globmatch(const char *pattern, size_t plen, const char *s, size_t n);
// Takes the next element of *s into key=value; false when *s is empty.
// k and v (either may be null) view *s; without '=' v is empty; *s moves
// past the separator.
bool tq_split(tq_str *s, tq_str *k, tq_str *v, char sep);
// tq_split with ',': "a=1,b,c=3" gives (a, 1), (b, ""), (c, 3).
bool tq_commalist(tq_str *s, tq_str *k, tq_str *v);

// ---------------------------------------------------------------------------
// Formatted output (net/base/fmt.cpp)
// ---------------------------------------------------------------------------

typedef void (*tq_pfn)(char ch, void *param);  // output sink
// Print function of the %M conversion: takes its own arguments from *ap.
typedef size_t (*tq_print_fn)(tq_pfn out, void *param, va_list *ap);

// Formats fmt through out, one character per call; returns the characters
// produced, counted even where the sink drops them. Not C's printf: numbers
// and texts are converted here, and only what the table lists is known.
//
// A directive is '%', flags in this order only: '#' '-' '0', a decimal
// width, a precision ('.' and digits, or '.*' taking an int), a length, a
// conversion:
//
//   conv  argument              prints
//   d     int                   signed decimal
//   u     unsigned int          decimal
//   x X   unsigned int          hex, lower case for both
//   p     void *                "0x" and lower-case hex
//   f g   double                precision (default 6; 0 counts as 1) is
//                               significant digits, as %g: trailing zeros
//                               dropped, "1e-07" form when the exponent is
//                               >= or <= -precision; nan, inf, -inf
//   c     int                   one byte; width ignored
//   s     const char *          text up to its NUL, at most precision bytes;
//                               null prints nothing
//   q     const char *          as s, JSON-escaped: \" \\ \b \f \n \r \t
//                               (other control bytes pass unchanged)
//   Q     const char *          as q, in double quotes
//   H     int n, const void *   n bytes as lower-case hex, in double quotes
//   V     int n, const void *   n bytes as Base64 (RFC 4648), in double quotes
//   M     tq_print_fn, its own  whatever the function prints; it takes its
//         arguments             arguments from the same list (tq_print_escaped,
//                               tq_print_ip, tq_print_ip_port)
//   %     none                  '%'
//
//   length  'l': long / unsigned long; 'll': int64_t / uint64_t (so %llu
//           prints a uint64_t on every target); 'h' is skipped (int is read)
//   width   pads with spaces on the left, on the right with '-', with zeros
//           with '0' (a number's zeros always go on the left, before its
//           sign: %05d of -42 is "00-42"); applies to d u x X p f g s q Q
//   '#'     "0x" before d u x X f g (counted in the width)
//   precision  bytes of s q Q, digits of f g; ignored by the others
//
// Anything else (%e, %i, %z, '*' as width) is written as it stands and takes
// no argument; a '%' that ends fmt is written as '%'.
size_t tq_vxprintf(tq_pfn out, void *param, const char *fmt, va_list *ap);
size_t tq_xprintf(tq_pfn out, void *param, const char *fmt, ...);
// Bounded output into an array; returns the length the whole output needs.
// buf is NUL-terminated whenever len > 0; the output was cut when the
// result is >= len.
size_t tq_vsnprintf(char *buf, size_t len, const char *fmt, va_list *ap);
size_t tq_snprintf(char *buf, size_t len, const char *fmt, ...);
void tq_putchar_iobuf_static(char ch, void *param);  // fixed array as tq_iobuf
// val in decimal or lower-case hex, with a '-' only when is_signed (else it
// is read as uint64_t); at most 21 bytes, no NUL; returns the length.
size_t tq_lld(char *buf, int64_t val, bool is_signed, bool is_hex);  // no NUL
// d with width significant digits, as %g above (width <= 0: 1), at most 39
// characters; cut to dstlen - 1 and NUL-terminated; returns the whole length.
size_t tq_dtoa(char *dst, size_t dstlen, double d, int width);       // NUL-terminated
// %M: a NUL-terminated text (null: empty) with bytes below 0x20 and 0x7F
// written as \xNN, so that text from a client cannot forge a log line.
size_t tq_print_escaped(tq_pfn out, void *param, va_list *ap);

// ---------------------------------------------------------------------------
// Base64 (net/base/base64.cpp)
// ---------------------------------------------------------------------------

// Base64 (RFC 4648, standard alphabet, '=' padding). Writes 4*ceil(n/3)
// characters and a NUL (dst holds one byte more); returns the characters.
size_t tq_base64_encode(const unsigned char *src, size_t n, char *dst);
// Base64url (RFC 4648 section 5: '-' and '_' for '+' and '/') without
// padding, for tokens in cookies and URLs. Writes ceil(4n/3) characters and
// a NUL (dst holds one byte more); returns the characters.
size_t tq_base64url_encode(const unsigned char *src, size_t n, char *dst);

// ---------------------------------------------------------------------------
// Secrets (net/base/secret.cpp)
// ---------------------------------------------------------------------------

// True when a and b hold the same n bytes; the time depends on n only, never
// on where they differ (for MACs, key hashes and tokens). n 0: true.
bool tq_equal_ct(const void *a, const void *b, size_t n);
// Fills buf with n bytes from getrandom(2) (the kernel's pool, waiting for
// it only once at boot), again after EINTR and short reads. False, with buf
// wiped, when the kernel cannot give them; never a weaker source.
bool tq_random(void *buf, size_t n);
// Wipes p[0, n) so that the compiler cannot drop the wipe, even right before
// the memory is freed or goes out of scope. For every record that held a
// secret.
void tq_wipe(void *p, size_t n);

// ---------------------------------------------------------------------------
// SHA-256, HMAC-SHA256, PBKDF2 (net/base/sha256.cpp)
// ---------------------------------------------------------------------------

// SHA-256 (FIPS 180-4), incremental.
struct tq_sha256_ctx {
  uint32_t state[8];
  uint64_t count;           // bytes hashed so far
  unsigned char block[64];  // the pending count % 64 bytes
};
// A fresh context, then updates of any lengths in order.
void tq_sha256_init(tq_sha256_ctx *ctx);
void tq_sha256_update(tq_sha256_ctx *ctx, const void *data, size_t len);
// Writes the 32-byte digest and wipes ctx: init it again to hash more.
void tq_sha256_final(tq_sha256_ctx *ctx, unsigned char digest[32]);
// The digest of len bytes at once.
void tq_sha256(const void *data, size_t len, unsigned char digest[32]);

// HMAC-SHA256 (RFC 2104, RFC 4231): the two states keyed with the key's
// inner and outer pads, so that each MAC under a key costs two compressions
// more than its data. A key longer than 64 bytes is hashed first. Copies of
// an initialised record each make one MAC under the same key. The one-shot
// function below shares the record's name and hides it: name the type
// `struct tq_hmac_sha256` wherever that function is declared.
struct tq_hmac_sha256 {
  tq_sha256_ctx inner, outer;
};
void tq_hmac_sha256_init(struct tq_hmac_sha256 *h, const void *key, size_t key_len);
void tq_hmac_sha256_update(struct tq_hmac_sha256 *h, const void *data, size_t len);
// Writes the 32-byte MAC and wipes h.
void tq_hmac_sha256_final(struct tq_hmac_sha256 *h, unsigned char mac[32]);
// The MAC of len bytes at once; nothing of the key is left behind.
void tq_hmac_sha256(const void *key, size_t key_len, const void *data, size_t len,
                    unsigned char mac[32]);

// PBKDF2-HMAC-SHA256 (RFC 8018 section 5.2), one 32-byte output block
// T_block at a time, in slices: a password check of a quarter second on the
// device's core runs across many turns of the single-threaded loop, a slice
// per turn. An iteration costs two compressions. The record holds the
// password's keyed states (as good as the password): it lives no longer than
// the check, and tq_pbkdf2_end wipes it (wipe it with tq_wipe when a check is
// abandoned).
struct tq_pbkdf2 {
  tq_sha256_ctx inner, outer;   // the password's keyed states (wiped by end)
  unsigned char u[32], t[32];   // U_i and the running XOR
  uint32_t done, iterations;
};
// Starts block `block` (1 for the first 32 bytes) of PBKDF2(password, salt,
// iterations), doing the first iteration; iterations >= 1 (0 is taken as 1).
void tq_pbkdf2_begin(tq_pbkdf2 *p, const void *password, size_t password_len,
                     const void *salt, size_t salt_len, uint32_t iterations,
                     uint32_t block);
// Runs up to max_iterations more iterations; true when all are done (also
// for max_iterations 0 once they are).
bool tq_pbkdf2_step(tq_pbkdf2 *p, uint32_t max_iterations);
// The block, once step returned true; wipes p.
void tq_pbkdf2_end(tq_pbkdf2 *p, unsigned char out[32]);

// ---------------------------------------------------------------------------
// JSON (net/base/json.cpp)
// ---------------------------------------------------------------------------

// The string member `name` of a JSON text (RFC 8259) that is one object:
// its value decoded into dst (escapes resolved, \uXXXX and surrogate pairs
// as UTF-8) and NUL-terminated; returns the decoded length (which may hold
// NULs). -1 when the object has no member of that name, or its value is not
// a string; -2 when the text is not one JSON object (whitespace around it
// allowed), a string in it is not valid UTF-8 or has a lone surrogate, a
// name appears twice in one object, more than 16 objects and arrays are
// open at a point (the outer object counts), or the value does not fit in
// dst_len - 1 bytes (dst_len 0: no room). Only the outer object's members
// are looked up; every other value is checked and skipped. On failure dst
// holds an empty text (when dst_len > 0), nothing of the value. Reads only
// [ptr, ptr + len); time up to members * len: bound the text.
long tq_json_string(tq_str json, const char *name, char *dst, size_t dst_len);

// ---------------------------------------------------------------------------
// Clock and writes (net/base/sys.cpp)
// ---------------------------------------------------------------------------

// Milliseconds that never go back (not wall-clock time).
uint64_t tq_millis(void);  // CLOCK_MONOTONIC_RAW
// Writes len bytes of buf to fd, again after EINTR and after a short write;
// returns the bytes written, len unless a write failed (errno then tells
// why; ENOSPC for a write that took nothing).
size_t tq_write_all(int fd, const void *buf, size_t len);
// ioctl(2) of a request that takes a pointer (FIONREAD, SIOCGIFCONF, ...):
// 0, or -1 with errno.
int tq_ioctl(int fd, unsigned long request, void *arg);
// setsockopt(2) of an option whose value is no time (SO_RCVTIMEO and the
// like are not converted for the old 32-bit ABI): 0, or -1 with errno.
int tq_setsockopt(int fd, int level, int name, const void *value, unsigned len);

// ---------------------------------------------------------------------------
// Log (net/base/log.cpp)
// ---------------------------------------------------------------------------

enum { TQ_LOG_NONE, TQ_LOG_ERROR, TQ_LOG_INFO, TQ_LOG_DEBUG, TQ_LOG_VERBOSE };

// Statements of this level (TQ_LOG_) and below are written from now on;
// TQ_LOG_INFO until it is called.
void tq_log_set(int level);
// The start of a line: false, writing nothing, when the level is not
// admitted, or, with the default sink, when the statement (file:line) has
// used its burst of lines and holds this one back (counted, and told in a
// "similar lines suppressed" line later); else the 40-column prefix (clock
// in hex, level, file:line:function, cut to 39 characters) and true, after
// the lines that tell what was dropped or held back before. For TQ_LOG.
bool tq_log_prefix(int level, const char *file, int line, const char *fname);
// The message (tq_vxprintf's conversions) and a line feed, after the prefix.
void tq_log(const char *fmt, ...);
// Replaces the sink of every log character (standard output through a
// bounded buffer, each statement's rate bounded, by default; null puts it
// back). For tests: their sink sees every line.
void tq_log_set_fn(tq_pfn fn, void *param);
// Makes standard output non-blocking: from now on a slow reader costs
// dropped lines (counted in a later one), never a wait of the loop.
void tq_log_nonblocking(void);
// A console line for the supervisor (tq_vxprintf's conversions, a line feed
// added), without prefix or rate bound, through the same buffer.
void tq_console(const char *fmt, ...);
// Writes what standard output did not take earlier, as far as it takes it
// now, and, at most once a second, the count of each statement that has held
// lines back but none for the last second; the loop calls it once a turn.
void tq_log_flush(void);
// Every line written from now on whose level is `level` or below is also
// given to fn (null: none), formatted without prefix and line feed and cut
// to 255 bytes, after it was written. A line logged while fn runs is not
// given to it again. The device's live log; fn must not keep the text.
typedef void (*tq_log_tap_fn)(int level, const char *text);
void tq_log_set_tap(int level, tq_log_tap_fn fn);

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

// The host of "[scheme://][user@]host[:port][/path]"; empty when there is
// none.
tq_str tq_url_host(const char *url);     // view into url, brackets kept
// The port after the host (read as atoi does, modulo 2^16), else 80 for
// http: and ws:, 443 for https: and wss:, 1883 mqtt:, 8883 mqtts:, else 0.
unsigned short tq_url_port(const char *url);  // host order; scheme default
// An address text into addr (its port untouched): empty is 0.0.0.0,
// "localhost" 127.0.0.1, else dotted IPv4 or IPv6 (RFC 4291 text, brackets
// allowed; ::ffff:a.b.c.d fills addr4 too). False for anything else.
bool tq_aton(tq_str str, tq_addr *addr);
// Dotted IPv4 only, each part 0-255; addr is untouched on false.
bool tq_aton4(tq_str str, tq_addr *addr);
// "a.b.c.d", or "[x:x:x:x:x:x:x:x]" in hex groups without "::".
size_t tq_print_ip(tq_pfn out, void *arg, va_list *ap);       // %M: tq_addr *
// tq_print_ip, ':' and the port in decimal.
size_t tq_print_ip_port(tq_pfn out, void *arg, va_list *ap);  // %M: tq_addr *
// Byte-order reversal, unconditional: network to host order on the
// little-endian targets this is built for only.
uint16_t tq_ntohs(uint16_t net);
uint32_t tq_ntohl(uint32_t net);

// ---------------------------------------------------------------------------
// Buffers, manager, connections, events (net/core)
// ---------------------------------------------------------------------------

// Growable byte buffer. Invariant: length <= capacity; data is null while
// capacity is 0. Storage comes zero-filled and every byte that leaves use is
// wiped before it is released or dropped (a connection's rx in bulk reads
// excepted: tq_conn.rx_bulk).
struct tq_iobuf {
  unsigned char *data;
  size_t capacity;
  size_t length;
  size_t granule;  // capacities are multiples of this; 0: no rounding
};

// Capacity new_size rounded up to the granule (0 frees the storage); a
// shrink cuts length to it, and bytes dropped or moved are wiped. 0 when the
// allocation fails, the size would wrap, or the buffer budget refuses the
// growth of the connection being served: io is unchanged then.
int tq_iobuf_resize(tq_iobuf *io, size_t new_size);  // 1, or 0 on OOM
// Inserts len bytes at ofs (buf may be null: gap left unfilled). Returns len,
// or 0 when nothing was inserted (OOM, the budget, ofs past the data, or a
// size that would wrap). Growth is geometric: appending stays linear.
size_t tq_iobuf_add(tq_iobuf *io, size_t ofs, const void *buf, size_t len);
// Removes [ofs, ofs + len), clipped to the data; the tail moves down and the
// bytes freed at the end are wiped. Never shrinks the storage.
size_t tq_iobuf_del(tq_iobuf *io, size_t ofs, size_t len);  // bytes removed
// Wipes and frees the storage; io is empty and usable again, granule kept.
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
  // tq_http_reply, tq_http_serve_file, tq_http_serve_dir, tq_ws_upgrade and
  // tq_sse_start do (a file response when its body is out). Output queued by other means
  // (tq_printf, tq_send) does not end it: a handler that answers that way
  // leaves the connection's further requests unanswered until it closes. A
  // handler may also return without answering and call tq_http_reply later.
  TQ_EV_HTTP_MSG,
  TQ_EV_HTTP_CHUNK,  // tq_http_msg *
  TQ_EV_WS_OPEN,     // tq_http_msg *: the upgrade request
  TQ_EV_WS_MSG,      // tq_ws_msg *
  TQ_EV_WS_CTL,      // tq_ws_msg *
};

// What one client may hold of the device, so that no client can lock the
// others out, and the fixed numbers of the core. Each is declared once, as
// a row of this list: X(kind, field of tq_limits, type, default, name,
// reason). The default is the device's value, as a decimal literal. The
// kind says who sets it:
//   POLICY    a limit or timeout a device maker may size for the board or
//             the network: the build-time setting DEVICE_<name>, whose help
//             text is the reason; app/main.cpp sets the field to it after
//             tq_mgr_init, and the README's table of policy settings is
//             checked against the list;
//   INTERNAL  a number the code needs, which nobody outside the code sets:
//             no setting, the field keeps its default (tests may set it).
// A new limit is its row, the code that enforces it and its test. The
// comment above a row says why the value is safe and what its bounds mean
// (measurements belong in docs/benchmarks.md). Times are milliseconds; a
// timeout of 0 never fires. A reason holds no '"' or ';'.
#define TQ_LIMITS(X)                                                           \
  /* Silent sockets cannot hold every descriptor. */                           \
  X(POLICY, first_byte_ms, uint32_t, 30000, FIRST_BYTE_TIMEOUT_MS,             \
    "A new connection that sends nothing is closed without a reply")           \
  /* A head sent a byte at a time holds a connection no longer than this. */   \
  X(POLICY, head_ms, uint32_t, 30000, HEAD_TIMEOUT_MS,                         \
    "A request head begun and not complete: 408 and close")                    \
  /* A stalled upload does not keep the one upload slot. */                    \
  X(POLICY, body_ms, uint32_t, 60000, BODY_TIMEOUT_MS,                         \
    "No byte of an incomplete body: close (an upload aborts)")                 \
  /* A reader that never reads does not keep its buffers. */                   \
  X(POLICY, send_ms, uint32_t, 60000, SEND_TIMEOUT_MS,                         \
    "The peer takes no byte of a pending response: close")                     \
  /* An idle HTTP connection holds a descriptor no longer than this. */        \
  X(POLICY, keepalive_ms, uint32_t, 60000, KEEPALIVE_TIMEOUT_MS,               \
    "A keep-alive connection idle with nothing in flight: close")              \
  /* A WebSocket whose peer has gone without a close is found out; a           \
     browser answers the ping by itself, so a page left open stays. */         \
  X(POLICY, ws_idle_ms, uint32_t, 60000, WS_IDLE_MS,                           \
    "A WebSocket silent this long is sent a ping")                             \
  X(POLICY, ws_pong_ms, uint32_t, 10000, WS_PONG_MS,                           \
    "A pinged WebSocket that sends nothing this long: close 1001")             \
  /* One machine cannot hold the descriptors with sessions that never time     \
     out. 0: no limit. */                                                      \
  X(POLICY, max_ws_per_addr, uint32_t, 8, MAX_WS_PER_ADDR,                     \
    "WebSocket connections from one IPv4 address: 503 beyond")                 \
  /* One machine cannot take every descriptor. A further one is closed at      \
     once. 0: no limit. */                                                     \
  X(POLICY, max_conns_per_addr, uint32_t, 32, MAX_CONNS_PER_ADDR,              \
    "Connections from one IPv4 address at a time")                             \
  /* Descriptors connections never take, below the process's limit            \
     (RLIMIT_NOFILE at start, or the 1024 ceiling, whichever is lower): the     \
     device's own work must open files while the ceiling is full. One           \
     request holds at most 3 at once (a run of a program: its spawn's pipe    \
     and the result it reads; an upload its file), and the                     \
     open-file cache up to 16; 32 is those with an upload, a Wi-Fi command,     \
     a photo, a listing and a settings file at once, and spare. */              \
  X(POLICY, fd_reserve, uint32_t, 32, FD_RESERVE,                              \
    "Descriptors below the process's limit kept from connections")             \
  /* A head costs bounded memory and parsing. */                               \
  X(POLICY, max_head_size, uint32_t, 16384, MAX_HEAD_SIZE,                     \
    "Bytes of a request head: 431 beyond")                                     \
  /* rx and tx capacities: when a growth would pass it, the address whose     \
     connections hold the most in total loses its largest, the others go       \
     on. 0: no budget. */                                                      \
  X(POLICY, buffer_budget, size_t, 16777216, BUFFER_BUDGET,                    \
    "Bytes of all connection buffers together")                                \
  /* When the budget is reached the address holding the most is failed,        \
     not the connection that happens to grow: a client that sends one          \
     message is never the victim of addresses holding more in many. */         \
  X(INTERNAL, buffer_floor, size_t, 16384, BUFFER_FLOOR,                       \
    "Buffer bytes a connection may hold whatever the budget says")             \
  /* A burst larger than what the kernel queues (listen_backlog) would         \
     otherwise lose SYNs and cost each client a 1 s retransmission. At         \
     least 1. */                                                               \
  X(INTERNAL, accepts_per_turn, uint32_t, 16, ACCEPTS_PER_TURN,                \
    "Connections a listener takes per poll")                                   \
  /* A queue of a few would drop SYNs whenever a burst arrives (every          \
     dropped SYN costs its client a 1 s retransmission), which any client      \
     on the network could cause at will. At the ceiling, clients that open     \
     a new connection as soon as one is closed keep every connection the       \
     service cannot hold waiting in this queue: as long as the ceiling         \
     (TQ_MAX_FD) again, they must hold more than twice the ceiling before a    \
     SYN, another client's too, is dropped. The kernel caps it at its          \
     net.core.somaxconn. */                                                    \
  X(INTERNAL, listen_backlog, uint32_t, 1024, LISTEN_BACKLOG,                  \
    "Connections the kernel queues for the listener")                          \
  /* While a body handler deletes every piece as it comes (tq_bulk_reads):     \
     fewer, larger pieces of a large upload. Counted in the buffer budget      \
     like any growth. */                                                       \
  X(INTERNAL, bulk_read, uint32_t, 65536, BULK_READ,                           \
    "Bytes one read takes into rx for a body consumed as it arrives")          \
  /* The one upload slot: an upload that, after its first window, brought      \
     fewer than this many bytes a second over the last window is aborted       \
     like any failed upload, so that a client trickling bytes under the        \
     body timeout cannot keep every other upload out. 0: no minimum. */        \
  X(POLICY, upload_min_rate, uint32_t, 1024, UPLOAD_MIN_RATE,                  \
    "Bytes a second an upload must average over any window of it")             \
  X(POLICY, upload_rate_window_ms, uint32_t, 30000, UPLOAD_RATE_WINDOW_MS,     \
    "The window of the upload's minimum rate, and its grace at the start")     \
  /* While the slot is contested (an upload of another address was refused    \
     with 409 within the last window), the upload holding it must average      \
     this over the window, or the rate that moves its Content-Length within    \
     upload_max_ms when that is faster, or it is aborted with 408 like a slow  \
     one: a client keeping just above upload_min_rate with a huge length       \
     cannot hold the slot for days against the others. Uncontested, a slow     \
     upload (a phone alone on weak Wi-Fi) keeps upload_min_rate. 0: none. */   \
  X(POLICY, upload_contested_rate, uint32_t, 32768, UPLOAD_CONTESTED_RATE,     \
    "Bytes a second an upload must average while another address waits")      \
  X(POLICY, upload_max_ms, uint32_t, 1800000, UPLOAD_MAX_MS,                   \
    "The time a contested upload's declared length must fit in (0: none)")     \
  /* Runs of the device's programs (queued or running) one IPv4 address may    \
     have at a time; more get 503 at once, so that a flood of actions from     \
     a few machines cannot delay everyone else's. 0: no limit. */              \
  X(POLICY, max_runs_per_addr, uint32_t, 2, MAX_RUNS_PER_ADDR,                 \
    "Queued or running device program runs of one IPv4 address")               \
  /* See tq_mgr.ticking: an idle device waits until the nearest deadline,      \
     at most this long. 0: no bound, so that a device with nothing pending     \
     sleeps until something happens. At most the interval (but not 0):         \
     every wait is the interval. */                                            \
  X(INTERNAL, idle_wait_ms, uint32_t, 0, IDLE_WAIT_MS,                         \
    "Longest wait of the loop when nothing needs the poll interval (0: none)") \
  /* sendfile(2), so that a download leaves the other connections their        \
     turns. Larger turns move a lone download faster (fewer calls, fewer       \
     pushes of a part of a segment) and give downloads a larger share of       \
     the loop beside other clients. Against a saturating /rest load, 64 KiB    \
     left downloads 0.4 of nginx's, 256 KiB as many as nginx's with /rest's    \
     p99 under 1 ms. At least 1. */                                            \
  X(INTERNAL, sendfile_turn, uint32_t, 262144, SENDFILE_TURN,                  \
    "Bytes of a file body one write event sends from the file")                \
  /* The turn of a body while no other connection is open at all (bodies       \
     streaming to their sockets aside): nobody can be kept waiting by a        \
     longer call, and a lone download needs 8 times fewer of them. The         \
     turn falls back as soon as another connection is open or waits. Below     \
     sendfile_turn: sendfile_turn, and no longer turn at all. */               \
  X(INTERNAL, sendfile_turn_alone, uint32_t, 2097152, SENDFILE_TURN_ALONE,     \
    "Bytes of a file body one write event sends while nobody else is open")

struct tq_limits {
#define TQ_LIMIT_FIELD(kind, field, type, value, setting, reason) type field;
  TQ_LIMITS(TQ_LIMIT_FIELD)
#undef TQ_LIMIT_FIELD
};

// Every limit at its default: tq_mgr_init starts a manager with these.
static constexpr tq_limits tq_limit_defaults = {
#define TQ_LIMIT_DEFAULT(kind, field, type, value, setting, reason) .field = value,
    TQ_LIMITS(TQ_LIMIT_DEFAULT)
#undef TQ_LIMIT_DEFAULT
};

// What the core has done since tq_mgr_init, for the service's metrics:
// plain counts, each kept where its event happens. The core's own; read
// them only.
struct tq_counters {
  // Bytes of stream sockets only (a datagram socket's are not counted).
  uint64_t bytes_received;       // from sockets into rx
  uint64_t bytes_sent;           // to sockets: from tx and by sendfile
  unsigned long refused_per_addr;  // accepts refused: max_conns_per_addr
  unsigned long reclaimed;       // connections closed for new ones at the ceiling
  // Connections failed by the buffer budget: refused a growth of their
  // buffers or of a listing's snapshot (each once), or failed to make room.
  unsigned long budget_failed;
};

struct tq_mgr {
  tq_conn *connections;        // newest first, linked through next
  unsigned long last_conn_id;  // the first connection gets 1
  int wait_fd;                 // epoll descriptor; negative if creation failed
  size_t conn_extra;           // extra zero-filled bytes behind every tq_conn
  // Glob of request URIs whose POST or PUT body, sent with neither
  // Content-Length nor chunked coding, runs until the peer closes; any other
  // such request has no body (RFC 9112 section 6.3). Null: none.
  const char *http_open_ended;
  tq_limits limits;            // tq_limit_defaults after tq_mgr_init
  uint64_t now;                // tq_millis() read after the last wait
  // rx and tx capacities of all connections, and the snapshots of the
  // directory listings being built (each billed to its connection).
  size_t buffer_total;
  // The lower of RLIMIT_NOFILE at tq_mgr_init and the 1024 ceiling: a
  // connection's socket is always below this less limits.fd_reserve.
  int fd_limit;
  // Whatever needs a poll event on every tick of the caller's interval that
  // the loop cannot see for itself (a device program running: its end is
  // found by polling) counts itself here while it lasts: incremented when
  // it begins, decremented when it ends. While it is 0 and nothing streams
  // or responds, tq_mgr_poll waits until the nearest deadline (at most
  // limits.idle_wait_ms when that is set), instead of the interval it is
  // given.
  unsigned long ticking;
  tq_counters counters;
  // Called with every final status the HTTP handler queues on c (a 101
  // included, the interim 100 not), as its head goes into tx. Null: none.
  void (*http_status_fn)(tq_conn *c, int status);
  // The loop's own state: net/core reads and writes it, nothing else does
  // (tests set it to stage a turn). Not part of the contract.
  struct tq_mgr_private {
    // The last poll had no event and nothing ticked: the handlers have
    // armed their timers for the state things are in.
    bool quiet;
    // The number of the current turn (from one wait for events to the
    // next), unique in the process (0: never polled). What the requests
    // served in one turn share is kept under it (the directory server's
    // stats, through loop_turn).
    uint64_t turn;
    // Connections the current turn's wait reported ready (input, output, a
    // connection to accept), file bodies streaming to their sockets not
    // counted: while it is 0 and others_open is 0 too, a streaming body
    // takes the longer turn of limits.sendfile_turn_alone.
    unsigned long waiting;
    // Connections open at the current turn's wait, listeners and file
    // bodies streaming to their sockets not counted: each may ask for
    // something at any moment of the turn.
    unsigned long others_open;
    // The wake-up pipe (tq_mgr_wake_fd): read end, write end.
    int wake_fds[2];
    bool wake_open;
    // The listeners whose accept failed for lack of descriptors or memory are
    // not watched for input until a connection closes; this counts them.
    unsigned long paused_listeners;
    // Refusals for the per-address limit are logged once per burst: the
    // address of the current burst, its count and the time of its last one.
    uint8_t refused_addr[4];
    unsigned long refused;
    uint64_t refused_ms;
    // Connections closed to make room for new ones (descriptors scarce), also
    // logged once per burst: the count of the current burst and the time of
    // its last one.
    unsigned long reclaimed;
    uint64_t reclaimed_ms;
    // The accepted connections in the order in which they are closed for new
    // ones (net/core/reclaim.cpp): made at the first accept, freed by
    // tq_mgr_free.
    struct reclaim_order *order;
  } priv;
};

// Which timeout a connection's deadline belongs to.
enum {
  TQ_TIMER_NONE,
  TQ_TIMER_FIRST_BYTE,  // accepted, nothing received yet (armed by the loop)
  TQ_TIMER_HEAD,        // a request head has begun (the HTTP handler)
  TQ_TIMER_BODY,        // a body is incomplete (the HTTP handler)
  TQ_TIMER_SEND,        // tx holds bytes the peer has not taken (the loop)
  TQ_TIMER_KEEPALIVE,   // idle between requests (the HTTP handler)
  TQ_TIMER_WS_IDLE,     // a WebSocket with nothing in flight (the framing), or
                        // an event stream between events (net/http/sse.cpp):
                        // reclaimed alike when descriptors run out
  TQ_TIMER_WS_PONG,     // a WebSocket pinged, no answer yet (the framing)
};
// The timer kind says what a connection is doing, as its protocol handler
// sees it: when descriptors run out, the loop reads it to choose the
// connection that costs least to close (net/core/accept.cpp).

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
                               // between turns while this is set. A piece
                               // that ends rx is dropped unwiped then (the
                               // next read overwrites it; a file's bytes,
                               // no secret): rx past length is wiped when
                               // this is cleared or rx is given back. Set
                               // and cleared by tq_bulk_reads
  unsigned peer_closed : 1;    // the peer ended its side in order (a FIN),
                               // not a reset nor a close of the service's own
  unsigned evictable : 1;      // its protocol handler holds nothing between
                               // requests: when descriptors run out, the loop
                               // may close it while it is silent, its head
                               // arrives or it is idle (its timer says which).
                               // Set and cleared by the HTTP handler as it
                               // takes the connection and hands it over
  unsigned awaiting : 1;       // its answer waits for work of the application
                               // that can be dropped (a queued run of a
                               // program): when descriptors run out the loop
                               // may close it like an idle one, and its close
                               // drops the work. Set and cleared by the
                               // application
  unsigned readable : 1;
  unsigned writable : 1;
  // Not flags of the protocol: loop bookkeeping.
  unsigned accept_paused : 1;  // listener removed from input interest
  unsigned read_paused : 1;    // tx too full: the read step is skipped
  unsigned watched : 8;        // epoll mask registered now (0: none yet)
  unsigned over_budget : 1;    // a buffer growth was refused by the budget
  unsigned timer : 3;          // TQ_TIMER_ kind of deadline
  unsigned turn_due : 1;       // listed at this poll's wait, turn not yet taken
  // Timeouts, on the tq_millis() clock. deadline is when the armed timeout
  // fires (0: none armed); the loop waits at most a poll interval, or until
  // the nearest deadline when nothing needs the interval, so it fires within
  // one interval of it. recv_ms is when the last bytes
  // arrived: a body times out that long after its last byte.
  uint64_t deadline;
  uint64_t recv_ms;
  uint64_t sent_ms;            // when the peer last took bytes (0: never)
  size_t buf_bytes;            // rx and tx capacities counted in buffer_total
  // Its place in the manager's reclaim order (net/core/reclaim.cpp): the
  // list of its address and kind, the key it is ordered by there, its
  // address's record (0: not filed) and the kind it is filed as.
  tq_conn *order_prev, *order_next;
  uint64_t order_key;
  uint16_t order_addr;
  uint8_t order_kind;
};

// Clears *mgr, opens its epoll descriptor (wait_fd < 0 on failure, logged:
// the loop then sees no events) and sets limits to the defaults. For the
// whole process: SIGPIPE is ignored, and with glibc large blocks are mapped.
void tq_mgr_init(tq_mgr *mgr);
// Marks every connection closing and polls once without waiting, so each is
// closed and freed (unsent output is dropped); then closes wait_fd.
void tq_mgr_free(tq_mgr *mgr);
// A zero-filled record with conn_extra bytes behind it, sock -1 and the next
// id. The caller links it into mgr->connections or free()s it.
tq_conn *tq_alloc_conn(tq_mgr *mgr);  // not linked; null on OOM
// proto is read after the user handler returns: a handler installed during
// the event gets it too.
void tq_call(tq_conn *c, int ev, void *ev_data);  // user handler, then proto
// The text (cut to 63 characters) at level error; c closes at the end of its
// turn.
void tq_error(tq_conn *c, const char *fmt, ...);  // log, closing, TQ_EV_ERROR
// The loop's close, for the loop and tests only: handlers set closing. Does
// not close c->sock; c is freed and invalid afterwards.
void tq_close_conn(tq_conn *c);  // unlink, TQ_EV_CLOSE (protocols first), free

// ---------------------------------------------------------------------------
// Poll loop, listeners, socket I/O (net/core)
// ---------------------------------------------------------------------------

// What tq_io_recv and tq_io_send return instead of a byte count.
enum { TQ_IO_FAILED = -1, TQ_IO_BLOCKED = -2, TQ_IO_PEER_RESET = -3 };

// One turn: waits at most ms for readiness (ms < 0: until an event), or
// until the nearest deadline (none: until an event, unless
// limits.idle_wait_ms bounds the wait) while nothing needs the interval
// (tq_mgr.ticking). Then every connection listed at the wait takes one
// turn: those the wait reported first, in the order their input arrived,
// bodies streaming from files behind them, then the rest in list order (a connection opened during the turns waits for the next poll).
// A turn is TQ_EV_POLL; a listener's accepts (up to
// limits.accepts_per_turn); a read when readable (a body consumed as it
// arrives up to 4 reads); a send when writable, and the output the turn
// queued sent at once, again after each response it ends (up to 4 sends,
// so that pipelined requests are answered in the same turn); the
// timeouts; and the close and free at its end if marked.
void tq_mgr_poll(tq_mgr *mgr, int ms);
// The write end of a pipe the loop's wait watches: a byte written to it
// (from a signal handler too: it is non-blocking) ends the current or the
// next wait at once, and a turn follows. Made on the first call and owned
// by the manager (closed by tq_mgr_free); -1 when it cannot be made.
int tq_mgr_wake_fd(tq_mgr *mgr);
// Opens a listening socket for url (host: IPv4 address, empty or
// "localhost"; port 0 picks one, read back in local; "udp://" a datagram
// socket) and lists it, fn and fn_data being the user handler of it and of
// every connection it accepts; raises TQ_EV_OPEN. The accepted connections
// get its protocol handler: none. Null on OOM or when the socket cannot be
// opened (logged with errno, which it keeps: EADDRINUSE, EACCES, ...).
tq_conn *tq_listen(tq_mgr *mgr, const char *url, tq_event_fn fn, void *fn_data);
// Lists fd, a datagram socket the caller has opened and bound, as a
// datagram connection like a "udp://" listener (made non-blocking and
// close-on-exec; local is not read), fn and fn_data its handler: for a
// socket that needs its own options before or at the bind. No TQ_EV_OPEN.
// Null on OOM, fd then still the caller's.
tq_conn *tq_datagram_conn(tq_mgr *mgr, int fd, tq_event_fn fn, void *fn_data);
// Copies len bytes onto tx, all or nothing; false on OOM or the buffer
// budget, and for len 0. The loop sends them.
bool tq_send(tq_conn *c, const void *buf, size_t len);  // queues on tx
// Opens, binds (SO_REUSEADDR) and, unless "udp:", listens with
// limits.listen_backlog on url's address for c, whose owner is set; the
// socket is non-blocking, close-on-exec and watched, local gets the bound
// address. False with the socket closed and errno of the failing call; an
// address that is not IPv4 fails too.
bool tq_open_listener(tq_conn *c, const char *url);
// Reads for a body whose handler deletes every piece as it comes: wake > 0
// sets rx_bulk (reads of up to limits.bulk_read) and has the socket report
// input only once min(wake, bulk_read) bytes are queued (SO_RCVLOWAT), so
// that a body arriving in small segments at link speed comes as fewer,
// larger pieces. wake is at most the bytes the body has still to bring
// (else its last piece waits for bytes that never come); 1 for a body of
// unknown length. 0 ends it: usual reads, every byte reported.
void tq_bulk_reads(tq_conn *c, size_t wake);
// One recv into buf: the bytes received (> 0); TQ_IO_BLOCKED when none are
// there; TQ_IO_PEER_RESET for a reset; TQ_IO_FAILED for the peer's orderly
// end (peer_closed is set) or any other error, EINTR included. A datagram
// connection's peer becomes the sender; an empty datagram is dropped as
// TQ_IO_BLOCKED (it ends nothing).
long tq_io_recv(tq_conn *c, void *buf, size_t len);
// One send of buf (a datagram to peer): bytes sent, or a TQ_IO_ code as
// tq_io_recv's (EPIPE is TQ_IO_PEER_RESET).
long tq_io_send(tq_conn *c, const void *buf, size_t len);
// O_NONBLOCK and close-on-exec on fd, so that the programs the service
// starts inherit no socket; errors are ignored.
void tq_set_non_blocking_mode(int fd);

// TLS is not built in; these do nothing useful: no bytes are pending, free
// and handshake do nothing, and a transfer of any bytes is TQ_IO_FAILED
// (0 for none).
size_t tq_tls_pending(tq_conn *c);
void tq_tls_free(tq_conn *c);
void tq_tls_handshake(tq_conn *c);
long tq_tls_recv(tq_conn *c, void *buf, size_t len);
long tq_tls_send(tq_conn *c, const void *buf, size_t len);

// Sinks. param is a tq_iobuf *: a NUL is kept behind its data (not counted
// in length). tq_pfn_iobuf grows it geometrically; when it cannot grow, the
// last free byte becomes a NUL that length then counts, and later
// characters are dropped.
// tq_putchar_iobuf_static (net/base) never grows: the tq_iobuf describes a
// fixed array.
void tq_pfn_iobuf(char ch, void *param);  // sink that grows a tq_iobuf
// Formatted output onto a connection's tx; returns how much tx grew. A
// failed growth cuts the output short, its last byte in tx a NUL (see
// tq_pfn_iobuf) that stays there; the count may still be the output's
// length, so only that NUL tells a cut output whose text holds none.
size_t tq_vprintf(tq_conn *c, const char *fmt, va_list *ap);
size_t tq_printf(tq_conn *c, const char *fmt, ...);

// ---------------------------------------------------------------------------
// HTTP (net/http)
// ---------------------------------------------------------------------------

// Header lines a parsed head stores, so that its record has a fixed size;
// the parser checks the lines beyond them too.
static constexpr int TQ_MAX_HTTP_HEADERS = 30;

// tq_listen whose accepted connections speak HTTP/1.1, with the manager's
// limits and timeouts.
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
  // The authority of an absolute-form target ("http://AUTHORITY/path", RFC
  // 9112 section 3.2.2), whose path is then uri; empty for the origin form.
  tq_str authority;
  tq_http_header headers[TQ_MAX_HTTP_HEADERS];
  tq_str body;     // after the head; length from Content-Length, or all-ones
  tq_str head;     // the head, blank line included
  tq_str chunk;    // the piece of body of a TQ_EV_HTTP_CHUNK event
  tq_str message;  // head + body, or all-ones length when open-ended
};

// Three-way: head length > 0, 0 more bytes needed, -1 not an HTTP head.
// The length ends after the blank line; -1 for a control byte other than
// HTAB or a bare CR (RFC 9112 section 2.2) in the head.
int tq_http_get_request_len(const unsigned char *buf, size_t buf_len);
// Parses the head at the front of s into hm, whose views point into s (a
// uri "/" of an absolute-form target without a path excepted): the head
// length, 0 while incomplete, -1 when malformed (bad framing headers, a
// request line or field name that RFC 9112 refuses, two Host lines, an
// encoded NUL in the target, an HTTP version other than 1.x included). uri
// ends before '?', query follows it; body.len is the Content-Length, else 0
// but for POST and PUT (all-ones: unknown).
int tq_http_parse(const char *s, size_t len, tq_http_msg *hm);
// The value of the first stored header of that name, or null.
tq_str *tq_http_get_header(tq_http_msg *h, const char *name);  // case-insensitive
// The value of cookie `name` in the request's Cookie lines (RFC 6265
// section 5.4: "; "-separated name=value pairs, every stored Cookie line
// searched in order, the first pair of that name wins, names compared
// exactly, blanks around names and values dropped; a value in DQUOTEs loses
// them): true with *value viewing it inside the head (it may be empty).
// False when no pair has that name.
bool tq_http_cookie(tq_http_msg *hm, const char *name, tq_str *value);
// The API key the request presents: "Authorization: Bearer KEY" (RFC 6750
// section 2.1: the scheme in any letter case, one or more blanks (spaces or
// tabs), KEY a token68, blanks around it dropped), else "X-Api-Key: KEY"
// (blanks around it dropped). True with *key viewing it inside the head.
// False when neither is there or the one read is empty or malformed; an
// Authorization of another scheme is ignored, and X-Api-Key is read then.
// The first stored line of each name counts.
bool tq_http_api_key(tq_http_msg *hm, tq_str *key);
// The host the request names: the authority of an absolute-form target
// (which overrides any Host line, RFC 9112 section 3.2.2), else the Host
// line's value, else null.
tq_str *tq_http_host(tq_http_msg *hm);
// Removes the message's chunk from rx (wiped, but see tq_conn.rx_bulk) and
// sets the deleted mark.
// During TQ_EV_HTTP_CHUNK: the handler takes the body over, and the
// message gets no TQ_EV_HTTP_MSG. Returns the bytes removed.
size_t tq_http_delete_chunk(tq_conn *c, tq_http_msg *hm);
// Status line, headers, patched Content-Length and a formatted body on tx,
// all or nothing: when tx cannot take the whole answer, nothing of it stays
// and c fails ("buffer budget exceeded" or "oom"). Ends the response
// (TQ_EV_HTTP_MSG).
// headers: null or lines each ending in "\r\n". A 204 has the head alone,
// without Content-Length, and body_fmt is not read. The head a GET would get and
// no body for HEAD; "Connection: keep-alive" for an HTTP/1.0 client that
// asked; a request that asked to close (or HTTP/1.0 that did not ask to
// keep it) gets "Connection: close" and closes once this is out.
void tq_http_reply(tq_conn *c, int status_code, const char *headers,
                   const char *body_fmt, ...);
// tq_http_reply with "Connection: close" in place of any other persistence
// line; no request after it is read, and the connection closes once the
// answer is out: for an answer after which nothing more of the connection
// can be understood.
void tq_http_reply_close(tq_conn *c, int status_code, const char *headers,
                         const char *body_fmt, ...);
// The reason phrase; "OK" for a code without one.
const char *tq_http_status_code_str(int status_code);
// tq_match of the URI's path (no query) against glob.
bool tq_http_match_uri(const tq_http_msg *hm, const char *glob);

// File-system table. Sizes and positions are unsigned 32-bit, times 32-bit
// seconds: files of 4 GiB or more are outside this model.
enum { TQ_FS_READABLE = 1, TQ_FS_WRITABLE = 2, TQ_FS_IS_DIR = 4 };
typedef void (*tq_fs_entry_fn)(const char *name, void *userdata);

// A file system the file and directory servers read through.
struct tq_fs {
  // TQ_FS_ flags of path, its size and mtime (either may be null).
  int (*stat)(const char *path, uint32_t *size, uint32_t *mtime);  // 0: none
  // fn once per entry of the directory, "." and ".." left out.
  void (*list)(const char *path, tq_fs_entry_fn fn, void *userdata);
  // A handle, or null. flags TQ_FS_READABLE, or TQ_FS_WRITABLE.
  void *(*open)(const char *path, int flags);
  void (*close)(void *fd);
  // Bytes read at the position, fewer only at the end or on an error.
  size_t (*read)(void *fd, void *buf, size_t len);
  size_t (*write)(void *fd, const void *buf, size_t len);  // bytes written
  size_t (*seek)(void *fd, uint32_t offset);  // the position after it
  bool (*rename)(const char *from, const char *to);
  bool (*remove)(const char *path);
  bool (*mkdir)(const char *path);
};

// The host's files: descriptors with positioned reads, close-on-exec.
// Opening for anything but TQ_FS_READABLE reads and appends, creating the
// file (0666 less the umask); mkdir makes no parents.
extern const tq_fs tq_fs_posix;

// An open file and the table that opened it; owned by whoever holds it.
struct tq_open_file {
  void *handle;
  const tq_fs *fs;
};

// Opens path through fs: a record the caller owns until tq_fs_close; null
// when fs->open fails or memory is short.
tq_open_file *tq_fs_open(const tq_fs *fs, const char *path, int flags);
// Closes the handle and frees the record.
void tq_fs_close(tq_open_file *fp);  // accepts null

struct tq_serve_opts {
  const char *root;            // "uri=dir,..." or a bare directory
  const char *ssi_glob;        // files that need server-side includes
  const char *extra_headers;   // lines ending in "\r\n"
  const char *mime_overrides;  // "ext=type,..."
  const char *page_404;        // file sent (as 200) in place of a missing one
  const tq_fs *fs;             // null: tq_fs_posix
};

// Answers hm with the file at path (opts may be null): 200 with its
// Content-Type (by extension, mime_overrides first), Etag and length; 304
// with the Etag when If-None-Match is its tag or "*" (412 to a method other
// than GET and HEAD); 206 for the first satisfiable range of a Range header
// (its end clamped to the file), 416 when none is, the header ignored when
// its range set is not one by RFC 9110's grammar or an If-Range names
// another tag or a date (then 200); path + ".gz" with
// Content-Encoding: gzip, then page_404, when path is missing; 404 "Not
// found\n" when all are. HEAD: the head alone.
// The body streams in later turns; the response ends when it is out, and a
// file that shrinks meanwhile closes the connection short.
void tq_http_serve_file(tq_conn *c, tq_http_msg *hm, const char *path,
                        const tq_serve_opts *opts);
// Answers hm from opts->root: the URI decoded, its ".." segments removed,
// below the root element whose prefix starts it. A directory named without
// its slash gets 301 to the URI with one; one with an index.html,
// index.shtml or index.html.gz gets that, else an HTML listing (built over
// several turns; 500 "Listing too large\n" from 10^8 bytes). Other paths,
// missing ones too, go to tq_http_serve_file, ssi_glob ones to
// tq_http_serve_ssi. 404 "Not found\n" when opts is null or no element
// covers the URI.
void tq_http_serve_dir(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts);
// Not built in: always 501 "SSI not enabled".
void tq_http_serve_ssi(tq_conn *c, const char *root, const char *fullpath);
// The entity tag "\"MTIME.SIZE\"" (decimal) into buf, cut to len; returns buf.
char *tq_http_etag(char *buf, size_t len, uint32_t size, uint32_t mtime);
// In place: every ".." segment and every separator ('/' or '\\') repeated
// after a separator is dropped, so the path cannot climb above its start.
void tq_remove_double_dots(char *s);

// Server-sent events (WHATWG HTML, "Server-sent events"): a response of
// type text/event-stream that never ends, whose events the application
// queues as they happen. The stream's handler owns the connection after the
// head: input is read and dropped, the queue on tx is bounded, and between
// events the connection's timer is TQ_TIMER_WS_IDLE (a comment goes out
// when it fires), so that the loop sleeps and the reclaim takes a stream as
// it takes an idle WebSocket. A peer that takes nothing of a pending queue
// for limits.send_ms is closed by the loop's send timeout.
struct tq_sse_opts {
  uint32_t queue_bytes;   // bytes a stream's unsent events may hold
  uint32_t max_per_addr;  // streams of one IPv4 address; 0: no limit
  uint32_t comment_ms;    // the longest silence: a comment line after it
                          // (0: never)
  // The stream lost events (see tq_sse_send) and its peer has taken every
  // byte queued: the caller queues what the client needs to start afresh.
  // Called without a check: never null.
  void (*resync)(tq_conn *c);
};
// Answers hm with 200, "Content-Type: text/event-stream" and
// "Cache-Control: no-store" and no length, and hands c to the stream's
// handler, which keeps a pointer to opts (it must outlive the stream). True
// then: the caller queues the first event. False when c's address holds
// opts->max_per_addr streams already: 503 "too many event streams\n", and
// c closes once it is out; also when tx cannot take the whole head, which
// then leaves nothing in tx, and c fails as a refused growth does.
bool tq_sse_start(tq_conn *c, tq_http_msg *hm, const tq_sse_opts *opts);
// True for a connection the stream's handler holds and that is neither
// closing nor draining.
bool tq_sse_is_stream(const tq_conn *c);
// Queues len bytes of whole events (each ending in a blank line, no blank
// line inside) on the stream, all or nothing. When they would pass
// queue_bytes, the queue is dropped behind the end of the event whose bytes
// are going out, so that the client never sees half an event, and nothing
// more is queued until the peer has taken the rest: opts->resync is called
// then. False when the bytes were not queued (dropped, lost, or not a
// stream); len 0 queues nothing and is true on a stream that is not lost.
bool tq_sse_send(tq_conn *c, const void *buf, size_t len);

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

// Answers hm (RFC 6455 section 4.2.2) with 101 and Sec-WebSocket-Accept;
// fmt (null: none) formats extra header lines, each ending in "\r\n", and
// the first protocol the client's Sec-WebSocket-Protocol offers is chosen.
// The 101's head is queued whole, or c fails as a refused growth does and
// is not opened. Raises TQ_EV_WS_OPEN; the framing handler takes c. Only an opening
// handshake is taken (RFC 6455 section 4.2.1): another method than GET gets
// 405 "method not allowed\n" with "Allow: GET" and c stays HTTP; HTTP/1.0,
// or a request without Sec-WebSocket-Key, without "websocket" in its
// Upgrade list or without "upgrade" in its Connection list, gets 426 "WS upgrade expected\n" with "Upgrade:
// websocket"; a Sec-WebSocket-Version other than 13 gets 426 "WS version
// 13 expected\n" with "Sec-WebSocket-Version: 13" as well; a key that is
// not the base64 of 16 bytes 400 "Bad request\n"; an address that holds
// limits.max_ws_per_addr WebSocket connections already 503 "Too many
// WebSocket connections\n". After the 426, 400 and 503 whatever follows is
// dropped unread, and c closes once the answer is out.
void tq_ws_upgrade(tq_conn *c, tq_http_msg *hm, const char *fmt, ...);
// The framing handler: decodes rx's frames in place, raising TQ_EV_WS_MSG
// per whole message (fragments gathered) and TQ_EV_WS_CTL per control frame
// or continuation; pongs a ping; echoes a close, then closes. A frame that
// with its header and the fragments before it would pass the 3 MiB receive
// limit fails c with close 1009, at its header; an unmasked frame to a
// server (a masked one to a client), reserved bits, an unknown opcode, a
// control frame over 125 bytes or fragmented, a continuation without a
// start or a data frame inside a fragmented message with 1002; text that is
// not UTF-8 with 1007, at its first such byte. A connection silent for
// limits.ws_idle_ms with nothing in flight is pinged, and closed with 1001
// when the peer then sends nothing for limits.ws_pong_ms.
void tq_ws_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);
// Queues one frame of opcode op (FIN set; masked when c is outbound), all or
// nothing: the bytes queued, header included, or 0 when tx cannot take
// them. A frame of 16 KiB or more with tx empty goes to the socket at once
// and only what the socket does not take is queued (an answer is then not
// held beside the message it answers); when tx cannot take that rest, c
// closes, its stream cut. Text is not checked for UTF-8.
size_t tq_ws_send(tq_conn *c, const void *buf, size_t len, int op);
// Called during a TQ_EV_WS_MSG whose answer comes later: the connection's
// later frames wait undecoded in rx until tq_ws_release, so that answers
// keep the order of the messages. Call tq_ws_release during one of the
// connection's own events (its TQ_EV_POLL): the frames that waited are
// then decoded in the same turn.
void tq_ws_hold(tq_conn *c);
void tq_ws_release(tq_conn *c);
// Fails c with a close frame of code (RFC 6455 section 7.1.7; 1008 when
// the credential it was opened with has ended): queued behind what tx
// holds, nothing more of the peer's is decoded, and c closes once it is
// sent. For a connection the framing handler has taken.
void tq_ws_close(tq_conn *c, int code);

// SHA-1 (FIPS 180-4), incremental.
struct tq_sha1_ctx {
  uint32_t state[5];
  uint64_t count;          // bytes hashed so far
  unsigned char block[64];
};
// A fresh context, then updates of any lengths in order.
void tq_sha1_init(tq_sha1_ctx *ctx);
void tq_sha1_update(tq_sha1_ctx *ctx, const void *data, size_t len);
// Writes the 20-byte digest and clears ctx: init it again to hash more.
// The clear is a plain one (it hashes only the public WebSocket key), which
// the compiler may drop when ctx ends right after; tq_wipe what must go.
void tq_sha1_final(tq_sha1_ctx *ctx, unsigned char digest[20]);

#endif  // TQ_NET_H
