// The device's programs, started without waiting and reaped from the poll
// loop, so that no client waits for another's program.
//
// Each program has a queue of runs: runs of one program never overlap and
// start round-robin by the address that asked, in the order asked within
// an address. A run belongs to the
// connection that asked, named by its id (a connection is freed at the end
// of its close turn, so no pointer to it is ever kept). Its answer is given
// during one of that connection's own events, its TQ_EV_POLL, so that the
// loop looks at what waited behind the pending response in the same turn.
#ifndef DEVICE_PROGRAMS_H
#define DEVICE_PROGRAMS_H

#include <sys/types.h>

#include "net.h"

struct program_run;

// The runs of one program, the running one first, then in the order they
// will start. Zero-initialised.
struct program_queue {
  program_run *first;
  uint64_t round;             // the round of the run started last
  program_queue *next_queue;  // the queues the reaper walks
  bool listed;                // on the reaper's list
};

// The two steps of a run. arg is the run's own area (see program_queue_run).
struct program_ops {
  // Starts the program: 0 with its pid, or an errno value, in which case
  // the run ends at once with the status program_spawn_failed() gives.
  int (*start)(void *arg, pid_t *pid);
  // The run has ended with the raw wait status. Called during one of c's
  // own events; c is null when it closed while the program ran, and the
  // answer is dropped.
  void (*done)(tq_conn *c, int status, void *arg, size_t arg_len);
  const char *name;  // the program, as the run events name it
  // POST /process/stop ends its runs. The Wi-Fi connect program is not
  // stopped: one killed halfway would leave the network half configured.
  bool stoppable;
};

// Queues a run of q's program for c and starts it at once if the program
// is idle. Takes arg (malloc'd, arg_len bytes, or null), which is wiped and
// freed when the run is over. False when memory is exhausted: nothing runs,
// arg is released and done is not called.
bool program_queue_run(program_queue *q, tq_conn *c, const program_ops *ops,
                       void *arg, size_t arg_len);

// True when c's peer address has limits.max_runs_per_addr runs of any
// program queued or running, or a run of q would wait while
// DEVICE_RUNS_QUEUED runs of all programs wait already: the caller answers
// "device busy" and queues nothing. A queued run marks c awaiting (see
// tq_conn) until it is answered.
bool program_busy(const program_queue *q, const tq_conn *c);

// Starts a fixed command the way system() does: /bin/sh -c CMD with the
// service's environment, in a process group of its own (a stop signals the
// command and whatever it started). 0 with the pid, or an errno value.
int program_spawn_shell(const char *cmd, pid_t *pid);

// The status system() reports when no command interpreter could be started
// (the C library decides: -1 with musl, 127 << 8 with glibc).
int program_spawn_failed(void);

// Stops the stoppable programs: the running run's process group gets
// SIGTERM, and SIGKILL DEVICE_STOP_KILL_MS later if it is still there (its
// owner is answered with the status when it is reaped); the runs waiting
// behind it end at once with status -1 (never started). Returns the runs
// stopped.
unsigned programs_stop(void);

// %M printer of the state's "runs": a JSON array of the runs queued and
// running, oldest first. Takes no argument.
size_t programs_print(tq_pfn out, void *param, va_list *ap);

// Every TQ_EV_POLL of every connection: reaps ended runs once per poll,
// starts the next run of each program, and answers c's ended runs.
void programs_poll(tq_conn *c, uint64_t now);

// c's TQ_EV_CLOSE: its runs that have not started are dropped; a running
// one goes on to its end and is reaped, and its answer is dropped.
void programs_closed(tq_conn *c);

#endif
