/* The ceiling of the service's bulk transfers: a bare level-triggered epoll
 * loop that moves the same bytes the same way the service's design does, one
 * piece of at most 2 KiB per connection per loop turn, through the C
 * library's buffered file streams, over sockets with the service's options
 * (no Nagle, keep-alive), and nothing else (no events, no parsing, no log).
 *
 *   ref_loop down PORT FILE   answers every request head on a connection
 *                             with FILE: a minimal head, then the body in
 *                             2 KiB pieces, one send per turn
 *   ref_loop up PORT FILE [progress]
 *                             writes everything a connection sends into FILE
 *                             (truncated at the accept), at most 2 KiB per
 *                             turn; at the peer's half-close it closes the
 *                             file and the connection. With "progress" it also
 *                             prints one line per piece on a line-buffered
 *                             stdout, as the service's upload receiver does
 *
 * Listens on 127.0.0.1 only. Runs until killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PIECE = 2048 };

struct conn {
  int fd;
  FILE *file;
  unsigned long long left;  /* body bytes still to read from the file */
  size_t have, sent;        /* the current piece: its length, bytes sent */
  size_t head;              /* bytes of request head seen so far */
  char piece[PIECE];
};

static int s_ep;
static const char *s_path;
static int s_up;
static int s_progress;
static unsigned long long s_pieces;

static void watch(struct conn *c, int op, unsigned events) {
  struct epoll_event ev = {.events = events, .data.ptr = c};
  epoll_ctl(s_ep, op, c->fd, &ev);
}

static void drop(struct conn *c) {
  epoll_ctl(s_ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  if (c->file != NULL) fclose(c->file);
  free(c);
}

static void accept_one(int lfd) {
  int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  /* The service's options of an accepted socket. */
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  struct conn *c = calloc(1, sizeof(*c));
  c->fd = fd;
  if (s_up) c->file = fopen(s_path, "w");
  watch(c, EPOLL_CTL_ADD, EPOLLIN);
}

/* Upload: one receive of at most a piece, straight into the file. */
static void receive_piece(struct conn *c) {
  ssize_t n = recv(c->fd, c->piece, PIECE, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(c);
    return;
  }
  if (s_progress) printf("%llu\n", ++s_pieces);
  fwrite(c->piece, 1, (size_t) n, c->file);
}

/* Download: a request head ends with a blank line; any request gets FILE. */
static void read_request(struct conn *c) {
  char buf[PIECE];
  ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(c);
    return;
  }
  if (memmem(buf, (size_t) n, "\r\n\r\n", 4) == NULL) return;
  struct stat st;
  c->file = fopen(s_path, "r");
  if (c->file == NULL || fstat(fileno(c->file), &st) != 0) {
    drop(c);
    return;
  }
  c->left = (unsigned long long) st.st_size;
  c->have = (size_t) snprintf(c->piece, PIECE,
                              "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\n\r\n",
                              c->left);
  c->sent = 0;
  watch(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
}

static void send_piece(struct conn *c) {
  if (c->sent == c->have) {
    size_t want = c->left < PIECE ? (size_t) c->left : PIECE;
    c->have = fread(c->piece, 1, want, c->file);
    c->sent = 0;
    c->left -= c->have;
    if (c->have == 0) {
      fclose(c->file);
      c->file = NULL;
      watch(c, EPOLL_CTL_MOD, EPOLLIN);
      return;
    }
  }
  ssize_t n = send(c->fd, c->piece + c->sent, c->have - c->sent, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(c);
    return;
  }
  c->sent += (size_t) n;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t) port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *) &sa, sizeof(sa)) != 0 || listen(fd, 64) != 0) {
    perror("ref_loop: listen");
    exit(1);
  }
  return fd;
}

int main(int argc, char **argv) {
  if (argc < 4 || (strcmp(argv[1], "down") != 0 && strcmp(argv[1], "up") != 0)) {
    fprintf(stderr, "usage: ref_loop down|up PORT FILE [progress]\n");
    return 2;
  }
  s_up = strcmp(argv[1], "up") == 0;
  s_progress = argc > 4 && strcmp(argv[4], "progress") == 0;
  setvbuf(stdout, NULL, _IOLBF, 0);
  s_path = argv[3];
  int lfd = listen_on(atoi(argv[2]));
  s_ep = epoll_create1(0);
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(s_ep, EPOLL_CTL_ADD, lfd, &lev);
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(s_ep, evs, 256, 50);
    for (int i = 0; i < n; i++) {
      struct conn *c = evs[i].data.ptr;
      if (c == NULL) {
        accept_one(lfd);
      } else if (s_up) {
        receive_piece(c);
      } else if (evs[i].events & EPOLLOUT) {
        send_piece(c);
      } else {
        read_request(c);
      }
    }
  }
}
