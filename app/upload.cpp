// Upload receiver: writes the body of /upload, piece by piece as it arrives,
// into a temporary file beside the job file and drops each piece from memory
// at once, so a job of any size passes without being held.
//
// The job is replaced atomically and durably: only a body that is complete
// is flushed, synced and renamed over the job file, and the folder synced,
// before "ok" goes out. Every other end (the connection closes or resets
// first, a write, sync or rename fails, the body is given up as stalled)
// removes the temporary file and leaves the previous job as it was.
//
// One upload at a time: the process has one job file. The receiver remembers
// which connection owns the upload in progress; a second upload is refused
// until the first ends or its connection closes. A connection's close is its
// last event, after every chunk the HTTP layer raises at the close, so an
// owner whose body never ended is seen there.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config.h"
#include "routes.h"

#define JOB_FILE DEVICE_DIR "/gcode.nc"
#define PART_FILE JOB_FILE ".part"
// The name the job was uploaded under (X-File-Name), its bytes alone,
// replaced like the job and after it.
#define NAME_FILE JOB_FILE ".name"
#define NAME_PART NAME_FILE ".part"
enum { NAME_SIZE = 256 };  // 255 bytes and the NUL

// A slow client's pieces are a few KiB each: gathering them makes one write
// per this many bytes. A piece that does not fit goes to the file with the
// gathered bytes in one write, without being copied.
static constexpr int WRITE_BUFFER = 32768;

static const uint64_t k_unknown = UINT64_MAX;  // chunked or until the close

static int s_fd = -1;             // the temporary file while receiving
static unsigned long s_owner_id;  // connection that owns the upload
static uint64_t s_received;       // body bytes taken so far
static uint64_t s_expected;       // the Content-Length, or k_unknown
static tq_addr s_from;            // the owner's peer
static char s_name[NAME_SIZE];    // its X-File-Name, decoded; "" for none
static uint64_t s_progress_ms;    // when the last progress event went out
static size_t s_wake;             // the owner's tq_bulk_reads wake (0: off)
// Who replaced the job last, while the service runs (not stored).
static tq_addr s_job_from;
static bool s_job_from_known;
// The device's fixed progress format: one line per chunk event, counting
// 1, 3, 5, ..., so the counter advances by two per event.
static uint64_t s_chunk_num;
static char s_buffer[WRITE_BUFFER];
static size_t s_buffered;

// The slow-upload rule (limits.upload_min_rate over upload_rate_window_ms):
// the count received at each of the last RATE_MARKS marks, one mark every
// window / (RATE_MARKS - 1) from the upload's start, so that the bytes of
// the last window are the count now less the count RATE_MARKS - 1 marks
// ago. A mark the loop passed without a poll gets the count of the poll
// before it, which can only make the window's bytes look more.
static constexpr int RATE_MARKS = 31;
static uint64_t s_started_ms;
static uint64_t s_marks[RATE_MARKS];
static uint64_t s_next_mark;    // marks recorded so far
static uint64_t s_seen;         // the count at the last poll
// When an upload of another address was last refused with 409 while this
// one held the slot (0: never): for a window from then the slot is
// contested and the upload must keep the contested rate.
static uint64_t s_contested_ms;
static tq_mgr *s_ticking;       // whose ticking counts the upload

// The handler data of a connection whose upload was refused or aborted: the
// user handler's own per-connection word, null on every other connection.
static char s_refused;

// A name as JSON: a string, or null when there is none.
static size_t print_name(tq_pfn out, void *param, va_list *ap) {
  const char *name = va_arg(*ap, const char *);
  return tq_xprintf(out, param, *name ? "%Q" : "null", name);
}

static size_t print_null(tq_pfn out, void *param, va_list *ap) {
  (void) ap;
  return tq_xprintf(out, param, "null");
}

