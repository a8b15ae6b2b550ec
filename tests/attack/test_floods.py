"""Floods of connections that hold on without doing anything useful, from
one address: 1,100 silent sockets, 1,100 heads sent one byte a second and
1,100 keep-alive connections idle after one request. A client from another
address is answered within a second throughout and afterwards.

The service runs with the device's own timeouts (30 s and 60 s), so no
timeout clears the attackers while the test runs: the per-address limit is
what keeps the service reachable."""

import select
import time
import unittest

from attack import (ATTACKER, DEFAULTS, REST, Prober, close_all, connected, device_of,
                    open_many, raise_nofile, require, send_each)

N = 1100
HOLD = 3.0     # seconds the attackers stay after they are open
AFTER = 1.0    # seconds of probes after they have gone
LIMIT = 1.0    # every probe is answered within this many seconds
SLOW_HEAD = b"GET /rest HTTP/1.1\r\nX-Slow: " + b"a" * 64


def drain(socks, seconds):
    """Reads and drops whatever the service sends for a while (the answers to
    the attackers' single requests)."""
    poller = select.poll()
    live = {s.fileno(): s for s in socks if s.fileno() >= 0}
    for fd in live:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + seconds
    while live and time.monotonic() < deadline:
        for fd, _ in poller.poll(50):
            try:
                data = live[fd].recv(65536)
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                del live[fd]


class Floods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(DEFAULTS, heavy=True)
        raise_nofile()

    def flood(self, begin, every_second=None):
        """Opens N attackers from one address, calls begin(attackers) once and
        every_second(attackers, round) once a second while they hold on, and
        probes from the second address the whole time."""
        with device_of(DEFAULTS) as dev:
            prober = Prober(dev.port)
            socks = []
            try:
                prober.phase = "during"
                socks = open_many(dev.port, N, [ATTACKER])
                begin(socks)
                held = len(connected(socks))
                end = time.monotonic() + HOLD
                rounds = 0
                while time.monotonic() < end:
                    time.sleep(min(1.0, max(0.0, end - time.monotonic())))
                    rounds += 1
                    if every_second:
                        every_second(socks, rounds)
                prober.phase = "after"
                close_all(socks)
                time.sleep(AFTER)
            finally:
                close_all(socks)
                prober.stop()
            phases = {r[0] for r in prober.results}
            self.assertTrue({"during", "after"} <= phases, prober.results)
            self.assertEqual(len(prober.bad(LIMIT)), 0,
                             f"{prober.summary(LIMIT)}; {held} attackers connected")

    def test_silent_sockets(self):
        self.flood(lambda socks: None)

    def test_heads_one_byte_a_second(self):
        def begin(socks):
            send_each(connected(socks), SLOW_HEAD[:1])

        def every_second(socks, k):
            send_each(connected(socks), SLOW_HEAD[k:k + 1])
        self.flood(begin, every_second)

    def test_idle_keep_alive_after_one_request(self):
        def begin(socks):
            live = connected(socks)
            send_each(live, REST)
            drain(live, 0.5)
        self.flood(begin)


if __name__ == "__main__":
    unittest.main(verbosity=2)
