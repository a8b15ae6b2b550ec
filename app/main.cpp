// Device service: start-up, the endless poll loop and the event dispatcher.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "config.h"
#include "mdns.h"
#include "net.h"
#include "programs.h"
#include "routes.h"
#include "version.h"

// The HTTP routes, tested in this order; the first row whose pattern and
// methods match a request takes it. No pattern holds a wildcard, so each
// names one exact path. A row without a message handler passes the message
// on to the web root; a row without a body handler leaves the body to the
// message event. A row with a methods list answers other methods with 405
// and its list in Allow, or passes them on (UNLISTED_WEB_ROOT). A new route
// is one row here.
static constexpr route s_routes[] = {
    // pattern, methods (null: every method), message, body, other methods,
    // action, credential
    {"/websocket", NULL, route_websocket, NULL, UNLISTED_405, true, GUARD_ACTION},  // the command channel
    {"/rest", NULL, route_rest, NULL, UNLISTED_405, false, GUARD_NONE},  // fixed result
    // run the device program; GET and POST only, so that HEAD and OPTIONS
    // (a CORS preflight a browser sends by itself) run nothing
    {"/process/start", "GET,POST", route_process_start, NULL, UNLISTED_405, true, GUARD_ACTION},
    // stop the running program and drop the queued runs
    {"/process/stop", "POST", route_process_stop, NULL, UNLISTED_405, true, GUARD_ACTION},
    {"/device/info", NULL, route_device_info, NULL, UNLISTED_405, false, GUARD_NONE},  // name and version
    // the live event stream: the state, then every event (events.cpp)
    {"/events", "GET", route_events, NULL, UNLISTED_405, true, GUARD_ACTION},
    {"/job", "GET,HEAD", route_job, NULL, UNLISTED_405, false, GUARD_NONE},  // the job described
    // the service's counts for a scraper; guarded like an action, so that
    // while protected only the owner's key reads them
    {"/metrics", "GET", route_metrics, NULL, UNLISTED_405, true, GUARD_ACTION},
    // take and send a picture; GET and POST only, as above
    {"/camera/take_photo", "GET,POST", route_take_photo, NULL, UNLISTED_405, true, GUARD_ACTION},
    // store the job file; a GET of /upload is a file of the web root
    {"/upload", "POST,PUT", NULL, upload_chunk, UNLISTED_WEB_ROOT, true, GUARD_ACTION},
    // the owner's access: its state, the password, signing in and out, the
    // API keys; every POST and DELETE is an action
    {"/access", "GET,HEAD", route_access, NULL, UNLISTED_405, false, GUARD_NONE},
    {"/access/password", "POST", route_access_password, NULL, UNLISTED_405, true, GUARD_SETUP},
    {"/access/login", "POST", route_access_login, NULL, UNLISTED_405, true, GUARD_NONE},
    {"/access/logout", "POST", route_access_logout, NULL, UNLISTED_405, true, GUARD_NONE},
    {"/access/keys", "GET,HEAD,POST", route_access_keys, NULL, UNLISTED_405, true, GUARD_OWNER},
    {"/access/keys/*", "DELETE", route_access_key, NULL, UNLISTED_405, true, GUARD_OWNER},
};

enum { ROUTE_COUNT = sizeof(s_routes) / sizeof(s_routes[0]) };
static_assert((size_t) ROUTE_COUNT == (size_t) ROUTE_ROWS, "routes.h counts the rows for the metrics");

const char *route_pattern(size_t i) {
  return s_routes[i].pattern;
}

// What the compiler knows of each pattern: its length, and whether it holds
// none of the glob's wildcards ('?', '*', '#'), so that only a URI of that
// length with the same bytes matches it (tq_match anchors at both ends).
struct route_key {
  size_t len;
  bool exact;
};

struct route_keys {
  route_key k[ROUTE_COUNT];
};

