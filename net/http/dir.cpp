// Directory serving: URI to path below a configured directory, the redirect
// of a directory named without its slash, index files, and the HTML listing.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "internal.h"
#include "net.h"

enum { PATH_SIZE = 4096 };

// A listing body is measured while it is written; its length is patched into
// the eight columns after "Content-Length: " in the head (a placeholder of
// nine spaces), so it must stay below 10^8 bytes.
#define LISTING_HEAD                                        \
  "HTTP/1.1 200 OK\r\n%sContent-Type: text/html; charset=utf-8\r\n" \
  "%sContent-Length:         \r\n\r\n"
enum { LENGTH_BLANK = 9, LENGTH_WIDTH = 8, LISTING_MAX = 100000000 };

struct listing_ctx {
  tq_conn *c;
  tq_http_msg *hm;
  const tq_serve_opts *opts;
  const char *dir;
  size_t mark;  // tx length at the start of the body
};

// %M over a tq_str *: text for an HTML page, stopping at a NUL byte as %.*s
// does. Names and the decoded URI come from outside and must not become
// markup.
static size_t print_html(tq_pfn out, void *param, va_list *ap) {
  const tq_str *s = va_arg(*ap, const tq_str *);
  size_t n = 0;
  for (size_t i = 0; i < s->len && s->ptr[i] != '\0'; i++) {
    const char *rep = NULL;
    switch (s->ptr[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      default: break;
    }
    if (rep == NULL) {
      out(s->ptr[i], param);
      n++;
      continue;
    }
    for (; *rep != '\0'; rep++, n++) out(*rep, param);
  }
  return n;
}

// %M over a tq_str *: the URI as received, for a Location line. Control
// bytes (a CR that ended a request line without a protocol, for one) are
// percent-encoded: nothing from the request may end the header line.
static size_t print_location(tq_pfn out, void *param, va_list *ap) {
  static const char hex[] = "0123456789ABCDEF";
  const tq_str *s = va_arg(*ap, const tq_str *);
  size_t n = 0;
  for (size_t i = 0; i < s->len; i++) {
    unsigned char ch = (unsigned char) s->ptr[i];
    if (ch >= 0x20 && ch != 0x7f) {
      out((char) ch, param);
      n++;
      continue;
    }
    out('%', param);
    out(hex[ch >> 4], param);
    out(hex[ch & 15], param);
    n += 3;
  }
  return n;
}

void tq_remove_double_dots(char *s) {
  char *p = s;
  while (*s != '\0') {
    *p++ = *s++;
    if (p[-1] != '/' && p[-1] != '\\') continue;
    for (;;) {
      if (s[0] == '/' || s[0] == '\\') {
        s++;
      } else if (s[0] == '.' && s[1] == '.' &&
                 (s[2] == '/' || s[2] == '\\' || s[2] == '\0')) {
        s += 2;
      } else {
        break;
      }
    }
  }
  *p = '\0';
}

// The last element of root whose URI prefix starts the URI: the prefix
// length and the directory. "dir" and "dir=" alone serve the prefix "/".
static bool find_root(const char *root, tq_str uri, size_t *prefix_len,
                      tq_str *dir) {
  bool found = false;
  tq_str list = tq_str_s(root), k, v;
  while (tq_commalist(&list, &k, &v)) {
    tq_str prefix = k, d = v;
    if (v.len == 0) prefix = tq_str_n("/", 1), d = k;
    if (uri.len < prefix.len ||
        tq_strcmp(tq_str_n(uri.ptr, prefix.len), prefix) != 0) {
      continue;
    }
    *prefix_len = prefix.len;
    *dir = d;
    found = true;
  }
  return found;
}

// The directory, '/', then the decoded rest of the URI. The decoding is
// done before the ".." segments are removed, so that encoded dots and
// slashes are caught too. What the slash and the decoded bytes can cover
// (no more than the encoded rest) is zeroed first: should the decoder stop
// at a malformed escape without a terminator, the path still ends right
// after the bytes decoded before it. Only that much: zeroing the whole
// buffer cost more than the rest of the request's path handling.
static void build_path(tq_str dir, tq_str rest, char *path) {
  size_t dlen = dir.len < PATH_SIZE - 1 ? dir.len : PATH_SIZE - 1;
  size_t wipe = PATH_SIZE - dlen;
  if (rest.len + 2 < wipe) wipe = rest.len + 2;
  memcpy(path, dir.ptr, dlen);
  memset(path + dlen, 0, wipe);
  size_t n = strlen(path);
  if (n + 2 < PATH_SIZE) path[n++] = '/';
  tq_url_decode(rest.ptr, rest.len, path + n, PATH_SIZE - n, 0);
  path[PATH_SIZE - 1] = '\0';
  tq_remove_double_dots(path);
  n = strlen(path);
  while (n > 1 && path[n - 1] == '/') path[--n] = '\0';
}

// True when the path names the served directory itself.
static bool is_root_path(tq_str dir, const char *path) {
  char root[PATH_SIZE];
  build_path(dir, tq_str_n("", 0), root);
  return strcmp(root, path) == 0;
}

// The stat flags of path. For the posix table *st keeps what the stat
// found, so that the file responder need not ask again.
static int stat_path(const tq_fs *fs, const char *path, posix_stat *st) {
  if (fs == &tq_fs_posix) return posix_stat_ex(path, st);
  return fs->stat(path, NULL, NULL);
}

// Resolves the URI to a path; returns its stat flags, or -1 when no root
// element covers the URI. *missing_root is set when the URI resolves to the
// served directory itself and nothing is there.
static int uri_to_path2(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts,
                        char *path, bool *missing_root, posix_stat *st) {
  size_t prefix_len = 0;
  tq_str dir;
  if (!find_root(opts->root, hm->uri, &prefix_len, &dir)) return -1;
  build_path(dir, tq_str_n(hm->uri.ptr + prefix_len, hm->uri.len - prefix_len),
             path);
  int flags = tq_vcmp(&hm->uri, "/") == 0 ? TQ_FS_IS_DIR
                                          : stat_path(fs_of(opts), path, st);
  *missing_root = flags == 0 && is_root_path(dir, path);
  TQ_VERBOSE(("%lu %.*s -> %M %d", (unsigned long) c->id, (int) hm->uri.len,
              hm->uri.ptr, tq_print_escaped, path, flags));
  return flags;
}

// Tries path + name; only a name that fits whole is asked for.
static int try_index(const tq_fs *fs, char *path, size_t n, const char *name,
                     posix_stat *st) {
  if (tq_snprintf(path + n, PATH_SIZE - n, "%s", name) >= PATH_SIZE - n) {
    return 0;
  }
  return stat_path(fs, path, st);
}

// For a directory: its index file, if any, else the directory itself. A
// precompressed index is named without ".gz": the file responder finds the
// variant and marks it (*st then tells it the plain name is missing).
static int find_index(const tq_fs *fs, char *path, int dir_flags,
                      posix_stat *st) {
  size_t n = strlen(path);
  int flags;
  if ((flags = try_index(fs, path, n, "/index.html", st)) != 0) return flags;
  if ((flags = try_index(fs, path, n, "/index.shtml", st)) != 0) return flags;
  if ((flags = try_index(fs, path, n, "/index.html.gz", st)) != 0) {
    path[n + strlen("/index.html")] = '\0';
    st->flags = 0;
    st->err = ENOENT;
    return flags;
  }
  path[n] = '\0';
  return dir_flags;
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

static void printdirentry(const char *name, void *userdata) {
  listing_ctx *ctx = (listing_ctx *) userdata;
  tq_conn *c = ctx->c;
  if (c->tx.length - ctx->mark >= LISTING_MAX) return;  // answered with 500
  char path[PATH_SIZE], size_text[40], time_text[40];
  if (tq_snprintf(path, sizeof(path), "%s%c%s", ctx->dir, (int) '/', name) >=
      sizeof(path)) {
    TQ_ERROR(("%M truncated", tq_print_escaped, name));
    return;
  }
  uint32_t size = 0, mtime = 0;
  int flags = fs_of(ctx->opts)->stat(path, &size, &mtime);
  if (flags == 0) {
    int err = errno;
    TQ_ERROR(("%lu stat(%M): %d", (unsigned long) c->id, tq_print_escaped, path,
              err));
    return;
  }
  bool is_dir = (flags & TQ_FS_IS_DIR) != 0;
  if (is_dir) {
    tq_snprintf(size_text, sizeof(size_text), "[DIR]");
  } else {
    tq_snprintf(size_text, sizeof(size_text), "%lld", (int64_t) size);
  }
  tq_snprintf(time_text, sizeof(time_text), "%lu", (unsigned long) mtime);
  int enc = tq_url_encode(name, strlen(name), path, sizeof(path));
  tq_str shown = tq_str_s(name);
  const char *suffix = is_dir ? "/" : "";
  int64_t size_key = is_dir ? -1 : (int64_t) size;
  tq_printf(c, s_row, enc, path, suffix, print_html, &shown, suffix,
            (unsigned long) mtime, time_text, size_key, size_text);
}

// The listing's length field is patched in place once the body is written:
// the body goes out in one pass with no second buffer.
static void list_dir(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts,
                     const char *dir) {
  char decoded[PATH_SIZE];
  tq_str title = hm->uri;
  int n = tq_url_decode(hm->uri.ptr, hm->uri.len, decoded, sizeof(decoded), 0);
  if (n > 0) title = tq_str_n(decoded, (size_t) n);
  size_t head_at = c->tx.length;
  if (!printf_whole(c, LISTING_HEAD, http_keep_alive_line(c),
                    opts->extra_headers != NULL ? opts->extra_headers : "")) {
    return tq_error(c, "oom");
  }
  listing_ctx ctx = {c, hm, opts, dir, c->tx.length};
  tq_printf(c, s_page_start, print_html, &title, s_script_1, s_script_2,
            print_html, &title);
  tq_printf(c, "%s", s_parent_row);
  fs_of(opts)->list(dir, printdirentry, &ctx);
  tq_printf(c, s_page_end, s_listing_version);
  size_t body = c->tx.length - ctx.mark;
  if (body >= LISTING_MAX) {
    // Nine digits would run over the line end of the length field.
    tq_iobuf_del(&c->tx, head_at, c->tx.length - head_at);
    return tq_http_reply(c, 500, opts->extra_headers, "Listing too large\n");
  }
  patch_length(&c->tx, ctx.mark, LENGTH_BLANK, LENGTH_WIDTH, body);
  // A HEAD answer has the length a GET would get, and no body.
  if (http_head_only(c)) tq_iobuf_del(&c->tx, ctx.mark, body);
  http_end_response(c);
}

void tq_http_serve_dir(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts) {
  char path[PATH_SIZE];
  bool missing_root = false;
  posix_stat st;
  if (opts == NULL) return tq_http_reply(c, 404, NULL, "Not found\n");
  int flags = uri_to_path2(c, hm, opts, path, &missing_root, &st);
  // A URI such as "/%00" or "/x/.." resolves to the served directory
  // itself; when that is missing, the file responder's ".gz" variant of its
  // name would be a file beside it, outside the tree.
  if (flags < 0 || missing_root) {
    return tq_http_reply(c, 404, opts->extra_headers, "Not found\n");
  }
  bool slash = hm->uri.len > 0 && hm->uri.ptr[hm->uri.len - 1] == '/';
  if ((flags & TQ_FS_IS_DIR) && !slash) {
    if (!printf_whole(c,
                      "HTTP/1.1 301 Moved\r\n%sLocation: %M/\r\n"
                      "Content-Length: 0\r\n\r\n",
                      http_keep_alive_line(c), print_location, &hm->uri)) {
      return tq_error(c, "oom");
    }
    http_end_response(c);
    return;
  }
  if (flags & TQ_FS_IS_DIR) flags = find_index(fs_of(opts), path, flags, &st);
  if (flags & TQ_FS_IS_DIR) {
    list_dir(c, hm, opts, path);
  } else if (flags != 0 && opts->ssi_glob != NULL &&
             tq_globmatch(opts->ssi_glob, strlen(opts->ssi_glob), path,
                          strlen(path))) {
    tq_http_serve_ssi(c, opts->root, path);
  } else {
    http_serve_file_known(c, hm, path, opts,
                          fs_of(opts) == &tq_fs_posix ? &st : NULL);
  }
}
