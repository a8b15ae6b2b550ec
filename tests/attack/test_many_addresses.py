"""Attacks from 35 to 200 addresses of 127.0.0.0/8, as a few machines on the
device's network (or one with several addresses) could make them, against
the short-timeout build: idle WebSockets that answer every ping, partial
heads reopened after each 408, downloads read a little at a time,
downloads that keep moving, reopened as soon as they are closed, and the
mix of them all from 200 addresses, reopened at once. Each holds
more descriptors than the service has, so that it must close connections
for new ones; a client from yet another address is answered within a second
in at least 99 % of its probes (99.5 % against the mix). And the buffer budget, reached by 20
WebSocket clients sending large messages, fails only them, never a client
that sends small ones, in 20 of 20 repetitions."""

import os
import select
import socket
import threading
import time
import unittest

from attack import (MIB, PROBER, SHORT, Prober, Reader, probe_once, close_all, connect_from,
                    connected, device_of, frame, logged, open_many, raise_nofile, require, send_each,
                    sources, ws_open)
from mix import Mix, slots_of
from wsframes import upgrade_request

LIMIT = 1.0       # seconds a probe may take
SHARE = 0.99      # of the probes during the attack
MIX_SHARE = 0.995  # during the mix reopened at once
HOLD = 6.0        # seconds each attack lasts once it is open
WS_PER_ADDRESS = 8
PARTIAL_HEAD = b"GET /rest HTTP/1.1\r\nX-Slow: a"
FILE_SIZE = 8 * MIB


def big_file(dev):
    with open(dev.path("web_root", "big.bin"), "wb") as f:
        f.write(b"d" * FILE_SIZE)


class Held:
    """Attacking sockets and a thread that keeps them busy as the attack
    wants until stopped: step(sockets) every `every` seconds."""

    def __init__(self, socks, step, every):
        self.socks, self.step, self.every = socks, step, every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.every):
            self.step(self.socks)

    def stop(self):
        self._stop.set()
        self._thread.join()
        close_all(self.socks)


def readable(socks, ms=0):
    poller = select.poll()
    live = {s.fileno(): s for s in socks if s.fileno() >= 0}
    for fd in live:
        poller.register(fd, select.POLLIN)
    return [live[fd] for fd, _ in poller.poll(ms)]


