// The HTML listing of a directory: a snapshot of its names, stat'ed and
// written a bounded amount per loop turn.
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// A listing body is measured before it is written; its length is patched into
// the eight columns after "Content-Length: " in the head (a placeholder of
// nine spaces), so it must stay below 10^8 bytes.
#define LISTING_HEAD                                        \
  "%.*s%sContent-Type: text/html; charset=utf-8\r\n" \
  "%sContent-Length:         \r\n\r\n"
enum { LENGTH_BLANK = 9, LENGTH_WIDTH = 8 };
static constexpr int LISTING_MAX = 100000000;

// The markup that stands for ch in an HTML page, or null for ch itself.
// Names and the decoded URI come from outside and must not become markup.
static const char *html_rep(char ch) {
  switch (ch) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return NULL;
  }
}

// %M over a tq_str *: text for an HTML page, stopping at a NUL byte as %.*s
// does.
static size_t print_html(tq_pfn out, void *param, va_list *ap) {
  const tq_str *s = va_arg(*ap, const tq_str *);
  size_t n = 0;
  for (size_t i = 0; i < s->len && s->ptr[i] != '\0'; i++) {
    const char *rep = html_rep(s->ptr[i]);
    if (rep == NULL) {
      out(s->ptr[i], param);
      n++;
      continue;
    }
    for (; *rep != '\0'; rep++, n++) out(*rep, param);
  }
  return n;
}

// What print_html gives for a NUL-ended text, counted only.
static size_t html_len(const char *s) {
  size_t n = 0;
  for (; *s != '\0'; s++) {
    const char *rep = html_rep(*s);
    n += rep == NULL ? 1 : strlen(rep);
  }
  return n;
}

// Page start: title, the two halves of the script, title again.
static const char s_page_start[] =
    "<!DOCTYPE html><html><head><title>Index of %M</title>%s%s<style>th,td "
    "{text-align: left; padding-right: 1em; font-family: monospace; "
    "}</style></head><body><h1>Index of %M</h1><table cellpadding=\"0\">"
    "<thead><tr><th><a href=\"#\" rel=\"0\">Name</a></th><th><a href=\"#\" "
    "rel=\"1\">Modified</a></th><th><a href=\"#\" rel=\"2\">Size</a></th>"
    "</tr><tr><td colspan=\"3\"><hr></td></tr></thead><tbody id=\"tb\">\n";
// The sorting script runs in the browser; the server sends rows unsorted.
static const char s_script_1[] =
    "<script>function srt(tb, sc, so, d) {var tr = "
    "Array.prototype.slice.call(tb.rows, 0),tr = tr.sort(function (a, b) { "
    "var c1 = a.cells[sc], c2 = b.cells[sc],n1 = c1.getAttribute('name'), "
    "n2 = c2.getAttribute('name'), t1 = a.cells[2].getAttribute('name'), "
    "t2 = b.cells[2].getAttribute('name'); return so * (t1 < 0 && t2 >= 0 "
    "? -1 : t2 < 0 && t1 >= 0 ? 1 : n1 ? parseInt(n2) - parseInt(n1) : "
    "c1.textContent.trim().localeCompare(c2.textContent.trim())); });";
static const char s_script_2[] =
    "for (var i = 0; i < tr.length; i++) tb.appendChild(tr[i]); if (!d) "
    "window.location.hash = ('sc=' + sc + '&so=' + so); };window.onload = "
    "function() {var tb = document.getElementById('tb');var m = "
    "/sc=([012]).so=(1|-1)/.exec(window.location.hash) || [0, 2, 1];var sc "
    "= m[1], so = m[2]; document.onclick = function(ev) { var c = "
    "ev.target.rel; if (c) {if (c == sc) so *= -1; srt(tb, c, so); sc = c; "
    "ev.preventDefault();}};srt(tb, sc, so, true);}</script>";
// The parent row, also at the top of the tree.
static const char s_parent_row[] =
    "  <tr><td><a href=\"..\">..</a></td><td name=-1></td><td name=-1>"
    "[DIR]</td></tr>\n";
// Page end: the device's fixed signature "sovel v." and the version text.
static const char s_page_end[] =
    "</tbody><tfoot><tr><td colspan=\"3\"><hr></td></tr></tfoot></table>"
    "<address>sovel v.%s</address></body></html>\n";
