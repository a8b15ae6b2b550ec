"""Benchmarks of the device service side by side with the servers a user would
pick instead. Started by bench/run.sh, which builds everything first.

Every server runs single-worker, pinned to one core; the load generators run
on other cores. Each workload is run several times with the servers taking
turns, and the table shows medians. Only 127.0.0.1 is contacted; every load
run is bounded in time or in bytes.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

MiB = 1 << 20
SERVICE = "device-service"


def cpu_plan():
    """The server's core and the load generator's cores."""
    n = os.cpu_count() or 2
    server = os.environ.get("BENCH_SERVER_CPU")
    clients = os.environ.get("BENCH_CLIENT_CPUS")
    if server is None:
        server = "1" if n >= 6 else "0"
    if clients is None:
        clients = "2-5" if n >= 6 else ",".join(str(i) for i in range(1, n)) or "0"
    count = 0
    for part in clients.split(","):
        a, _, b = part.partition("-")
        count += int(b or a) - int(a) + 1
    return server, clients, max(1, count)


SERVER_CPU, CLIENT_CPUS, CLIENT_THREADS = cpu_plan()


# ---------------------------------------------------------------------------
# Servers
# ---------------------------------------------------------------------------

def wait_listening(port, proc, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def port_in_use(port):
    hexport = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(l.split()[1].endswith(hexport) and l.split()[3] == "0A"
                   for l in f.readlines()[1:])


class Server:
    """One server process (and its children), pinned to the server core."""

    running = []  # every server started and not yet stopped

    def __init__(self, name, port, argv, cwd=None, log=os.devnull, probe=True):
        self.name, self.port, self.argv, self.cwd = name, port, argv, cwd
        self.log, self.probe, self.proc = log, probe, None

    def start(self):
        # A leftover listener would answer in this one's place.
        if port_in_use(self.port):
            raise RuntimeError(f"port {self.port} is taken before {self.name} starts")
        out = open(self.log, "wb")
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU] + self.argv,
                                     cwd=self.cwd, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        Server.running.append(self)
        if self.probe:
            wait_listening(self.port, self.proc)
            # The probe's own connection must be gone before anything is
            # measured (the service logs its accept and close).
            time.sleep(0.1)
        return self

    def stop(self):
        if self in Server.running:
            Server.running.remove(self)
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def status(self, key):
        """A kB figure from /proc/PID/status (VmRSS, VmHWM)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def cpu_ns(self):
        with open(f"/proc/{self.proc.pid}/schedstat") as f:
            return int(f.read().split()[0])

    def tree_cpu_ns(self):
        """CPU time of the process and its children (nginx's worker)."""
        pids = [self.proc.pid]
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        total = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total


class Bench:
    def __init__(self, args):
        self.a = args
        self.build = os.path.abspath(args.build)
        self.dir = args.dir
        self.web = os.path.join(self.dir, "web_root")
        self.port = args.port
        self.peer_port = args.peer_port
        self.runs = 1 if args.quick else args.runs
        self.secs = 2 if args.quick else args.seconds
        tools = self.tools = os.path.abspath(args.tools or args.build)
        self.load = os.path.join(tools, "bench", "bench_load")
        self.ref = os.path.join(tools, "bench", "bench_ref_loop")
        self.results = {}
        self.targets = []

    # -- servers -------------------------------------------------------------

    def service(self):
        exe = os.path.join(self.build, "app", "device-service")
        return Server(SERVICE, self.port, [exe], cwd=self.dir)

    def variants(self):
        """Other builds of the service (--variant NAME=BUILD:PORT), measured
        beside it: each was configured with its own port and this run's
        storage folder."""
        out = []
        for v in self.a.variant:
            name, _, rest = v.partition("=")
            build, _, port = rest.rpartition(":")
            exe = os.path.join(os.path.abspath(build), "app", "device-service")
            out.append(Server(name, int(port), [exe], cwd=self.dir))
        return out

    def services(self):
        return [self.service()] + self.variants()

    def nginx(self):
        conf = os.path.join(self.dir, "nginx.conf")
        p = self.peer_port
        tmp = os.path.join(self.dir, "nginx-tmp")
        os.makedirs(tmp, exist_ok=True)
        temps = "".join(f"  {k}_temp_path {tmp}/{k};\n"
                        for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
{temps}  server {{
    listen 127.0.0.1:{p};
    root {self.web};
    sendfile on;
    location = /rest {{ return 200 '{{"result": 123}}\\n'; }}
  }}
  server {{
    listen 127.0.0.1:{p + 1};
    root {self.web};
    sendfile off;
  }}
}}
""")
        return Server("nginx", p, ["nginx", "-p", self.dir, "-c", conf])

    # The upload peers: nginx's WebDAV PUT writes the request body into a
    # temporary file on the same tmpfs and renames it over the target, as
    # the service replaces its job file (nginx does not fsync). The body is
    # read through client_body_buffer_size: nginx's default (16 KiB on
    # 64-bit hosts) on the first port, 64 KiB, the service's read, on the next.
    NGINX_UPLOADS = (("nginx PUT", 9), ("nginx PUT 64k buffer", 10))

    def nginx_upload(self):
        conf = os.path.join(self.dir, "nginx-up.conf")
        root = os.path.join(self.dir, "nginx-up")
        tmp = os.path.join(self.dir, "nginx-up-tmp")
        for d in (root, tmp):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o777)  # its worker drops privileges when run as root
        servers = "".join(f"""  server {{
    listen 127.0.0.1:{self.peer_port + off};
    root {root};
{"    client_body_buffer_size 64k;" if "64k" in name else ""}
    location = /upload {{ dav_methods PUT; }}
  }}
