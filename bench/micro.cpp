// Micro-benchmarks of the hot paths of the networking core, on the library
// the service links: the reply head through the formatter, the file head
// from fixed parts, the open-file cache's hit, the head parser, the chunked
// walk, WebSocket frame decoding and the glob matcher.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "internal.h"
#include "net.h"

namespace {

const char k_curl_head[] =
    "GET /rest HTTP/1.1\r\nHost: 127.0.0.1:81\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n";

const char k_browser_head[] =
    "GET /app.js HTTP/1.1\r\nHost: 192.168.1.20:81\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 "
    "Firefox/115.0\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n"
    "Referer: http://192.168.1.20:81/\r\nIf-None-Match: \"1700000000.4242\"\r\n"
    "Cache-Control: max-age=0\r\n\r\n";

// A connection record that is never linked to a manager's list.
struct Bench_conn {
  tq_mgr mgr;
  tq_conn *c;
  Bench_conn() {
    tq_log_set(TQ_LOG_NONE);
    memset(&mgr, 0, sizeof(mgr));
    mgr.wait_fd = -1;
    c = tq_alloc_conn(&mgr);
    c->accepted = 1;
  }
  ~Bench_conn() {
    tq_iobuf_free(&c->rx);
    tq_iobuf_free(&c->tx);
    free(c);
  }
  void load_rx(const std::string &bytes) {
    c->rx.length = 0;
    tq_iobuf_add(&c->rx, 0, bytes.data(), bytes.size());
  }
};

void BM_reply_rest(benchmark::State &state) {
  Bench_conn bc;
  for (auto _ : state) {
    bc.c->tx.length = 0;
    tq_http_reply(bc.c, 200, "", "{\"result\": %d}\n", 123);
    benchmark::DoNotOptimize(bc.c->tx.data);
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bc.c->tx.length);
}
BENCHMARK(BM_reply_rest);

void BM_file_head(benchmark::State &state) {
  Bench_conn bc;
  for (auto _ : state) {
    bc.c->tx.length = 0;
    tq_printf(bc.c,
              "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nEtag: %s\r\n"
              "Content-Length: %llu\r\n%s%s%s\r\n",
              200, "OK", 24, "text/plain; charset=utf-8", "\"1700000000.1024\"",
              (uint64_t) 1024, "", "", "");
    benchmark::DoNotOptimize(bc.c->tx.data);
  }
}
BENCHMARK(BM_file_head);

// The same head as BM_file_head, as the file responder writes it.
void BM_file_head_fixed(benchmark::State &state) {
  Bench_conn bc;
  file_head h = {200, "", tq_str_n("text/plain; charset=utf-8", 25),
                 "\"1700000000.1024\"", 1024, false, "", NULL};
  for (auto _ : state) {
    bc.c->tx.length = 0;
    put_file_head(bc.c, &h);
    benchmark::DoNotOptimize(bc.c->tx.data);
  }
}
BENCHMARK(BM_file_head_fixed);

// A file found in the open-file cache by the stat the request has made
// already, and closed again: the lookup, the record and the release.
void BM_fcache_hit(benchmark::State &state) {
  char path[] = "/tmp/bench_fcache_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, "x", 1) != 1) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  posix_stat known, st;
  posix_stat_ex(path, &known);
  tq_fs_close(posix_open_cached(path, &known, &st));  // now cached
  for (auto _ : state) {
    tq_open_file *fp = posix_open_cached(path, &known, &st);
    benchmark::DoNotOptimize(fp);
    tq_fs_close(fp);
  }
  unlink(path);
  fcache_drop_all();
}
BENCHMARK(BM_fcache_hit);

// What a hit saves: the same file opened and closed through the table.
void BM_file_open_close(benchmark::State &state) {
  char path[] = "/tmp/bench_fopen_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    tq_open_file *fp = tq_fs_open(&tq_fs_posix, path, TQ_FS_READABLE);
    benchmark::DoNotOptimize(fp);
    tq_fs_close(fp);
  }
  unlink(path);
}
BENCHMARK(BM_file_open_close);

void parse(benchmark::State &state, const char *head) {
  size_t n = strlen(head);
  tq_http_msg hm;
  for (auto _ : state) {
    int h = tq_http_parse(head, n, &hm);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(hm);
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) n);
}
void BM_parse_curl(benchmark::State &state) { parse(state, k_curl_head); }
void BM_parse_browser(benchmark::State &state) { parse(state, k_browser_head); }
BENCHMARK(BM_parse_curl);
BENCHMARK(BM_parse_browser);

void noop(tq_conn *c, int ev, void *, void *) {
  if (ev == TQ_EV_HTTP_MSG) c->responding = 0;
}

// A chunked POST of state.range(0) chunks of 1000 bytes, walked by the
// protocol handler from one read event (the message event included).
void BM_chunked_walk(benchmark::State &state) {
  std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string data(1000, 'g');
  for (int i = 0; i < state.range(0); i++) req += "3e8\r\n" + data + "\r\n";
  req += "0\r\n\r\n";
  Bench_conn bc;
  bc.c->handler = noop;
  long zero = 0;
  for (auto _ : state) {
    bc.load_rx(req);
    http_cb(bc.c, TQ_EV_READ, &zero, NULL);
    benchmark::DoNotOptimize(bc.c->rx.length);
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) req.size());
}
BENCHMARK(BM_chunked_walk)->Arg(1)->Arg(16);

// state.range(0) masked text frames of 100 bytes in one read, decoded by the
// framing layer (each one a message event). The copy into rx is included.
void BM_ws_decode(benchmark::State &state) {
  std::string frames;
  const unsigned char key[4] = {1, 2, 3, 4};
  for (int f = 0; f < state.range(0); f++) {
    frames += (char) 0x81;
    frames += (char) (0x80 | 100);
    frames.append((const char *) key, 4);
    for (int i = 0; i < 100; i++) frames += (char) ('a' ^ key[i % 4]);
  }
  Bench_conn bc;
  bc.c->proto_data = 0;
  long got = (long) frames.size();  // the read event carries its byte count
  for (auto _ : state) {
    bc.load_rx(frames);
    tq_ws_cb(bc.c, TQ_EV_READ, &got, NULL);
    benchmark::DoNotOptimize(bc.c->rx.length);
  }
  state.SetItemsProcessed((int64_t) state.iterations() * state.range(0));
}
BENCHMARK(BM_ws_decode)->Arg(1)->Arg(32);

// The dispatcher's route test: a URI against the five route patterns and the
// upload pattern, as for a request that falls through to the web root.
void BM_glob_routes(benchmark::State &state) {
  static const char *const routes[] = {"/upload", "/websocket", "/rest",
                                       "/process/start", "/device/info",
                                       "/camera/take_photo"};
  tq_str uri = tq_str_s("/static/js/app.1234.js");
  for (auto _ : state) {
    int hits = 0;
    for (const char *r : routes) hits += tq_match(uri, tq_str_s(r));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_glob_routes);

void BM_glob_wildcard(benchmark::State &state) {
  tq_str s = tq_str_s("/mnt/UDISK/web_root/static/js/app.1234.js");
  tq_str p = tq_str_s("#/static/*.js");
  for (auto _ : state) {
    bool m = tq_match(s, p);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_glob_wildcard);

}  // namespace

BENCHMARK_MAIN();