class ManyAddresses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(SHORT, heavy=True)
        raise_nofile()

    def attack(self, dev, start, step, every):
        """Probes from PROBER while start(port) opens the attack and a
        thread runs step on its sockets for HOLD seconds; asserts the
        share of probes served within LIMIT."""
        prober = Prober(dev.port)
        held = None
        try:
            prober.phase = "during"
            held = Held(start(dev.port), step, every)
            time.sleep(HOLD)
            prober.phase = "after"
            held.stop()
            time.sleep(0.5)
        finally:
            if held is not None:
                held.stop()
            prober.stop()
        during = [r for r in prober.results if r[0] == "during"]
        good = [r for r in during if r[1] and r[2] <= LIMIT]
        self.assertGreater(len(during), 20, prober.summary(LIMIT))
        self.assertGreaterEqual(len(good), SHARE * len(during), prober.summary(LIMIT))
        print(f"\n{self.id()}: {len(good)} of {len(during)} probes within {LIMIT} s, "
              f"slowest {max(r[2] for r in during):.3f} s")
        return held

    def test_idle_websockets_that_answer_pings(self):
        # 8 WebSockets from one address, then 503. Then 35 addresses x 8
        # WebSockets under 200 descriptors: more than the service can hold,
        # and as they answer every ping no timeout clears them. Each one
        # past the ceiling is let in by closing an idle WebSocket of the
        # busiest address; the probes come on top.
        addrs = sources(35, 2)
        refused = []

        def start(port):
            socks = []
            for addr in addrs:
                for _ in range(WS_PER_ADDRESS):
                    try:
                        socks.append(ws_open(port, addr).sock)
                    except (OSError, EOFError) as e:
                        refused.append(repr(e))
            for s in socks:
                s.setblocking(False)
            return socks

        def answer_pings(socks):
            for s in readable(socks):
                try:
                    if s.recv(4096):
                        s.send(frame(10, b""))
                except OSError:
                    pass

        with device_of(SHORT, nofile=200) as dev:
            statuses, kept = [], []
            for _ in range(WS_PER_ADDRESS + 2):
                try:
                    kept.append(ws_open(dev.port, "127.0.7.1"))
                    statuses.append(101)
                except EOFError as e:
                    statuses.append(str(e))
            self.assertEqual(statuses, [101] * WS_PER_ADDRESS +
                             ["WebSocket handshake answered 503"] * 2)
            close_all([p.sock for p in kept])
            self.attack(dev, start, answer_pings, 0.1)
            log = dev.stdout()
        self.assertEqual(refused, [])
        reclaimed = logged(log, "ws idle, closed for a new connection")
        print(f"{reclaimed} idle WebSockets closed for new connections")
        self.assertGreater(reclaimed, 50)

    def test_partial_heads_reopened_after_each_408(self):
        # 40 x 32 heads never completed: more than the 1,024 the service
        # holds; each one answered 408 (or closed for a newcomer) comes back.
        addrs = sources(40, 3)
        port = []

        def start(p):
            port.append(p)
            socks = open_many(p, 40 * 32, addrs, batch=16, settle=0.05)
            send_each(connected(socks), PARTIAL_HEAD)
            return socks

        def reopen(socks):
            gone = []
            for s in readable(socks):
                try:
                    if s.recv(4096):
                        continue
                except OSError:
                    pass
                gone.append(s)
            renew(socks, gone, port[0], addrs, PARTIAL_HEAD)

        with device_of(SHORT) as dev:
            self.attack(dev, start, reopen, 0.2)
            self.assertIn("arriving, closed for a new connection", dev.stdout())

    def test_downloads_read_a_little_at_a_time(self):
        # 35 x 30 downloads of 8 MiB, each peer taking 16 KiB every 1.5 s:
        # within the send timeout, never done.
        addrs = sources(35, 4)

        def start(port):
            socks = []
            for i in range(35 * 30):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                socks.append(s)
                try:
                    s.bind((addrs[i % len(addrs)], 0))
                    s.settimeout(2)
                    s.connect(("127.0.0.1", port))
                    s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
                except OSError:
                    pass
            for s in socks:
                s.setblocking(False)
            return socks

        def read_a_little(socks):
            for s in socks:
                try:
                    s.recv(16384)
                except OSError:
                    pass

        with device_of(SHORT, big_file) as dev:
            self.attack(dev, start, read_a_little, 1.5)


    def test_moving_downloads_reopened_at_once(self):
        # 40 x 10 downloads under 300 descriptors, each peer taking 4 KiB
        # every 0.5 s, so that every one counts as a transfer that moves,
        # and each one closed for a newcomer opened again at once. The
        # probe's address holds one connection against their ten: the
        # reclaim takes from theirs, never the probe's.
        addrs = sources(40, 7)
        get = b"GET /big.bin HTTP/1.1\r\n\r\n"
        port = []

        def start(p):
            port.append(p)
            socks = open_many(p, 40 * 10, addrs, batch=16, settle=0.05)
            send_each(connected(socks), get)
            return socks

        def read_and_reopen(socks):
            gone = []
            for s in list(socks):
                try:
                    if s.recv(4096) == b"":
                        gone.append(s)
                except BlockingIOError:
                    pass
                except OSError:
                    gone.append(s)
            renew(socks, gone, port[0], addrs, get)

        with device_of(SHORT, big_file, nofile=300) as dev:
            self.attack(dev, start, read_and_reopen, 0.5)
            self.assertIn("descriptors scarce", dev.stdout())

    def test_mix_reopened_at_once(self):
        # 200 addresses x 5 (silent sockets, partial heads, idle WebSockets
        # that answer pings, downloads read 4 KiB every 0.5 s), each opened
        # again as soon as it is closed, under 300 descriptors: each new
        # connection past the ceiling closes one, whose client comes back
        # at once, as fast as the service takes them. The 732 it cannot
        # hold wait in the listen queue: a queue shorter than that drops
        # SYNs, the probe's among them (a 1 s retransmission).
        with device_of(SHORT, big_file, nofile=300) as dev:
            attack = Mix(dev.port, slots_of(200, 5))  # forked before the prober's thread
            prober = Prober(dev.port)
            try:
                prober.phase = "during"
                time.sleep(HOLD)
                prober.phase = "after"
            finally:
                attack.stop()
                prober.stop()
            opened = attack.opened()
            log = dev.stdout()
        during = [r for r in prober.results if r[0] == "during"]
        good = [r for r in during if r[1] and r[2] <= LIMIT]
        self.assertGreater(len(during), 20, prober.summary(LIMIT))
        self.assertGreaterEqual(len(good), MIX_SHARE * len(during), prober.summary(LIMIT))
        self.assertIn("descriptors scarce", log)
        self.assertGreater(opened, 5 * 300, "the attack reopened its connections")
        print(f"\n{self.id()}: {len(good)} of {len(during)} probes within {LIMIT} s, "
              f"{opened} attacking connections accepted")


