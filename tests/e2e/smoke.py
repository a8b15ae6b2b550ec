"""Smoke test of a service executable, possibly under an emulator: it
listens, answers a request and stays up."""

import sys
import unittest

import harness


class Smoke(unittest.TestCase):
    def test_answers_device_info(self):
        with harness.Device() as dev:
            r = harness.get(dev, "/device/info")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b'{"name":"velmor","version":"001"}\n')


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2, exit=False).result.wasSuccessful() is False)
