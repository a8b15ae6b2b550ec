// The routes of the device service, called by the dispatcher in main.cpp.
#ifndef DEVICE_ROUTES_H
#define DEVICE_ROUTES_H

#include "net.h"

// A message route answers a complete request; a body route takes each
// piece of a request's body as it arrives and returns true when it has
// answered the end of the body.
typedef void (*route_fn)(tq_conn *c, tq_http_msg *hm);
typedef bool (*body_fn)(tq_conn *c, tq_http_msg *hm);

// What a row with a methods list does with a request of another method.
enum route_unlisted {
  UNLISTED_405,       // 405 Method Not Allowed with the row's list in Allow
  UNLISTED_WEB_ROOT,  // the request goes on as if the row were not there
};

// What a route needs of the client's credential (access.cpp).
enum route_guard {
  GUARD_NONE,    // open to everyone
  GUARD_ACTION,  // while protected: a session or a key; while open: none,
                 // unless the build requires a password first
  GUARD_SETUP,   // the password: while open anyone may set the first one
  GUARD_OWNER,   // while protected: a session or a key; while open: refused
};

struct route {
  const char *pattern;  // the path (tq_http_match_uri); '*' one segment
  const char *methods;  // comma list such as "POST,PUT"; null: every method
  route_fn message;     // null: the message goes on to the web root
  body_fn body;         // null: pieces stay in rx for the message event
  route_unlisted unlisted;  // other methods, when methods is not null
  // It starts, writes, takes or upgrades something: a browser's request for
  // it must come from the device's own page (guard.cpp).
  bool action;
  route_guard guard;  // the credential it needs
};

// main.cpp: the rows of the route table (checked there at compile time),
// and the path of row i, as the metrics name it.
enum { ROUTE_ROWS = 16 };
const char *route_pattern(size_t i);

// metrics.cpp: GET /metrics, the service's counts in the text exposition
// format 0.0.4. The counts the application keeps (the core keeps its own in
// tq_mgr.counters):
enum metric_event {
  METRIC_REFUSED_HOST,        // 421: a Host no outside DNS makes the device's
  METRIC_REFUSED_CROSS_SITE,  // 403: an action another site's page sent
  METRIC_REFUSED_UNAUTHORIZED,  // 401: a guarded route without a credential
  METRIC_REFUSED_LIMITED,     // 429: an address that must wait
  METRIC_UPLOAD_STORED,
  METRIC_UPLOAD_FAILED,
  METRIC_EVENTS,
};
enum run_outcome { RUN_OK, RUN_FAILED, RUN_STOPPED, RUN_NOT_STARTED };
void metrics_count(metric_event e);
// A run of the program named as its program_ops names it has ended.
void metrics_run_ended(const char *program, run_outcome outcome);
// The request on c is of route row `row`; its answer counts for that row
// (a request that names no row counts for web_root).
void metrics_route(tq_conn *c, size_t row);
// The bytes metrics keeps behind every tq_conn, at offset `at` of
// conn_extra; before the first connection.
size_t metrics_conn_size(size_t at);
// Counts every answer of mgr's connections from now on.
void metrics_init(tq_mgr *mgr);
void route_metrics(tq_conn *c, tq_http_msg *hm);

// guard.cpp: refuses, with 421 and a close, a request whose Host no outside
// DNS can make the device's (DNS rebinding; while the device is open), with
// 403 an action that a browser says another site sent, and with 401 or 429
// a request of a guarded route without a valid credential (access.cpp).
// Returns true when it has answered; every later call for the connection
// then returns true without another answer. r is the request's route, or
// null.
bool guard_refuses(tq_conn *c, tq_http_msg *hm, const route *r);

