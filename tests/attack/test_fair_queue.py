"""The queue of the device's programs is fair between addresses: runs start
round-robin by the address that asked, the runs waiting on the device are
bounded (DEVICE_RUNS_QUEUED, 16) with 503 "device busy" at once beyond, and
an address keeping its runs queued cannot make a newcomer wait behind all of
them. From many addresses (127.1.x.y), each within its own limit of 2 runs."""

import threading
import time
import unittest

from attack import (PROBER, SHORT, Prober, Reader, close_all, connect_from, device_of,
                    raise_nofile, require)
from harness import write_program

QUEUED = 16      # DEVICE_RUNS_QUEUED
PER_ADDRESS = 2  # DEVICE_MAX_RUNS_PER_ADDR


def addr(i):
    return f"127.1.{i // 250}.{i % 250 + 1}"


def ask(port, source, path, timeout=20):
    """A socket from source with the request sent, its response unread."""
    s = connect_from(port, source, timeout)
    s.sendall(b"GET %s HTTP/1.1\r\n\r\n" % path)
    return s


def answers(socks, timeout=20):
    """Each socket's (status, seconds from now until its answer came)."""
    out = [None] * len(socks)
    t0 = time.monotonic()

    def read(i, s):
        try:
            out[i] = (Reader(s, timeout).response().status, time.monotonic() - t0)
        except (OSError, EOFError) as e:
            out[i] = (repr(e), time.monotonic() - t0)
    threads = [threading.Thread(target=read, args=(i, s)) for i, s in enumerate(socks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


class FairQueue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(SHORT)
        raise_nofile()

    def test_runs_start_round_robin_by_address(self):
        # Each case: the addresses asking, in the order they ask (the first
        # run starts at once), and the order in which their runs end. The
        # program runs 0.3 s, so the order of the answers is the order of
        # the runs.
        cases = [
            ("an address's second run waits for the others' first", "AABBC", "ABCAB"),
            ("a newcomer goes before the next round of those ahead", "AABC", "ABCA"),
            ("alternating addresses keep their order", "ABAB", "ABAB"),
            ("one address alone keeps its order", "AA", "AA"),
        ]
        with device_of(SHORT, lambda dev: write_program(dev.path("hello"), "sleep 0.3")) as dev:
            for why, asking, want in cases:
                with self.subTest(why):
                    socks = []
                    try:
                        for name in asking:
                            socks.append(ask(dev.port, addr(ord(name) - ord("A")),
                                             b"/process/start"))
                            time.sleep(0.05)  # a defined order of arrival
                        got = answers(socks)
                    finally:
                        close_all(socks)
                    self.assertTrue(all(status == 200 for status, _ in got), got)
                    order = sorted(range(len(asking)), key=lambda i: got[i][1])
                    self.assertEqual("".join(asking[i] for i in order), want)

    def test_a_full_queue_refuses_at_once_and_only_runs_that_would_wait(self):
        # 9 addresses ask twice, then one more once: the first run starts,
        # QUEUED wait, and the last two get 503 at once. A photo, whose
        # program is idle, is taken all the same.
        def setup(dev):
            write_program(dev.path("hello"), "sleep 3")
            write_program(dev.path("take_photo"), "printf JPEG > image.jpg")
        with device_of(SHORT, setup) as dev:
            held, late = [], []
            try:
                for i in range(QUEUED // PER_ADDRESS + 1):
                    for _ in range(PER_ADDRESS):
                        held.append(ask(dev.port, addr(i), b"/process/start"))
                time.sleep(0.3)
                late = [ask(dev.port, addr(20), b"/process/start"),
                        ask(dev.port, addr(21), b"/process/start")]
                got = answers(late, 5)
                for status, secs in got:
                    self.assertEqual(status, 503)
                    self.assertLess(secs, 1.0)
                photo = answers([ask(dev.port, addr(22), b"/camera/take_photo")], 5)
                self.assertEqual(photo[0][0], 200)
            finally:
                close_all(held + late)

    def test_many_addresses_keeping_photos_queued(self):
        # Addresses each keep 2 photos asked for (asking again at each
        # answer, 200 or 503) while a client from a new address asks for
        # photos one after another, /rest probed meanwhile. With 6 addresses
        # (12 runs, under the bound) each of its photos is queued and, round-
        # robin, waits for one run of each address, not for all 12 (2.4 s in
        # arrival order); with 40 (80 wanted, 16 may wait) each is taken
        # within 2 s of asking or refused with 503 at once. With 100 under
        # 200 descriptors their 200 connections are more than the service
        # holds: those waiting for a run are closed for new ones like idle
        # ones (their runs dropped), so the probes still get in.
        rows = [(6, "sleep 0.2", 2.0, False, None), (40, "sleep 0.05", 2.5, True, None),
                (100, "sleep 0.05", 2.5, True, 200)]
        for addresses, program, within, refusable, nofile in rows:
            with self.subTest(addresses=addresses):
                outcomes, prober, log = self.keep_photos_queued(addresses, program, nofile)
                if nofile:
                    self.assertIn("descriptors scarce", log)
                ok = [o for o in outcomes if (o[0] == 200 and o[1] < within) or
                      (refusable and o[0] == 503 and o[1] < 0.5)]
                self.assertEqual(len(ok), len(outcomes), outcomes)
                self.assertEqual(prober.bad(1.0), [], prober.summary(1.0))
                taken = sum(1 for o in outcomes if o[0] == 200)
                print(f"\n{self.id()} {addresses} addresses: {taken} of {len(outcomes)} "
                      f"photos taken, the rest 503; slowest {max(o[1] for o in outcomes):.3f} s")

    def keep_photos_queued(self, addresses, program, nofile=None, seconds=0.0):
        """The new client's (status, seconds) for each of its photos (8, or
        as many as it asks for in `seconds`), the prober that ran meanwhile
        and the service's log; nofile, the service's descriptor limit."""
        stop = threading.Event()

        def keep_asking(port, source):
            while not stop.is_set():
                try:
                    with connect_from(port, source, 10) as s:
                        reader = Reader(s, 10)
                        while not stop.is_set():
                            s.sendall(b"GET /camera/take_photo HTTP/1.1\r\n\r\n")
                            reader.response()
                except (OSError, EOFError):
                    time.sleep(0.05)

        def setup(dev):
            write_program(dev.path("take_photo"), program + "; printf JPEG > image.jpg")
        with device_of(SHORT, setup, nofile) as dev:
            keepers = [threading.Thread(target=keep_asking, daemon=True,
                                        args=(dev.port, addr(i // PER_ADDRESS)))
                       for i in range(addresses * PER_ADDRESS)]
            for t in keepers:
                t.start()
            time.sleep(1.0)
            prober = Prober(dev.port)
            outcomes = []
            until = time.monotonic() + seconds
            try:
                while len(outcomes) < 8 or time.monotonic() < until:
                    t = time.monotonic()
                    with connect_from(dev.port, "127.1.9.9", 10) as s:
                        s.sendall(b"GET /camera/take_photo HTTP/1.1\r\n\r\n")
                        status = Reader(s, 10).response().status
                    outcomes.append((status, time.monotonic() - t))
                    time.sleep(0.1)
            finally:
                prober.stop()
                stop.set()
                for t in keepers:
                    t.join()
            log = dev.stdout()
        return outcomes, prober, log


if __name__ == "__main__":
    unittest.main(verbosity=2)