// The device's fixed version text at the foot of every listing, kept as it
// is: clients of the device may read it.
static const char s_listing_version[] = "7.9";
// One entry: link, suffix, shown name, suffix, mtime key and text, size key
// and text.
static const char s_row[] =
    "  <tr><td><a href=\"%.*s%s\">%M%s</a></td><td name=%lu>%s</td><td "
    "name=%lld>%s</td></tr>\n";

// A listing is a snapshot: the directory's names are read once into a
// record (the posix table's stream a bounded number per turn, another
// table's list in the request's turn), then stat'ed and their rows
// written a bounded amount per loop turn, so that a directory of tens of
// thousands of entries never holds the loop for long. The head carries the
// body's length, so every row is measured (formatted into a sink that only
// counts) before the head goes out, then formatted again into tx from the
// same record: both passes see the same names, sizes and times, and the
// page is the one a listing in one step would give. A small directory is
// done within the request's turn.
// Entries stat'ed and measured per turn.
static constexpr int TQ_LISTING_STATS_PER_TURN = 256;
// Names read per turn (posix table).
static constexpr int TQ_LISTING_READS_PER_TURN = 2048;
// Rows are added while tx holds less.
static constexpr int TQ_LISTING_PIECE = 65536;

// An entry of the snapshot: kind, size and mtime (ENTRY_HEAD bytes), then
// the name with its NUL. Records follow each other in the order the
// table's list gave the names.
enum entry_kind : unsigned char { E_UNSEEN, E_FILE, E_DIR, E_LEFT_OUT };
enum { ENTRY_HEAD = 9, SNAPSHOT_GRANULE = 4096 };

struct listing {
  // The page's start (the head with its placeholder, the page start, the
  // parent row) and then the entries.
  tq_iobuf snap;
  size_t head_len;   // bytes of the head at the front of snap
  size_t pre_len;    // head, page start and parent row
  size_t at;         // offset in snap of the next entry to measure or write
  size_t least;      // the fewest bytes the body can take, from the names
  size_t body;       // bytes of the body measured so far
  size_t billed;     // bytes of this listing counted in the buffer total
  const tq_fs *fs;
  // The posix table's directory is read a bounded number of names per turn
  // (its stream stays open meanwhile); another table's list gives every
  // name in the request's turn.
  DIR *dirp;
  char *extra;       // the extra header lines, for a 500; null: none
  bool measured, too_large, head_only;
  bool over_budget, failed;  // the snapshot could not grow
  tq_conn *c;
  char dir[PATH_SIZE];
};

static void count_only(char ch, void *param) {
  (void) ch;
  (void) param;
}

// The snapshot is memory of the connection: it counts towards the budget of
// all connection buffers like rx and tx do, and a growth past the budget is
// refused.
static bool bill(listing *l, size_t bytes) {
  tq_mgr *mgr = l->c->owner;
  if (mgr == NULL) return true;
  if (!conn_budget_room(l->c, bytes)) return false;
  mgr->buffer_total += bytes;
  l->billed += bytes;
  return true;
}

static void unbill(listing *l, size_t bytes) {
  if (l->c->owner != NULL) l->c->owner->buffer_total -= bytes;
  l->billed -= bytes;
}

// Room for n more bytes in the snapshot, which grows geometrically within
// the budget; false when it cannot grow.
static bool snap_reserve(listing *l, size_t n) {
  tq_iobuf *io = &l->snap;
  if (n <= io->capacity - io->length) return true;
  size_t want = iobuf_grown(io, io->length + n);
  want += (SNAPSHOT_GRANULE - want % SNAPSHOT_GRANULE) % SNAPSHOT_GRANULE;
  size_t more = want - io->capacity;
  if (!bill(l, more)) {
    l->over_budget = true;
    return false;
  }
  if (!tq_iobuf_resize(io, want)) {
    unbill(l, more);
    l->failed = true;
    return false;
  }
  return true;
}

static bool snap_add(listing *l, const void *p, size_t n) {
  if (!snap_reserve(l, n)) return false;
  memcpy(l->snap.data + l->snap.length, p, n);
  l->snap.length += n;
  return true;
}

