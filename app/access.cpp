// Owner access: the password, the sessions of browsers, the API keys of
// scripts, and the routes under /access.
//
// While no password is stored the device is open and serves everyone as it
// always did. Once the owner has set one, the guarded routes (the actions,
// the WebSocket, the keys and the password itself) need a session cookie or
// an API key; the rest (the interface, /rest, /device/info, the state of
// access and the sign-in) stays open, so that the page can load and offer
// the sign-in form.
//
// Sessions live in memory only: a restart signs everyone out. Each is known
// by the SHA-256 of its token, as each key is, so that a lookup compares
// hashes in constant time and memory holds nothing a client could present.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "access.h"
#include "routes.h"

static const char k_cookie[] = "device_session";
static const char k_json[] = "Content-Type: application/json\r\n";
static const char k_challenge[] = "WWW-Authenticate: Bearer realm=\"device\"\r\n";
// A request body of the access routes: a password and a name fit easily.
static constexpr size_t BODY_MAX = 4096;

struct session {
  unsigned char hash[32];  // SHA-256 of the token's text
  uint64_t created_ms, used_ms;
  uint32_t serial;         // 0: the slot is free
};

// What a connection remembers of the credential it was let in with: the
// serial of its session or key, so that a WebSocket opened with one is
// closed when it ends.
struct access_conn {
  uint32_t serial;
  bool body_passed;  // the body streaming in passed the guard at its start
};

enum credential_kind {
  CRED_NONE,       // none presented (an unknown or ended session counts so)
  CRED_SESSION,    // a live session's cookie
  CRED_KEY,        // a stored key
  CRED_WRONG_KEY,  // a key that is not one of ours
  CRED_LIMITED,    // a key from a peer that must wait: not checked
};

struct credential {
  credential_kind kind;
  uint32_t serial;  // the session's or key's
  uint32_t wait;    // CRED_LIMITED: seconds
};

enum access_state { ACCESS_OPEN, ACCESS_PROTECTED, ACCESS_DAMAGED };

static access_state s_state;
static access_file s_file;
static session s_sessions[DEVICE_MAX_SESSIONS];
static uint32_t s_serial;  // the last serial given

static uint32_t next_serial(void) {
  if (++s_serial == 0) s_serial = 1;
  return s_serial;
}

size_t access_conn_size(void) {
  return sizeof(access_conn);
}

// Every connection carries the record behind it (tq_mgr.conn_extra).
static access_conn *conn_rec(tq_conn *c) {
  return (access_conn *) (c + 1);
}

void access_init(void) {
  store_read r = store_load(&s_file);
  s_state = r == STORE_MISSING ? ACCESS_OPEN : r == STORE_READ ? ACCESS_PROTECTED
                                                               : ACCESS_DAMAGED;
  for (size_t i = 0; i < s_file.key_count; i++) s_file.keys[i].serial = next_serial();
}

bool access_protected(void) {
  return s_state != ACCESS_OPEN;
}

const access_password *access_stored_password(void) {
  return s_state == ACCESS_PROTECTED ? &s_file.password : NULL;
}

// --- closing what a credential opened -------------------------------------

// RFC 6455 section 7.4.1: 1008, a policy violation: the credential it was
// opened with is no longer valid.
static void close_websockets(tq_mgr *mgr, uint32_t serial) {
  for (tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (c->websocket && !c->listening && conn_rec(c)->serial == serial) {
      conn_rec(c)->serial = 0;
      tq_ws_close(c, 1008);
    }
  }
}

static void end_session(tq_mgr *mgr, session *s) {
  uint32_t serial = s->serial;
  memset(s, 0, sizeof(*s));
  if (serial != 0 && mgr != NULL) close_websockets(mgr, serial);
}

// --- sessions ---------------------------------------------------------------

static bool expired(const session *s, uint64_t now) {
  return now - s->created_ms >= (uint64_t) DEVICE_SESSION_MAX_AGE * 1000;
}

