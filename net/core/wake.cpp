// The loop's wake-up: a self-pipe whose read end the wait watches, so that
// a byte written to the other end, from a signal handler too (write is
// async-signal-safe), ends the wait at once. Its event carries no
// connection (a null pointer); the loop drains the pipe and the turn that
// follows gives every connection its TQ_EV_POLL.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "core.h"

int tq_mgr_wake_fd(tq_mgr *mgr) {
  if (mgr->priv.wake_open) return mgr->priv.wake_fds[1];
  int fds[2];
  // Non-blocking: a full pipe already wakes the loop, and a handler must
  // never block on it. Close-on-exec: no device program inherits it.
  if (mgr->wait_fd < 0 || pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = NULL;
  if (epoll_ctl(mgr->wait_fd, EPOLL_CTL_ADD, fds[0], &ev) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  mgr->priv.wake_fds[0] = fds[0];
  mgr->priv.wake_fds[1] = fds[1];
  mgr->priv.wake_open = true;
  return fds[1];
}

void wake_drain(tq_mgr *mgr) {
  char buf[64];
  while (read(mgr->priv.wake_fds[0], buf, sizeof(buf)) > 0) {
  }
}

void wake_close(tq_mgr *mgr) {
  if (!mgr->priv.wake_open) return;
  close(mgr->priv.wake_fds[0]);
  close(mgr->priv.wake_fds[1]);
  mgr->priv.wake_open = false;
}
