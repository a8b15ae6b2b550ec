// How long a directory listing holds the loop: a directory of N files
// (default 20,000) with names of realistic length, listed through the
// posix table as the service lists its web root. The listing is driven as
// the loop drives a response, tx taken whole between events; each call
// (the request's own, then every poll or write event until the response
// ends) is timed, and the longest one is what other clients wait for.
//
//   bench_listing [entries [directory-to-create-it-in [rounds]]]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal.h"
#include "net.h"

namespace {

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double) ts.tv_sec * 1e3 + (double) ts.tv_nsec / 1e6;
}

// A camera's or a slicer's file names: about 50 characters.
std::string make_dir(const char *parent, int entries) {
  std::string dir = std::string(parent) + "/bench_listing_XXXXXX";
  if (mkdtemp(&dir[0]) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  for (int i = 0; i < entries; i++) {
    char name[128];
    snprintf(name, sizeof(name),
             "capture_2024-%02d-%02d_%02d%02d%02d_workshop-camera_%06d.jpeg",
             1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i);
    std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      perror(p.c_str());
      exit(1);
    }
    close(fd);
  }
  return dir;
}

struct Round {
  double first_ms, longest_ms, total_ms;
  size_t calls, bytes;
};

Round list_once(const std::string &dir) {
  tq_mgr mgr;
  tq_mgr_init(&mgr);
  tq_conn *c = tq_alloc_conn(&mgr);
  c->accepted = 1;
  c->proto = http_cb;
  static const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  tq_http_msg hm;
  tq_http_parse(req, sizeof(req) - 1, &hm);
  c->responding = 1;
  tq_serve_opts opts = {};
  opts.root = dir.c_str();
  Round r = {0, 0, 0, 1, 0};
  double t0 = now_ms();
  tq_http_serve_dir(c, &hm, &opts);
  r.first_ms = r.longest_ms = now_ms() - t0;
  r.bytes = c->tx.length;
  tq_iobuf_del(&c->tx, 0, c->tx.length);
  uint64_t ms = 0;
  while (c->responding && r.calls < 10000000) {
    double t = now_ms();
    tq_call(c, TQ_EV_POLL, &ms);
    double d = now_ms() - t;
    r.longest_ms = std::max(r.longest_ms, d);
    r.calls++;
    r.bytes += c->tx.length;
    tq_iobuf_del(&c->tx, 0, c->tx.length);
  }
  r.total_ms = now_ms() - t0;
  tq_close_conn(c);
  tq_mgr_free(&mgr);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  int entries = argc > 1 ? atoi(argv[1]) : 20000;
  const char *parent = argc > 2 ? argv[2] : "/tmp";
  int rounds = argc > 3 ? atoi(argv[3]) : 5;
  tq_log_set(TQ_LOG_NONE);
  std::string dir = make_dir(parent, entries);
  printf("%d entries in %s\n", entries, dir.c_str());
  printf("%8s %10s %10s %10s %8s\n", "bytes", "first ms", "longest ms",
         "total ms", "calls");
  for (int i = 0; i < rounds; i++) {
    Round r = list_once(dir);
    printf("%8zu %10.2f %10.2f %10.2f %8zu\n", r.bytes, r.first_ms,
           r.longest_ms, r.total_ms, r.calls);
  }
  std::string rm = "rm -rf '" + dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
