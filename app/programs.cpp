// The device's programs: a queue of runs per program, each run started with
// posix_spawn and reaped with waitpid(WNOHANG) once per poll.
//
// A run is in exactly one place: waiting or running in its program's queue
// (only the first run of a queue is ever running), or ended and waiting in
// s_ended for its connection's next TQ_EV_POLL.
//
// A queue is fair between addresses: every run has a round, one more than
// the latest round of its address's runs in the queue, or the queue's
// current round when the address has none there; the queue is kept in
// order of round, and of arrival within a round. So the runs start
// round-robin by address, and a newcomer waits for at most one run of each
// address ahead of it, however many each has queued. Every run keeps its owner's
// connection id, never a pointer; 0 means the owner has closed.
//
// Every run counts in its manager's `ticking` from its queueing to its
// release: its end is found by polling, so the loop keeps its regular tick
// while one is in progress.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "programs.h"
#include "routes.h"

extern char **environ;

struct program_run {
  program_run *next;
  unsigned long conn_id;  // the connection that asked; 0 once it closed
  uint8_t addr[4];        // its peer's address, counted while queued or running
  tq_mgr *mgr;            // whose ticking counts the run
  const program_ops *ops;
  void *arg;  // owned: wiped and freed with the run
  size_t arg_len;
  pid_t pid;  // 0 until started
  int status;
  unsigned long run_id;  // counts from 1, for the run events
  uint64_t since_ms;     // queued, then started
  uint64_t round;        // its place in the round-robin (see above)
  // Stopped: when SIGKILL follows (UINT64_MAX once sent; 1 for a run
  // dropped before it started); 0: not stopped.
  uint64_t kill_ms;
};

static unsigned long s_run_ids;

static program_queue *s_queues;  // every queue that has had a run
static program_run *s_ended;     // oldest first
static uint64_t s_reaped_at;     // the poll whose ended runs were reaped
static bool s_reaped_once;

int program_spawn_failed(void) {
#ifdef __GLIBC__
  return 127 << 8;  // glibc's system() reports a shell that could not run
#else
  return -1;  // musl's system(): no process was started
#endif
}

