#!/usr/bin/env python3
"""Soak test: mixed traffic against the real service for a given time while
its resident memory and open descriptors are sampled once a second and
/rest is probed from a second address.

The traffic: keep-alive GETs, ranged downloads, uploads, WebSocket echo,
connections dropped mid-request, malformed requests, and now and then one of
the attacks of tests/attack (silent sockets, heads sent a byte at a time,
huge heads, idle keep-alive connections, a stalled upload; and from 35
addresses idle WebSockets, partial heads and slow readers). Every answer
that arrives is checked.

The start and the end figures are taken at quiet moments (traffic paused and
its connections closed), the start one after a warm-up; the run fails when a
probe failed, an answer was wrong, the service died, or its resident memory
or descriptors at the end are not within 5 % of the start.

    bench/soak.py --seconds 1800 --exe build/app/device-service-short
"""

import argparse
import os
import random
import socket
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
import attack  # noqa: E402
from attack import (ATTACKER, REST, REST_BODY, Reader, close_all, connect_from,  # noqa: E402
                    connected, open_fds, open_many, percentile, probe_once, send_each,
                    vm_rss, ws_open)
import harness  # noqa: E402
from wsframes import Peer, frame  # noqa: E402

FILE_SIZE = 1 << 20
FILE = bytes(i % 251 for i in range(FILE_SIZE))
# The ordinary traffic comes from an address of its own: the attacks (from
# 127.0.0.1) fill that address's share of connections, not the traffic's.
TRAFFIC = "127.0.0.3"
PROBE_LIMIT = 1.0  # a probe slower than this counts as failed
TOLERANCE = 0.05


class Run:
    """What the workers share: the service, the clock, the counts."""

    def __init__(self, dev, seconds):
        self.dev, self.port = dev, dev.port
        self.stop = threading.Event()
        self.resume = threading.Event()
        self.resume.set()
        self.lock = threading.Lock()
        self.counts = {}  # kind -> [ok, dropped, wrong]
        self.wrong = []   # the first few wrong answers
        self.probes = []  # (ok, seconds)
        self.samples = []  # (seconds since start, rss, fds)
        self.workers = 0
        self.parked = 0    # workers that have closed their sockets for a pause

    def count(self, kind, what, detail=""):
        with self.lock:
            c = self.counts.setdefault(kind, [0, 0, 0])
            c[("ok", "dropped", "wrong").index(what)] += 1
            if what == "wrong" and len(self.wrong) < 10:
                self.wrong.append(f"{kind}: {detail}")

    def paused(self):
        """True while traffic is paused for a quiet sample."""
        return not self.resume.is_set()


def worker(run, kind, step, gap):
    """Calls step(run, conns) until the run ends; conns holds the worker's
    open sockets, closed whenever traffic pauses."""
    conns = {}

    def close():
        for s in conns.values():
            if isinstance(s, (socket.socket, Peer)):
                s.close()
        conns.clear()
    with run.lock:
        run.workers += 1
    while not run.stop.is_set():
        if run.paused():
            close()
            with run.lock:
                run.parked += 1
            while run.paused() and not run.stop.is_set():
                run.resume.wait(0.1)
            with run.lock:
                run.parked -= 1
            continue
        try:
            what, detail = step(run, conns)
        except (OSError, EOFError) as e:
            what, detail = "dropped", repr(e)
            close()
        run.count(kind, what, detail)
        run.stop.wait(gap)
    close()


def keep_alive_gets(run, conns):
    if "s" not in conns:
        conns["s"] = connect_from(run.port, TRAFFIC, 5)
        conns["r"] = Reader(conns["s"], 5)
    path, want = random.choice([(b"/rest", REST_BODY), (b"/small.txt", b"small\n"),
                                (b"/device/info", b'{"name":"velmor","version":"001"}\n')])
    conns["s"].sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path)
    r = conns["r"].response()
    return ("ok", "") if (r.status, r.body) == (200, want) else ("wrong", f"{path} {r.status}")


def ranged_downloads(run, conns):
    a = random.randrange(FILE_SIZE)
    b = min(FILE_SIZE - 1, a + random.randrange(1, 300_000))
    with connect_from(run.port, TRAFFIC, 5) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nRange: bytes=%d-%d\r\n\r\n" % (a, b))
        r = Reader(s, 5).response()
    ok = r.status == 206 and r.body == FILE[a:b + 1]
    return ("ok", "") if ok else ("wrong", f"bytes {a}-{b}: {r.status}, {len(r.body)} bytes")


def uploads(run, conns):
    body = os.urandom(random.randrange(1, 200_000))
    with connect_from(run.port, TRAFFIC, 5) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        r = Reader(s, 5).response()
    if r.status == 200 and r.body == b"ok\n":
        return "ok", ""
    if r.status == 409:  # another upload (a stalled one) holds the receiver
        return "dropped", "409"
    return "wrong", f"{r.status} {r.body[:40]!r}"


