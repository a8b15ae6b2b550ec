"""Shared pieces of the attack tests: the executables under test, many
attacking sockets opened without blocking, probes from a second address and
samples of the service's resident memory.

The attacks come from 127.0.0.1 (or from a range of 127.0.x.y addresses where
a test needs more connections than one address may hold); every probe comes
from 127.0.0.2, which the service counts as another client.
"""

import errno
import os
import resource
import select
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import (Reader, connect_from, device_of, open_fds, sanitized,  # noqa: E402,F401
                     vm_rss)
from wsframes import Peer, frame, upgrade_request  # noqa: E402,F401

# The executable with timeouts of a second or two, and the one with the
# device's own defaults (30 s and 60 s timeouts).
SHORT = os.environ.get("TQ_SERVICE_SHORT", "")
DEFAULTS = os.environ.get("TQ_SERVICE", "")

ATTACKER = "127.0.0.1"
PROBER = "127.0.0.2"
REST = b"GET /rest HTTP/1.1\r\n\r\n"
REST_BODY = b'{"result": 123}\n'
MIB = 1 << 20

# The figures of the short executable (milliseconds, bytes).
FIRST_BYTE_MS, HEAD_MS, BODY_MS, SEND_MS, KEEPALIVE_MS = 1000, 1000, 2000, 2000, 2000
POLL_MS = 50
PER_ADDRESS = 32
BUDGET = 16 * MIB


def require(exe, heavy=False):
    """Skips unless the build has the short executable (the attack suite's
    marker) and the one the test runs. Heavy tests assert figures of the
    device's own build (latencies under a flood): they skip under an
    emulator and for a sanitizer build at -O0, whose every request costs
    many times as much."""
    if not SHORT:
        raise unittest.SkipTest("TQ_SERVICE_SHORT is not set")
    if not exe:
        raise unittest.SkipTest("the executable under test is not set")
    if heavy and harness.WRAPPER:
        raise unittest.SkipTest("too heavy under " + harness.WRAPPER)
    if heavy and sanitized(exe):
        raise unittest.SkipTest("figures of the optimised build only")


def raise_nofile():
    """Lifts this process's descriptor limit to its hard limit; returns the
    soft limit it had."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else hard
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return soft


def sources(count, net=1):
    """count attacking addresses 127.0.<net>.1 and up."""
    return [f"127.0.{net}.{i}" for i in range(1, count + 1)]


def close_all(socks):
    """Closes attacking sockets at once (a reset, no TIME_WAIT left behind)."""
    for s in socks:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()
    socks.clear()


def open_many(port, n, addrs, batch=4, settle=0.1, within=8.0):
    """Opens n connections from the given addresses in turn, batch by batch
    with non-blocking connects; waits up to `settle` seconds for each batch.
    Small batches keep the test's own connects from queueing up behind
    each other in the listener's backlog. Some connects may stay pending and some are refused by the
    service: all are returned, to be closed by close_all. Opening stops
    after `within` seconds, so that a service that cannot keep up does not
    make the test run long."""
    socks = []
    stop = time.monotonic() + within
    for start in range(0, n, batch):
        if time.monotonic() > stop:
            break
        pending = {}
        for i in range(start, min(n, start + batch)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            socks.append(s)
            try:
                s.bind((addrs[i % len(addrs)], 0))
            except OSError:
                continue
            err = s.connect_ex(("127.0.0.1", port))
            if err in (0, errno.EINPROGRESS):
                pending[s.fileno()] = s
        poller = select.poll()
        for fd in pending:
            poller.register(fd, select.POLLOUT)
        deadline = time.monotonic() + settle
        while pending and time.monotonic() < deadline:
            for fd, _ in poller.poll(max(1, int((deadline - time.monotonic()) * 1000))):
                poller.unregister(fd)
                pending.pop(fd, None)
    return socks


def connected(socks):
    """The sockets whose connect completed and that are still open."""
    out = []
    for s in socks:
        if s.fileno() < 0:
            continue
        try:
            s.getpeername()
        except OSError:
            continue
        out.append(s)
    return out


def send_each(socks, data):
    """Sends data on every socket that takes it; returns how many did."""
    n = 0
    for s in socks:
        try:
            if s.send(data) > 0:
                n += 1
        except OSError:
            pass
    return n


def probe_once(port, timeout=3.0):
    """One GET /rest on a new connection from the probe address: (ok,
    seconds, error text)."""
    t = time.monotonic()
    try:
        with connect_from(port, PROBER, timeout) as s:
            s.sendall(REST)
            r = Reader(s, timeout).response()
        ok = r.status == 200 and r.body == REST_BODY
        return ok, time.monotonic() - t, "" if ok else f"status {r.status}"
    except (OSError, EOFError) as e:
        return False, time.monotonic() - t, repr(e)


class Prober:
    """Probes the service one after another in a thread, each on a new
    connection from the probe address, until stopped."""

    def __init__(self, port, gap=0.05):
        self.port, self.gap = port, gap
        self.results = []  # (phase, ok, seconds, error)
        self.phase = "before"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            ok, secs, err = probe_once(self.port)
            self.results.append((self.phase, ok, secs, err))
            self._stop.wait(self.gap)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def bad(self, limit):
        """The probes that failed or took longer than limit seconds."""
        return [r for r in self.results if not r[1] or r[2] > limit]

    def summary(self, limit):
        """A line about the failed or slow probes, for an assertion message."""
        bad = self.bad(limit)
        worst = max((r[2] for r in self.results), default=0.0)
        errors = sorted({r[3] for r in bad if r[3]})[:3]
        return (f"{len(bad)} of {len(self.results)} probes failed or took over {limit} s "
                f"(slowest {worst:.3f} s; {', '.join(errors) or 'no errors'})")


class RssSampler:
    """Samples the resident memory of a process every 20 ms in a thread."""

    def __init__(self, pid, every=0.02):
        self.pid, self.every = pid, every
        self.samples = []  # (monotonic time, bytes)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            rss = vm_rss(self.pid)
            if rss is not None:
                self.samples.append((time.monotonic(), rss))
            self._stop.wait(self.every)

    def peak(self, since=0.0):
        return max((b for t, b in self.samples if t >= since), default=0)

    def stop(self):
        self._stop.set()
        self._thread.join()


def idle_rss(dev, requests=20):
    """The service's resident memory once it has served a few probes (the
    allocations every request makes are counted in)."""
    for _ in range(requests):
        probe_once(dev.port)
    time.sleep(0.2)
    return vm_rss(dev.proc.pid)


def logged(log, text):
    """Lines of the log that contain text, with those its statement held
    back and counted in a "N similar lines suppressed" line."""
    n, sites = 0, set()
    for line in log.splitlines():
        if text in line:
            n += 1
            sites.add(line[:40].split()[2])
    for line in log.splitlines():
        if line.endswith(" similar lines suppressed") and line[:40].split()[2] in sites:
            n += int(line[40:].split()[0])
    return n


def percentile(values, fraction):
    values = sorted(values)
    if not values:
        return 0.0
    return values[min(len(values) - 1, int(fraction * len(values)))]


def ws_open(port, source=PROBER, timeout=5.0):
    """A WebSocket connection to the command channel from the given
    address, after its handshake: a Peer."""
    s = connect_from(port, source, timeout)
    s.sendall(upgrade_request(host=None))
    reader = Reader(s, timeout)
    r = reader.response()
    if r.status != 101:
        s.close()
        raise EOFError(f"WebSocket handshake answered {r.status}")
    return Peer.over(s, reader)
