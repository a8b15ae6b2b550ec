// DEVICE_DIR/access.conf: the owner's password and API keys, as hashes.
//
//   password pbkdf2-sha256 ITERATIONS SALT HASH
//   key ID HASH CREATED LAST_USED NAME
//
// one line each, the password first and exactly once, then at most
// DEVICE_MAX_KEYS keys. SALT and HASH are lower-case hex, times decimal
// wall-clock seconds (LAST_USED 0: never), NAME percent-encoded. The file
// holds no secret a client could present: a key's SHA-256 and the
// password's PBKDF2 do not give them back, and the mode is 0600 all the
// same.
//
// Anything else, an empty file included, is damaged: the device stays
// protected with no credential valid until the file is removed. A damaged
// file never opens the device, so that a medium fault cannot hand it to
// whoever is on the network.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"

#define ACCESS_FILE DEVICE_DIR "/access.conf"
#define ACCESS_PART ACCESS_FILE ".part"

// The longest file: the password line and every key's line with its name
// percent-encoded at three bytes a byte.
static constexpr size_t LINE_MAX = 64 + 3 * KEY_NAME_MAX + 128;
static constexpr size_t FILE_MAX = LINE_MAX * (1 + DEVICE_MAX_KEYS);
static char s_text[FILE_MAX + 1];