// Once every name is in, the snapshot gives back the room its geometric
// growth left over, so that parallel listings take no more than they hold.
static void snap_trim(listing *l) {
  tq_iobuf *io = &l->snap;
  size_t cap = io->capacity;
  if (io->length + SNAPSHOT_GRANULE <= cap && tq_iobuf_resize(io, io->length)) {
    unbill(l, cap - io->capacity);
  }
}

static void free_listing(listing *l) {
  if (l->dirp != NULL) closedir(l->dirp);
  unbill(l, l->billed);
  tq_iobuf_free(&l->snap);
  free(l->extra);
  free(l);
}

// One row, for the entry `name` of the given kind: into tx, or into the
// counting sink. Returns its length.
static size_t put_row(tq_pfn out, void *param, const char *name,
                      entry_kind kind, uint32_t size, uint32_t mtime) {
  char enc_name[PATH_SIZE], size_text[40], time_text[40];
  bool is_dir = kind == E_DIR;
  if (is_dir) {
    tq_snprintf(size_text, sizeof(size_text), "[DIR]");
  } else {
    tq_snprintf(size_text, sizeof(size_text), "%lld", (int64_t) size);
  }
  tq_snprintf(time_text, sizeof(time_text), "%lu", (unsigned long) mtime);
  int enc = tq_url_encode(name, strlen(name), enc_name, sizeof(enc_name));
  tq_str shown = tq_str_s(name);
  const char *suffix = is_dir ? "/" : "";
  int64_t size_key = is_dir ? -1 : (int64_t) size;
  return tq_xprintf(out, param, s_row, enc, enc_name, suffix, print_html,
                    &shown, suffix, (unsigned long) mtime, time_text, size_key,
                    size_text);
}

// The fewest bytes the row of a name can take: that of a file of size 0
// and time 0, which is the row of the empty name plus the name's link and
// text. A directory whose rows reach LISTING_MAX by their names alone is
// answered 500 before any entry is stat'ed or more names are kept.
static size_t least_row(const char *name) {
  static size_t s_empty_row;
  if (s_empty_row == 0) s_empty_row = put_row(count_only, NULL, "", E_FILE, 0, 0);
  char enc_name[PATH_SIZE];
  int enc = tq_url_encode(name, strlen(name), enc_name, sizeof(enc_name));
  return s_empty_row + (size_t) enc + html_len(name);
}

// The list operation's callback: one record per entry whose path fits.
static void collect_entry(const char *name, void *userdata) {
  listing *l = (listing *) userdata;
  if (l->over_budget || l->failed || l->too_large) return;
  size_t dlen = strlen(l->dir), nlen = strlen(name);
  if (dlen + 1 + nlen >= PATH_SIZE) {
    TQ_LOG_AS(TQ_LOG_ERROR, "printdirentry",
              ("%M truncated", tq_print_escaped, name));
    return;
  }
  l->least += least_row(name);
  if (l->least >= LISTING_MAX) {
    l->too_large = true;
    return;
  }
  unsigned char head[ENTRY_HEAD] = {E_UNSEEN};
  if (!snap_add(l, head, sizeof(head))) return;
  if (!snap_add(l, name, nlen + 1)) l->snap.length -= sizeof(head);
}

static entry_kind kind_at(const listing *l, size_t at) {
  return (entry_kind) l->snap.data[at];
}

static const char *name_at(const listing *l, size_t at) {
  return (const char *) l->snap.data + at + ENTRY_HEAD;
}

static size_t next_at(const listing *l, size_t at) {
  return at + ENTRY_HEAD + strlen(name_at(l, at)) + 1;
}

// Stats the entry at l->at and measures its row (left out when its stat
// fails).
static void measure_entry(listing *l) {
  size_t at = l->at;
  const char *name = name_at(l, at);
  char path[PATH_SIZE];
  tq_snprintf(path, sizeof(path), "%s%c%s", l->dir, (int) '/', name);
  uint32_t size = 0, mtime = 0;
  int flags = l->fs->stat(path, &size, &mtime);
  entry_kind kind = (flags & TQ_FS_IS_DIR) ? E_DIR : E_FILE;
  if (flags == 0) {
    int err = errno;
    TQ_LOG_AS(TQ_LOG_ERROR, "printdirentry",
              ("%lu stat(%M): %d", (unsigned long) l->c->id, tq_print_escaped,
               path, err));
    kind = E_LEFT_OUT;
  }
  unsigned char *rec = l->snap.data + at;
  rec[0] = kind;
  memcpy(rec + 1, &size, 4);
  memcpy(rec + 5, &mtime, 4);
  if (kind != E_LEFT_OUT) {
    l->body += put_row(count_only, NULL, name, kind, size, mtime);
  }
  l->at = next_at(l, at);
}