size_t upload_print(tq_pfn out, void *param, va_list *ap) {
  if (s_owner_id == 0) return print_null(out, param, ap);
  char expected[24] = "null";
  if (s_expected != k_unknown) tq_snprintf(expected, sizeof(expected), "%llu", s_expected);
  return tq_xprintf(out, param,
                    "{\"bytes\":%llu,\"expected\":%s,\"since\":%llu,\"from\":\"%M\",\"name\":%M}",
                    s_received, expected, s_started_ms / 1000, tq_print_ip, &s_from,
                    print_name, s_name);
}

// The stored name into name (NAME_SIZE bytes): "" when there is none.
static void read_name(char *name) {
  int fd = open(NAME_FILE, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, name, NAME_SIZE - 1) : 0;
  if (fd >= 0) close(fd);
  name[n > 0 ? n : 0] = '\0';
}

// Takes an int: whether to say who replaced the job (the state's and the
// events' description; GET /job keeps to what is stored).
size_t job_print(tq_pfn out, void *param, va_list *ap) {
  bool with_from = va_arg(*ap, int) != 0;
  struct stat st;
  if (stat(JOB_FILE, &st) != 0) return print_null(out, param, ap);
  char name[NAME_SIZE];
  read_name(name);
  size_t n = tq_xprintf(out, param, "{\"size\":%llu,\"modified\":%llu,\"name\":%M",
                        (unsigned long long) st.st_size, (unsigned long long) st.st_mtime,
                        print_name, name);
  if (with_from && s_job_from_known) {
    n += tq_xprintf(out, param, ",\"from\":\"%M\"", tq_print_ip, &s_job_from);
  }
  return n + tq_xprintf(out, param, "}");
}

void route_job(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  struct stat st;
  if (stat(JOB_FILE, &st) != 0) return tq_http_reply(c, 404, "", "no job\n");
  tq_http_reply(c, 200, "", "%M\n", job_print, 0);
}

// state: started, progress, stored or failed (with the reason the client
// got); a stored one describes the new job.
static void emit_upload(const char *state, const char *reason) {
  bool stored = strcmp(state, "stored") == 0;
  events_emit("upload", "{\"state\":%Q,\"reason\":%Q,\"upload\":%M,\"job\":%M}", state,
              reason != NULL ? reason : "", upload_print, stored ? job_print : print_null, 1);
}

static bool write_all(const char *p, size_t len) {
  return tq_write_all(s_fd, p, len) == len;
}

static bool flush_buffer(void) {
  size_t len = s_buffered;
  s_buffered = 0;
  return write_all(s_buffer, len);
}

// The gathered bytes, then the piece, with one system call where the file
// takes both at once.
static bool write_gathered_and(const char *p, size_t len) {
  size_t held = s_buffered;
  s_buffered = 0;
  struct iovec iov[2] = {{s_buffer, held}, {(void *) p, len}};
  ssize_t n;
  do {
    n = writev(s_fd, iov, 2);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n == 0) errno = ENOSPC;
    return false;
  }
  size_t done = (size_t) n;
  if (done < held) return write_all(s_buffer + done, held - done) && write_all(p, len);
  done -= held;
  return write_all(p + done, len - done);
}

// Appends a piece: gathered while it fits, else written at once.
static bool put(const char *p, size_t len) {
  if (len <= WRITE_BUFFER - s_buffered) {
    memcpy(s_buffer + s_buffered, p, len);
    s_buffered += len;
    return s_buffered < WRITE_BUFFER || flush_buffer();
  }
  if (s_buffered == 0) return write_all(p, len);
  return write_gathered_and(p, len);
}

static void reset(void) {
  // Its rate is checked on every tick while it lasts.
  if (s_ticking != NULL) s_ticking->ticking--;
  s_ticking = NULL;
  if (s_fd >= 0) close(s_fd);
  s_fd = -1;
  s_owner_id = 0;
  s_received = 0;
  s_expected = k_unknown;
  s_chunk_num = 0;
  s_buffered = 0;
}