// access.cpp: the owner's password, sessions and API keys.
// The bytes every connection carries for access (tq_mgr.conn_extra).
size_t access_conn_size(void);
// Reads the stored password and keys; at start, before the first request.
void access_init(void);
// True once a password is stored (or the store is damaged).
bool access_protected(void);
// Answers, with 401 or 429 and a close, a request the guard refuses for
// its credential; false when the request may go on.
bool access_refuses(tq_conn *c, tq_http_msg *hm, route_guard guard);
// Whether the body streaming in on c passed the guard at its first piece,
// so that its later pieces are not checked again.
bool access_body_passed(tq_conn *c);
void access_body_mark(tq_conn *c, bool passed);
void route_access(tq_conn *c, tq_http_msg *hm);
void route_access_password(tq_conn *c, tq_http_msg *hm);
void route_access_login(tq_conn *c, tq_http_msg *hm);
void route_access_logout(tq_conn *c, tq_http_msg *hm);
void route_access_keys(tq_conn *c, tq_http_msg *hm);
void route_access_key(tq_conn *c, tq_http_msg *hm);
// Every TQ_EV_POLL and the TQ_EV_CLOSE: the password checks in progress.
void access_poll(tq_conn *c);
void access_closed(tq_conn *c);

// control.cpp: fixed JSON answers and the external program.
void route_rest(tq_conn *c, tq_http_msg *hm);
void route_process_start(tq_conn *c, tq_http_msg *hm);
void route_device_info(tq_conn *c, tq_http_msg *hm);
// POST /process/stop: 200 {"stopped":N} at once (programs_stop).
void route_process_stop(tq_conn *c, tq_http_msg *hm);

// files.cpp: the photo and everything under the web root.
void route_take_photo(tq_conn *c, tq_http_msg *hm);
void route_web_root(tq_conn *c, tq_http_msg *hm);

// upload.cpp: at start, a temporary job file left by a run that ended
// during an upload is removed (with an info line): it is never a job.
void upload_init(void);
// upload.cpp: one piece of the job file. Returns true when the body ended,
// the job file was replaced and "ok\n" answered.
bool upload_chunk(tq_conn *c, tq_http_msg *hm);
// Every TQ_EV_POLL: an upload that c owns and that has fallen below the
// minimum rate (limits.upload_min_rate) is aborted with 408.
void upload_poll(tq_conn *c, uint64_t now);
// The connection's last event: an upload it owns whose body never ended is
// aborted.
void upload_closed(tq_conn *c);

// upload.cpp: GET /job, the stored job described, or 404 "no job\n".
void route_job(tq_conn *c, tq_http_msg *hm);
// %M printers of the state: the upload in progress and the job, each a
// JSON object or null. Take no argument.
size_t upload_print(tq_pfn out, void *param, va_list *ap);
size_t job_print(tq_pfn out, void *param, va_list *ap);

// events.cpp: the live event stream of GET /events (WHATWG server-sent
// events), and the events themselves.
void route_events(tq_conn *c, tq_http_msg *hm);
// Log lines of DEVICE_EVENT_LOG_LEVEL and below become log events; at
// start.
void events_init(void);
// The open connections of mgr: HTTP, WebSocket, event stream.
void connections_by_kind(const tq_mgr *mgr, unsigned long n[3]);
// The event `name` whose data is one line of JSON formatted from fmt
// (tq_xprintf's conversions), put together once and queued on every
// stream. Raw control bytes a value brings are sent as '?' so that the
// line stays JSON; an event longer than the stream's queue is dropped.
void events_emit(const char *name, const char *fmt, ...);

// syslog.cpp: with DEVICE_LOG_SYSLOG, openlog at start and a copy of each
// log line (its level, the text after its prefix); without it, nothing.
void syslog_init(void);
void syslog_line(int level, const char *text);

// channel.cpp: the WebSocket command channel.
void route_websocket(tq_conn *c, tq_http_msg *hm);
void channel_message(tq_conn *c, tq_ws_msg *wm);

// wifi.cpp: the "wifi=SSID;PASSWORD" command; text is the whole message,
// len its length (a NUL in it is refused). The answer may come later: the
// connection's later messages wait for it.
void wifi_command(tq_conn *c, const char *text, size_t len);
// %M printer of the state: the last Wi-Fi command's SSID and result, or
// null. Takes no argument.
size_t wifi_print(tq_pfn out, void *param, va_list *ap);

#endif
