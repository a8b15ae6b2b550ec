// URI to path below a configured directory: the root element that covers
// the URI, the decoded path without ".." segments, and index files.
#include <errno.h>
#include <string.h>

#include "internal.h"

void tq_remove_double_dots(char *s) {
  // Up to the first separator followed by a separator or a dot nothing
  // changes: that part is passed over without being copied onto itself.
  for (; *s != '\0'; s++) {
    if ((*s == '/' || *s == '\\') && (s[1] == '/' || s[1] == '\\' || s[1] == '.')) break;
  }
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
// slashes are caught too. The decoder terminates what it wrote on every
// return (a malformed escape included), so the path ends right after the
// bytes decoded. The directory comes from a C string: it holds no NUL.
static void build_path(tq_str dir, tq_str rest, char *path) {
  size_t dlen = dir.len < PATH_SIZE - 1 ? dir.len : PATH_SIZE - 1;
  memcpy(path, dir.ptr, dlen);
  size_t n = dlen;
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
// found, so that the file responder need not ask again, and the requests
// of one turn share the stat of the same path.
static int stat_path(const tq_fs *fs, uint64_t turn, const char *path,
                     posix_stat *st) {
  if (fs == &tq_fs_posix) return posix_stat_in_turn(turn, path, st);
  return fs->stat(path, NULL, NULL);
}

// A request behind one answered in this turn may have been sent after the
// turn's wait returned: it shares no stat made in the turn.
uint64_t stat_turn(const tq_conn *c) {
  return c->owner != NULL && !c->ended_in_turn ? loop_turn(c->owner) : 0;
}

// Resolves the URI to a path; returns its stat flags, or -1 when no root
// element covers the URI. *missing_root is set when the URI resolves to the
// served directory itself and nothing is there.
int uri_to_path2(tq_conn *c, tq_http_msg *hm, const tq_serve_opts *opts,
                 char *path, bool *missing_root, posix_stat *st) {
  size_t prefix_len = 0;
  tq_str dir;
  if (!find_root(opts->root, hm->uri, &prefix_len, &dir)) return -1;
  build_path(dir, tq_str_n(hm->uri.ptr + prefix_len, hm->uri.len - prefix_len),
             path);
  int flags = TQ_VEQ(&hm->uri, "/")
                  ? TQ_FS_IS_DIR
                  : stat_path(fs_of(opts), stat_turn(c), path, st);
  *missing_root = flags == 0 && is_root_path(dir, path);
  TQ_VERBOSE(("%lu %.*s -> %M %d", (unsigned long) c->id, (int) hm->uri.len,
              hm->uri.ptr, tq_print_escaped, path, flags));
  return flags;
}

// Tries path + name; only a name that fits whole is asked for.
static int try_index(const tq_fs *fs, uint64_t turn, char *path, size_t n,
                     const char *name, posix_stat *st) {
  if (tq_snprintf(path + n, PATH_SIZE - n, "%s", name) >= PATH_SIZE - n) {
    return 0;
  }
  return stat_path(fs, turn, path, st);
}

// For a directory: its index file, if any, else the directory itself. A
// precompressed index is named without ".gz": the file responder finds the
// variant and marks it (*st then tells it the plain name is missing).
int find_index(const tq_fs *fs, uint64_t turn, char *path,
               int dir_flags, posix_stat *st) {
  size_t n = strlen(path);
  int flags;
  if ((flags = try_index(fs, turn, path, n, "/index.html", st)) != 0) {
    return flags;
  }
  if ((flags = try_index(fs, turn, path, n, "/index.shtml", st)) != 0) {
    return flags;
  }
  if ((flags = try_index(fs, turn, path, n, "/index.html.gz", st)) != 0) {
    path[n + strlen("/index.html")] = '\0';
    st->flags = 0;
    st->err = ENOENT;
    return flags;
  }
  path[n] = '\0';
  return dir_flags;
}
