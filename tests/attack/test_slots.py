"""The device's single resources under many clients: an upload trickled
under the body timeout loses the upload slot once it falls below the
minimum rate, and a flood of device actions from 30 addresses delays no one
else's action by more than a second, since each address may have only two
runs queued or running and the end of a run wakes the loop at once."""

import os
import select
import socket
import time
import unittest

from attack import (PROBER, SHORT, Reader, close_all, connect_from, device_of,
                    open_many, raise_nofile, require, send_each, sources, ws_open, frame)
from harness import write_program

JOB = b"G1 X10\n" * 100
WINDOW_MS = 3000  # the short build's upload rate window; the rate is 1024 B/s


def upload(port, source, body, timeout=10):
    with connect_from(port, source, timeout) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return Reader(s, timeout).response()


class UploadSlot(unittest.TestCase):
    def setUp(self):
        require(SHORT)

    def test_a_trickle_loses_the_slot_and_a_fair_slow_upload_keeps_it(self):
        with device_of(SHORT) as dev:
            trickle = connect_from(dev.port, "127.0.3.1")
            trickle.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\nG")
            t0 = time.monotonic()
            while "\n1\n" not in "\n" + dev.stdout() and time.monotonic() < t0 + 2:
                time.sleep(0.01)
            answers = []
            # One byte every 0.5 s: never silent for the 2 s body timeout.
            next_byte = time.monotonic() + 0.5
            while time.monotonic() < t0 + WINDOW_MS / 1000 + 2:
                if time.monotonic() >= next_byte:
                    try:
                        trickle.sendall(b"1")
                    except OSError:
                        pass
                    next_byte += 0.5
                r = upload(dev.port, PROBER, JOB)
                answers.append(r.status)
                if r.status == 200:
                    break
                time.sleep(0.1)
            took = time.monotonic() - t0
            self.assertEqual(answers[0], 409)
            self.assertEqual(answers[-1], 200, f"{answers} in {took:.2f} s")
            self.assertLess(took, WINDOW_MS / 1000 + 1.0)
            r = Reader(trickle, 2).response()
            self.assertEqual((r.status, r.body), (408, b"upload too slow\n"))
            trickle.close()
            # Refused uploads of another address contest the slot: the rate it
            # fell below is the contested one.
            dev.wait_stdout(r"upload aborted after \d+ of 100000 bytes: slower than \d+ bytes/s")
            with open(dev.path("gcode.nc"), "rb") as f:
                self.assertEqual(f.read(), JOB)

            # 4 KiB/s for 5 s: slow, but above the rate in every window.
            body = b"G1 X2 Y3\n" * 2300
            with connect_from(dev.port, "127.0.3.2", 15) as s:
                s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body))
                for i in range(0, len(body), 1024):
                    s.sendall(body[i:i + 1024])
                    time.sleep(0.25)
                r = Reader(s, 5).response()
            self.assertEqual((r.status, r.body), (200, b"ok\n"))
            with open(dev.path("gcode.nc"), "rb") as f:
                self.assertEqual(f.read(), body)


class ContestedSlot(unittest.TestCase):
    """While other addresses are refused with 409, the upload holding the
    slot must keep 32 KiB/s, or move its Content-Length within 60 s (the
    short build's DEVICE_UPLOAD_MAX_MS) when that is faster."""

    def setUp(self):
        require(SHORT)

    def hold(self, dev, source, length, rate, seconds, contest_after):
        """Sends an upload of `length` declared bytes at `rate` bytes a
        second for up to `seconds`, while from contest_after on other
        addresses try uploads every 0.3 s. Returns the holder's answer
        (None while it was still sending), the seconds from the first 409
        to that answer, and the others' statuses."""
        others, first_409 = [], None
        step = 0.1
        with connect_from(dev.port, source, 15) as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length)
            t0 = time.monotonic()
            sent, next_try, n = 0, t0 + contest_after, 0
            while time.monotonic() < t0 + seconds and sent < length:
                piece = min(length - sent, int(rate * step))
                try:
                    s.sendall(b"G" * piece)
                except OSError:
                    break
                sent += piece
                if time.monotonic() >= next_try:
                    n += 1
                    r = upload(dev.port, f"127.1.4.{n % 200 + 1}", JOB, 5)
                    others.append(r.status)
                    if r.status == 409 and first_409 is None:
                        first_409 = time.monotonic()
                    next_try = time.monotonic() + 0.3
                if select.select([s], [], [], 0)[0]:
                    break  # answered before the end of its body
                time.sleep(max(0, t0 + sent / rate - time.monotonic()))
            done = sent == length or select.select([s], [], [], 0)[0]
            answer = Reader(s, 5).response() if done else None
            took = time.monotonic() - first_409 if first_409 is not None else None
        return answer, took, others

    def test_a_slow_holder_loses_a_contested_slot_within_a_window(self):
        # Each row: the holder's declared length and rate, then whether it
        # loses the slot once it is contested. Alone for 4 s first (past its
        # first window), each keeps the slot.
        rows = [
            ("just over the minimum rate, 2,000,000,000 declared", 2_000_000_000, 1100, True),
            ("40 KiB/s, but its 10 MB would take 250 s", 10_000_000, 40960, True),
            ("64 KiB/s, 512 KiB declared: honest", 524288, 65536, False),
        ]
        for why, length, rate, loses in rows:
            with self.subTest(why), device_of(SHORT) as dev:
                answer, took, others = self.hold(dev, "127.1.3.1", length, rate, 15, 4.0)
                self.assertIn(409, others[:1], others)
                if loses:
                    self.assertIsNotNone(answer)
                    self.assertEqual((answer.status, answer.body), (408, b"upload too slow\n"))
                    self.assertLess(took, WINDOW_MS / 1000 + 0.5)
                    self.assertFalse(os.path.exists(dev.path("gcode.nc.part")))
                    self.assertEqual(upload(dev.port, PROBER, JOB).status, 200)
                    dev.wait_stdout(r"slower than \d+ bytes/s over 3000 ms while contested")
                else:
                    self.assertEqual((answer.status, answer.body), (200, b"ok\n"))
                    self.assertEqual(set(others), {409})
                    self.assertEqual(os.path.getsize(dev.path("gcode.nc")), length)

    def test_an_uncontested_slow_upload_keeps_the_slot(self):
        # 1,100 B/s alone for 2 windows and more: today's minimum rate only.
        with device_of(SHORT) as dev:
            answer, _, others = self.hold(dev, "127.1.3.1", 10_000, 1100, 15, 99)
            self.assertEqual(others, [])
            self.assertEqual((answer.status, answer.body), (200, b"ok\n"))


