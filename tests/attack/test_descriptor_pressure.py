"""1,100 keep-alive connections idle after one request, from 35 addresses
(32 each, as many as one address may hold): more than the service can keep
open. It closes the longest idle of them for every new client, so a client
from yet another address is answered within a second, both when the
service's own ceiling of connections is reached and when its descriptor
limit (ulimit -n 1024) is.

The service runs with the device's own timeouts, so no keep-alive timeout
frees a descriptor while the test runs."""

import resource
import time
import unittest

from attack import (DEFAULTS, PER_ADDRESS, REST, Prober, close_all, connected,
                    device_of, open_many, raise_nofile, require, send_each, sources)
from test_floods import drain

N = 1100
LIMIT = 1.0


class DescriptorPressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(DEFAULTS, heavy=True)
        raise_nofile()

    def start(self, nofile):
        """The service, started under the given descriptor limit."""
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if nofile is not None and hard != resource.RLIM_INFINITY and hard < nofile:
            self.skipTest(f"hard descriptor limit {hard} is below {nofile}")
        return device_of(DEFAULTS, nofile=nofile)

    def test_idle_connections_from_many_addresses(self):
        addrs = sources((N + PER_ADDRESS - 1) // PER_ADDRESS)
        for name, nofile in [("connection ceiling", None), ("ulimit -n 1024", 1024)]:
            with self.subTest(name), self.start(nofile) as dev:
                prober = Prober(dev.port)
                socks = []
                try:
                    prober.phase = "during"
                    # Address by address, so that the oldest idle connections
                    # are those of the first addresses.
                    for i, addr in enumerate(addrs):
                        batch = open_many(dev.port, min(PER_ADDRESS, N - i * PER_ADDRESS), [addr])
                        send_each(connected(batch), REST)
                        socks += batch
                    drain(connected(socks), 1.0)
                    time.sleep(1.0)
                    prober.phase = "after"
                    close_all(socks)
                    time.sleep(0.5)
                finally:
                    close_all(socks)
                    prober.stop()
                self.assertEqual(len(prober.bad(LIMIT)), 0, prober.summary(LIMIT))


if __name__ == "__main__":
    unittest.main(verbosity=2)