// Answers and closes a connection whose upload cannot be taken, and marks it
// so that its later pieces are deleted: no message event adds a second
// answer.
static void decline_upload(tq_conn *c, int status, const char *text) {
  tq_http_reply_close(c, status, "", "%s\n", text);
  c->handler_data = &s_refused;
}

// The upload in progress has ended, either way: its connection's reads
// are back to their usual size.
static void finish(tq_conn *c) {
  if (s_wake != 0) tq_bulk_reads(c, 0);
  s_wake = 0;
  reset();
}

// Ends the upload in progress without touching the job file. A connection
// that still lives is told so and closed.
static void abort_upload(tq_conn *c, const char *why, int status, const char *answer) {
  // The temporary file is gone before the line says the upload ended.
  unlink(PART_FILE);
  if (s_expected != k_unknown) {
    TQ_ERROR(("%lu upload aborted after %llu of %llu bytes: %s",
              (unsigned long) c->id, (unsigned long long) s_received,
              (unsigned long long) s_expected, why));
  } else {
    TQ_ERROR(("%lu upload aborted after %llu bytes: %s", (unsigned long) c->id,
              (unsigned long long) s_received, why));
  }
  metrics_count(METRIC_UPLOAD_FAILED);
  emit_upload("failed", answer != NULL ? answer : why);
  finish(c);
  if (answer != NULL) {
    decline_upload(c, status, answer);
  } else {
    c->handler_data = &s_refused;
  }
}

static void start_rate(tq_mgr *mgr) {
  if (mgr == NULL) return;
  s_started_ms = mgr->now;
  s_next_mark = 0;
  s_seen = 0;
  s_contested_ms = 0;
  s_ticking = mgr;
  mgr->ticking++;
}

// The rate an upload of a known length must keep to end within max_ms,
// held to what fits in 32 bits: no later product can wrap.
static uint64_t rate_to_end(uint32_t max_ms) {
  if (max_ms == 0 || s_expected == k_unknown) return 0;
  uint64_t rate = s_expected / max_ms * 1000 + s_expected % max_ms * 1000 / max_ms;
  return rate < UINT32_MAX ? rate : UINT32_MAX;
}

// The bytes a second the upload must average over the window now: the
// minimum rate, or while the slot is contested the contested one.
static uint64_t required_rate(const tq_limits *l, uint64_t now) {
  uint64_t rate = l->upload_min_rate;
  if (s_contested_ms == 0 || now >= s_contested_ms + l->upload_rate_window_ms) return rate;
  uint64_t contested = rate_to_end(l->upload_max_ms);
  if (contested < l->upload_contested_rate) contested = l->upload_contested_rate;
  return contested > rate ? contested : rate;
}

// Records the marks passed since the last poll; true when the last window
// brought less than rate bytes a second.
static bool too_slow(const tq_limits *l, uint64_t now, uint64_t rate) {
  uint64_t window = l->upload_rate_window_ms;
  if (rate == 0 || window == 0 || now < s_started_ms) return false;
  uint64_t step = window / (RATE_MARKS - 1);
  if (step == 0) step = 1;
  uint64_t mark = (now - s_started_ms) / step;
  for (; s_next_mark <= mark; s_next_mark++) s_marks[s_next_mark % RATE_MARKS] = s_seen;
  s_seen = s_received;
  if (mark < RATE_MARKS - 1) return false;  // still in its first window
  uint64_t got = s_received - s_marks[(mark - (RATE_MARKS - 1)) % RATE_MARKS];
  return got * 1000 < rate * window;
}

