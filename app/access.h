// Owner access: what the access modules share (access.cpp, access_store.cpp,
// access_guess.cpp, access_check.cpp).
//
// The device is open (no password stored: every client is served as a
// device without access control always was) or protected (a password
// stored: the guarded routes need a session cookie or an API key). A store
// that cannot be read leaves it protected with no credential valid.
//
// Secrets live here only as hashes: the password as PBKDF2-HMAC-SHA256 with
// its salt, each API key and each session token as its SHA-256. A password
// or key a client sends is held only for the check, in a record wiped once
// it is done; none is ever logged.
#ifndef DEVICE_ACCESS_H
#define DEVICE_ACCESS_H

#include <stdint.h>

#include "config.h"
#include "net.h"

// The bytes of a password (NIST SP 800-63B: no composition rule).
static constexpr size_t PASSWORD_MIN = 8;
static constexpr size_t PASSWORD_MAX = 128;
// A key's name, as the owner sees it in the list.
static constexpr size_t KEY_NAME_MAX = 64;
// Random bytes of a key and of a session token: 256 bits, Base64url.
static constexpr size_t SECRET_BYTES = 32;
static constexpr size_t SECRET_TEXT = 43;  // ceil(32 * 4 / 3)
static constexpr size_t KEY_ID_TEXT = 16;  // 8 random bytes in hex

struct access_password {
  uint32_t iterations;
  unsigned char salt[16];
  unsigned char hash[32];
};

struct access_key {
  char id[KEY_ID_TEXT + 1];
  char name[KEY_NAME_MAX + 1];
  unsigned char hash[32];  // SHA-256 of the key's text
  int64_t created;         // wall-clock seconds
  int64_t last_used;       // 0: never
  uint32_t serial;         // names it to the WebSockets opened with it
};

// What access.conf holds.
struct access_file {
  bool has_password;
  access_password password;
  access_key keys[DEVICE_MAX_KEYS];
  size_t key_count;
};

// access_store.cpp: DEVICE_DIR/access.conf.
enum store_read { STORE_MISSING, STORE_READ, STORE_DAMAGED };
// Reads the file into *f; STORE_DAMAGED for one that cannot be read or
// parsed (an empty one too, and one without a password), logged.
store_read store_load(access_file *f);
// Replaces the file atomically and durably (temporary file, fsync, rename,
// fsync of the folder), mode 0600; false, logged, with the old file in
// place when any step fails.
bool store_save(const access_file *f);

// access_guess.cpp: limits on guessing, per address and device-wide.
// Seconds the peer must wait before a password or key it sends is checked
// again; 0 when it may be checked now.
uint32_t guess_wait(const tq_addr *peer, uint64_t now);
// A password or key from the peer is about to be checked: counted in the
// device-wide limit unless the peer signed in recently.
void guess_checked(const tq_addr *peer, uint64_t now);
// The peer sent a wrong password or an unknown key.
void guess_failed(const tq_addr *peer, uint64_t now);
// The peer signed in (or used a valid key): the device-wide limit no
// longer applies to it.
void guess_signed_in(const tq_addr *peer, uint64_t now);

// access_check.cpp: password checks, run in slices across the loop's turns
// so that a check of a quarter second on the device's core never stalls
// the other clients. One runs at a time; DEVICE_CHECKS_QUEUED may wait.
enum check_op {
  CHECK_LOGIN,   // verify password against the stored one
  CHECK_SET,     // derive the first password's hash from password
  CHECK_CHANGE,  // verify current, then derive password's hash
};

struct access_check {
  check_op op;
  unsigned long conn_id;  // the connection waiting for the answer
  uint32_t session;       // its session's serial (CHECK_CHANGE), or 0
  char password[PASSWORD_MAX + 1];
  size_t password_len;
  char current[PASSWORD_MAX + 1];
  size_t current_len;
  // The results: whether the verified password matched, and the new hash.
  bool matched;
  access_password derived;
};

// Queues a copy of *k (conn_id and op set; the stored password to verify
// against is read when the check starts). False when the queue is full.
bool check_queue(tq_conn *c, const access_check *k);
// Every TQ_EV_POLL: runs a slice of the check that c waits for, and calls
// access_check_done when it has finished.
void checks_poll(tq_conn *c);
// c's TQ_EV_CLOSE: its checks are dropped and wiped.
void checks_closed(tq_conn *c);

// access.cpp, for the checks.
// The password checks verify against; null while none is stored.
const access_password *access_stored_password(void);
// A check has finished during c's own poll event: answer it. The record is
// wiped afterwards.
void access_check_done(tq_conn *c, access_check *k);

#endif