static constexpr route_keys make_route_keys() {
  route_keys keys = {};
  for (size_t i = 0; i < ROUTE_COUNT; i++) {
    const char *p = s_routes[i].pattern;
    size_t n = 0;
    bool exact = true;
    for (; p[n] != '\0'; n++) {
      if (p[n] == '?' || p[n] == '*' || p[n] == '#') exact = false;
    }
    keys.k[i] = {n, exact};
  }
  return keys;
}

static constexpr route_keys s_keys = make_route_keys();

static bool matches(const tq_http_msg *hm, size_t i) {
  const route_key &k = s_keys.k[i];
  if (!k.exact) return tq_http_match_uri(hm, s_routes[i].pattern);
  return hm->uri.len == k.len && memcmp(hm->uri.ptr, s_routes[i].pattern, k.len) == 0;
}

// True when the request's method is in the row's comma list (RFC 9110
// section 9.1: methods are case-sensitive).
static bool takes_method(const route *r, const tq_http_msg *hm) {
  if (r->methods == NULL) return true;
  tq_str list = tq_str_s(r->methods), k, v;
  while (tq_commalist(&list, &k, &v)) {
    if (tq_strcmp(k, hm->method) == 0) return true;
  }
  return false;
}

// The first row of the request's path with a message handler that takes
// its method, or null; *refusing is then the first row of the path that
// refuses the method with a 405 (null: none), found in the same pass.
static const route *find_route(tq_http_msg *hm, const route **refusing) {
  *refusing = NULL;
  for (size_t i = 0; i < ROUTE_COUNT; i++) {
    const route *r = &s_routes[i];
    bool offered = r->message != NULL;
    bool may_refuse = *refusing == NULL && r->methods != NULL && r->unlisted == UNLISTED_405;
    if ((!offered && !may_refuse) || !matches(hm, i)) continue;
    bool takes = takes_method(r, hm);
    if (offered && takes) return r;
    if (may_refuse && !takes) *refusing = r;
  }
  return NULL;
}

// The first row of the request's path with a body handler that takes its
// method, or null. Every request brings a piece of body (its empty last
// one at least), and few rows have a body handler: that is looked at first.
static const route *find_body_route(tq_http_msg *hm) {
  for (size_t i = 0; i < ROUTE_COUNT; i++) {
    const route *r = &s_routes[i];
    if (r->body != NULL && matches(hm, i) && takes_method(r, hm)) return r;
  }
  return NULL;
}

// 405 with the row's methods as "Allow: A, B" (RFC 9110 section 15.5.6).
static void reply_method_not_allowed(tq_conn *c, const route *r) {
  char allow[96];
  size_t n = tq_snprintf(allow, sizeof(allow), "Allow: ");
  tq_str list = tq_str_s(r->methods), k, v;
  for (bool first = true; tq_commalist(&list, &k, &v); first = false) {
    n += tq_snprintf(allow + n, n < sizeof(allow) ? sizeof(allow) - n : 0,
                     "%s%.*s", first ? "" : ", ", (int) k.len, k.ptr);
  }
  if (n + 3 > sizeof(allow)) return;  // a table row too long: a build fault
  memcpy(allow + n, "\r\n", 3);
  tq_http_reply(c, 405, allow, "method not allowed\n");
}

static void dispatch_message(tq_conn *c, tq_http_msg *hm) {
  const route *refusing;
  const route *r = find_route(hm, &refusing);
  if (r != NULL) metrics_route(c, (size_t) (r - s_routes));
  if (guard_refuses(c, hm, r)) return;
  if (r != NULL) {
    r->message(c, hm);
  } else if ((r = refusing) != NULL) {
    metrics_route(c, (size_t) (r - s_routes));
    reply_method_not_allowed(c, r);
  } else {
    route_web_root(c, hm);
  }
}

// A body route sees each piece only after the guard: a refused upload
// stores nothing, and the rest of its body is dropped as it comes. The
// guard looks at the first piece of a body; the later ones belong to the
// same request.
static void dispatch_chunk(tq_conn *c, tq_http_msg *hm) {
  const route *r = find_body_route(hm);
  if (r == NULL) return;
  metrics_route(c, (size_t) (r - s_routes));
  if (!access_body_passed(c) && guard_refuses(c, hm, r)) {
    tq_http_delete_chunk(c, hm);
    return;
  }
  access_body_mark(c, true);
  if (r->body(c, hm)) {
    access_body_mark(c, false);
    TQ_LOG_AS(TQ_LOG_INFO, "cb", ("Last chunk received, sending response"));
  }
}