void upload_poll(tq_conn *c, uint64_t now) {
  if (s_fd < 0 || c->id != s_owner_id || c->owner == NULL) return;
  const tq_limits *l = &c->owner->limits;
  uint64_t rate = required_rate(l, now);
  if (!too_slow(l, now, rate)) return;
  // Under a wake of more than a byte, a piece may wait in the socket
  // unreported, and a piece that came since the wait is read after this
  // event: bytes the client has sent are never held against it. The reads
  // take every byte from now on, and a later tick judges the count with
  // them. A connection closed with bytes unread would be reset, and its
  // client never see the answer.
  int queued = 0;
  bool waiting = c->sock >= 0 && tq_ioctl(c->sock, FIONREAD, &queued) == 0 && queued > 0;
  if (s_wake > 1 || waiting) {
    if (s_wake != 1) tq_bulk_reads(c, 1);
    s_wake = 1;
    return;
  }
  char why[96];
  tq_snprintf(why, sizeof(why), "slower than %llu bytes/s over %lu ms%s", rate,
              (unsigned long) l->upload_rate_window_ms,
              rate > l->upload_min_rate ? " while contested" : "");
  abort_upload(c, why, 408, "upload too slow");
}

// Every piece is written and deleted in its own event, so rx holds the head
// and one read: the reads are large, and the socket wakes the loop only
// once a large piece (or the rest of the body) is there. Set after each
// piece, so that it never asks for more than the body still brings; a
// system call only when the wake changes (at the start and near the end).
static void wake_for_rest(tq_conn *c) {
  if (c->owner == NULL || s_wake == 1) return;  // 1: a slow one, read as it comes
  size_t wake = 1;  // chunked or until the close: the end's size is unknown
  if (s_expected != k_unknown) {
    uint64_t left = s_expected - s_received;
    if (left == 0) return;
    uint64_t bulk = c->owner->limits.bulk_read;
    wake = (size_t) (left < bulk ? left : bulk);
  }
  if (wake == s_wake) return;
  s_wake = wake;
  tq_bulk_reads(c, wake);
}