class ActionFlood(unittest.TestCase):
    def setUp(self):
        require(SHORT, heavy=True)

    def test_a_legitimate_action_is_answered_within_a_second(self):
        raise_nofile()

        def setup(dev):
            for name in ("hello", "take_photo", "wifi_connect_ap_test"):
                write_program(dev.path(name), "exit 0")
            with open(dev.path("image.jpg"), "wb") as f:
                f.write(b"JPEG")
        with device_of(SHORT, setup) as dev:
            # A run that ends in milliseconds is answered in milliseconds:
            # its end wakes the loop, which no longer waits for its tick.
            took = []
            for _ in range(20):
                t = time.monotonic()
                with connect_from(dev.port, PROBER) as s:
                    s.sendall(b"POST /process/start HTTP/1.1\r\n\r\n")
                    self.assertEqual(Reader(s).response().body, b'{"result": 0}\n')
                took.append(time.monotonic() - t)
            took.sort()
            self.assertLess(took[len(took) // 2], 0.025, took)

            # 30 addresses x 30 connections, each asking for a run.
            attackers = sources(30, net=4)
            socks = open_many(dev.port, 900, attackers, batch=30, settle=0.05)
            try:
                sent = send_each(socks, b"POST /process/start HTTP/1.1\r\n\r\n")
                # Most of the flood is in: the first sockets opened may have
                # met the first-byte timeout of a second meanwhile.
                self.assertGreater(sent, 600)
                checks = [
                    ("process", b"POST /process/start HTTP/1.1\r\n\r\n", b'{"result": 0}\n'),
                    ("photo", b"GET /camera/take_photo HTTP/1.1\r\n\r\n", b"JPEG"),
                ]
                # Each answer within a second: the run's, or "device busy"
                # at once while the device's queue is full of the flood's
                # runs, and then the run's on a try soon after.
                for name, raw, want in checks:
                    first = time.monotonic()
                    for _ in range(20):
                        t = time.monotonic()
                        with connect_from(dev.port, PROBER, 5) as s:
                            s.sendall(raw)
                            r = Reader(s, 5).response()
                        self.assertLess(time.monotonic() - t, 1.0)
                        if r.body != b"device busy\n":
                            break
                        time.sleep(0.1)
                    with self.subTest(name):
                        self.assertEqual(r.body, want)
                        self.assertLess(time.monotonic() - first, 3.0)
                t = time.monotonic()
                p = ws_open(dev.port, PROBER, 5)
                with p.sock:
                    p.send(frame(1, b"wifi=homenet;password"))
                    self.assertEqual(p.recv_frame(), (0x81, b"setwifi"))
                self.assertLess(time.monotonic() - t, 1.0)
                # Runs end in milliseconds, so an address may get more than
                # two in all; most of the flood is "device busy" at once.
                busy = ok = 0
                for s in socks:
                    try:
                        s.setblocking(True)
                        s.settimeout(5)
                        r = Reader(s, 5).response()
                    except (OSError, EOFError):
                        continue
                    busy += (r.status, r.body) == (503, b"device busy\n")
                    ok += r.status == 200
                self.assertGreater(ok, 0)
                self.assertGreater(busy, 700)
            finally:
                close_all(socks)


if __name__ == "__main__":
    unittest.main(verbosity=2)