// The live session whose token is `token`, or null. Every slot is compared,
// whatever matched, in constant time.
static session *find_session(tq_mgr *mgr, tq_str token) {
  if (token.len != SECRET_TEXT) return NULL;
  unsigned char h[32];
  tq_sha256(token.ptr, token.len, h);
  session *found = NULL;
  for (session &s : s_sessions) {
    bool same = tq_equal_ct(h, s.hash, sizeof(h));
    if (same && s.serial != 0 && found == NULL) found = &s;
  }
  if (found != NULL && expired(found, mgr->now)) {
    end_session(mgr, found);
    found = NULL;
  }
  return found;
}

// A free slot, or the one unused longest, ended.
static session *session_slot(tq_mgr *mgr) {
  session *slot = &s_sessions[0];
  for (session &s : s_sessions) {
    if (s.serial == 0) return &s;
    if (s.used_ms < slot->used_ms) slot = &s;
  }
  end_session(mgr, slot);
  return slot;
}

// A new session: its token's text into token (SECRET_TEXT + 1 bytes). Null
// when the kernel gives no randomness.
static session *new_session(tq_mgr *mgr, char *token) {
  unsigned char raw[SECRET_BYTES];
  if (!tq_random(raw, sizeof(raw))) return NULL;
  tq_base64url_encode(raw, sizeof(raw), token);
  tq_wipe(raw, sizeof(raw));
  session *s = session_slot(mgr);
  tq_sha256(token, SECRET_TEXT, s->hash);
  s->created_ms = s->used_ms = mgr->now;
  s->serial = next_serial();
  return s;
}

static void end_other_sessions(tq_mgr *mgr, uint32_t keep) {
  for (session &s : s_sessions) {
    if (s.serial != 0 && s.serial != keep) end_session(mgr, &s);
  }
}

// --- keys -------------------------------------------------------------------

static access_key *find_key(tq_str key) {
  unsigned char h[32];
  tq_sha256(key.ptr, key.len, h);
  access_key *found = NULL;
  for (size_t i = 0; i < s_file.key_count; i++) {
    bool same = tq_equal_ct(h, s_file.keys[i].hash, sizeof(h));
    if (same && found == NULL) found = &s_file.keys[i];
  }
  return found;
}

// A key's last use goes to the file at most once an hour: the medium is
// flash, and the time is for the owner's list, not for a decision.
static void key_used(access_key *k) {
  int64_t now = (int64_t) time(NULL);
  bool store = now - k->last_used >= 3600;
  k->last_used = now;
  if (store) store_save(&s_file);
}

// --- the credential of a request ------------------------------------------

static void log_refusal(tq_conn *c, const char *what) {
  TQ_ERROR(("%lu %s, from %M", (unsigned long) c->id, what, tq_print_ip, &c->peer));
}

static credential check_key(tq_conn *c, tq_str key) {
  uint64_t now = c->owner->now;
  credential cr = {CRED_NONE, 0, guess_wait(&c->peer, now)};
  if (cr.wait != 0) {
    cr.kind = CRED_LIMITED;
    return cr;
  }
  guess_checked(&c->peer, now);
  access_key *k = s_state == ACCESS_PROTECTED ? find_key(key) : NULL;
  if (k == NULL) {
    guess_failed(&c->peer, now);
    log_refusal(c, "unknown API key");
    cr.kind = CRED_WRONG_KEY;
    return cr;
  }
  guess_signed_in(&c->peer, now);
  key_used(k);
  cr.kind = CRED_KEY;
  cr.serial = k->serial;
  return cr;
}

// The session cookie first: a signed-in browser is never refused. Then a
// key in Authorization or X-Api-Key.
static credential credential_of(tq_conn *c, tq_http_msg *hm) {
  tq_str v;
  if (s_state == ACCESS_PROTECTED && tq_http_cookie(hm, k_cookie, &v)) {
    session *s = find_session(c->owner, v);
    if (s != NULL) {
      s->used_ms = c->owner->now;
      return {CRED_SESSION, s->serial, 0};
    }
  }
  if (tq_http_api_key(hm, &v)) return check_key(c, v);
  return {CRED_NONE, 0, 0};
}

static bool valid(const credential &cr) {
  return cr.kind == CRED_SESSION || cr.kind == CRED_KEY;
}