// Reads the next names of a posix directory, as the table's list gives
// them ("." and ".." left out); true once the stream has ended.
static bool read_some(listing *l) {
  int n = 0;
  while (l->dirp != NULL && !l->over_budget && !l->failed && !l->too_large) {
    if (n == TQ_LISTING_READS_PER_TURN) return false;
    struct dirent *dp = readdir(l->dirp);
    if (dp == NULL) break;
    if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0) continue;
    collect_entry(dp->d_name, l);
    n++;
  }
  if (l->dirp != NULL) closedir(l->dirp);
  l->dirp = NULL;
  snap_trim(l);
  return true;
}

// Measures the next entries; true once every row is measured.
static bool measure_some(listing *l) {
  for (int i = 0; i < TQ_LISTING_STATS_PER_TURN; i++) {
    if (l->too_large || l->at >= l->snap.length || l->body >= LISTING_MAX) {
      l->too_large = l->too_large || l->body >= LISTING_MAX;
      l->at = l->pre_len;
      return l->measured = true;
    }
    measure_entry(l);
  }
  return false;
}

// The head with its length, the page start and the parent row; for HEAD
// the head only. False when tx cannot take them.
static bool put_start(tq_conn *c, listing *l) {
  // A HEAD answer has the length a GET would get, and no body.
  size_t at = c->tx.length, n = l->head_only ? l->head_len : l->pre_len;
  if (tq_iobuf_add(&c->tx, at, l->snap.data, n) != n) return false;
  http_count_answer(c, 200);
  patch_length(&c->tx, at + l->head_len, LENGTH_BLANK, LENGTH_WIDTH, l->body);
  if (l->head_only) l->at = l->snap.length;
  return true;
}

// Adds rows while tx holds less than a piece; the page end after the
// last. False when tx cannot grow.
static bool put_rows(tq_conn *c, listing *l) {
  while (l->at < l->snap.length && c->tx.length < TQ_LISTING_PIECE) {
    size_t at = l->at;
    entry_kind kind = kind_at(l, at);
    l->at = next_at(l, at);
    if (kind == E_LEFT_OUT) continue;
    uint32_t size, mtime;
    memcpy(&size, l->snap.data + at + 1, 4);
    memcpy(&mtime, l->snap.data + at + 5, 4);
    size_t before = c->tx.length;
    growing_buf tx = iobuf_growing(&c->tx);
    size_t n = put_row(put_growing, &tx, name_at(l, at), kind, size, mtime);
    if (c->tx.length - before != n) return false;
  }
  if (l->at < l->snap.length || l->head_only) return true;
  return printf_whole(c, s_page_end, s_listing_version);
}

static void listing_cb(tq_conn *c, int ev, void *ev_data, void *fn_data);

// The listing's record goes and the HTTP handler comes back; the caller
// ends the response.
static void drop_listing(tq_conn *c, listing *l) {
  c->streaming = 0;
  free_listing(l);
  if (c->proto == listing_cb) proto_give_back(c);
}

// Ends a listing that could not grow its snapshot or tx: the connection
// fails, with the budget named when that is what refused the growth.
static void fail_listing(tq_conn *c, listing *l) {
  bool budget = l->over_budget || c->over_budget;
  drop_listing(c, l);
  tq_error(c, budget ? "buffer budget exceeded" : "oom");
  http_end_response(c);
}

// One turn's part of the listing; true when it has ended.
static bool listing_step(tq_conn *c, listing *l) {
  if (!l->measured) {
    if (l->dirp != NULL && !read_some(l)) return false;
    if (l->over_budget || l->failed) {
      fail_listing(c, l);
      return true;
    }
    if (!measure_some(l)) return false;
    if (l->too_large) {
      // Nine digits would run over the line end of the length field.
      char *extra = l->extra;
      l->extra = NULL;
      drop_listing(c, l);
      tq_http_reply(c, 500, extra, "Listing too large\n");
      free(extra);
      return true;
    }
    if (!put_start(c, l)) {
      fail_listing(c, l);
      return true;
    }
    c->streaming = 0;  // tx holds output from now on
  }
  if (!put_rows(c, l)) {
    fail_listing(c, l);
    return true;
  }
  if (l->at < l->snap.length) return false;
  drop_listing(c, l);
  http_end_response(c);
  return true;
}

