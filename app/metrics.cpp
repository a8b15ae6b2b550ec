// GET /metrics: what the service has done since it started, in the text
// exposition format (version 0.0.4) that a scraper reads. Every count is a
// plain increment where its event happens (here, or the core's
// tq_mgr.counters); the answer is put together on request, straight into
// the reply, by one loop over the table of families below.
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "routes.h"

enum {
  CLASSES = 5,        // status classes 1xx to 5xx
  ROUTE_LABELS = ROUTE_ROWS + 1,  // the rows, then web_root
  PROGRAMS = 3,
  OUTCOMES = 4,       // run_outcome
  CORE_REFUSALS = 3,  // tq_counters: per address, ceiling, budget
  STATM_SIZE = 64,    // /proc/self/statm: seven decimals of a 32-bit board
};

// The one table of counts, family after family in s_families' order. The
// application's events (metric_event) sit right behind the core's
// refusals; the gauges and the core's counts are copied in on request.
enum {
  AT_REQUESTS = 0,
  AT_REFUSALS = AT_REQUESTS + ROUTE_LABELS * CLASSES,
  AT_EVENTS = AT_REFUSALS + CORE_REFUSALS,  // metric_event 0 here
  AT_RUNS = AT_EVENTS + (int) METRIC_EVENTS,
  AT_BYTES = AT_RUNS + PROGRAMS * OUTCOMES,
  AT_CONNECTIONS = AT_BYTES + 2,
  AT_BUFFERS = AT_CONNECTIONS + 3,
  AT_RESIDENT = AT_BUFFERS + 2,
  AT_UPTIME = AT_RESIDENT + 1,
  COUNTS = AT_UPTIME + 1,
};
static uint64_t s_counts[COUNTS];

static const char *const k_classes[CLASSES] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// The refusals: the core's three, then the application's (metric_event).
static const char *const k_refusals[] = {"per_address", "ceiling", "budget", "host",
                                         "cross_site", "unauthorized", "too_many_attempts"};
static const char *const k_uploads[] = {"stored", "failed"};
// The programs whose runs are counted, as program_ops names them.
static const char *const k_programs[PROGRAMS] = {"hello", "take_photo", "wifi_connect"};
static const char *const k_outcomes[OUTCOMES] = {"ok", "failed", "stopped", "not_started"};
static const char *const k_directions[] = {"received", "sent"};
static const char *const k_connections[] = {"http", "websocket", "events"};
static const char *const k_buffers[] = {"held", "budget"};

// A family and its series: every value of the first label, times every
// value of the second when there is one. names1 null: the route table's
// paths, then web_root. key1 null: one series without labels.
struct family {
  const char *name;  // after "device_"
  const char *type;
  const char *help;
  const char *key1;
  const char *const *names1;
  unsigned n1;
  const char *key2;
  const char *const *names2;
  unsigned n2;
};

static constexpr family s_families[] = {
    {"http_requests_total", "counter", "Answers by route and status class", "route", NULL,
     ROUTE_LABELS, "class", k_classes, CLASSES},
    {"refusals_total", "counter", "Refusals by limit or check", "kind", k_refusals,
     CORE_REFUSALS + (unsigned) METRIC_UPLOAD_STORED, NULL, NULL, 1},
    {"uploads_total", "counter", "Uploads of the job", "outcome", k_uploads, 2, NULL, NULL, 1},
    {"program_runs_total", "counter", "Runs of the device programs", "program", k_programs,
     PROGRAMS, "outcome", k_outcomes, OUTCOMES},
    {"network_bytes_total", "counter", "Bytes from and to clients", "direction",
     k_directions, 2, NULL, NULL, 1},
    {"connections", "gauge", "Connections open", "kind", k_connections, 3, NULL, NULL, 1},
    {"buffer_bytes", "gauge", "Connection buffers held and their budget", "of", k_buffers, 2,
     NULL, NULL, 1},
    {"resident_memory_bytes", "gauge", "Resident memory", NULL, NULL, 1, NULL, NULL, 1},
    {"uptime_seconds", "gauge", "Seconds since the start", NULL, NULL, 1, NULL, NULL, 1},
};

static constexpr unsigned series_in_table(void) {
  unsigned n = 0;
  for (const family &f : s_families) n += f.n1 * f.n2;
  return n;
}
static_assert(series_in_table() == COUNTS, "every series has its place in s_counts");

static uint64_t s_started_ms;
static size_t s_slot_at;  // the route's byte behind each tq_conn (conn_extra)