static int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// Exactly 2n lower-case hex digits into n bytes.
static bool parse_hex(tq_str s, unsigned char *out, size_t n) {
  if (s.len != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    int hi = hex_digit(s.ptr[2 * i]), lo = hex_digit(s.ptr[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = (unsigned char) (hi << 4 | lo);
  }
  return true;
}

// 1 to 19 decimal digits.
static bool parse_decimal(tq_str s, uint64_t *v) {
  if (s.len == 0 || s.len > 19) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < s.len; i++) {
    if (s.ptr[i] < '0' || s.ptr[i] > '9') return false;
    n = n * 10 + (uint64_t) (s.ptr[i] - '0');
  }
  *v = n;
  return true;
}

// Splits a line at single spaces into at most max fields; the count.
static size_t fields(tq_str line, tq_str *f, size_t max) {
  size_t n = 0;
  while (n < max && tq_split(&line, &f[n], NULL, ' ')) n++;
  return line.len == 0 ? n : max + 1;
}

static bool parse_password(const tq_str *f, size_t n, access_password *pw) {
  uint64_t it;
  if (n != 5 || tq_vcmp(&f[1], "pbkdf2-sha256") != 0) return false;
  if (!parse_decimal(f[2], &it) || it == 0 || it > UINT32_MAX) return false;
  pw->iterations = (uint32_t) it;
  return parse_hex(f[3], pw->salt, sizeof(pw->salt)) &&
         parse_hex(f[4], pw->hash, sizeof(pw->hash));
}

static bool valid_name(const char *name, size_t n) {
  if (n == 0 || n > KEY_NAME_MAX) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char ch = (unsigned char) name[i];
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

static bool parse_key(const tq_str *f, size_t n, access_key *k) {
  uint64_t created, used;
  if (n != 6 || f[1].len != KEY_ID_TEXT) return false;
  unsigned char id[KEY_ID_TEXT / 2];
  if (!parse_hex(f[1], id, sizeof(id)) || !parse_hex(f[2], k->hash, sizeof(k->hash))) {
    return false;
  }
  if (!parse_decimal(f[3], &created) || !parse_decimal(f[4], &used)) return false;
  memcpy(k->id, f[1].ptr, KEY_ID_TEXT);
  k->id[KEY_ID_TEXT] = '\0';
  k->created = (int64_t) created;
  k->last_used = (int64_t) used;
  int len = tq_url_decode(f[5].ptr, f[5].len, k->name, sizeof(k->name), 0);
  return len > 0 && valid_name(k->name, (size_t) len) && strlen(k->name) == (size_t) len;
}

static bool parse_line(tq_str line, access_file *f) {
  tq_str fl[7];
  size_t n = fields(line, fl, 6);
  if (n == 0 || n > 6) return false;
  if (tq_vcmp(&fl[0], "password") == 0) {
    if (f->has_password) return false;
    f->has_password = true;
    return parse_password(fl, n, &f->password);
  }
  if (tq_vcmp(&fl[0], "key") != 0 || !f->has_password) return false;
  if (f->key_count == DEVICE_MAX_KEYS) return false;
  access_key *k = &f->keys[f->key_count++];
  return parse_key(fl, n, k);
}

static bool parse_file(tq_str text, access_file *f) {
  if (text.len == 0 || text.ptr[text.len - 1] != '\n') return false;
  // No field holds one, and the splitter would stop a field at it.
  if (memchr(text.ptr, '=', text.len) != NULL) return false;
  tq_str line;
  while (tq_split(&text, &line, NULL, '\n')) {
    if (!parse_line(line, f)) return false;
  }
  return f->has_password;
}

// The whole file into s_text: its length, or -1 with errno (EFBIG: too
// long to be one of ours).
static long read_file(int fd) {
  size_t n = 0;
  for (;;) {
    ssize_t got = read(fd, s_text + n, sizeof(s_text) - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return (long) n;
    n += (size_t) got;
    if (n == sizeof(s_text)) {
      errno = EFBIG;
      return -1;
    }
  }
}

store_read store_load(access_file *f) {
  *f = access_file{};
  if (unlink(ACCESS_PART) == 0) {
    TQ_INFO(("%s: removed, left by a write that never ended", ACCESS_PART));
  }
  int fd = open(ACCESS_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return STORE_MISSING;
  long len = fd < 0 ? -1 : read_file(fd);
  int err = errno;
  if (fd >= 0) close(fd);
  if (len < 0) {
    TQ_ERROR(("%s: cannot read: %s; every credential is refused", ACCESS_FILE,
              strerror(err)));
  } else if (!parse_file(tq_str_n(s_text, (size_t) len), f)) {
    TQ_ERROR(("%s: damaged; every credential is refused", ACCESS_FILE));
    len = -1;
  }
  tq_wipe(s_text, sizeof(s_text));
  if (len >= 0) return STORE_READ;
  *f = access_file{};
  return STORE_DAMAGED;
}

static size_t format_key(const access_key *k, char *out, size_t room) {
  char hash[65], name[3 * KEY_NAME_MAX + 1];
  tq_hex(k->hash, sizeof(k->hash), hash);
  tq_url_encode(k->name, strlen(k->name), name, sizeof(name));
  return tq_snprintf(out, room, "key %s %s %llu %llu %s\n", k->id, hash,
                     (unsigned long long) k->created,
                     (unsigned long long) k->last_used, name);
}

static size_t format_file(const access_file *f) {
  char salt[33], hash[65];
  tq_hex(f->password.salt, sizeof(f->password.salt), salt);
  tq_hex(f->password.hash, sizeof(f->password.hash), hash);
  size_t n = tq_snprintf(s_text, sizeof(s_text), "password pbkdf2-sha256 %u %s %s\n",
                         (unsigned) f->password.iterations, salt, hash);
  for (size_t i = 0; i < f->key_count && n < sizeof(s_text); i++) {
    n += format_key(&f->keys[i], s_text + n, sizeof(s_text) - n);
  }
  return n;
}

// A rename is durable once the folder that holds both names is synced.
static bool sync_folder(void) {
  int fd = open(DEVICE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Returns what failed, or null.
static const char *write_part(size_t n) {
  int fd = open(ACCESS_PART, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open";
  const char *failed = NULL;
  if (fchmod(fd, 0600) != 0) failed = "cannot set its mode";
  else if (tq_write_all(fd, s_text, n) != n) failed = "write failed";
  else if (fsync(fd) != 0) failed = "fsync failed";
  int err = errno;
  if (close(fd) != 0 && failed == NULL) failed = "close failed";
  else errno = err;
  return failed;
}

bool store_save(const access_file *f) {
  size_t n = format_file(f);
  const char *failed = n < sizeof(s_text) ? write_part(n) : "too long";
  if (failed == NULL && rename(ACCESS_PART, ACCESS_FILE) != 0) failed = "rename failed";
  int err = errno;
  tq_wipe(s_text, sizeof(s_text));
  if (failed == NULL) {
    if (!sync_folder()) TQ_ERROR(("%s: fsync of the folder failed", ACCESS_FILE));
    return true;
  }
  unlink(ACCESS_PART);
  TQ_ERROR(("%s: %s: %s; the file is unchanged", ACCESS_PART, failed, strerror(err)));
  return false;
}
