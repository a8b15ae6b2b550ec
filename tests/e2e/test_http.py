"""HTTP correctness of the real service over loopback sockets: HEAD answers,
refused framing, requests without a body, 100 Continue, persistence of
HTTP/1.0 and Connection: close, and the bound on request heads."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import WRAPPER, Device, Reader, get, recv_until_closed, write_program

REST = b'HTTP/1.1 200 OK\r\nContent-Length: 16         \r\n\r\n{"result": 123}\n'
BAD = (b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
       b"Content-Length: 12         \r\n\r\nBad request\n")


def web_root(dev):
    os.makedirs(dev.path("web_root", "sub"))
    with open(dev.path("web_root", "a.txt"), "wb") as f:
        f.write(b"hello")
    with open(dev.path("web_root", "sub", "b.txt"), "wb") as f:
        f.write(b"b")
    os.mkdir(dev.path("web_root", "d\r"))


def exchange(dev, raw, until_closed=True):
    """Sends raw bytes on a new connection; everything the service sends
    until it closes."""
    with dev.connect() as s:
        s.sendall(raw)
        return recv_until_closed(s, timeout=5) if until_closed else s.recv(65536)


def recv_exactly(sock, n, timeout=5):
    """Up to n bytes: fewer only when the service closes first."""
    sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


class Head(unittest.TestCase):
    def test_head_of_every_kind_of_response_then_a_pipelined_get(self):
        with Device(web_root) as dev:
            etag = get(dev, "/a.txt").header("Etag")
            cases = [  # name, target and headers
                ("404", "/missing", ""),
                ("304", "/a.txt", f"If-None-Match: {etag}\r\n"),
                ("route", "/rest", ""),
                ("device info", "/device/info", ""),
                ("listing", "/sub/", ""),
                ("redirect", "/sub", ""),
                ("file", "/a.txt", ""),
            ]
            for name, target, headers in cases:
                with self.subTest(name), dev.connect() as s:
                    s.sendall(f"GET {target} HTTP/1.1\r\n{headers}\r\n".encode())
                    want = Reader(s).response().head + REST
                    s.sendall(f"HEAD {target} HTTP/1.1\r\n{headers}\r\n".encode()
                              + b"GET /rest HTTP/1.1\r\n\r\n")
                    self.assertEqual(recv_exactly(s, len(want)), want)
                    # The connection stays; a body behind the HEAD answer
                    # would show here.
                    s.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
                    self.assertEqual(recv_exactly(s, len(REST)), REST)

    def test_redirect_never_ends_its_location_line_early(self):
        # A request line without a protocol leaves the CR in the target.
        with Device(web_root) as dev:
            self.assertEqual(exchange(dev, b"GET /d\r\n\r\n", until_closed=False),
                             b"HTTP/1.1 301 Moved\r\nLocation: /d%0D/\r\nContent-Length: 0\r\n\r\n")


class Framing(unittest.TestCase):
    def test_malformed_framing_is_refused_and_closes(self):
        rows = [
            ("two lengths", b"POST /rest HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
            ("length and chunked",
             b"POST /rest HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            ("other coding", b"POST /rest HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"),
            ("no colon", b"GET /rest HTTP/1.1\r\nHost\r\n\r\n"),
            ("folded", b"GET /rest HTTP/1.1\r\nA: b\r\n c\r\n\r\n"),
            ("bare CR", b"GET /rest HTTP/1.1\r\nA: b\rContent-Length: 2\r\n\r\nab"),
            ("bare CR in the target", b"GET /sub\rX: y HTTP/1.1\r\n\r\n"),
            ("unusable length", b"POST /rest HTTP/1.1\r\nContent-Length: 1x\r\n\r\nx"),
            ("negative length", b"POST /rest HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
            ("control byte", b"GET /rest HTTP/1.1\r\nA: \x7f\x01\r\n\r\n"),
        ]
        with Device(web_root) as dev:
            for name, raw in rows:
                with self.subTest(name):
                    self.assertEqual(exchange(dev, raw + b"GET /rest HTTP/1.1\r\n\r\n"), BAD)
            out = dev.stdout()
            for why in ("two different Content-Length values", "Content-Length with Transfer-Encoding",
                        "Transfer-Encoding other than chunked", "header line without a colon",
                        "folded header line", "bare CR in the head", "unusable Content-Length",
                        "HTTP parse:"):
                self.assertIn("bad request: " + why, out)
            self.assertNotIn("\x01", out)

    def test_head_of_16_kib_is_taken_and_longer_is_refused_with_431(self):
        def head(total):
            start = b"GET /rest HTTP/1.1\r\nX: "
            return start + b"a" * (total - len(start) - 4) + b"\r\n\r\n"
        with Device() as dev:
            self.assertEqual(exchange(dev, head(16384), until_closed=False)[:len(REST)], REST)
            with dev.connect() as s:
                s.sendall(head(17 * 1024))
                self.assertEqual(recv_until_closed(s, timeout=5),
                                 b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                 b"Connection: close\r\n"
                                 b"Content-Length: 25         \r\n\r\nRequest header too large\n")

    def test_post_without_framing_is_answered_at_once(self):
        def setup(dev):
            write_program(dev.path("hello"), "exit 0")
        with Device(setup) as dev, dev.connect(timeout=5) as s:
            s.sendall(b"POST /process/start HTTP/1.1\r\n\r\nGET /rest HTTP/1.1\r\n\r\n")
            reader = Reader(s, timeout=5)
            self.assertEqual(reader.response().body, b'{"result": 0}\n')
            self.assertEqual(reader.response().body, b'{"result": 123}\n')


class Continue(unittest.TestCase):
    def test_100_continue_comes_before_the_body(self):
        with Device() as dev, dev.connect(timeout=5) as s:
            s.sendall(b"POST /rest HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"abc")
            self.assertEqual(Reader(s).response().body, b'{"result": 123}\n')

    @unittest.skipIf(WRAPPER, "timing of curl under an emulator")
    @unittest.skipIf(not shutil.which("curl"), "curl is not installed")
    def test_curl_upload_does_not_wait_for_the_interim_answer(self):
        with Device() as dev, tempfile.NamedTemporaryFile() as f:
            f.write(os.urandom(3 * 1024 * 1024))
            f.flush()
            start = time.monotonic()
            out = subprocess.run(["curl", "-sS", "--max-time", "20", "-T", f.name,
                                  f"http://127.0.0.1:{dev.port}/upload"],
                                 capture_output=True, timeout=30)
            took = time.monotonic() - start
            self.assertEqual(out.stdout, b"ok\n", out.stderr)
            self.assertLess(took, 0.9)  # curl waits 1 s for a 100 that never comes
            f.seek(0)
            with open(dev.path("gcode.nc"), "rb") as job:
                self.assertEqual(job.read(), f.read())


class Persistence(unittest.TestCase):
    def test_connection_stays_or_closes_as_the_request_says(self):
        rows = [  # request lines after the request line, keep-alive line, closes
            (b"HTTP/1.1\r\n", False, False),
            (b"HTTP/1.1\r\nConnection: close\r\n", False, True),
            (b"HTTP/1.0\r\n", False, True),
            (b"HTTP/1.0\r\nConnection: Keep-Alive\r\n", True, False),
        ]
        with Device() as dev:
            for lines, keep_alive, closes in rows:
                with self.subTest(lines), dev.connect(timeout=5) as s:
                    s.sendall(b"GET /rest " + lines + b"\r\n")
                    line = b"Connection: keep-alive\r\n" if keep_alive else b""
                    line += b"Connection: close\r\n" if closes else b""
                    want = REST.replace(b"OK\r\n", b"OK\r\n" + line, 1)
                    reader = Reader(s, timeout=5)
                    r = reader.response()
                    self.assertEqual(r.head + r.body, want)
                    if closes:
                        self.assertTrue(reader.closed())
                    else:
                        s.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
                        r = reader.response()
                        self.assertEqual(r.head + r.body, REST)

    @unittest.skipIf(not shutil.which("ab"), "ab (apache2-utils) is not installed")
    def test_apache_bench_completes_with_and_without_keep_alive(self):
        with Device() as dev:
            for flags in ([], ["-k"]):
                with self.subTest(flags):
                    out = subprocess.run(["ab", "-q", "-n", "200", "-c", "5", "-s", "10", *flags,
                                          f"http://127.0.0.1:{dev.port}/rest"],
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertRegex(out.stdout, r"Complete requests:\s+200\n")
                    self.assertRegex(out.stdout, r"Failed requests:\s+0\n")
                    if flags:
                        self.assertRegex(out.stdout, r"Keep-Alive requests:\s+200\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