// A refusal for guessing: counted and logged, its Retry-After line (RFC
// 6585 section 4) written into headers.
static void note_limited(tq_conn *c, uint32_t wait, char *headers, size_t size) {
  tq_snprintf(headers, size, "Retry-After: %u\r\n", (unsigned) wait);
  metrics_count(METRIC_REFUSED_LIMITED);
  log_refusal(c, "too many failed attempts: refused");
}

// 401 (RFC 9110 section 11.6.1: with a challenge) or 429 with Retry-After
// (RFC 6585 section 4), then a close: nothing of the request is acted on.
static void refuse(tq_conn *c, const credential &cr, const char *text) {
  if (cr.kind == CRED_LIMITED) {
    char headers[64];
    note_limited(c, cr.wait, headers, sizeof(headers));
    tq_http_reply_close(c, 429, headers, "too many failed attempts\n");
    return;
  }
  // An unknown key has had its line.
  if (cr.kind != CRED_WRONG_KEY) log_refusal(c, text);
  metrics_count(METRIC_REFUSED_UNAUTHORIZED);
  tq_http_reply_close(c, 401, k_challenge, "%s\n", text);
}

bool access_refuses(tq_conn *c, tq_http_msg *hm, route_guard guard) {
  if (guard == GUARD_NONE) return false;
  conn_rec(c)->serial = 0;
  if (s_state == ACCESS_OPEN) {
    bool refused = guard == GUARD_OWNER || (guard == GUARD_ACTION && DEVICE_REQUIRE_PASSWORD);
    if (refused) refuse(c, {CRED_NONE, 0, 0}, "set a password first");
    return refused;
  }
  credential cr = credential_of(c, hm);
  if (valid(cr)) {
    conn_rec(c)->serial = cr.serial;
    return false;
  }
  refuse(c, cr, "authentication required");
  return true;
}

bool access_body_passed(tq_conn *c) {
  return conn_rec(c)->body_passed;
}

void access_body_mark(tq_conn *c, bool passed) {
  conn_rec(c)->body_passed = passed;
}

// --- answers ----------------------------------------------------------------

static void reply_json(tq_conn *c, int status, const char *extra, const char *body) {
  char headers[256];
  tq_snprintf(headers, sizeof(headers), "%s%s", k_json, extra == NULL ? "" : extra);
  tq_http_reply(c, status, headers, "%s\n", body);
}

static void reply_error(tq_conn *c, int status, const char *error) {
  char body[96];
  tq_snprintf(body, sizeof(body), "{\"error\":\"%s\"}", error);
  reply_json(c, status, NULL, body);
}

static void reply_limited(tq_conn *c, uint32_t wait) {
  char headers[64];
  note_limited(c, wait, headers, sizeof(headers));
  reply_json(c, 429, headers, "{\"error\":\"too many failed attempts\"}");
}

// 200 {"signed_in":true} with the new session's cookie.
static void reply_signed_in(tq_conn *c) {
  char token[SECRET_TEXT + 1], headers[160];
  session *s = new_session(c->owner, token);
  if (s == NULL) {
    reply_error(c, 500, "no randomness");
    return;
  }
  guess_signed_in(&c->peer, c->owner->now);
  tq_snprintf(headers, sizeof(headers),
              "Set-Cookie: %s=%s; Path=/; HttpOnly; SameSite=Strict; Max-Age=%lu\r\n",
              k_cookie, token, (unsigned long) DEVICE_SESSION_MAX_AGE);
  tq_wipe(token, sizeof(token));
  reply_json(c, 200, headers, "{\"signed_in\":true}");
  tq_wipe(headers, sizeof(headers));
}

// The decoded string member of a body: every string of a body that fits
// BODY_MAX fits here. Wiped after each use: it may hold a password.
static char s_value[BODY_MAX + 1];

