// Directory serving: the URI resolved to a path, the redirect of a
// directory named without its slash, then a file, an index file or the
// listing.
#include <string.h>

#include "internal.h"

// %M over a tq_str *: the URI as received, for a Location line. Control
// bytes (a CR that ended a request line without a protocol, for one) are
// percent-encoded: nothing from the request may end the header line. The
// separators it starts with ('/' or '\\', which browsers read as '/') are
// one '/': "//files" as a reference is the network-path of a host "files"
// (RFC 3986 section 4.2), and the redirect must stay on the device.
static size_t print_location(tq_pfn out, void *param, va_list *ap) {
  const char *hex = k_hex_digits_upper;
  const tq_str *s = va_arg(*ap, const tq_str *);
  size_t n = 0, i = 0;
  while (i < s->len && (s->ptr[i] == '/' || s->ptr[i] == '\\')) i++;
  if (i > 0) {
    out('/', param);
    n++;
  }
  for (; i < s->len; i++) {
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
    // The device's own reason phrase, kept: its clients may read it.
    char moved[STATUS_LINE_SIZE];
    int n = (int) http_status_line(moved, 301, "Moved");
    if (!printf_whole(c, "%.*s%sLocation: %M/\r\nContent-Length: 0\r\n\r\n",
                      n, moved, http_persistence_line(c), print_location,
                      &hm->uri)) {
      return fail_growth(c);
    }
    http_count_answer(c, 301);
    http_end_response(c);
    return;
  }
  if (flags & TQ_FS_IS_DIR) {
    flags = find_index(fs_of(opts), stat_turn(c), path, flags, &st);
  }
  if (flags & TQ_FS_IS_DIR) {
    list_dir(c, hm, opts, path);
  } else if (flags != 0 && opts->ssi_glob != NULL &&
             tq_globmatch(opts->ssi_glob, strlen(opts->ssi_glob), path,
                          strlen(path))) {
    tq_http_serve_ssi(c, opts->root, path);
  } else {
    // The file responder takes the stat for the posix table only.
    http_serve_file_known(c, hm, path, opts, &st);
  }
}
