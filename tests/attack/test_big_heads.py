"""300 connections that each start a 3 MB request head within a second, from
ten addresses (30 each, under the per-address limit, so that every one of
them gets its head read). The service refuses each head at 16 KiB and keeps
all of its buffers within its budget: a client from another address goes on
being answered fast, resident memory stays within the budget of the idle
figure and comes back to it once the attackers have gone."""

import errno
import select
import threading
import time
import unittest

from attack import (BUDGET, MIB, PROBER, REST, REST_BODY, SHORT, Reader, RssSampler,
                    close_all, connect_from, device_of, idle_rss, open_many, percentile,
                    require, sources, vm_rss)

N = 300
HEAD_BYTES = 3_000_000
ATTACK_SECONDS = 3.0   # the attackers send for this long at most
P99 = 0.050            # seconds
OVER_BUDGET = 2 * MIB  # resident memory may exceed idle + budget by this
SETTLED = 1 * MIB      # and is back within this of idle
SETTLE_SECONDS = 2.0


class KeepAliveProbe:
    """GET /rest one after another on one connection from the probe address;
    a closed connection is opened again (and counted)."""

    def __init__(self, port):
        self.port, self.sock, self.reader = port, None, None
        self.times, self.failures = [], []

    def once(self):
        t = time.monotonic()
        try:
            if self.sock is None:
                self.sock = connect_from(self.port, PROBER, 2.0)
                self.reader = Reader(self.sock, 2.0)
            self.sock.sendall(REST)
            r = self.reader.response()
            if r.status != 200 or r.body != REST_BODY:
                raise EOFError(f"status {r.status}")
        except (OSError, EOFError) as e:
            self.failures.append(repr(e))
            self.close()
        self.times.append(time.monotonic() - t)

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def attack(port):
    """Opens the attackers and sends their heads for ATTACK_SECONDS at most
    (the probe runs in its own thread meanwhile); returns (attackers
    connected, 431 answers)."""
    head = memoryview(b"GET /rest HTTP/1.1\r\nX-Fill: " + b"a" * HEAD_BYTES)
    socks = open_many(port, N, sources(10, net=2), batch=4, settle=0.05, within=1.0)
    try:
        sent = {s.fileno(): 0 for s in socks if s.fileno() >= 0}
        by_fd = {s.fileno(): s for s in socks if s.fileno() >= 0}
        poller = select.poll()
        for fd in by_fd:
            poller.register(fd, select.POLLOUT | select.POLLIN)
        connected, refused = set(), 0
        end = time.monotonic() + ATTACK_SECONDS
        while by_fd and time.monotonic() < end:
            for fd, ev in poller.poll(5):
                s = by_fd[fd]
                try:
                    if ev & select.POLLIN:
                        if b" 431 " in s.recv(4096)[:16]:
                            refused += 1
                        raise ConnectionResetError(errno.ECONNRESET, "answered")
                    if sent[fd] < len(head):
                        sent[fd] += s.send(head[sent[fd]:sent[fd] + 65536])
                        connected.add(fd)
                    else:
                        poller.modify(fd, select.POLLIN)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    poller.unregister(fd)
                    del by_fd[fd]
        return len(connected), refused
    finally:
        close_all(socks)


def probing(probe, stop):
    """Probes one after another until stop is set, at least 100 times, so
    that the 99th percentile means something even when the service refuses
    every head faster than that."""
    while not stop.is_set() or len(probe.times) < 100:
        probe.once()


class BigHeads(unittest.TestCase):
    def setUp(self):
        require(SHORT, heavy=True)

    def test_300_heads_of_3_mb(self):
        with device_of(SHORT) as dev:
            idle = idle_rss(dev)
            probe = KeepAliveProbe(dev.port)
            sampler = RssSampler(dev.proc.pid)
            stop = threading.Event()
            prober = threading.Thread(target=probing, args=(probe, stop))
            try:
                prober.start()
                attackers, refused = attack(dev.port)
                stop.set()
                prober.join()
                gone = time.monotonic()
                during = list(probe.times)
                settled = None
                while time.monotonic() < gone + SETTLE_SECONDS:
                    rss = vm_rss(dev.proc.pid)
                    if rss is not None and rss <= idle + SETTLED:
                        settled = time.monotonic() - gone
                        break
                    time.sleep(0.02)
            finally:
                sampler.stop()
                probe.close()
            peak = sampler.peak()
            what = f"{attackers} attackers sent, {refused} answers 431 seen"
            self.assertEqual(probe.failures, [], what)
            self.assertLess(percentile(during, 0.99), P99,
                            f"/rest p99 over {len(during)} probes; {what}")
            self.assertLessEqual(peak - idle, BUDGET + OVER_BUDGET,
                                 f"resident memory {idle} bytes idle, {peak} at peak; {what}")
            self.assertIsNotNone(settled, f"resident memory {vm_rss(dev.proc.pid)} bytes "
                                          f"{SETTLE_SECONDS} s after the attack, {idle} idle")
            self.assertGreaterEqual(len(during), 100, what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