// The member `name` of the JSON body into s_value: its length, or -1 with
// the request answered 400 (413 for a body too large to be one of ours).
static long body_string(tq_conn *c, tq_http_msg *hm, const char *name) {
  if (hm->body.len > BODY_MAX) {
    reply_error(c, 413, "body too large");
    return -1;
  }
  long n = tq_json_string(hm->body, name, s_value, sizeof(s_value));
  if (n == -2) {
    reply_error(c, 400, "the body must be a JSON object");
  } else if (n == -1) {
    char text[64];
    tq_snprintf(text, sizeof(text), "expected the member %s, a string", name);
    reply_error(c, 400, text);
  }
  if (n < 0) tq_wipe(s_value, sizeof(s_value));
  return n < 0 ? -1 : n;
}

// The member into dst (room bytes) when it fits with its NUL: its length,
// or -1 (not answered when it only does not fit). s_value is wiped.
static long take_value(long n, char *dst, size_t room) {
  bool fits = n >= 0 && (size_t) n < room;
  if (fits) memcpy(dst, s_value, (size_t) n + 1);
  tq_wipe(s_value, sizeof(s_value));
  return fits ? n : -1;
}

// --- GET /access ------------------------------------------------------------

void route_access(tq_conn *c, tq_http_msg *hm) {
  bool signed_in = s_state != ACCESS_OPEN && valid(credential_of(c, hm));
  char body[80];
  tq_snprintf(body, sizeof(body), "{\"protected\":%s,\"signed_in\":%s%s}",
              s_state == ACCESS_OPEN ? "false" : "true", signed_in ? "true" : "false",
              s_state == ACCESS_DAMAGED ? ",\"damaged\":true" : "");
  reply_json(c, 200, NULL, body);
}

// --- the password -----------------------------------------------------------

static bool queue_or_busy(tq_conn *c, access_check *k) {
  bool queued = check_queue(c, k);
  if (!queued) reply_error(c, 503, "device busy");
  tq_wipe(k, sizeof(*k));
  return queued;
}

// The new password: 8 to 128 bytes, or -1 with the request answered 400.
static long password_member(tq_conn *c, tq_http_msg *hm, const char *name, char *dst) {
  long n = body_string(c, hm, name);
  if (n < 0) return -1;
  n = take_value(n, dst, PASSWORD_MAX + 1);
  if (n < 0 || (size_t) n < PASSWORD_MIN) {
    reply_error(c, 400, "a password has 8 to 128 bytes");
    return -1;
  }
  return n;
}

// POST /access/password: the first password while open (anyone on the
// network may set it, and is signed in), a new one while protected (the
// guard has let a credential through; the current password is asked too,
// so that a browser left signed in cannot be turned into the owner's).
void route_access_password(tq_conn *c, tq_http_msg *hm) {
  access_check *k = (access_check *) calloc(1, sizeof(*k));
  if (k == NULL) {
    reply_error(c, 503, "device busy");
    return;
  }
  long n = password_member(c, hm, "password", k->password);
  if (n >= 0) {
    k->password_len = (size_t) n;
    k->op = s_state == ACCESS_OPEN ? CHECK_SET : CHECK_CHANGE;
    k->session = conn_rec(c)->serial;
  }
  if (n >= 0 && k->op == CHECK_CHANGE) {
    // A current password too long to be one can only be wrong.
    long cur = body_string(c, hm, "current");
    if (cur < 0) n = -1;
    cur = take_value(cur, k->current, sizeof(k->current));
    k->current_len = cur < 0 ? 0 : (size_t) cur;
  }
  if (n >= 0) queue_or_busy(c, k);
  tq_free_wiped(k, sizeof(*k));
}

static void set_first(tq_conn *c, access_check *k) {
  if (s_state != ACCESS_OPEN) {  // another client was first
    reply_error(c, 409, "a password is set already");
    return;
  }
  s_file = access_file{};
  s_file.has_password = true;
  s_file.password = k->derived;
  if (!store_save(&s_file)) {
    s_file = access_file{};
    reply_error(c, 500, "access file could not be written");
    return;
  }
  s_state = ACCESS_PROTECTED;
  TQ_INFO(("%lu password set: the device is protected, from %M",
            (unsigned long) c->id, tq_print_ip, &c->peer));
  reply_signed_in(c);
}