class Budget(unittest.TestCase):
    """Not a figure of latency: the sanitizer build runs it too."""

    @classmethod
    def setUpClass(cls):
        require(SHORT)
        raise_nofile()

    def test_budget_fails_only_the_clients_that_hold_the_most(self):
        # 20 clients each send 1 MiB of a 3 MiB frame and wait: 20 MiB
        # against the 16 MiB budget. Then 200 small ones (25 addresses x 8)
        # each send 12 KB of a message (under the 16 KiB floor), taking the
        # budget's last room a few KiB at a time, while a client from another
        # address sends 2-byte
        # messages with a GET /rest between them (its buffers are given back
        # while it is idle, so each message makes them grow again). Only the
        # large ones may be failed.
        hog_addrs, small_addrs = sources(20, 5), sources(25, 6)
        # 3 MiB with its 14-byte header: the largest frame the limit takes.
        big = bytes([0x82, 0xFF]) + (3 * MIB - 14).to_bytes(8, "big") + b"\0" * 4 + b"\0" * MIB
        small = bytes([0x82, 0xFE]) + (20000).to_bytes(2, "big") + b"\0" * 4 + b"\0" * 12000
        with device_of(SHORT) as dev:
            for rep in range(20):
                with self.subTest(rep=rep):
                    self.budget_round(dev.port, hog_addrs, small_addrs, big, small)
            time.sleep(1.2)  # a turn a second later tells the lines held back
            probe_once(dev.port)
            time.sleep(0.3)
            log = dev.stdout()
        failures = logged(log, "buffer budget exceeded")
        self.assertGreaterEqual(failures, 20, "the budget was reached in every repetition")
        print(f"\n{self.id()}: {failures} large clients failed by the budget over "
              f"20 repetitions, no small one")

    def budget_round(self, port, hog_addrs, small_addrs, big, small):
        legit = ws_open(port, PROBER)
        hogs = [ws_open(port, a) for a in hog_addrs]
        smalls = []
        try:
            pushers = [threading.Thread(target=send_quietly, args=(h.sock, big)) for h in hogs]
            for t in pushers:
                t.start()
            for t in pushers:
                t.join()
            smalls = [ws_open(port, small_addrs[i % len(small_addrs)]) for i in range(200)]
            for s in smalls:
                send_quietly(s.sock, small)
            for n in range(10):
                legit.send(frame(2, b"%02d" % n))
                self.assertEqual(answer_of(legit), (0x82, b"%02d" % n))
                ok, _, err = probe_once(port)
                self.assertTrue(ok, err)
            failed = readable([s.sock for s in smalls], 50)
            self.assertEqual(len(failed), 0, f"{len(failed)} small clients were failed")
        finally:
            legit.close()
            close_all([h.sock for h in hogs] + [s.sock for s in smalls])

    def test_budget_spread_over_many_addresses_spares_one_large_message(self):
        # 45 addresses x 4 WebSockets, each holding 96 KiB of an unfinished
        # 128 KiB message: more than the 16 MiB budget in all, yet each of
        # them holds less than a legitimate client's 64 KiB echo (its
        # message and its answer) or its listing of 600 files. What the
        # budget fails comes from the addresses holding the most, so the
        # legitimate client is served in 20 of 20 rounds.
        served = self.spread(sources(45, 9), 4, 96 * 1024, 20)
        self.assertEqual(served, 20)

    def spread(self, addrs, per_address, held, rounds, exe=SHORT, heads=False):
        """Rounds in which a legitimate client's 64 KiB echo and its listing
        of 600 files (over 64 KiB) are served while `per_address`
        WebSockets of each address hold `held` bytes of an unfinished
        message (with heads, connections holding `held` bytes of an
        unfinished request head), those the service closes opened again
        before each round; fails at the first round that is not served."""
        head = bytes([0x82, 0xFF]) + (held + 32 * 1024).to_bytes(8, "big") + b"\0" * 4
        part = head + b"\0" * held
        if heads:
            part = b"GET / HTTP/1.1\r\nX-Fill: " + b"a" * held
        message = bytes(range(256)) * 256

        def files(dev):
            d = dev.path("web_root", "many")
            os.mkdir(d)
            for i in range(600):
                open(os.path.join(d, f"capture_2024-01-01_{i:06d}_workshop-camera.jpeg"), "wb").close()

        def refill(port, hogs):
            live = [h for h in hogs if h.sock not in readable([h.sock for h in hogs])]
            close_all([h.sock for h in hogs if h not in live])
            for addr in addrs:
                while sum(1 for h in live if h.addr == addr) < per_address:
                    h = HeadHog(connect_from(port, addr, 5)) if heads else ws_open(port, addr)
                    h.addr = addr
                    send_quietly(h.sock, part)
                    live.append(h)
            return live

        hogs = []
        served = 0
        with device_of(exe, files) as dev:
            try:
                for rep in range(rounds):
                    with self.subTest(rep=rep):
                        hogs = refill(dev.port, hogs)
                        legit = ws_open(dev.port, PROBER)
                        legit.send(frame(2, message))
                        self.assertEqual(answer_of(legit), (0x82, message))
                        legit.close()
                        with connect_from(dev.port, PROBER, 5) as s:
                            s.sendall(b"GET /many/ HTTP/1.1\r\n\r\n")
                            listing = Reader(s, 10).response()
                        self.assertEqual(listing.status, 200)
                        self.assertGreater(len(listing.body), 64 * 1024)
                        self.assertEqual(listing.body.count(b"<tr><td><a href=\"capture_"), 600)
                        served += 1
            finally:
                close_all([h.sock for h in hogs])
            log = dev.stdout()
        self.assertGreater(log.count("buffer budget exceeded"), 0, "the budget was reached")
        return served


def answer_of(peer):
    """The next frame but pings, which are answered as a browser does: a slow
    round (the sanitizer build) leaves the client idle past the short
    build's ping time before its first message."""
    while True:
        op, payload = peer.recv_frame()
        if op != 0x89:
            return op, payload
        peer.send(frame(0xA, payload))


def renew(socks, gone, port, addrs, first):
    """Replaces the sockets the service has closed with new ones that send
    `first`."""
    for s in gone:
        socks.remove(s)
    close_all(gone)
    fresh = open_many(port, len(gone), addrs, batch=16, settle=0.02, within=0.5)
    send_each(connected(fresh), first)
    socks.extend(fresh)


class HeadHog:
    """A connection holding part of a request head, as refill keeps them."""

    def __init__(self, sock):
        self.sock = sock


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # failed by the budget part-way


if __name__ == "__main__":
    unittest.main(verbosity=2)
