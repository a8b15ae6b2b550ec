"""1,100 keep-alive connections idle after one request, from 35 addresses
(32 each, as many as one address may hold): more than the service can keep
open. It closes the longest idle of them for every new client, so a client
from yet another address is answered within a second, both when the
service's own ceiling of connections is reached and when its descriptor
limit (ulimit -n 1024) is. And with ulimit -n 1024 and the ceiling held full,
the device's own work (a file, a listing, the photo, an upload, the Wi-Fi
command) still opens what it needs: connections never take the descriptors
kept for it.

The service runs with the device's own timeouts, so no keep-alive timeout
frees a descriptor while the test runs."""

import resource
import time
import unittest

from attack import (DEFAULTS, PER_ADDRESS, PROBER, REST, Prober, Reader, Peer, close_all,
                    connect_from, connected, device_of, frame, open_many, raise_nofile,
                    require, send_each, sources, upgrade_request)
from harness import write_program
from test_floods import drain

N = 1100
LIMIT = 1.0


class DescriptorPressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(DEFAULTS, heavy=True)
        raise_nofile()

    def start(self, nofile, setup=None):
        """The service, started under the given descriptor limit."""
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if nofile is not None and hard != resource.RLIM_INFINITY and hard < nofile:
            self.skipTest(f"hard descriptor limit {hard} is below {nofile}")
        return device_of(DEFAULTS, setup, nofile=nofile)

    def test_the_devices_own_work_with_the_ceiling_full(self):
        def setup(dev):
            with open(dev.path("image.jpg"), "wb") as f:
                f.write(b"JPEG")
            write_program(dev.path("take_photo"), "true")
            write_program(dev.path("wifi_connect_ap_test"), "true")
            for i in range(600):
                open(dev.path("web_root", f"capture_{i:04d}.jpeg"), "wb").close()
            with open(dev.path("web_root", "page.html"), "wb") as f:
                f.write(b"<p>page</p>")

        def ask(port, raw):
            with connect_from(port, PROBER, 5) as s:
                s.sendall(raw)
                return Reader(s, 5).response()

        def wifi(port):
            with connect_from(port, PROBER, 5) as s:
                s.sendall(upgrade_request(host=None))
                reader = Reader(s, 5)
                reader.response()
                p = Peer.over(s, reader)
                p.send(frame(1, b"wifi=net;password"))
                return p.recv_frame()

        addrs = sources((N + PER_ADDRESS - 1) // PER_ADDRESS, 8)
        with self.start(1024, setup) as dev:
            socks = []
            try:
                for i, addr in enumerate(addrs):
                    batch = open_many(dev.port, min(PER_ADDRESS, N - i * PER_ADDRESS), [addr])
                    send_each(connected(batch), REST)
                    socks += batch
                drain(connected(socks), 1.0)
                body = b"G1 X0\n" * 1000
                for rep in range(3):
                    with self.subTest(rep=rep):
                        self.assertEqual(ask(dev.port, b"GET /page.html HTTP/1.1\r\n\r\n").body,
                                         b"<p>page</p>")
                        listing = ask(dev.port, b"GET / HTTP/1.1\r\n\r\n")
                        self.assertEqual(listing.status, 200)
                        self.assertEqual(listing.body.count(b"capture_"), 1200)
                        photo = ask(dev.port, b"GET /camera/take_photo HTTP/1.1\r\n\r\n")
                        self.assertEqual((photo.status, photo.body), (200, b"JPEG"))
                        up = ask(dev.port, b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                                 % len(body) + body)
                        self.assertEqual(up.status, 200, up.body)
                        self.assertEqual(wifi(dev.port), (0x81, b"setwifi"))
                self.assertNotIn("Too many open files", dev.stdout())
            finally:
                close_all(socks)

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