static void change(tq_conn *c, access_check *k) {
  if (!k->matched) {
    guess_failed(&c->peer, c->owner->now);
    log_refusal(c, "wrong current password");
    reply_error(c, 403, "wrong password");
    return;
  }
  access_password old = s_file.password;
  s_file.password = k->derived;
  if (!store_save(&s_file)) {
    s_file.password = old;
    reply_error(c, 500, "access file could not be written");
    return;
  }
  tq_wipe(&old, sizeof(old));
  end_other_sessions(c->owner, k->session);
  TQ_INFO(("%lu password changed: other sessions ended, from %M",
            (unsigned long) c->id, tq_print_ip, &c->peer));
  reply_json(c, 200, NULL, "{\"signed_in\":true}");
}

static void login_done(tq_conn *c, access_check *k) {
  if (!k->matched) {
    guess_failed(&c->peer, c->owner->now);
    log_refusal(c, "wrong password");
    reply_error(c, 401, "wrong password");
    return;
  }
  reply_signed_in(c);
}

void access_check_done(tq_conn *c, access_check *k) {
  bool derive_failed = k->op != CHECK_LOGIN && k->derived.iterations == 0 &&
                       (k->op == CHECK_SET || k->matched);
  if (derive_failed) {
    reply_error(c, 500, "no randomness");
  } else if (k->op == CHECK_LOGIN) {
    login_done(c, k);
  } else if (k->op == CHECK_SET) {
    set_first(c, k);
  } else {
    change(c, k);
  }
}

// --- signing in and out -----------------------------------------------------

void route_access_login(tq_conn *c, tq_http_msg *hm) {
  if (s_state == ACCESS_OPEN) {
    reply_error(c, 409, "no password is set");
    return;
  }
  if (s_state == ACCESS_DAMAGED) {
    reply_error(c, 503, "access file damaged");
    return;
  }
  uint64_t now = c->owner->now;
  bool signed_in = credential_of(c, hm).kind == CRED_SESSION;
  uint32_t wait = signed_in ? 0 : guess_wait(&c->peer, now);
  if (wait != 0) {
    reply_limited(c, wait);
    return;
  }
  access_check *k = (access_check *) calloc(1, sizeof(*k));
  if (k == NULL) {
    reply_error(c, 503, "device busy");
    return;
  }
  long n = body_string(c, hm, "password");
  if (n >= 0 && take_value(n, k->password, sizeof(k->password)) < 0) {
    // Longer than any password: wrong, without a check.
    guess_failed(&c->peer, now);
    log_refusal(c, "wrong password");
    reply_error(c, 401, "wrong password");
    n = -1;
  }
  if (n >= 0) {
    k->password_len = (size_t) n;
    k->op = CHECK_LOGIN;
    if (!signed_in) guess_checked(&c->peer, now);
    queue_or_busy(c, k);
  }
  tq_free_wiped(k, sizeof(*k));
}

void route_access_logout(tq_conn *c, tq_http_msg *hm) {
  tq_str v;
  if (s_state == ACCESS_PROTECTED && tq_http_cookie(hm, k_cookie, &v)) {
    session *s = find_session(c->owner, v);
    if (s != NULL) end_session(c->owner, s);
  }
  char headers[128];
  tq_snprintf(headers, sizeof(headers),
              "Set-Cookie: %s=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0\r\n",
              k_cookie);
  tq_http_reply(c, 204, headers, "");
}

// --- keys -------------------------------------------------------------------

static void list_keys(tq_conn *c) {
  // Each row: its id, its escaped name and two times.
  static char s_list[DEVICE_MAX_KEYS * (KEY_NAME_MAX * 2 + 96) + 4];
  size_t n = tq_snprintf(s_list, sizeof(s_list), "[");
  for (size_t i = 0; i < s_file.key_count; i++) {
    const access_key *k = &s_file.keys[i];
    char used[24];
    tq_snprintf(used, sizeof(used), "%lld", (long long) k->last_used);
    n += tq_snprintf(s_list + n, sizeof(s_list) - n,
                     "%s{\"id\":\"%s\",\"name\":%Q,\"created\":%lld,\"last_used\":%s}",
                     i == 0 ? "" : ",", k->id, k->name, (long long) k->created,
                     k->last_used == 0 ? "null" : used);
  }
  tq_snprintf(s_list + n, sizeof(s_list) - n, "]");
  reply_json(c, 200, NULL, s_list);
}