int program_spawn_shell(const char *cmd, pid_t *pid) {
  char sh[] = "sh", dash_c[] = "-c";
  size_t n = strlen(cmd);
  char *line = (char *) malloc(n + 1);  // argv is char *const[]
  if (line == NULL) return ENOMEM;
  memcpy(line, cmd, n + 1);
  char *argv[] = {sh, dash_c, line, NULL};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // group 0: its own
  int err = posix_spawn(pid, "/bin/sh", NULL, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  free(line);
  return err;
}

// One run as a JSON object: the state's runs and every run event.
static size_t print_run(tq_pfn out, void *param, va_list *ap) {
  const program_run *r = va_arg(*ap, const program_run *);
  const char *state = va_arg(*ap, const char *);
  return tq_xprintf(out, param, "{\"id\":%lu,\"program\":%Q,\"state\":%Q,\"since\":%llu",
                    r->run_id, r->ops->name, state, r->since_ms / 1000);
}

static void emit_run(const program_run *r, const char *state) {
  events_emit("run", "%M}", print_run, r, state);
}

// An ended run: its wait status and the seconds it ran (0 for one that
// never started).
static void emit_end(const program_run *r) {
  run_outcome o = r->kill_ms != 0 ? RUN_STOPPED
                  : r->pid == 0   ? RUN_NOT_STARTED
                  : r->status == 0 ? RUN_OK
                                   : RUN_FAILED;
  metrics_run_ended(r->ops->name, o);
  uint64_t ran = r->pid != 0 ? tq_millis() - r->since_ms : 0;
  events_emit("run", "%M,\"status\":%d,\"seconds\":%llu}", print_run, r,
              r->kill_ms != 0 ? "stopped" : "ended", r->status,
              (ran + 500) / 1000);
}

size_t programs_print(tq_pfn out, void *param, va_list *ap) {
  (void) ap;
  size_t n = tq_xprintf(out, param, "[");
  const char *sep = "";
  for (const program_queue *q = s_queues; q != NULL; q = q->next_queue) {
    for (const program_run *r = q->first; r != NULL; r = r->next, sep = ",") {
      n += tq_xprintf(out, param, "%s%M}", sep, print_run, r, r->pid ? "running" : "queued");
    }
  }
  return n + tq_xprintf(out, param, "]");
}

static void free_run(program_run *r) {
  if (r->mgr != NULL) r->mgr->ticking--;
  tq_free_wiped(r->arg, r->arg_len);  // it may hold a Wi-Fi password
  free(r);
}

static void append(program_run **list, program_run *r) {
  while (*list != NULL) list = &(*list)->next;
  r->next = NULL;
  *list = r;
}

// The round of a new run of addr in q: after every run of addr there, the
// running one included, and never before the round being served.
static uint64_t round_for(const program_queue *q, const uint8_t addr[4]) {
  uint64_t round = q->round;
  for (const program_run *r = q->first; r != NULL; r = r->next) {
    if (memcmp(r->addr, addr, 4) == 0 && r->round >= round) round = r->round + 1;
  }
  return round;
}

// Inserts r behind every run of its round or an earlier one; the running
// run stays first.
static void enqueue(program_queue *q, program_run *r) {
  program_run **p = &q->first;
  while (*p != NULL && ((*p)->pid != 0 || (*p)->round <= r->round)) p = &(*p)->next;
  r->next = *p;
  *p = r;
}

// A run that has ended waits for its owner's turn; an orphan's end is
// reported at once, without a connection, and the run is gone.
static void end_run(program_run *r) {
  emit_end(r);
  if (r->conn_id != 0) {
    append(&s_ended, r);
    return;
  }
  r->ops->done(NULL, r->status, r->arg, r->arg_len);
  free_run(r);
}

// Starts the first run of q unless one is running; a run that cannot start
// ends at once and the next one is tried.
static void start_next(program_queue *q) {
  while (q->first != NULL && q->first->pid == 0) {
    program_run *r = q->first;
    q->round = r->round;
    if (r->ops->start(r->arg, &r->pid) == 0) {
      r->since_ms = tq_millis();
      return emit_run(r, "running");
    }
    r->pid = 0;
    r->status = program_spawn_failed();
    q->first = r->next;
    end_run(r);
  }
}

// A stopped run still there when its time is up gets SIGKILL, once.
static void kill_late(program_run *r) {
  if (r->kill_ms == 0 || tq_millis() < r->kill_ms) return;
  kill(-r->pid, SIGKILL);
  r->kill_ms = UINT64_MAX;
}

// The groups of stopped runs whose first process ended before their
// SIGKILL: what it started may have ignored SIGTERM. Each counts in its
// manager's ticking until the SIGKILL has gone. Stops are rare: when every
// slot is taken, the group gets SIGKILL at once.
struct doomed_group {
  pid_t pgid;  // 0: a free slot
  uint64_t kill_ms;
  tq_mgr *mgr;
};
static doomed_group s_doomed[4];

static void doom(const program_run *r) {
  if (r->kill_ms == 0 || r->kill_ms == UINT64_MAX) return;
  for (doomed_group &g : s_doomed) {
    if (g.pgid != 0) continue;
    g = {r->pid, r->kill_ms, r->mgr};
    if (g.mgr != NULL) g.mgr->ticking++;
    return;
  }
  kill(-r->pid, SIGKILL);
}

static void kill_doomed(void) {
  for (doomed_group &g : s_doomed) {
    if (g.pgid == 0 || tq_millis() < g.kill_ms) continue;
    kill(-g.pgid, SIGKILL);  // ESRCH: the group has gone by itself
    if (g.mgr != NULL) g.mgr->ticking--;
    g.pgid = 0;
  }
}

static void reap(program_queue *q) {
  program_run *r = q->first;
  if (r == NULL || r->pid == 0) return;
  kill_late(r);
  int status = 0;
  pid_t got = waitpid(r->pid, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return;
  if (got < 0) {  // someone else reaped it: its status is lost
    TQ_ERROR(("program %ld: waitpid errno %d", (long) r->pid, errno));
    status = -1;
  }
  r->status = status;
  doom(r);
  q->first = r->next;
  end_run(r);
  start_next(q);
}

// Answers c's ended runs, oldest first.
static void answer(tq_conn *c) {
  program_run **p = &s_ended;
  while (*p != NULL) {
    program_run *r = *p;
    if (r->conn_id != c->id) {
      p = &r->next;
      continue;
    }
    *p = r->next;
    c->awaiting = 0;
    r->ops->done(c, r->status, r->arg, r->arg_len);
    free_run(r);
    p = &s_ended;  // done may have queued or ended other runs
  }
}

// The end of a program is seen when it happens: SIGCHLD writes a byte to
// the loop's wake-up pipe, so the wait ends and the turn after it reaps,
// instead of the end being found at the next tick.
static int s_wake_fd = -1;

static void child_ended(int sig) {
  (void) sig;
  int err = errno;  // the handler interrupts code that may read errno next
  char byte = 0;
  if (write(s_wake_fd, &byte, 1) < 0) {
    // A full pipe has a wake-up pending already.
  }
  errno = err;
}

static void watch_children(tq_mgr *mgr) {
  if (s_wake_fd >= 0 || mgr == NULL) return;
  int fd = tq_mgr_wake_fd(mgr);
  if (fd < 0) return;  // the tick finds the ends, as before
  s_wake_fd = fd;
  struct sigaction sa = {};
  sa.sa_handler = child_ended;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, NULL);
}

// Runs queued or running for addr, orphans included: a client that asks
// and leaves still holds the program while its run lasts.
static uint32_t runs_of(const uint8_t addr[4]) {
  uint32_t n = 0;
  for (const program_queue *q = s_queues; q != NULL; q = q->next_queue) {
    for (const program_run *r = q->first; r != NULL; r = r->next) {
      if (memcmp(r->addr, addr, 4) == 0) n++;
    }
  }
  return n;
}

// Runs waiting to start, every queue together.
static uint32_t runs_waiting(void) {
  uint32_t n = 0;
  for (const program_queue *q = s_queues; q != NULL; q = q->next_queue) {
    for (const program_run *r = q->first; r != NULL; r = r->next) n += r->pid == 0;
  }
  return n;
}

bool program_busy(const program_queue *q, const tq_conn *c) {
  uint32_t max = c->owner != NULL ? c->owner->limits.max_runs_per_addr : 0;
  if (max != 0 && runs_of(c->peer.addr4) >= max) return true;
  return q->first != NULL && runs_waiting() >= (uint32_t) DEVICE_RUNS_QUEUED;
}

bool program_queue_run(program_queue *q, tq_conn *c, const program_ops *ops,
                       void *arg, size_t arg_len) {
  watch_children(c->owner);
  program_run *r = (program_run *) calloc(1, sizeof(*r));
  if (r == NULL) {
    tq_free_wiped(arg, arg_len);
    return false;
  }
  r->conn_id = c->id;
  memcpy(r->addr, c->peer.addr4, sizeof(r->addr));
  r->mgr = c->owner;
  if (r->mgr != NULL) r->mgr->ticking++;
  r->ops = ops;
  r->arg = arg;
  r->arg_len = arg_len;
  r->run_id = ++s_run_ids;
  r->since_ms = tq_millis();
  r->round = round_for(q, r->addr);
  c->awaiting = 1;
  if (!q->listed) {
    q->next_queue = s_queues;
    s_queues = q;
    q->listed = true;
  }
  enqueue(q, r);
  emit_run(r, "queued");
  start_next(q);
  return true;
}

// The running run is signalled; every run behind it ends unstarted.
static unsigned stop_queue(program_queue *q) {
  program_run *r = q->first;
  if (r == NULL || !r->ops->stoppable) return 0;
  unsigned n = 0;
  if (r->pid != 0) {
    if (r->kill_ms == 0 && kill(-r->pid, SIGTERM) == 0) n++;
    if (r->kill_ms == 0) r->kill_ms = tq_millis() + DEVICE_STOP_KILL_MS;
    r = r->next;
    q->first->next = NULL;
  } else {
    q->first = NULL;
  }
  while (r != NULL) {
    program_run *next = r->next;
    r->status = -1;
    r->kill_ms = 1;  // marks it stopped; it has no process to kill
    end_run(r);
    r = next;
    n++;
  }
  return n;
}

unsigned programs_stop(void) {
  unsigned n = 0;
  for (program_queue *q = s_queues; q != NULL; q = q->next_queue) n += stop_queue(q);
  return n;
}

void programs_poll(tq_conn *c, uint64_t now) {
  // Every connection gets TQ_EV_POLL after the same wait; the first of
  // them in a poll reaps for all, so the cost is per poll, not per
  // connection. The owners come later in that walk and get their answers.
  if (!s_reaped_once || now != s_reaped_at) {
    s_reaped_once = true;
    s_reaped_at = now;
    for (program_queue *q = s_queues; q != NULL; q = q->next_queue) reap(q);
    kill_doomed();
  }
  if (s_ended != NULL) answer(c);
}

// Drops c's runs from list, except a running one, which is kept as an
// orphan so that it is still reaped.
static void forget(program_run **list, unsigned long id) {
  while (*list != NULL) {
    program_run *r = *list;
    if (r->conn_id != id) {
      list = &r->next;
    } else if (r->pid != 0) {
      r->conn_id = 0;
      list = &r->next;
    } else {
      *list = r->next;
      free_run(r);
    }
  }
}

void programs_closed(tq_conn *c) {
  for (program_queue *q = s_queues; q != NULL; q = q->next_queue) {
    forget(&q->first, c->id);
  }
  // An ended run keeps its pid; here it is dropped all the same.
  for (program_run **p = &s_ended; *p != NULL;) {
    program_run *r = *p;
    if (r->conn_id == c->id) {
      *p = r->next;
      free_run(r);
    } else {
      p = &r->next;
    }
  }
}
