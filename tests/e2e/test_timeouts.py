"""Timeouts and the limits of what one client may hold, against the real
service: TQ_SERVICE_SHORT (timeouts of a second or two) for the timeouts,
TQ_SERVICE (the device's limits) for the connection limits."""

import os
import socket
import time
import unittest

import harness
from harness import Device, Reader, get, recv_until_closed, sanitized
from wsframes import Peer, frame

SHORT = os.path.abspath(os.environ["TQ_SERVICE_SHORT"]) if os.environ.get("TQ_SERVICE_SHORT") else ""
POLL = 0.05
# Under qemu-user every turn of the loop is slower.
SLACK = 1.0 if harness.WRAPPER else 0.3


def closed_after(sock, timeout=15):
    """Seconds until the service closes sock, and what came before."""
    start = time.monotonic()
    data = recv_until_closed(sock, timeout)
    return time.monotonic() - start, data


def keep_alive(dev, addr):
    """A connection from addr that made one request and stays idle."""
    s = dev.connect_from(addr)
    s.sendall(b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    r = Reader(s).response()
    assert r.status == 200, r.status
    return s


def big_file(dev):
    with open(dev.path("web_root", "big.bin"), "wb") as f:
        f.write(b"b" * (8 << 20))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Timeouts(unittest.TestCase):
    def setUp(self):
        self.dev = Device(big_file, service=SHORT)

    def tearDown(self):
        self.dev.stop()

    def assert_fires(self, elapsed, timeout):
        self.assertGreaterEqual(elapsed, timeout - POLL)
        self.assertLessEqual(elapsed, timeout + POLL + 0.1 * timeout + SLACK)

    def test_each_timeout_fires_on_time(self):
        cases = [
            ("silent connection", b"", 1.0, b"", "first byte timeout"),
            ("partial head", b"GET /rest HTTP/1.1\r\nHo", 1.0, b"HTTP/1.1 408 Request Timeout\r\n"
             b"Connection: close\r\n", "head timeout"),
            ("stalled body", b"POST /rest HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", 2.0, b"", "body timeout"),
        ]
        for what, sent, timeout, reply, line in cases:
            with self.subTest(what):
                s = self.dev.connect()
                if sent:
                    s.sendall(sent)
                elapsed, data = closed_after(s)
                self.assert_fires(elapsed, timeout)
                self.assertTrue(data.startswith(reply), data[:80])
                self.assertIn(line, self.dev.stdout())

    def test_keep_alive_closes_after_idle_time(self):
        s = self.dev.connect()
        s.sendall(b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reader = Reader(s)
        self.assertEqual(reader.response().status, 200)
        elapsed, data = closed_after(s)
        self.assert_fires(elapsed, 2.0)
        self.assertEqual(data, reader.buf[:0])

    def test_stalled_upload_aborts_and_frees_the_upload(self):
        s = self.dev.connect()
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b"G" * 1000)
        elapsed, _ = closed_after(s)
        self.assert_fires(elapsed, 2.0)
        self.assertIn("body timeout", self.dev.stdout())
        body = b"G1 X0\n"
        r = harness.request(self.dev, b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        self.assertEqual(r.status, 200)

    def test_reader_that_takes_nothing_is_closed(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.dev.port))
        self.dev.sockets.append(s)
        start = time.monotonic()
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        # Nothing is read until the service gives up; the kernel's buffers
        # fill within a moment of the request.
        deadline = time.monotonic() + 15
        while "send timeout" not in self.dev.stdout() and time.monotonic() < deadline:
            time.sleep(0.02)
        elapsed = time.monotonic() - start
        self.assertIn("send timeout", self.dev.stdout())
        self.assert_fires(elapsed, 2.0)

    def test_idle_websocket_is_pinged_and_closed_with_1001_when_it_answers_nothing(self):
        # Idle 1 s: a ping; then 1 s without an answer: close 1001. A peer
        # that answers each ping stays, past every other timeout.
        answering = Peer(self.dev)
        silent = Peer(self.dev)
        self.assertEqual((answering.handshake.status, silent.handshake.status), (101, 101))
        start = time.monotonic()
        for _ in range(3):
            self.assertEqual(answering.recv_frame(), (0x89, b""))
            answering.send(frame(10, b""))
        self.assertGreaterEqual(time.monotonic() - start, 3.0 - POLL)
        self.assertEqual(silent.recv_frame(), (0x89, b""))
        self.assertEqual(silent.recv_frame(), (0x88, b"\x03\xe9"))
        _, rest = closed_after(silent.sock)
        self.assertEqual(rest, b"")
        self.assertIn("no answer to a ping: close 1001", self.dev.stdout())
        answering.send(frame(1, b"still here"))
        self.assertEqual(answering.recv_frame(), (0x81, b"still here"))


class ConnectionLimits(unittest.TestCase):
    def test_per_address_limit_leaves_other_addresses_served(self):
        with Device() as dev:
            held = [keep_alive(dev, "127.0.0.1") for _ in range(32)]
            for _ in range(5):
                s = dev.connect_from("127.0.0.1")
                self.assertEqual(recv_until_closed(s, 5), b"")
            other = dev.connect_from("127.0.0.2")
            other.sendall(b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(Reader(other).response().status, 200)
            self.assertEqual(dev.stdout().count("more than 32 connections"), 1)
            self.assertEqual(len(held), 32)

    def test_idle_connections_never_lock_a_client_out(self):
        # 64 descriptors: about 58 connections. 90 idle ones from three
        # addresses, then a new client is still served.
        with Device(nofile=64) as dev:
            for i in range(90):
                keep_alive(dev, "127.0.0.%d" % (1 + i % 3))
            for attempt in range(3):
                s = dev.connect_from("127.0.0.4")
                s.sendall(b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(Reader(s).response().status, 200)
            self.assertIn("closed for a new connection", dev.stdout())


class Memory(unittest.TestCase):
    def test_buffers_stay_within_the_budget_and_memory_comes_back(self):
        if harness.WRAPPER or not harness.SERVICE or sanitized(harness.SERVICE):
            self.skipTest("resident memory of the native, unsanitized build only")
        with Device() as dev:
            for _ in range(3):
                get(dev, "/rest")
            idle = rss_kib(dev.proc.pid)
            # Ten bodies that gather in memory and never end, 2.5 MB each:
            # more than the 16 MiB budget together.
            socks = [dev.connect_from("127.0.0.%d" % (1 + i % 3)) for i in range(10)]
            size = 2500 * 1024
            junk = b"POST /rest HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (size + 1) + b"h" * size
            peak = 0
            for s in socks:
                try:
                    s.sendall(junk)
                except OSError:
                    pass  # failed by the budget while sending
                peak = max(peak, rss_kib(dev.proc.pid))
            time.sleep(0.5)
            peak = max(peak, rss_kib(dev.proc.pid))
            self.assertIn("buffer budget exceeded", dev.stdout())
            self.assertLessEqual(peak - idle, 16 * 1024 + 2048)
            for s in socks:
                s.close()
            dev.sockets.clear()
            time.sleep(2.0)
            self.assertLessEqual(rss_kib(dev.proc.pid) - idle, 1024)
            self.assertEqual(get(dev, "/rest").status, 200)


if __name__ == "__main__":
    unittest.main()