static bool valid_key_name(const char *name, size_t n) {
  if (n == 0 || n > KEY_NAME_MAX || strlen(name) != n) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char ch = (unsigned char) name[i];
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// A new key: its id and its text, from the kernel's randomness.
static bool make_key(access_key *k, char *text) {
  unsigned char raw[SECRET_BYTES], id[KEY_ID_TEXT / 2];
  bool ok = tq_random(raw, sizeof(raw)) && tq_random(id, sizeof(id));
  if (ok) {
    tq_base64url_encode(raw, sizeof(raw), text);
    tq_sha256(text, SECRET_TEXT, k->hash);
    tq_hex(id, sizeof(id), k->id);
  }
  tq_wipe(raw, sizeof(raw));
  return ok;
}

static void create_key(tq_conn *c, tq_http_msg *hm) {
  access_key k = {};
  long n = body_string(c, hm, "name");
  if (n < 0) return;
  n = take_value(n, k.name, sizeof(k.name));
  if (n < 0 || !valid_key_name(k.name, (size_t) n)) {
    reply_error(c, 400, "a name has 1 to 64 bytes and no control characters");
    return;
  }
  if (s_file.key_count == DEVICE_MAX_KEYS) {
    reply_error(c, 409, "too many keys");
    return;
  }
  char text[SECRET_TEXT + 1];
  if (!make_key(&k, text)) {
    reply_error(c, 500, "no randomness");
    return;
  }
  k.created = (int64_t) time(NULL);
  k.serial = next_serial();
  s_file.keys[s_file.key_count++] = k;
  if (!store_save(&s_file)) {
    s_file.key_count--;
    tq_wipe(text, sizeof(text));
    reply_error(c, 500, "access file could not be written");
    return;
  }
  TQ_INFO(("%lu API key %s created, from %M", (unsigned long) c->id, k.id,
            tq_print_ip, &c->peer));
  char body[KEY_NAME_MAX * 2 + 128];
  tq_snprintf(body, sizeof(body), "{\"id\":\"%s\",\"name\":%Q,\"key\":\"%s\"}", k.id,
              k.name, text);
  tq_wipe(text, sizeof(text));
  reply_json(c, 201, NULL, body);
  tq_wipe(body, sizeof(body));
}

void route_access_keys(tq_conn *c, tq_http_msg *hm) {
  if (tq_vcmp(&hm->method, "POST") == 0) {
    create_key(c, hm);
  } else {
    list_keys(c);
  }
}

// DELETE /access/keys/ID: the key goes, and the WebSockets opened with it.
void route_access_key(tq_conn *c, tq_http_msg *hm) {
  static const size_t prefix = sizeof("/access/keys/") - 1;
  tq_str id = tq_str_n(hm->uri.ptr + prefix, hm->uri.len - prefix);
  for (size_t i = 0; i < s_file.key_count; i++) {
    access_key *k = &s_file.keys[i];
    if (tq_vcmp(&id, k->id) != 0) continue;
    access_key gone = *k;
    memmove(k, k + 1, (s_file.key_count - i - 1) * sizeof(*k));
    s_file.key_count--;
    if (!store_save(&s_file)) {
      memmove(k + 1, k, (s_file.key_count - i) * sizeof(*k));
      *k = gone;
      s_file.key_count++;
      reply_error(c, 500, "access file could not be written");
      return;
    }
    TQ_INFO(("%lu API key %s revoked, from %M", (unsigned long) c->id, gone.id,
              tq_print_ip, &c->peer));
    close_websockets(c->owner, gone.serial);
    tq_http_reply(c, 204, "", "");
    return;
  }
  reply_error(c, 404, "no such key");
}

void access_poll(tq_conn *c) {
  checks_poll(c);
}

void access_closed(tq_conn *c) {
  checks_closed(c);
}