static bool start_upload(tq_conn *c, tq_http_msg *hm) {
  // "e": the programs the service starts must not inherit the file.
  s_fd = open(PART_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (s_fd < 0) {
    TQ_ERROR(("%s: cannot open: %s", PART_FILE, strerror(errno)));
    decline_upload(c, 500, "job file could not be written");
    return false;
  }
  s_owner_id = c->id;
  s_from = c->peer;
  s_received = 0;
  tq_str *name = tq_http_get_header(hm, "X-File-Name");
  s_name[0] = '\0';
  if (name != NULL) tq_url_file_name(name->ptr, name->len, s_name, sizeof(s_name));
  bool by_length = hm->body.len != (size_t) -1 &&
                   tq_http_get_header(hm, "Transfer-Encoding") == NULL;
  s_expected = by_length ? hm->body.len : k_unknown;
  s_chunk_num = 0;
  s_buffered = 0;
  start_rate(c->owner);
  s_progress_ms = tq_millis();
  emit_upload("started", NULL);
  return true;
}

// A rename is durable once the folder that holds both names is synced.
static bool sync_folder(void) {
  int fd = open(DEVICE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// The body is complete: the temporary file takes the job file's place.
// Returns what failed, or null.
static const char *commit(void) {
  if (!flush_buffer()) return "write failed";
  if (fsync(s_fd) != 0) return "fsync failed";
  int fd = s_fd;
  s_fd = -1;
  if (close(fd) != 0) return "close failed";
  if (rename(PART_FILE, JOB_FILE) != 0) return "rename failed";
  // The job is replaced but may not survive a power loss: said so as well.
  if (!sync_folder()) return "fsync of the folder failed (the new job is in place)";
  return NULL;
}

// After the job: its name (none: the old one goes), so that a crash between
// the two leaves the new job with the old name or none, never a name half
// written. A name that cannot be stored leaves the job without one.
static void commit_name(void) {
  size_t n = strlen(s_name);
  if (n > 0) {
    int fd = open(NAME_PART, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && tq_write_all(fd, s_name, n) == n && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(NAME_PART, NAME_FILE) == 0 && sync_folder()) return;
    TQ_ERROR(("%s: cannot store: %s", NAME_FILE, strerror(errno)));
    unlink(NAME_PART);
  }
  unlink(NAME_FILE);
}

bool upload_chunk(tq_conn *c, tq_http_msg *hm) {
  if (c->handler_data == &s_refused) {  // drop the rest of its body
    tq_http_delete_chunk(c, hm);
    return false;
  }
  if (s_fd >= 0 && c->id != s_owner_id) {
    // Another connection of the same address does not contest: the
    // holder cannot be made to lose the slot by its own machine.
    if (memcmp(c->peer.addr4, s_from.addr4, 4) != 0) s_contested_ms = tq_millis();
    decline_upload(c, 409, "an upload is already in progress");
    tq_http_delete_chunk(c, hm);
    return false;
  }
  bool first = s_fd < 0;
  if (first && !start_upload(c, hm)) {
    tq_http_delete_chunk(c, hm);
    return false;
  }

  s_chunk_num++;
  tq_console("%llu", (unsigned long long) s_chunk_num);
  s_chunk_num++;
  const char *failed = put(hm->chunk.ptr, hm->chunk.len) ? NULL : "write failed";
  int err = errno;
  s_received += hm->chunk.len;
  tq_http_delete_chunk(c, hm);
  if (failed == NULL && hm->chunk.len != 0) {
    wake_for_rest(c);
    uint64_t now = tq_millis();
    if (now - s_progress_ms >= 500) {  // at most twice a second
      s_progress_ms = now;
      emit_upload("progress", NULL);
    }
    return false;
  }
  if (failed == NULL) {
    failed = commit();
    err = errno;
  }
  if (failed != NULL) {
    char why[96];
    tq_snprintf(why, sizeof(why), "%s: %s", failed, strerror(err));
    abort_upload(c, why, 500, "job file could not be written");
    return false;
  }
  commit_name();
  s_job_from = s_from;
  s_job_from_known = true;
  metrics_count(METRIC_UPLOAD_STORED);
  emit_upload("stored", NULL);
  finish(c);
  tq_http_reply(c, 200, "", "ok\n");
  return true;
}

// The request at the front of rx, when it is an upload (the route's path
// and methods) whose body was announced and has not begun: the HTTP layer
// raises no piece before the first body byte (of a chunked body: before
// its first data byte), so the receiver never saw it. Its expected length into *expected (k_unknown: chunked).
static bool upload_without_body(tq_conn *c, uint64_t *expected) {
  tq_http_msg hm;
  if (c->rx.length == 0 || c->handler_data == &s_refused ||
      tq_http_parse((const char *) c->rx.data, c->rx.length, &hm) <= 0 ||
      !tq_http_match_uri(&hm, "/upload") ||
      (tq_vcmp(&hm.method, "POST") != 0 && tq_vcmp(&hm.method, "PUT") != 0)) {
    return false;
  }
  tq_str *te = tq_http_get_header(&hm, "Transfer-Encoding");
  if (te != NULL) {
    *expected = k_unknown;
    return true;
  }
  *expected = hm.body.len;
  return hm.body.len != 0 && hm.body.len != (size_t) -1;
}

void upload_init(void) {
  if (unlink(PART_FILE) == 0) {
    TQ_INFO(("%s: removed, left by an upload that never ended", PART_FILE));
  }
}

void upload_closed(tq_conn *c) {
  if (s_fd >= 0 && c->id == s_owner_id) {
    abort_upload(c, "connection closed before the body ended", 0, NULL);
    return;
  }
  // An upload whose connection ended right after its head is logged like
  // any other that ended early; nothing was begun, so the job stays.
  uint64_t expected = 0;
  if (s_fd >= 0 || !upload_without_body(c, &expected)) return;
  s_received = 0;
  s_expected = expected;
  abort_upload(c, "connection closed before the body ended", 0, NULL);
}
