// The live event stream of GET /events (WHATWG HTML, "Server-sent events"):
// a `state` event with everything a client needs to draw the device, then
// every event as it happens, so that every client sees what the others do.
//
// An event is put together once, into s_event, and the same bytes are
// queued on every stream; a stream that does not read loses its queue and
// gets a fresh `state` once it reads again (tq_sse_send), so no client can
// make the device block or grow.
#include <stdarg.h>
#include <string.h>

#include "config.h"
#include "programs.h"
#include "routes.h"

static void send_state(tq_conn *c);

static const tq_sse_opts s_opts = {DEVICE_EVENT_QUEUE_BYTES, DEVICE_EVENT_STREAMS_PER_ADDR,
                                   DEVICE_EVENT_COMMENT_MS, send_state};

static tq_mgr *s_mgr;     // whose connections the streams are; null until the first
static tq_iobuf s_event;  // the event being put together; grows geometrically
                          // (tq_pfn_iobuf) and keeps its storage between events
static bool s_emitting;   // a line logged while an event is made is not one

static bool any_stream(void) {
  for (const tq_conn *c = s_mgr != NULL ? s_mgr->connections : NULL; c != NULL; c = c->next) {
    if (tq_sse_is_stream(c)) return true;
  }
  return false;
}

// "event: NAME", one data line and the blank line into s_event; false when
// it could not all be stored. A raw control byte on the data line can only
// come from a value (the JSON itself escapes its line ends) and is sent as
// '?', so that the line stays one line and JSON.
static bool put_event(const char *name, const char *fmt, va_list *ap) {
  tq_iobuf_del(&s_event, 0, s_event.length);
  size_t n = tq_xprintf(tq_pfn_iobuf, &s_event, "event: %s\ndata: ", name);
  size_t data_at = n;
  n += tq_vxprintf(tq_pfn_iobuf, &s_event, fmt, ap);
  n += tq_xprintf(tq_pfn_iobuf, &s_event, "\n\n");
  if (n != s_event.length) return false;
  for (size_t i = data_at; i + 2 < n; i++) {
    if (s_event.data[i] < 0x20) s_event.data[i] = '?';
  }
  return true;
}

static bool format_event(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool whole = put_event(name, fmt, &ap);
  va_end(ap);
  return whole;
}

void events_emit(const char *name, const char *fmt, ...) {
  if (s_emitting || !any_stream()) return;
  s_emitting = true;
  va_list ap;
  va_start(ap, fmt);
  bool whole = put_event(name, fmt, &ap);
  va_end(ap);
  for (tq_conn *c = s_mgr->connections; whole && c != NULL; c = c->next) {
    tq_sse_send(c, s_event.data, s_event.length);
  }
  s_emitting = false;
}

// The open connections by what they are: HTTP, WebSocket, event stream.
void connections_by_kind(const tq_mgr *mgr, unsigned long n[3]) {
  n[0] = n[1] = n[2] = 0;
  for (const tq_conn *c = mgr->connections; c != NULL; c = c->next) {
    if (c->accepted && !c->closing) n[tq_sse_is_stream(c) ? 2 : c->websocket]++;
  }
}

static size_t print_connections(tq_pfn out, void *param, va_list *ap) {
  (void) ap;
  unsigned long n[3];
  connections_by_kind(s_mgr, n);
  return tq_xprintf(out, param, "{\"http\":%lu,\"websocket\":%lu,\"events\":%lu}", n[0],
                    n[1], n[2]);
}

static size_t print_state(tq_pfn out, void *param, va_list *ap) {
  (void) ap;
  return tq_xprintf(out, param,
                    "{\"runs\":%M,\"upload\":%M,\"job\":%M,\"wifi\":%M,"
                    "\"connections\":%M,\"uptime\":%llu}",
                    programs_print, upload_print, job_print, 1, wifi_print,
                    print_connections, tq_millis() / 1000);
}

// The queue is empty whenever this is sent (a new stream, or one that has
// taken what was left of it), and the state goes whole, past the bound.
static void send_state(tq_conn *c) {
  if (s_emitting) return;
  s_emitting = true;
  if (format_event("state", "%M", print_state)) tq_send(c, s_event.data, s_event.length);
  s_emitting = false;
}

void route_events(tq_conn *c, tq_http_msg *hm) {
  s_mgr = c->owner;
  if (tq_sse_start(c, hm, &s_opts)) send_state(c);
}

// The log's one tap: lines of DEVICE_EVENT_LOG_LEVEL and below are log
// events, and with DEVICE_LOG_SYSLOG every line written goes to syslog too.
static void log_event(int level, const char *text) {
  syslog_line(level, text);
  if (level > DEVICE_EVENT_LOG_LEVEL) return;
  events_emit("log", "{\"level\":%d,\"text\":%Q}", level, text);
}

void events_init(void) {
  syslog_init();
  tq_log_set_tap(DEVICE_LOG_SYSLOG ? TQ_LOG_VERBOSE : DEVICE_EVENT_LOG_LEVEL, log_event);
}