""" for name, off in self.NGINX_UPLOADS)
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {self.dir}/nginx-up.pid;
error_log {self.dir}/nginx-up-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_max_body_size 0;
  client_body_temp_path {tmp};
{servers}}}
""")
        return Server("nginx PUT", self.peer_port + 9, ["nginx", "-p", self.dir, "-c", conf])

    # lighttpd's WebDAV PUT: the body into a temporary file beside the
    # target, renamed over it (no fsync), read 128 KiB and written 256 KiB
    # at a time (strace).
    def lighttpd_upload(self):
        conf = os.path.join(self.dir, "lighttpd-up.conf")
        root = os.path.join(self.dir, "lighttpd-up")
        os.makedirs(root, exist_ok=True)
        with open(conf, "w") as f:
            f.write(f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {self.peer_port + 11}
server.modules = ("mod_webdav")
webdav.activate = "enable"
server.errorlog = "{self.dir}/lighttpd-up-error.log"
server.pid-file = "{self.dir}/lighttpd-up.pid"
server.max-worker = 0
server.event-handler = "linux-sysepoll"
""")
        return Server("lighttpd PUT", self.peer_port + 11, ["lighttpd", "-D", "-f", conf])

    def lighttpd(self):
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f"""server.document-root = "{self.web}"
server.bind = "127.0.0.1"
server.port = {self.peer_port + 2}
server.errorlog = "{self.dir}/lighttpd-error.log"
server.pid-file = "{self.dir}/lighttpd.pid"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-worker = 0
server.event-handler = "linux-sysepoll"
mimetype.assign = (".txt" => "text/plain; charset=utf-8")
""")
        return Server("lighttpd", self.peer_port + 2, ["lighttpd", "-D", "-f", conf])

    def h2o(self):
        conf = os.path.join(self.dir, "h2o.conf")
        user = "user: root\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""listen:
  host: 127.0.0.1
  port: {self.peer_port + 3}
num-threads: 1
{user}pid-file: {self.dir}/h2o.pid
error-log: {self.dir}/h2o-error.log
hosts:
  default:
    paths:
      /:
        file.dir: {self.web}
""")
        return Server("h2o", self.peer_port + 3, ["h2o", "-c", conf])

    def ref_down(self):
        return Server("2 KiB loop", self.peer_port + 4,
                      [self.ref, "down", str(self.peer_port + 4),
                       os.path.join(self.web, "256m.bin")])

    def ref_up(self, progress=False):
        port = self.peer_port + (8 if progress else 5)
        return Server("2 KiB loop + progress" if progress else "2 KiB loop", port,
                      [self.ref, "up", str(port), os.path.join(self.dir, "ref-up.out")]
                      + (["progress"] if progress else []))

    def socat(self):
        # One connection, then it exits: started for every run; not probed,
        # since a probe would be the one connection it serves.
        return Server("socat", self.peer_port + 6,
                      ["socat", "-u", f"TCP-LISTEN:{self.peer_port + 6},bind=127.0.0.1,reuseaddr",
                       f"CREATE:{self.dir}/socat.out"], probe=False)

    def ws_node(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_echo.js")
        env_path = os.path.join(self.tools, "node", "node_modules")
        return Server("node ws", self.peer_port + 7,
                      ["env", f"NODE_PATH={env_path}", "node", script, str(self.peer_port + 7)])

    # -- load ------------------------------------------------------------------

    def run_load(self, *args, timeout=600):
        argv = ["taskset", "-c", CLIENT_CPUS, self.load] + [str(a) for a in args]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {out.stderr.strip()}")
        return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}

    def run_wrk(self, port, path, conns):
        threads = min(CLIENT_THREADS, conns)
        argv = ["taskset", "-c", CLIENT_CPUS, "wrk", "-t", str(threads), "-c", str(conns),
                "-d", f"{self.secs}s", "--latency", f"http://127.0.0.1:{port}{path}"]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=self.secs + 60)
        text = out.stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))

        def pct(p):
            m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)\b", text)
            if not m:
                return float("nan")
            scale = {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
            return float(m.group(1)) * scale
        errors = re.search(r"Socket errors: (.*)", text)
        return {"rate": rate, "p50_us": pct(50), "p99_us": pct(99),
                "errors": errors.group(1) if errors else ""}

    # -- reporting ---------------------------------------------------------------

    def table(self, title, rows, cols, primary, higher_better=True):
        """rows: {server: {metric: [values]}}; prints medians and the ratio of
        the service to each peer on the primary metric."""
        print(f"\n== {title}")
        med = {s: {k: statistics.median(v) for k, v in m.items() if v}
               for s, m in rows.items()}
        head = f"  {'server':<22}" + "".join(f"{c[1]:>12}" for c in cols) + f"{'service/peer':>15}"
        print(head)
        base = med.get(SERVICE, {}).get(primary)
        for s, m in med.items():
            line = f"  {s:<22}" + "".join(f"{fmt(m.get(c[0])):>12}" for c in cols)
            if s != SERVICE and base and m.get(primary):
                r = base / m[primary] if higher_better else m[primary] / base
                line += f"{r:>14.2f}x"
            print(line)
        self.results[title] = med
        return med

    def target(self, what, measured, goal, ok):
        self.targets.append((what, measured, goal, ok))

    # -- workloads ---------------------------------------------------------------

    def alternate(self, servers, measure):
        """Runs measure(server) self.runs times per server, taking turns."""
        rows = {s.name: {} for s in servers}
        for _ in range(self.runs):
            for s in servers:
                for k, v in measure(s).items():
                    if isinstance(v, (int, float)):
                        rows[s.name].setdefault(k, []).append(v)
        return rows

    def keepalive(self, path, conns, servers, title):
        cols = [("rate", "req/s"), ("p50_us", "p50 us"), ("p99_us", "p99 us")]
        rows = self.alternate(servers, lambda s: self.run_load(
            "rest", s.port, path, conns, self.secs, min(CLIENT_THREADS, conns)))
        med = self.table(f"{title}, {conns} connection(s) opened one after another "
                         f"(bench_load, {self.runs} runs of {self.secs} s)",
                         rows, cols, "rate")
        burst = None
        if not self.a.no_burst:
            rows = self.alternate(servers, lambda s: self.run_wrk(s.port, path, conns))
            burst = self.table(f"{title}, {conns} connection(s) opened at once (wrk)", rows, cols,
                               "rate")
        return med, burst

    def rate_target(self, what, meds, peers, goal):
        """A target on the service's rate against the best of peers, for
        connections opened in turn and (when run) in the wrk burst."""
        for pattern, med in zip(("in turn", "wrk burst"), meds):
            if med is None:
                continue
            best = max(med[p]["rate"] for p in peers)
            r = med[SERVICE]["rate"] / best
            self.target(f"{what}, {pattern}", f"{r:.2f}x {'/'.join(peers)}", f">= {goal}x",
                        r >= goal)

    def w_rest(self):
        servers = [s.start() for s in self.services() + [self.nginx()]]
        try:
            self.keepalive("/rest", 1, servers, "GET /rest keep-alive")
            meds = self.keepalive("/rest", 50, servers, "GET /rest keep-alive")
        finally:
            for s in servers:
                s.stop()
        self.rate_target("/rest, 50 conns", meds, ["nginx"], 1.2)

    def w_static(self):
        servers = [s.start() for s in self.services() +
                   [self.nginx(), self.lighttpd(), self.h2o()]]
        try:
            meds = self.keepalive("/1k.txt", 50, servers, "GET 1 KB file keep-alive")
        finally:
            for s in servers:
                s.stop()
        self.rate_target("1 KB, 50 conns", meds, ["lighttpd", "h2o"], 1.25)

    def w_download(self):
        ng = self.nginx()
        servers = [s.start() for s in self.services() + [self.ref_down(), ng]]
        # One nginx serves both: sendfile on its first port, off on the next.
        targets = [(s.name, s.port, s) for s in servers[:-1]]
        targets += [("nginx sendfile on", ng.port, ng), ("nginx sendfile off", ng.port + 1, ng)]
        rows = {name: {} for name, _, _ in targets}
        # A download takes under 0.1 s here, and the rates of single ones
        # move by half from one to the next (with the server's CPU time: the
        # server's core is busy all through, sending and taking in the
        # loopback's packets): eight a run, taking turns. The order turns
        # too, so that no server always comes after the same one: a download
        # right after another server's ran up to a quarter slower or faster
        # depending on which one it followed.
        try:
            for i in range(self.runs * 8):
                k = i % len(targets)
                for name, port, s in targets[k:] + targets[:k]:
                    c0 = s.tree_cpu_ns()
                    m = self.run_load("get", port, "/256m.bin", 1)
                    cpu_ms = (s.tree_cpu_ns() - c0) / 1e6
                    assert m["bytes"] == 256 * MiB, m
                    rows[name].setdefault("mibps", []).append(m["mibps"])
                    rows[name].setdefault("cpu_ms", []).append(cpu_ms)
                    rows[name].setdefault("busy", []).append(100 * cpu_ms / 1e3 / m["secs"])
        finally:
            for s in servers:
                s.stop()
        # The spread of single downloads beside the median: the quartiles.
        for m in rows.values():
            q = statistics.quantiles(m["mibps"], n=4)
            m["q1"], m["q3"] = [q[0]], [q[2]]
        med = self.table(f"256 MiB download over loopback, 1 connection ({self.runs * 8} "
                         "downloads each, taking turns; the quartiles of single downloads; "
                         "server CPU ms per download, and its share of the download's time)",
                         rows, [("mibps", "MiB/s"), ("q1", "1st qu."), ("q3", "3rd qu."),
                                ("cpu_ms", "CPU ms"), ("busy", "busy %")],
                         "mibps")
        r = med[SERVICE]["mibps"] / med["2 KiB loop"]["mibps"]
        self.target("256 MiB download", f"{r:.2f}x 2 KiB loop", ">= 0.9x", r >= 0.9)
        r = med[SERVICE]["mibps"] / med["nginx sendfile on"]["mibps"]
        self.target("  (same, vs nginx with sendfile)", f"{r:.2f}x", ">= 1.0x", r >= 1.0)

    def downloads_during_rest(self, port, clients, secs):
        """clients download /64m.bin one after another for secs seconds
        while wrk loads /rest with 24 connections (with the downloads within
        the service's 32 per address): downloads finished whole."""
        done = [0] * clients
        stop = time.time() + secs
        head = b"GET /64m.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        def fetch(i):
            buf = bytearray(1 << 20)
            while time.time() < stop:
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.settimeout(max(0.1, stop - time.time()))
                    s.sendall(head)
                    got, want = 0, None
                    data = b""
                    try:
                        while want is None:
                            more = s.recv(65536)
                            if not more:
                                break
                            data += more
                            end = data.find(b"\r\n\r\n")
                            if end >= 0:
                                want = end + 4 + 64 * MiB
                                got = len(data)
                        while want is not None and got < want:
                            n = s.recv_into(buf)
                            if n == 0:
                                break
                            got += n
                    except (socket.timeout, OSError):
                        break
                    if want is not None and got == want:
                        done[i] += 1
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(clients)]
        wrk = subprocess.Popen(["taskset", "-c", CLIENT_CPUS, "wrk", "-t", "2", "-c", "24",
                                "--latency", "-d", f"{secs}s", f"http://127.0.0.1:{port}/rest"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out = wrk.communicate(timeout=secs + 30)[0]
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        p99 = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out)
        scale = {"us": 1, "ms": 1e3, "s": 1e6}
        return {"downloads": sum(done), "rest": float(m.group(1)) if m else float("nan"),
                "p99_us": float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan")}

    def download_beside_interface(self, port, ws, secs):
        """256 MiB downloads one after another for secs seconds while
        bench_load's ui mode polls /rest 20 times a second on a keep-alive
        connection and, where ws, echoes a WebSocket message 10 times a
        second on another: the downloads' median rate and those requests'
        99th percentile (all together, and per kind)."""
        argv = ["taskset", "-c", CLIENT_CPUS, self.load, "ui", str(port), str(secs)]
        ui = subprocess.Popen(argv + (["ws"] if ws else []), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        stop = time.time() + secs
        rates = []
        while time.time() < stop:
            m = self.run_load("get", port, "/256m.bin", 1)
            assert m["bytes"] == 256 * MiB, m
            rates.append(m["mibps"])
        out, err = ui.communicate(timeout=secs + 30)
        if ui.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {err.strip()}")
        res = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}
        res.update({"mibps": statistics.median(rates), "downloads": len(rates)})
        return res

    def w_dlui(self):
        """A download beside a realistic interface load."""
        servers = [s.start() for s in self.services() + [self.nginx()]]
        secs = 3 if self.a.quick else 6
        try:
            rows = self.alternate(servers, lambda s: self.download_beside_interface(
                s.port, s.name != "nginx", secs))
        finally:
            for s in servers:
                s.stop()
        med = self.table(f"256 MiB downloads for {secs} s beside /rest polled 20 times a second "
                         f"and a WebSocket echo 10 times a second (bench_load ui; nginx: /rest "
                         f"only; {self.runs} runs)", rows,
                         [("mibps", "MiB/s"), ("downloads", "downloads"), ("p99_us", "p99 us"),
                          ("rest_p99_us", "/rest p99"), ("ws_p99_us", "ws p99"),
                          ("max_us", "max us"), ("requests", "requests")],
                         "mibps")
        r = med[SERVICE]["mibps"] / med["nginx"]["mibps"]
        self.target("download beside the interface", f"{r:.2f}x nginx", ">= 1.0x", r >= 1.0)
        p = med[SERVICE]["p99_us"]
        self.target("  (the interface's p99)", f"{p:.0f} us", "<= 1000 us", p <= 1000)

    def w_dlrest(self):
        """Big downloads finished while /rest is under load: 4 clients
        fetching 64 MiB one after another for 10 s beside wrk on /rest."""
        servers = [s.start() for s in self.services() + [self.nginx()]]
        secs = 3 if self.a.quick else 10
        try:
            rows = self.alternate(servers, lambda s: self.downloads_during_rest(s.port, 4, secs))
        finally:
            for s in servers:
                s.stop()
        med = self.table(f"64 MiB downloads finished in {secs} s by 4 clients while wrk loads "
                         f"/rest with 24 connections ({self.runs} runs)", rows,
                         [("downloads", "downloads"), ("rest", "/rest req/s"),
                          ("p99_us", "/rest p99 us")], "downloads")
        r = med[SERVICE]["downloads"] / max(med["nginx"]["downloads"], 1)
        self.target("downloads during a /rest load", f"{r:.2f}x nginx", ">= 0.5x", r >= 0.5)
        r = med[SERVICE]["rest"] / med["nginx"]["rest"]
        self.target("  (/rest req/s beside them)", f"{r:.2f}x nginx", ">= 1.0x", r >= 1.0)
        p, q = med[SERVICE]["p99_us"], med["nginx"]["p99_us"]
        self.target("  (/rest p99 beside them)", f"{p:.0f} us", f"<= nginx's {q:.0f}", p <= q)

    def w_upload(self):
        size = 256 * MiB
        svcs = [s.start() for s in self.services()]
        refs = [self.ref_up().start(), self.ref_up(progress=True).start()]
        ng = self.nginx_upload().start()
        lt = self.lighttpd_upload().start()
        rows = {s.name: {} for s in svcs}
        for name, _ in self.NGINX_UPLOADS:
            rows[name] = {}
        rows["lighttpd PUT"] = {}
        lt_stored = os.path.join(self.dir, "lighttpd-up", "upload")
        rows.update({s.name: {} for s in refs})
        rows["socat"] = {}
        stored = os.path.join(self.dir, "nginx-up", "upload")
        try:
            for _ in range(self.runs):
                for s in svcs:
                    m = self.run_load("put", s.port, "/upload", size)
                    rows[s.name].setdefault("mibps", []).append(m["mibps"])
                    assert os.path.getsize(os.path.join(self.dir, "gcode.nc")) == size
                for name, off in self.NGINX_UPLOADS:
                    m = self.run_load("put", self.peer_port + off, "/upload", size, "PUT")
                    rows[name].setdefault("mibps", []).append(m["mibps"])
                    assert os.path.getsize(stored) == size
                m = self.run_load("put", self.peer_port + 11, "/upload", size, "PUT")
                rows["lighttpd PUT"].setdefault("mibps", []).append(m["mibps"])
                assert os.path.getsize(lt_stored) == size
                for s in refs:
                    m = self.run_load("put", s.port, "/upload", size, "raw")
                    rows[s.name].setdefault("mibps", []).append(m["mibps"])
                so = self.socat().start()
                wait_port_open(so.port)
                m = self.run_load("put", so.port, "/upload", size, "raw")
                so.proc.wait(timeout=30)
                rows["socat"].setdefault("mibps", []).append(m["mibps"])
        finally:
            for s in svcs + refs + [ng, lt]:
                s.stop()
        for f in ("gcode.nc", "ref-up.out", "socat.out", stored, lt_stored):
            rm(os.path.join(self.dir, f))
        med = self.table(f"256 MiB upload into a file on tmpfs, 1 connection ({self.runs} runs; "
                         "+ progress: the loop also prints a line per piece, as the service does)",
                         rows, [("mibps", "MiB/s")], "mibps")
        r = med[SERVICE]["mibps"] / med["2 KiB loop"]["mibps"]
        self.target("256 MiB upload", f"{r:.2f}x 2 KiB loop", ">= 0.9x", r >= 0.9)
        rp = med[SERVICE]["mibps"] / med["2 KiB loop + progress"]["mibps"]
        self.target("  (same, vs loop + progress line)", f"{rp:.2f}x", "(floor)", rp >= 0.9)
        best = max(med[name]["mibps"] for name, _ in self.NGINX_UPLOADS)
        rn = med[SERVICE]["mibps"] / best
        self.target("  (same, vs the faster nginx PUT)", f"{rn:.2f}x", ">= 1.0x", rn >= 1.0)
        rl = med[SERVICE]["mibps"] / med["lighttpd PUT"]["mibps"]
        self.target("  (same, vs lighttpd PUT)", f"{rl:.2f}x", ">= 1.0x", rl >= 1.0)

    def w_memory(self):
        rows = {}
        # A 1 GiB upload: the receive buffer holds the head and one piece.
        size = 1 << 30
        svc = self.service().start()
        try:
            self.run_load("rest", svc.port, "/rest", 1, 0.2, 1)
            idle = svc.status("VmRSS")
            m = self.run_load("put", svc.port, "/upload", size)
            peak = svc.status("VmHWM")
        finally:
            svc.stop()
        got = sha256_file(os.path.join(self.dir, "gcode.nc"))
        want = self.stream_sha256(size)
        rm(os.path.join(self.dir, "gcode.nc"))
        print(f"\n== Memory (service only; stdout to /dev/null)")
        print(f"  1 GiB upload at {m['mibps']:.0f} MiB/s: idle RSS {idle} KiB, peak RSS {peak} KiB, "
              f"peak - idle {peak - idle} KiB; SHA-256 {'matches' if got == want else 'DIFFERS'}")
        rows["upload_idle_kib"], rows["upload_peak_kib"] = idle, peak
        self.target("1 GiB upload: peak RSS - idle", f"{peak - idle} KiB", "<= 1024 KiB",
                    peak - idle <= 1024 and got == want)

        # 1,000 idle keep-alive connections, each after one request.
        svc = self.service().start()
        conns = 1000
        try:
            self.run_load("rest", svc.port, "/rest", 1, 0.2, 1)
            before = svc.status("VmRSS")
            holder = subprocess.Popen(["taskset", "-c", CLIENT_CPUS, self.load, "idle",
                                       str(svc.port), "/rest", str(conns)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = holder.stdout.readline()
            if line.strip() != "ready":
                raise RuntimeError("idle connections were not established")
            time.sleep(0.3)
            after = svc.status("VmRSS")
            holder.stdin.close()
            holder.wait(timeout=30)
        finally:
            svc.stop()
        per = (after - before) * 1024 / conns
        print(f"  {conns} idle keep-alive connections: RSS {before} -> {after} KiB, "
              f"{per:.0f} bytes ({per / 1000:.2f} KB) per connection")
        rows["per_conn_bytes"] = per
        self.target("RSS per idle connection", f"{per:.0f} B", "<= 499 B", per <= 499)

        # 20 clients download the 256 MiB file at once.
        svc = self.service().start()
        try:
            self.run_load("rest", svc.port, "/rest", 1, 0.2, 1)
            idle = svc.status("VmRSS")
            m = self.run_load("get", svc.port, "/256m.bin", 20)
            peak = svc.status("VmHWM")
        finally:
            svc.stop()
        print(f"  20 parallel 256 MiB downloads ({m['mibps']:.0f} MiB/s in all): idle RSS {idle} KiB, "
              f"peak RSS {peak} KiB, peak - idle {peak - idle} KiB")
        rows["dl20_idle_kib"], rows["dl20_peak_kib"] = idle, peak
        self.results["memory"] = rows

    def stream_sha256(self, size):
        p = subprocess.Popen([self.load, "gen", str(size)], stdout=subprocess.PIPE)
        h = hashlib.sha256()
        while True:
            b = p.stdout.read(1 << 20)
            if not b:
                break
            h.update(b)
        p.wait()
        return h.hexdigest()

    def w_idle(self):
        """CPU time of the idle service, and of the 2 KiB loop idling beside it:
        a bare epoll_wait with the same 50 ms timeout, the floor of a loop
        that wakes every 50 ms."""
        secs = 3 if self.a.quick else 10
        svc, ref = self.service().start(), self.ref_down().start()
        try:
            time.sleep(1.0)  # past the start-up
            t0, c0, r0 = time.time(), svc.cpu_ns(), ref.cpu_ns()
            time.sleep(secs)
            t1, c1, r1 = time.time(), svc.cpu_ns(), ref.cpu_ns()
        finally:
            svc.stop()
            ref.stop()
        pct = (c1 - c0) / ((t1 - t0) * 1e9) * 100
        floor = (r1 - r0) / ((t1 - t0) * 1e9) * 100
        print(f"\n== CPU time while idle, {secs} s (from /proc/PID/schedstat)")
        print(f"  {SERVICE:<22}{(c1 - c0) / 1e6:>8.2f} ms  {pct:.4f} % of a core")
        print(f"  {'2 KiB loop':<22}{(r1 - r0) / 1e6:>8.2f} ms  {floor:.4f} % of a core"
              f"  (epoll_wait every 50 ms, nothing else)")
        self.results["idle_cpu_pct"] = {"service": pct, "floor": floor}
        self.target("idle CPU", f"{pct:.4f} %", "<= 0.1 %", pct <= 0.1)
        self.target("  (bare 50 ms epoll_wait loop)", f"{floor:.4f} %", "(floor)", floor <= 0.1)

    def w_ws(self):
        servers = [s.start() for s in self.services() + [self.ws_node()]]
        cols = [("rate", "echo/s"), ("p50_us", "p50 us"), ("p99_us", "p99 us")]
        med = None
        try:
            for conns in (1, 50):
                rows = self.alternate(servers, lambda s: self.run_load(
                    "ws", s.port, conns, self.secs, min(CLIENT_THREADS, conns), 100))
                med = self.table(f"WebSocket echo, 100-byte text messages, {conns} connection(s) "
                                 f"(bench_load, {self.runs} runs of {self.secs} s)",
                                 rows, cols, "rate")
        finally:
            for s in servers:
                s.stop()
        r = med[SERVICE]["rate"] / med["node ws"]["rate"]
        self.target("WebSocket echo, 50 connections", f"{r:.2f}x node ws", ">= 1.0x", r >= 1.0)

    # -- deterministic counts -------------------------------------------------

    COUNT_SCENARIOS = [
        # name, unit, load arguments for n units (PORT is filled in), n
        ("GET /rest keep-alive", "request", lambda p, n: ["seq", p, "/rest", n], 2000),
        ("GET /1k.txt keep-alive", "request", lambda p, n: ["seq", p, "/1k.txt", n], 1000),
        ("WebSocket echo, 100 bytes", "message", lambda p, n: ["wsseq", p, n, 100], 2000),
        ("upload", "MiB", lambda p, n: ["put", p, "/upload", n * MiB], 16),
        ("download", "MiB", lambda p, n: ["get", p, f"/{n}m.bin", 1], 16),
    ]

    def counted_run(self, svc, tool, load_args):
        """Runs the service under valgrind's callgrind (user-space
        instructions) or strace -c (system calls), drives it with one load
        run, stops it and returns the total."""
        out = os.path.join(self.dir, f"count.{tool}")
        rm(out)
        exe = svc.argv[-1]
        if tool == "callgrind":
            wrap = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        else:
            wrap = ["strace", "-f", "-c", "-o", out]
        s = Server(svc.name, svc.port, wrap + [exe], cwd=self.dir)
        s.start()
        try:
            self.run_load(*load_args(s.port))
        finally:
            s.stop()
        with open(out) as f:
            text = f.read()
        if tool == "callgrind":
            return int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))
        total = [l.split() for l in text.splitlines() if l.rstrip().endswith(" total")]
        return int(total[-1][3])

    def w_counts(self):
        """User-space instructions (callgrind) and system calls (strace) per
        request, message or MiB: the difference between a run of n + 1 units
        and a run of one, divided by n. Reproducible, unlike throughput."""
        print("\n== Instructions in user space (callgrind) and system calls (strace) per unit")
        print(f"  {'build':<16}{'workload':<28}{'unit':>9}{'instructions':>14}{'syscalls':>10}")
        res = {}
        for svc in self.services():
            for name, unit, args, n in self.COUNT_SCENARIOS:
                per = {}
                for tool in ("callgrind", "strace"):
                    one = self.counted_run(svc, tool, lambda p: args(p, 1))
                    more = self.counted_run(svc, tool, lambda p: args(p, n + 1))
                    per[tool] = (more - one) / n
                print(f"  {svc.name:<16}{name:<28}{unit:>9}{per['callgrind']:>14,.0f}"
                      f"{per['strace']:>10.2f}")
                res.setdefault(svc.name, {})[name] = per
        self.results["counts"] = res

    def w_micro(self):
        exe = os.path.join(self.build, "bench", "bench_micro")
        min_time = "0.1" if self.a.quick else "0.5"
        out = subprocess.run(["taskset", "-c", SERVER_CPU, exe, f"--benchmark_min_time={min_time}",
                              "--benchmark_format=json"], capture_output=True, text=True, check=True)
        data = json.loads(out.stdout)
        print("\n== Micro-benchmarks (Google Benchmark, ns per operation)")
        res = {}
        for b in data["benchmarks"]:
            print(f"  {b['name']:<28}{b['cpu_time']:>10.1f}")
            res[b["name"]] = b["cpu_time"]
        self.results["micro"] = res

    def summary(self):
        print("\n== Targets")
        for what, measured, goal, ok in self.targets:
            print(f"  {what:<34}{measured:>20}   target {goal:<14}{'met' if ok else 'NOT met'}")


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float) and v != v:
        return "-"
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.1f}"