// While the rows are measured nothing is in tx: the streaming flag keeps
// the connection's output interest, so that the loop goes on to the next
// turn at once rather than after its poll interval.
static void listing_cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) ev_data;
  listing *l = (listing *) fn_data;
  if (ev == TQ_EV_POLL || ev == TQ_EV_WRITE) {
    listing_step(c, l);
  } else if (ev == TQ_EV_CLOSE) {
    // The response stays in progress: the HTTP handler, which gets the
    // close next, then starts no other request that nothing could answer
    // (each could take the connection again during its close, and only a
    // bounded number of such handovers get the close event).
    drop_listing(c, l);
  }
}

static char *copy_text(const char *s) {
  if (s == NULL) return NULL;
  size_t n = strlen(s) + 1;
  char *p = (char *) malloc(n);
  if (p != NULL) memcpy(p, s, n);
  return p;
}

// Writes the page start into the snapshot and reads the directory; false
// when memory or the budget ran out.
static bool take_snapshot(tq_conn *c, tq_http_msg *hm,
                          const tq_serve_opts *opts, listing *l) {
  char decoded[PATH_SIZE];
  tq_str title = hm->uri;
  int n = tq_url_decode(hm->uri.ptr, hm->uri.len, decoded, sizeof(decoded), 0);
  if (n > 0) title = tq_str_n(decoded, (size_t) n);
  const char *extra = opts->extra_headers != NULL ? opts->extra_headers : "";
  const char *keep = http_persistence_line(c);
  char status[STATUS_LINE_SIZE];
  int sn = (int) http_status_line(status, 200, NULL);
  size_t head = tq_xprintf(count_only, NULL, LISTING_HEAD, sn, status, keep, extra);
  size_t start = tq_xprintf(count_only, NULL, s_page_start, print_html, &title,
                            s_script_1, s_script_2, print_html, &title);
  size_t pre = head + start + strlen(s_parent_row);
  l->snap.granule = SNAPSHOT_GRANULE;
  // One byte more than the text: the formatter keeps a NUL behind it, and
  // must find the room without growing the snapshot itself.
  if (!bill(l, sizeof(*l))) l->over_budget = true;
  if (l->over_budget || !snap_reserve(l, pre + 1)) return false;
  iobuf_printf(&l->snap, LISTING_HEAD, sn, status, keep, extra);
  iobuf_printf(&l->snap, s_page_start, print_html, &title,
               s_script_1, s_script_2, print_html, &title);
  iobuf_printf(&l->snap, "%s", s_parent_row);
  if (l->snap.length != pre) return false;
  l->head_len = head;
  l->pre_len = l->at = pre;
  l->body = pre - head + tq_xprintf(count_only, NULL, s_page_end,
                                    s_listing_version);
  l->least = l->body;
  if (l->fs == &tq_fs_posix) {
    l->dirp = opendir(l->dir);  // none: a listing with the parent row only
  } else {
    l->fs->list(l->dir, collect_entry, l);
    snap_trim(l);
  }
  return !l->over_budget && !l->failed;
}

void list_dir(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts,
              const char *dir) {
  // A request completed by the close itself: nothing could be sent.
  if (c->closing) return;
  listing *l = (listing *) calloc(1, sizeof(*l));
  if (l == NULL) return tq_error(c, "oom");
  l->c = c;
  l->fs = fs_of(opts);
  l->head_only = http_head_only(c);
  tq_snprintf(l->dir, sizeof(l->dir), "%s", dir);
  l->extra = copy_text(opts->extra_headers);
  if ((opts->extra_headers != NULL && l->extra == NULL) ||
      !take_snapshot(c, hm, opts, l)) {
    l->failed = true;
    return fail_listing(c, l);
  }
  if (listing_step(c, l)) return;
  proto_hand_over(c, listing_cb, l);
  c->streaming = !l->measured;
}
