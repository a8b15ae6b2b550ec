"""File bodies larger than one piece, which the service sends from the file
straight to the socket: the same bytes as ever for ranges, precompressed
variants and HEAD, and the same ends for a file that shrinks or grows while
it streams."""

import os
import socket
import time
import unittest

from harness import Device, Reader, get, recv_until_closed


def put(dev, rel, data):
    path = dev.path("web_root", rel)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (1000, 1000))
    return path


def slow_client(dev, raw):
    """A connection with a small receive buffer whose request is sent and
    whose head has arrived; the body waits in the socket."""
    s = dev.connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(raw)
    reader = Reader(s)
    while b"\r\n\r\n" not in reader.buf:
        reader._fill()
    time.sleep(0.2)  # the service fills what the socket takes, then waits
    return s, reader


class LargeBodies(unittest.TestCase):
    def test_whole_ranges_and_head(self):
        data = os.urandom(3 * 1024 * 1024 + 17)
        size = len(data)
        def setup(dev):
            put(dev, "big.bin", data)
        with Device(setup) as dev:
            whole = get(dev, "/big.bin")
            self.assertEqual(whole.head,
                             b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             + f'Etag: "1000.{size}"\r\nContent-Length: {size}\r\n\r\n'.encode())
            self.assertEqual(whole.body, data)
            cases = [
                ("bytes=0-99999", 206, f"bytes 0-99999/{size}", data[:100000]),
                ("bytes=70000-", 206, f"bytes 70000-{size - 1}/{size}", data[70000:]),
                (f"bytes=100-{size - 2}", 206, f"bytes 100-{size - 2}/{size}", data[100:-1]),
                (f"bytes={size}-", 416, f"bytes */{size}", b""),
            ]
            for rng, status, crange, body in cases:
                with self.subTest(rng):
                    r = get(dev, "/big.bin", f"Range: {rng}\r\n")
                    self.assertEqual((r.status, r.header("Content-Range"),
                                      int(r.header("Content-Length"))),
                                     (status, crange, len(body)))
                    self.assertTrue(r.body == body)
            with dev.connect() as s:
                s.sendall(b"HEAD /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n")
                self.assertEqual(recv_until_closed(s), whole.head.replace(
                    b"OK\r\n", b"OK\r\nConnection: close\r\n", 1))

    def test_precompressed_variant(self):
        packed = os.urandom(500000)  # stands for compressed bytes
        def setup(dev):
            put(dev, "app.js.gz", packed)
        with Device(setup) as dev:
            r = get(dev, "/app.js")
            self.assertEqual((r.header("Content-Encoding"), r.header("Content-Type")),
                             ("gzip", "text/javascript; charset=utf-8"))
            self.assertTrue(r.body == packed)

    def test_file_that_shrinks_while_it_streams(self):
        data = os.urandom(64 * 1024 * 1024)
        def setup(dev):
            put(dev, "photo.jpg", data)
        with Device(setup) as dev:
            s, reader = slow_client(dev, b"GET /photo.jpg HTTP/1.1\r\n\r\n")
            os.truncate(dev.path("web_root", "photo.jpg"), 1024 * 1024)
            rest = recv_until_closed(s, timeout=30)  # closed: the body ends short
            got = reader.buf[reader.buf.index(b"\r\n\r\n") + 4:] + rest
            self.assertGreaterEqual(len(got), 1024 * 1024)
            self.assertLess(len(got), len(data))
            # Up to the new end the bytes are the file's. Those beyond it
            # were handed to the socket before the cut without a copy: the
            # kernel may zero them with the cut page cache.
            self.assertTrue(got[:1024 * 1024] == data[:1024 * 1024])

    def test_file_that_grows_while_it_streams(self):
        data = os.urandom(32 * 1024 * 1024)
        def setup(dev):
            put(dev, "log.txt", data)
        with Device(setup) as dev:
            s, reader = slow_client(dev, b"GET /log.txt HTTP/1.1\r\n\r\n")
            with open(dev.path("web_root", "log.txt"), "ab") as f:
                f.write(b"x" * 1000000)
            r = reader.response()
            self.assertEqual(int(r.header("Content-Length")), len(data))
            self.assertTrue(r.body == data)
            # Only the announced length went: the connection serves on.
            s.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
            self.assertEqual(reader.response().body, b'{"result": 123}\n')

    def test_downloads_at_the_same_time_take_turns(self):
        data = os.urandom(16 * 1024 * 1024)
        def setup(dev):
            put(dev, "big.bin", data)
        with Device(setup) as dev:
            socks = [dev.connect(timeout=30) for _ in range(4)]
            for s in socks:
                s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
            readers = [Reader(s, timeout=30) for s in socks]
            for r in readers:
                self.assertTrue(r.response().body == data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