// The application handler of every connection. It sees every event before
// the protocol handler and reacts to five kinds only.
static void cb(tq_conn *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == TQ_EV_HTTP_MSG) {
    dispatch_message(c, (tq_http_msg *) ev_data);
  } else if (ev == TQ_EV_HTTP_CHUNK) {
    dispatch_chunk(c, (tq_http_msg *) ev_data);
  } else if (ev == TQ_EV_WS_MSG) {
    channel_message(c, (tq_ws_msg *) ev_data);
  } else if (ev == TQ_EV_POLL) {
    programs_poll(c, *(uint64_t *) ev_data);
    upload_poll(c, *(uint64_t *) ev_data);
    access_poll(c);
  } else if (ev == TQ_EV_CLOSE) {
    upload_closed(c);
    programs_closed(c);
    access_closed(c);
  }
}

// The one argument the service takes: --version prints what /device/info
// answers and the build's commit, and nothing else is done (no listener, no
// file of the device folder). Anything else is a mistake of whoever started
// it: a usage line and status 2, before anything is opened. Plain writes:
// the device links no stdio of the C library.
static int answer_arguments(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    static const char k_line[] = DEVICE_NAME " " DEVICE_VERSION " " DEVICE_COMMIT "\n";
    return tq_write_all(1, k_line, sizeof(k_line) - 1) == sizeof(k_line) - 1 ? 0 : 1;
  }
  static const char k_usage[] = "usage: device-service [--version]\n";
  tq_write_all(2, k_usage, sizeof(k_usage) - 1);
  return 2;
}

int main(int argc, char **argv) {
  if (argc > 1) return answer_arguments(argc, argv);
  // A supervisor captures standard output: every line reaches it as it is
  // written, whole, and a slow one never holds the loop.
  tq_log_nonblocking();
  tq_mgr mgr;
  tq_mgr_init(&mgr);
  tq_log_set(DEVICE_LOG_LEVEL);
  mgr.conn_extra = access_conn_size();
  mgr.conn_extra += metrics_conn_size(mgr.conn_extra);
  metrics_init(&mgr);
  access_init();
  upload_init();
  events_init();
  mgr.http_open_ended = "/upload";  // a job may be sent until the close
  // Every policy limit of net.h's list as this build sets it: config.h has
  // a DEVICE_<name> for each POLICY row; an INTERNAL row keeps its default.
#define SET_LIMIT_POLICY(field, setting) mgr.limits.field = DEVICE_##setting;
#define SET_LIMIT_INTERNAL(field, setting)
#define SET_LIMIT(kind, field, type, value, setting, reason) SET_LIMIT_##kind(field, setting)
  TQ_LIMITS(SET_LIMIT)
#undef SET_LIMIT
#undef SET_LIMIT_INTERNAL
#undef SET_LIMIT_POLICY
  // A service that cannot listen serves nothing: it says why and exits, so
  // that the board's init sees the failure and can start it again.
  tq_conn *listener = tq_http_listen(&mgr, DEVICE_LISTEN_URL, cb, NULL);
  if (listener == NULL) {
    const char *why = strerror(errno);
    TQ_ERROR(("cannot listen on %s: %s", DEVICE_LISTEN_URL, why));
    char line[160];
    size_t n = tq_snprintf(line, sizeof(line), "device-service: cannot listen on %s: %s\n",
                           DEVICE_LISTEN_URL, why);
    tq_write_all(2, line, n < sizeof(line) ? n : sizeof(line) - 1);
    return 1;
  }
  mdns_start(&mgr, tq_ntohs(listener->local.port));
  while (!mdns_stopping()) tq_mgr_poll(&mgr, DEVICE_POLL_MS);
  mdns_goodbye();
  return 0;
}