static uint8_t *route_slot(tq_conn *c) {
  return (uint8_t *) (c + 1) + s_slot_at;
}

void metrics_route(tq_conn *c, size_t row) {
  *route_slot(c) = (uint8_t) (row + 1);
}

// Every answer counts once for the route its request took; the slot then
// goes back to web_root, which also takes what the core refuses before a
// route is known (400, 408, 431).
static void count_status(tq_conn *c, int status) {
  uint8_t *slot = route_slot(c);
  size_t row = *slot == 0 ? (size_t) ROUTE_ROWS : *slot - 1u;
  unsigned cls = (unsigned) status / 100 - 1;
  if (cls < CLASSES) s_counts[AT_REQUESTS + row * CLASSES + cls]++;
  *slot = 0;
}

void metrics_count(metric_event e) {
  s_counts[AT_EVENTS + (int) e]++;
}

void metrics_run_ended(const char *program, run_outcome outcome) {
  for (size_t i = 0; i < PROGRAMS; i++) {
    if (strcmp(program, k_programs[i]) == 0) s_counts[AT_RUNS + i * OUTCOMES + outcome]++;
  }
}

size_t metrics_conn_size(size_t at) {
  s_slot_at = at;
  return 1;
}

void metrics_init(tq_mgr *mgr) {
  mgr->http_status_fn = count_status;
  s_started_ms = tq_millis();
}

// Resident pages (the second field of /proc/self/statm) in bytes; 0 when
// it cannot be read.
static uint64_t resident_bytes(void) {
  char buf[STATM_SIZE];
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char *p = strchr(buf, ' ');
  uint64_t pages = 0;
  while (p != NULL && *++p >= '0' && *p <= '9') pages = pages * 10 + (uint64_t) (*p - '0');
  return pages * (uint64_t) getpagesize();
}

// The counts the core keeps and the gauges, into the table.
static void take_current(const tq_mgr *mgr) {
  const tq_counters *k = &mgr->counters;
  uint64_t *v = s_counts;
  v[AT_REFUSALS] = k->refused_per_addr;
  v[AT_REFUSALS + 1] = k->reclaimed;
  v[AT_REFUSALS + 2] = k->budget_failed;
  v[AT_BYTES] = k->bytes_received;
  v[AT_BYTES + 1] = k->bytes_sent;
  unsigned long n[3];
  connections_by_kind(mgr, n);
  for (int i = 0; i < 3; i++) v[AT_CONNECTIONS + i] = n[i];
  v[AT_BUFFERS] = mgr->buffer_total;
  v[AT_BUFFERS + 1] = mgr->limits.buffer_budget;
  v[AT_RESIDENT] = resident_bytes();
  v[AT_UPTIME] = (tq_millis() - s_started_ms) / 1000;
}

static const char *label1(const family &f, unsigned i) {
  if (f.names1 != NULL) return f.names1[i];
  return i < ROUTE_ROWS ? route_pattern(i) : "web_root";
}

// One series: the name, its labels, the value.
static size_t print_series(tq_pfn out, void *param, const family &f, unsigned i, unsigned j,
                           uint64_t value) {
  size_t n = tq_xprintf(out, param, "device_%s", f.name);
  if (f.key1 != NULL) n += tq_xprintf(out, param, "{%s=\"%s\"", f.key1, label1(f, i));
  if (f.key2 != NULL) n += tq_xprintf(out, param, ",%s=\"%s\"", f.key2, f.names2[j]);
  return n + tq_xprintf(out, param, "%s %llu\n", f.key1 != NULL ? "}" : "",
                        (unsigned long long) value);
}

// %M printer of the whole answer; takes the manager.
static size_t print_metrics(tq_pfn out, void *param, va_list *ap) {
  take_current(va_arg(*ap, const tq_mgr *));
  size_t n = 0;
  const uint64_t *v = s_counts;
  for (const family &f : s_families) {
    n += tq_xprintf(out, param, "# HELP device_%s %s\n# TYPE device_%s %s\n", f.name, f.help,
                    f.name, f.type);
    for (unsigned i = 0; i < f.n1; i++) {
      for (unsigned j = 0; j < f.n2; j++) n += print_series(out, param, f, i, j, *v++);
    }
  }
  return n;
}

void route_metrics(tq_conn *c, tq_http_msg *hm) {
  (void) hm;
  tq_http_reply(c, 200, "Content-Type: text/plain; version=0.0.4\r\n", "%M", print_metrics,
                c->owner);
}