def rm(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def wait_port_open(port, timeout=5.0):
    """Waits until something listens on port without connecting to it."""
    end = time.time() + timeout
    hexport = f":{port:04X}"
    while time.time() < end:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1].endswith(hexport) and parts[3] == "0A":
                    return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def prepare(web):
    os.makedirs(web, exist_ok=True)
    with open(os.path.join(web, "1k.txt"), "wb") as f:
        f.write((b"0123456789abcdef" * 64))
    # Small files of the counted downloads (1 and 17 MiB), and the one
    # fetched during a /rest load (64 MiB).
    for n in (1, 17, 64):
        path = os.path.join(web, f"{n}m.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(os.urandom(n * MiB))
    big = os.path.join(web, "256m.bin")
    if not os.path.exists(big) or os.path.getsize(big) != 256 * MiB:
        block = os.urandom(MiB)
        with open(big, "wb") as f:
            for _ in range(256):
                f.write(block)
    # Peers whose workers drop privileges must be able to read the files.
    for d in (os.path.dirname(web), web):
        os.chmod(d, 0o755)


WORKLOADS = ["rest", "static", "download", "upload", "memory", "idle", "ws", "dlrest", "dlui", "counts",
             "micro"]
QUICK_WORKLOADS = [w for w in WORKLOADS if w != "counts"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--peer-port", type=int, default=18090)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", help="comma-separated workloads: " + ",".join(WORKLOADS))
    ap.add_argument("--json")
    ap.add_argument("--tools", help="build folder of the load client and the 2 KiB loop "
                    "(default: --build)")
    ap.add_argument("--no-burst", action="store_true", help="skip the wrk runs")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=BUILD:PORT, another build of the service to measure beside it")
    args = ap.parse_args()
    if args.only is None:
        args.only = ",".join(QUICK_WORKLOADS if args.quick else WORKLOADS)
    prepare(os.path.join(args.dir, "web_root"))
    b = Bench(args)
    print(f"server core {SERVER_CPU}, load generator cores {CLIENT_CPUS}; "
          f"the service's stdout (its debug log and progress lines) goes to /dev/null")
    t0 = time.time()
    try:
        for w in args.only.split(","):
            getattr(b, "w_" + w)()
    finally:
        for s in list(Server.running):
            s.stop()
    b.summary()
    print(f"\n(benchmark time {time.time() - t0:.0f} s)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": b.results, "targets": b.targets}, f, indent=1, default=str)


if __name__ == "__main__":
    main()
