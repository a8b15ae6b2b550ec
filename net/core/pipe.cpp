// The pipe a body takes from the socket into a file: splice(2) hands the
// socket's pages to the pipe and from the pipe to the file, so the bytes
// are never copied through the process and a large piece costs one read.
//
// One pipe, for one connection at a time: the device stores one upload at
// a time, and a second connection asking for it is told no and reads into
// rx as before. The pipe is made when a connection asks and closed when its
// last byte has been taken, when a piece is left in it, or when the
// connection closes.
//
// Invariants: s_pipe.conn is null or a live connection; held <= capacity;
// the connection's rx_piped is set while left > 0.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core.h"

struct rx_pipe {
  const tq_conn *conn;  // the owner; null while the pipe is free
  int fds[2];           // read end, write end
  uint64_t left;        // bytes of the stream still to go into the pipe
  size_t held;          // bytes in the pipe, not yet taken
  size_t capacity;      // what the kernel granted
};

static rx_pipe s_pipe = {NULL, {-1, -1}, 0, 0, 0};

static void pipe_release(void) {
  close(s_pipe.fds[0]);
  close(s_pipe.fds[1]);
  s_pipe = rx_pipe{NULL, {-1, -1}, 0, 0, 0};
}

bool conn_pipe_open(tq_conn *c, uint64_t len) {
  if (s_pipe.conn != NULL || len == 0 || c->sock < 0 || c->datagram) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  uint32_t want = c->owner != NULL ? c->owner->limits.pipe_size : 0;
  // A smaller grant (the system's maximum, the user's pipe quota) still
  // works, in smaller pieces.
  if (want > 0) fcntl(fds[1], F_SETPIPE_SZ, (int) want);
  int granted = fcntl(fds[1], F_GETPIPE_SZ);
  if (granted <= 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  s_pipe = rx_pipe{c, {fds[0], fds[1]}, len, 0, (size_t) granted};
  c->rx_piped = 1;
  return true;
}

size_t conn_piped(const tq_conn *c) {
  return s_pipe.conn == c ? s_pipe.held : 0;
}

long conn_pipe_recv(tq_conn *c, size_t most) {
  if (s_pipe.conn != c) return TQ_IO_FAILED;
  size_t want = s_pipe.capacity - s_pipe.held;
  if (want > s_pipe.left) want = (size_t) s_pipe.left;
  if (want > most) want = most;
  // A length of 0 would read as the peer's end.
  if (want == 0) return TQ_IO_BLOCKED;
  ssize_t n = splice(c->sock, NULL, s_pipe.fds[1], NULL, want,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    c->owner->counters.bytes_received += (uint64_t) n;
    s_pipe.held += (size_t) n;
    s_pipe.left -= (uint64_t) n;
    if (s_pipe.left == 0) c->rx_piped = 0;  // what follows is the next request's
  }
  if (n == 0) c->peer_closed = 1;
  return io_result((long) n);
}

size_t conn_pipe_to_fd(tq_conn *c, int fd, size_t len) {
  if (s_pipe.conn != c) return 0;
  if (len > s_pipe.held) len = s_pipe.held;
  size_t moved = 0;
  while (moved < len) {
    ssize_t n = splice(s_pipe.fds[0], NULL, fd, NULL, len - moved, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // the file took nothing more
      break;
    }
    moved += (size_t) n;
  }
  s_pipe.held -= moved;
  if (s_pipe.held == 0 && s_pipe.left == 0) pipe_release();
  return moved;
}

void conn_pipe_close(tq_conn *c) {
  if (s_pipe.conn != c) return;
  c->rx_piped = 0;
  pipe_release();
}