def websocket_echo(run, conns):
    if "ws" not in conns:
        conns["ws"] = ws_open(run.port, TRAFFIC)
    payload = os.urandom(random.choice([1, 100, 1000, 70_000]))
    conns["ws"].send(frame(2, payload))
    got = conns["ws"].recv_frame()
    return ("ok", "") if got == (0x82, payload) else ("wrong", f"echo of {len(payload)} bytes")


def dropped_mid_request(run, conns):
    cut = random.choice([
        b"GET /big.bin HTTP/1.1\r\nHo",
        b"POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"G1 X1\n" * 50,
        b"POST /rest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
        b"GET /big.bin HTTP/1.1\r\n\r\n",  # a download left unread
    ])
    s = connect_from(run.port, TRAFFIC, 5)
    s.sendall(cut)
    time.sleep(0.05)
    close_all([s])
    return "ok", ""


def malformed(run, conns):
    req = random.choice([
        b"GET /rest HTTP/1.1\r\nX: a\x01b\r\n\r\n",
        b"NONSENSE\r\n\r\n",
        b"GET /rest HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        b"GET /rest HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        b"POST /rest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"GET /rest HTTP/9.9\r\n\r\n",
        b"\r\n\r\n\r\n",
    ])
    with connect_from(run.port, TRAFFIC, 5) as s:
        s.sendall(req)
        harness.recv_until_closed(s, 3)
    return "ok", ""


# The attacks from many addresses come from 127.0.9.1 and up.
MANY = attack.sources(35, 9)


def many_addresses(run, name):
    """One of the attacks from 35 addresses (idle WebSockets that answer
    pings, partial heads, downloads read a little at a time), 70 to 105
    connections, held for a few seconds; returns its sockets."""
    if name == "many idle WebSockets":
        socks = []
        for addr in MANY * 2:
            try:
                socks.append(ws_open(run.port, addr).sock)
            except (OSError, EOFError):
                pass
        return socks, lambda live: [s.send(frame(10, b"")) for s in live if s.recv(4096)]
    if name == "many partial heads":
        socks = open_many(run.port, 3 * len(MANY), MANY)
        send_each(connected(socks), b"GET /rest HTTP/1.1\r\nX-Slow: a")
        return socks, lambda live: None
    socks = open_many(run.port, 2 * len(MANY), MANY)
    send_each(connected(socks), b"GET /big.bin HTTP/1.1\r\n\r\n")
    return socks, lambda live: [s.recv(16384) for s in live]


def hold_many(run, name):
    socks, step = many_addresses(run, name)
    try:
        for s in socks:
            s.setblocking(False)
        for _ in range(6):
            if run.stop.wait(0.5) or run.paused():
                break
            for s in connected(socks):
                try:
                    step([s])
                except OSError:
                    pass
    finally:
        close_all(socks)
    return "ok", name


def attacks(run, conns):
    """One of the attacks at a small scale, held for a few seconds."""
    name = random.choice(["silent", "slow head", "huge head", "idle keep-alive", "stalled upload",
                          "many idle WebSockets", "many partial heads", "many slow readers"])
    if name.startswith("many"):
        return hold_many(run, name)
    socks = []
    try:
        if name == "huge head":
            socks = open_many(run.port, 5, [ATTACKER])
            for s in connected(socks):
                s.setblocking(True)
                s.settimeout(2)
                try:
                    s.sendall(b"GET /rest HTTP/1.1\r\nX-Fill: " + b"a" * 1_000_000)
                except OSError:
                    pass  # refused part-way, as it should be
        else:
            socks = open_many(run.port, 40 if name != "stalled upload" else 1, [ATTACKER])
            live = connected(socks)
            if name == "idle keep-alive":
                send_each(live, REST)
            elif name == "stalled upload":
                send_each(live, b"POST /upload HTTP/1.1\r\nContent-Length: 99999\r\n\r\nG1")
            for k in range(6):
                if run.stop.wait(0.5) or run.paused():
                    break
                if name == "slow head":
                    send_each(live, b"GET /rest HTTP/1.1\r\nX-Slow: aaaa"[k:k + 1])
    finally:
        close_all(socks)
    return "ok", name


def prober(run):
    while not run.stop.is_set():
        ok, secs, _ = probe_once(run.port, 3.0)
        with run.lock:
            run.probes.append((ok and secs <= PROBE_LIMIT, secs))
        run.stop.wait(0.2)


def sampler(run, t0):
    pid = run.dev.proc.pid
    while not run.stop.wait(1.0):
        rss, fds = vm_rss(pid), open_fds(pid)
        if rss is not None:
            run.samples.append((time.monotonic() - t0, rss, fds))


