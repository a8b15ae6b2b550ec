"""Large directory listings against the real service: a listing of 20,000
entries (a page of about 3.9 MB) is built a bounded piece per loop turn, so
that other clients are answered meanwhile and the buffer budget holds."""

import multiprocessing
import os
import re
import socket
import struct
import time
import unittest

import harness
from harness import WRAPPER, Device, Reader, connect_from, request

ENTRIES = 20000
FETCHERS = 10
PAGE_END = b"<address>sovel v.7.9</address></body></html>\n"


def fill(dev):
    """20,000 empty files with names of a camera's length (about 50
    characters) in web_root/many."""
    d = dev.path("web_root", "many")
    os.mkdir(d)
    for i in range(ENTRIES):
        name = f"capture_2024-{1 + i % 12:02d}-{1 + i % 28:02d}_{i % 24:02d}{i % 60:02d}{i * 7 % 60:02d}_workshop-camera_{i:06d}.jpeg"
        open(os.path.join(d, name), "wb").close()


def sanitized(path):
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def rows(body):
    return len(re.findall(rb"<tr><td><a href=\"capture_", body))


def fetch(port, results):
    """One client's whole listing: its announced and received lengths, its
    rows and whether it ends as a page does (or the error)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = bytearray()
            while b"\r\n\r\n" not in data:
                data += s.recv(1 << 16)
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            body = bytearray(body)
            while len(body) < length:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                body += chunk
            body = bytes(body)
            results.put((length, len(body), rows(body), body.endswith(PAGE_END)))
    except Exception as e:  # noqa: BLE001 - reported by the test
        results.put(repr(e))


class LargeListings(unittest.TestCase):
    @unittest.skipIf(WRAPPER, "latency is not measured under an emulator")
    def test_rest_answers_while_ten_clients_fetch_a_large_listing(self):
        with Device(fill) as dev:
            # The fetchers are processes: threads of this interpreter would
            # delay the probe's own reads and be counted as the service's.
            results = multiprocessing.Queue()
            fetchers = [multiprocessing.Process(target=fetch, args=(dev.port, results))
                        for _ in range(FETCHERS)]
            probe = connect_from(dev.port, "127.0.0.2")
            reader = Reader(probe)
            latencies = []

            def ask_rest():
                t = time.monotonic()
                probe.sendall(b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                r = reader.response()
                latencies.append(time.monotonic() - t)
                self.assertEqual(r.status, 200)

            ask_rest()  # the probe's connection is set up before the load
            latencies.clear()
            for p in fetchers:
                p.start()
            while any(p.is_alive() for p in fetchers) and results.qsize() < FETCHERS:
                ask_rest()
                time.sleep(0.005)
            got = [results.get(timeout=60) for _ in fetchers]
            for p in fetchers:
                p.join()
            probe.close()

            worst = max(latencies, default=0)
            print(f"/rest: {len(latencies)} probes, worst {worst * 1000:.1f} ms")
            self.assertEqual([g for g in got if isinstance(g, str)], [])
            self.assertEqual(len(set(got)), 1, "every client gets the same page")
            length, size, row_count, ends = got[0]
            self.assertEqual((length, row_count, ends), (size, ENTRIES, True))
            self.assertGreater(size, 3_800_000)
            self.assertGreaterEqual(len(latencies), 5, "the listings ended before /rest was asked")
            if not sanitized(harness.SERVICE):  # a sanitized build is slower by far
                self.assertLess(worst, 0.1)
            self.assertNotIn("budget", dev.stdout() + dev.stderr())

    def test_head_of_a_large_listing_and_a_client_that_leaves_mid_listing(self):
        with Device(fill) as dev:
            full = request(dev, b"GET /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(int(full.header("Content-Length")), len(full.body))
            self.assertEqual(rows(full.body), ENTRIES)

            head = request(dev, b"HEAD /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", head_only=True)
            self.assertEqual(head.head, full.head)
            # Nothing follows the head of a HEAD answer on that connection:
            # the next response starts right after it.
            with dev.connect() as s:
                s.sendall(b"HEAD /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                r = Reader(s)
                self.assertEqual(r.response(head_only=True).head, full.head)
                self.assertEqual(r.response().status, 200)

            # Clients that read a little of the page and go, with or without
            # a reset; the service goes on serving the page whole.
            for _ in range(5):
                s = dev.connect()
                s.sendall(b"GET /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                s.recv(1000)
                s.close()
            s = dev.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
            s.sendall(b"GET /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.recv(1000)
            s.close()
            again = request(dev, b"GET /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(again.body, full.body)


if __name__ == "__main__":
    unittest.main()
