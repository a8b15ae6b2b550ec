#!/usr/bin/env python3
"""The service as the board sees it, beside its peers (bench/board.sh runs it).

On the device the link, not the service, bounds a transfer, and a request
costs what its instructions and system calls cost a slow core. So every
figure here is a count or a CPU time per unit of work, each server measured
in the same run, and the ratio is this service over the best peer:

  counts   user-space instructions (callgrind, every process of the server)
           and system calls (strace -f -c) per request, message or MiB:
           the difference between a run of n + 1 units and a run of one,
           divided by n, so that start-up and the first request's warm-up
           fall out. /rest, a 1 KB file, a 304 of it, a WebSocket echo of
           100 bytes, a MiB downloaded, a MiB uploaded (PUT).
  link     the server's CPU time per MiB moved over a loopback shaped to
           100 Mbit/s (tc tbf in a network namespace of its own: nothing
           leaves the machine), downloads and uploads; and the p99 of /rest
           polled (bench_load ui) beside a download at that rate, on the
           one shaped queue and (row "split") with the polls and the
           download each on a link of its own, where the p99 is the
           server's own share.
  house    resident memory per idle keep-alive connection, the resident
           peak of a soak (bench/soak.py, its e2e build), wake-ups a second
           while idle, and the device build's stripped size.

  bench/board.py --build DIR --dir STORAGE --port PORT [--only counts,link,house]
                 [--rows ROW,...] [--variant NAME=BUILD:PORT]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (its servers, peers and load client)

MiB = bench.MiB
NETNS = f"tq-board-{os.getpid()}"
SPLIT_SOURCE = "127.0.0.2"  # the polls' address on the split link


def keepalive_requests(port, request, n):
    """Sends request n times on one connection, each after the answer to
    the one before, and reads every answer to its end."""
    s = socket.create_connection(("127.0.0.1", port))
    buf = b""
    for _ in range(n):
        s.sendall(request)
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, buf = buf.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(m.group(1)) if m and not head.startswith(b"HTTP/1.1 304") else 0
        while len(buf) < length:
            buf += s.recv(65536)
        buf = buf[length:]
    s.close()
    return head


def etag_of(port, path):
    head = keepalive_requests(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode(), 1)
    return re.search(rb"(?im)^etag:\s*(\S+)", head).group(1).decode()


class Board(bench.Bench):
    def counted(self, svc, tool, drive):
        """Runs svc under the tool, drives it, stops it; the total count."""
        out = os.path.join(self.dir, f"board.{tool}")
        for f in os.listdir(self.dir):
            if f.startswith(f"board.{tool}"):
                os.remove(os.path.join(self.dir, f))
        if tool == "callgrind":
            wrap = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                    f"--callgrind-out-file={out}.%p"]
        else:
            wrap = ["strace", "-f", "-c", "-o", out]
        argv = svc.argv
        if argv[0] == "nginx":
            # One process: the worker's instructions, without a master's.
            argv = argv + ["-g", "master_process off;"]
        s = bench.Server(svc.name, svc.port, wrap + argv, cwd=svc.cwd or self.dir)
        s.start()
        try:
            drive(s.port)
        finally:
            s.stop()
        if tool == "strace":
            with open(out) as f:
                total = [l.split() for l in f.read().splitlines() if l.rstrip().endswith(" total")]
            return int(total[-1][3])
        n = 0
        for f in os.listdir(self.dir):
            if f.startswith(f"board.{tool}."):
                with open(os.path.join(self.dir, f)) as fh:
                    m = re.search(r"^(?:summary|totals): (\d+)", fh.read(), re.M)
                    n += int(m.group(1)) if m else 0
        return n

    def wants(self, row):
        """Whether --rows asks for this row (no --rows: every row)."""
        return not self.a.rows or row in self.a.rows.split(",")

    def per_unit(self, svc, drive, n):
        per = {}
        for tool in ("callgrind", "strace"):
            one = self.counted(svc, tool, lambda p: drive(p, 1))
            more = self.counted(svc, tool, lambda p: drive(p, n + 1))
            per[tool] = (more - one) / n
        return per

    def w_counts(self):
        get = lambda path: f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

        def not_modified(port, k):
            tag = etag_of(port, "/1k.txt")
            req = f"GET /1k.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: {tag}\r\n\r\n".encode()
            keepalive_requests(port, req, k)

        rows = [
            ("/rest", "request", [self.service(), self.nginx()],
             lambda p, k: keepalive_requests(p, get("/rest"), k), 300),
            ("1 KB file", "request", [self.service(), self.nginx(), self.lighttpd(), self.h2o()],
             lambda p, k: keepalive_requests(p, get("/1k.txt"), k), 300),
            ("304 of it", "request", [self.service(), self.nginx(), self.lighttpd(), self.h2o()],
             not_modified, 300),
            ("WebSocket echo", "message", [self.service(), self.ws_node()],
             lambda p, k: self.run_load("wsseq", p, k, 100), 300),
            ("download", "MiB", [self.service(), self.nginx(), self.lighttpd(), self.h2o()],
             lambda p, k: self.run_load("get", p, f"/{k}m.bin", 1), 16),
            ("upload", "MiB", [self.service(), self.nginx_upload(), self.lighttpd_upload()],
             lambda p, k: self.run_load("put", p, "/upload", k * MiB, "PUT"), 16),
        ]
        print("\n== Per unit of work: user-space instructions (callgrind) and system calls (strace)")
        print(f"  {'workload':<16}{'server':<16}{'instructions':>14}{'ratio':>8}{'syscalls':>10}{'ratio':>8}")
        res = {}
        for name, unit, servers, drive, n in rows:
            if not self.wants(name):
                continue
            got = {}
            for svc in servers:
                try:
                    got[svc.name] = self.per_unit(svc, drive, n)
                except Exception as e:  # a peer that cannot serve the row is left out
                    print(f"  {name:<16}{svc.name:<16}  failed: {e}")
            ours = got.get(bench.SERVICE)
            for sname, per in got.items():
                print(f"  {name:<16}{sname:<16}{per['callgrind']:>14,.0f}"
                      f"{'':>8}{per['strace']:>10.2f}  per {unit}")
            peers = {k: v for k, v in got.items() if k != bench.SERVICE}
            # A difference of two runs at or below 0 is a peer whose start-up
            # or exit varied by more than the units cost: no count of it.
            counted = [v["callgrind"] for v in peers.values() if v["callgrind"] > 0]
            if ours and peers:
                bi = f"{ours['callgrind'] / min(counted):>7.2f}x" if counted else f"{'-':>8}"
                bs = min(v["strace"] for v in peers.values())
                print(f"  {name:<16}{'ours / best':<16}{'':>14}{bi}"
                      f"{'':>10}{ours['strace'] / bs:>7.2f}x")
            res[name] = got
        self.results["board_counts"] = res

    # -- the shaped link -------------------------------------------------------

    def netns(self, *argv):
        return ["ip", "netns", "exec", NETNS] + [str(a) for a in argv]

    def in_netns(self, svc):
        return bench.Server(svc.name, svc.port, self.netns(*svc.argv), cwd=svc.cwd, probe=False)

    def link_cpu(self, svc, drive, mib):
        s = self.in_netns(svc).start()
        try:
            time.sleep(1.0)
            c0 = s.tree_cpu_ns()
            t0 = time.time()
            drive(s.port)
            c1, t1 = s.tree_cpu_ns(), time.time()
        finally:
            s.stop()
        return (c1 - c0) / 1e6 / mib, mib / (t1 - t0)

    def beside_one(self, svc, ws, secs, split=False):
        """/rest every 50 ms (and, where ws, a WebSocket echo every 100 ms)
        for secs seconds while 64 MiB downloads at the link's rate run one
        after another: the round trips' p99. split: the polls come from
        127.0.0.2, which the split link queues apart from the download."""
        s = self.in_netns(svc).start()
        try:
            time.sleep(1.0)
            env = dict(os.environ, BENCH_SOURCE=SPLIT_SOURCE) if split else None
            ui = subprocess.Popen(self.netns(self.load, "ui", s.port, secs, *(["ws"] if ws else [])),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            stop = time.time() + secs
            while time.time() < stop:
                subprocess.run(self.netns(self.load, "get", s.port, "/64m.bin", 1), check=True,
                               capture_output=True, timeout=120)
            out, err = ui.communicate(timeout=secs + 30)
            if ui.returncode != 0:
                raise RuntimeError(err.strip())
        finally:
            s.stop()
        return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}

    def beside_download(self, secs=8, split=False):
        print("\n== /rest polled every 50 ms beside a download at 100 Mbit/s (bench_load ui)"
              + (", each on a queue of its own" if split else ", one queue"))
        res = {}
        for svc, ws in [(self.service(), True)] + [(v, True) for v in self.variants()] + [(self.nginx(), False)]:
            try:
                r = res[svc.name] = self.beside_one(svc, ws, secs, split)
            except Exception as e:  # a peer that cannot serve the row is left out
                print(f"  {svc.name:<16}failed: {e}")
                continue
            print(f"  {svc.name:<16}/rest p99 {r.get('rest_p99_us', 0):>7.0f} us"
                  f"  (all {r.get('p99_us', 0):.0f} us, max {r.get('max_us', 0):.0f} us)")
        builds = {bench.SERVICE} | {v.name for v in self.variants()}
        peers = [v["rest_p99_us"] for k, v in res.items() if k not in builds]
        if bench.SERVICE in res and peers:
            ours = res[bench.SERVICE]["rest_p99_us"]
            print(f"  {'ours / best':<16}{ours / min(peers):>7.2f}x")
        return res

    # -- memory, idle, size ----------------------------------------------------

    def w_house(self):
        print("\n== Memory, idle wake-ups, size (this service only)")
        res = {}
        svc = self.service().start()
        conns = 1000
        try:
            keepalive_requests(svc.port, b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1)
            time.sleep(1.0)
            ctx = lambda: sum(int(l.split()[1]) for l in open(f"/proc/{svc.proc.pid}/status")
                              if l.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))
            w0, t0 = ctx(), time.time()
            time.sleep(10)
            res["idle_wakeups_per_s"] = (ctx() - w0) / (time.time() - t0)
            before = svc.status("VmRSS")
            holder = subprocess.Popen([self.load, "idle", str(svc.port), "/rest", str(conns)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if holder.stdout.readline().strip() != "ready":
                raise RuntimeError("idle connections were not established")
            time.sleep(0.3)
            res["rss_per_idle_conn_bytes"] = (svc.status("VmRSS") - before) * 1024 / conns
            holder.stdin.close()
            holder.wait(timeout=30)
        finally:
            svc.stop()
        print(f"  wake-ups while idle        {res['idle_wakeups_per_s']:.2f} a second (context switches)")
        print(f"  RSS per idle connection    {res['rss_per_idle_conn_bytes']:.0f} bytes ({conns} connections)")
        if self.a.soak_exe:
            out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "soak.py"),
                                  "--seconds", str(self.a.soak_seconds), "--exe", self.a.soak_exe],
                                 capture_output=True, text=True, timeout=self.a.soak_seconds + 300).stdout
            m = re.search(r"^RSS \(KiB\)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", out, re.M)
            if m:
                res["soak_rss_kib"] = dict(zip(("start", "min", "peak", "end"), map(int, m.groups())))
                print(f"  soak of {self.a.soak_seconds} s: RSS start {m.group(1)} KiB, "
                      f"peak {m.group(3)} KiB, end {m.group(4)} KiB")
            else:
                print("  soak: no RSS line:", out.strip().splitlines()[-1:] or "")
        if self.a.device_exe and os.path.exists(self.a.device_exe):
            res["stripped_bytes"] = os.path.getsize(self.a.device_exe)
            print(f"  device build, stripped    {res['stripped_bytes']:,} bytes (under 102,400)")
        self.results["board_house"] = res

    def split_link(self):
        """Two links of 100 Mbit/s in place of one: the packets to and from
        SPLIT_SOURCE go through a class and queue of their own (an htb root
        class, each with the one link's tbf as its queue), the rest through
        the other, as a client on a link of its own would. What the polls
        then wait for is the server."""
        tc = lambda *a: subprocess.run(self.netns("tc", *a), check=True, capture_output=True)
        tc("qdisc", "del", "dev", "lo", "root")
        tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "2")
        for band in ("1", "2"):
            tc("class", "add", "dev", "lo", "parent", "1:", "classid", f"1:{band}", "htb",
               "rate", "100mbit", "ceil", "100mbit", "burst", "32kb")
            tc("qdisc", "add", "dev", "lo", "parent", f"1:{band}", "handle", f"1{band}:", "tbf",
               "rate", "100mbit", "burst", "32kb", "latency", "50ms")
        for way in ("src", "dst"):
            tc("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
               "u32", "match", "ip", way, f"{SPLIT_SOURCE}/32", "flowid", "1:1")

    def split_sent(self):
        """Bytes each class of the split link has sent: (polls, the rest)."""
        out = subprocess.run(self.netns("tc", "-s", "class", "show", "dev", "lo"),
                             capture_output=True, text=True).stdout
        sent = dict(re.findall(r"class htb 1:(\d).*?Sent (\d+) bytes", out, re.S))
        return int(sent.get("1", 0)), int(sent.get("2", 0))

    def w_link(self):
        subprocess.run(["ip", "netns", "add", NETNS], check=True)
        try:
            # A frame of the loopback's 64 KiB MTU would never fit the
            # bucket: the link gets the MTU of an Ethernet or Wi-Fi link.
            subprocess.run(self.netns("ip", "link", "set", "lo", "mtu", "1500", "up"), check=True)
            subprocess.run(self.netns("tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                                      "100mbit", "burst", "32kb", "latency", "50ms"), check=True)
            load = lambda *a: subprocess.run(self.netns(self.load, *a), check=True,
                                             capture_output=True, timeout=600)
            mib = 64
            rows = [
                ("download", [self.service(), self.nginx(), self.lighttpd(), self.h2o()],
                 lambda p: load("get", p, "/64m.bin", 1)),
                ("upload", [self.service(), self.nginx_upload(), self.lighttpd_upload()],
                 lambda p: load("put", p, "/upload", mib * MiB, "PUT")),
            ]
            print("\n== Over a loopback shaped to 100 Mbit/s (tc tbf): the server's CPU per MiB")
            res = {}
            for name, servers, drive in rows:
                if not self.wants(name):
                    continue
                got = {}
                for svc in servers:
                    # The peer starts inside the namespace; wait for its port there.
                    try:
                        got[svc.name] = self.link_cpu(svc, drive, mib)
                    except Exception as e:  # a peer that cannot serve the row is left out
                        print(f"  {name:<10}{svc.name:<16}failed: {e}")
                        continue
                    ms, rate = got[svc.name]
                    print(f"  {name:<10}{svc.name:<16}{ms:>8.3f} ms/MiB  ({rate:.1f} MiB/s)")
                peers = [v[0] for k, v in got.items() if k != bench.SERVICE]
                if peers:
                    print(f"  {name:<10}{'ours / best':<16}{got[bench.SERVICE][0] / min(peers):>7.2f}x")
                res[name] = got
            self.results["board_link"] = res
            if self.wants("beside"):
                self.results["board_beside"] = self.beside_download(self.a.beside_seconds)
            if self.wants("split"):
                self.split_link()
                self.results["board_beside_split"] = self.beside_download(self.a.beside_seconds, split=True)
                polls, rest = self.split_sent()
                print(f"  split link: {polls:,} bytes through the polls' queue, {rest:,} the other's")
        finally:
            subprocess.run(["ip", "netns", "del", NETNS])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--peer-port", type=int, default=18090)
    ap.add_argument("--only", default="counts,link,house")
    ap.add_argument("--rows", help="only these rows, by name (comma-separated)")
    ap.add_argument("--beside-seconds", type=int, default=8,
                    help="seconds of polls beside the downloads (20 a second)")
    ap.add_argument("--soak-exe", help="the e2e build for the soak (house)")
    ap.add_argument("--soak-seconds", type=int, default=60)
    ap.add_argument("--device-exe", help="the device build, stripped (house)")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=BUILD:PORT, another build beside the service (beside rows)")
    ap.add_argument("--json")
    args = ap.parse_args()
    args.runs, args.seconds, args.quick, args.tools = 1, 1, False, None
    bench.prepare(os.path.join(args.dir, "web_root"))
    b = Board(args)
    try:
        for w in args.only.split(","):
            getattr(b, "w_" + w)()
    finally:
        for s in list(bench.Server.running):
            s.stop()
    if args.json:
        import json
        with open(args.json, "w") as f:
            json.dump(b.results, f, indent=1, default=str)


if __name__ == "__main__":
    main()