def quiet_sample(run):
    """Pauses traffic, waits until every worker has closed its sockets and
    the service's descriptors have settled, samples (rss, fds, what the
    descriptors are), resumes."""
    run.resume.clear()
    pid = run.dev.proc.pid
    end = time.monotonic() + 15
    while run.parked < run.workers and time.monotonic() < end:
        time.sleep(0.05)
    last, since = None, time.monotonic()
    while time.monotonic() < end:
        now = open_fds(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0:
            break
        time.sleep(0.05)
    sample = vm_rss(pid), open_fds(pid), descriptors(pid)
    run.resume.set()
    return sample


def descriptors(pid):
    """What the process's descriptors are open on."""
    out = []
    try:
        for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
            try:
                out.append(f"{fd}:{os.readlink(f'/proc/{pid}/fd/{fd}')}")
            except OSError:
                pass
    except OSError:
        pass
    return out


def setup(dev):
    with open(dev.path("web_root", "big.bin"), "wb") as f:
        f.write(FILE)
    with open(dev.path("web_root", "small.txt"), "wb") as f:
        f.write(b"small\n")


def main():
    default_exe = os.path.join(ROOT, "build", "app", "device-service-short")
    if not os.path.exists(default_exe):
        default_exe = os.path.join(ROOT, "build", "app", "device-service-e2e")
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--exe", default=default_exe)
    args = ap.parse_args()
    attack.raise_nofile()

    dev = harness.device_of(args.exe, setup)
    run = Run(dev, args.seconds)
    t0 = time.monotonic()
    kinds = [("keep-alive GET", keep_alive_gets, 0.005), ("ranged download", ranged_downloads, 0.02),
             ("upload", uploads, 0.1), ("WebSocket echo", websocket_echo, 0.01),
             ("dropped mid-request", dropped_mid_request, 0.1), ("malformed", malformed, 0.1),
             ("attack", attacks, 2.0)]
    threads = [threading.Thread(target=worker, args=(run, k, f, g), daemon=True) for k, f, g in kinds]
    threads += [threading.Thread(target=prober, args=(run,), daemon=True),
                threading.Thread(target=sampler, args=(run, t0), daemon=True)]
    for t in threads:
        t.start()
    warm_up = min(5.0, args.seconds / 4)
    time.sleep(warm_up)
    start = quiet_sample(run)
    time.sleep(max(0.0, t0 + args.seconds - time.monotonic()))
    end = quiet_sample(run)
    run.stop.set()
    for t in threads:
        t.join(10)
    alive = dev.proc.poll() is None
    try:
        dev.stop()
    except AssertionError as e:
        print(e)
    return report(run, start, end, alive, time.monotonic() - t0)


def report(run, start, end, alive, took):
    rss = [s[1] for s in run.samples] + [start[0], end[0]]
    fds = [s[2] for s in run.samples if s[2] is not None] + [start[1], end[1]]
    print(f"\nsoak of {took:.0f} s (start and end taken with traffic paused)")
    print(f"{'':14}{'start':>10}{'min':>10}{'max':>10}{'end':>10}")
    print(f"{'RSS (KiB)':14}{start[0] // 1024:>10}{min(rss) // 1024:>10}"
          f"{max(rss) // 1024:>10}{end[0] // 1024:>10}")
    print(f"{'descriptors':14}{start[1]:>10}{min(fds):>10}{max(fds):>10}{end[1]:>10}")
    ok = [s for good, s in run.probes if good]
    failed = len(run.probes) - len(ok)
    times = [s for _, s in run.probes]
    print(f"probes: {len(ok)} ok, {failed} failed; p50 {percentile(times, 0.5) * 1000:.1f} ms, "
          f"p99 {percentile(times, 0.99) * 1000:.1f} ms")
    print(f"{'traffic':22}{'ok':>8}{'dropped':>9}{'wrong':>7}")
    for kind, (n_ok, dropped, wrong) in run.counts.items():
        print(f"{kind:22}{n_ok:>8}{dropped:>9}{wrong:>7}")
    for line in run.wrong:
        print("wrong answer:", line)
    if start[1] != end[1]:
        print("descriptors at the start:", " ".join(start[2]))
        print("descriptors at the end:  ", " ".join(end[2]))

    problems = []
    if not alive:
        problems.append("the service died")
    if failed or not run.probes:
        problems.append(f"{failed} probes failed")
    if run.wrong:
        problems.append("wrong answers")
    for name, a, b in [("resident memory", start[0], end[0]), ("descriptors", start[1], end[1])]:
        if a is None or b is None or abs(b - a) > TOLERANCE * a:
            problems.append(f"{name} went from {a} to {b}")
    print("soak: " + ("ok" if not problems else "FAILED: " + "; ".join(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
