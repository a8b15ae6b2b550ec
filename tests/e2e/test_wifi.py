"""The Wi-Fi command refuses credentials no access point can match (IEEE
802.11: an SSID of 1 to 32 bytes, a WPA passphrase of 8 to 63 characters or
64 hexadecimal digits, or none for an open network): nothing is written and
nothing runs."""

import os
import unittest

from harness import Device, write_program
from wsframes import Peer, frame

SSID_RULE = b"wifi: the SSID must have 1 to 32 bytes"
PASSWORD_RULE = b"wifi: the password must have 8 to 63 characters or 64 hexadecimal digits"


class WifiCredentials(unittest.TestCase):
    def test_lengths(self):
        cases = [
            # ssid, password, reply
            (b"n", b"password", b"setwifi"),
            (b"s" * 32, b"p" * 63, b"setwifi"),
            (b"net", b"p" * 8, b"setwifi"),
            (b"net", b"0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789", b"setwifi"),
            (b"open cafe", b"", b"setwifi"),
            (b"", b"password", SSID_RULE),
            (b"s" * 33, b"password", SSID_RULE),
            (b"s" * 10000, b"password", SSID_RULE),
            (b"net", b"p" * 7, PASSWORD_RULE),
            (b"net", b"p" * 64, PASSWORD_RULE),
            (b"net", b"p" * 65, PASSWORD_RULE),
            (b"net", b"g" + b"0" * 63, PASSWORD_RULE),
        ]

        def setup(dev):
            write_program(dev.path("wifi_connect_ap_test"), 'echo "$1" >> runs.log')
        with Device(setup) as dev:
            for ssid, password, reply in cases:
                with self.subTest(ssid=ssid[:40], password=password[:70]):
                    for name in ("wifi.conf", "runs.log"):
                        if os.path.exists(dev.path(name)):
                            os.remove(dev.path(name))
                    p = Peer(dev)
                    p.send(frame(1, b"wifi=" + ssid + b";" + password))
                    self.assertEqual(p.recv_frame(), (0x81, reply))
                    p.close()
                    stored = reply == b"setwifi"
                    self.assertEqual(os.path.exists(dev.path("wifi.conf")), stored)
                    self.assertEqual(os.path.exists(dev.path("runs.log")), stored)


if __name__ == "__main__":
    unittest.main()
