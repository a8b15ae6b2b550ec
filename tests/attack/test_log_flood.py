"""A flood of refused requests from 32 addresses while the service's
standard output is a pipe drained at 11,520 bytes a second, as a 115,200-baud
console would: writing the log never holds the loop, so a probe from another
address is answered within a second in at least 99 % of its tries; and each
statement's lines are bounded, so the flood writes a few kilobytes, not
megabytes, and says how many lines it held back."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from attack import SHORT, Prober, harness, probe_once, raise_nofile, require, sources

LIMIT = 1.0
SHARE = 0.99
HOLD = 6.0
CONSOLE_RATE = 11520  # bytes a second
REFUSED = b"GET /rest HTTP/1.1\r\nno colon here\r\n\r\n"


class SlowConsole:
    """The service with its standard output read at CONSOLE_RATE."""

    def __init__(self, exe):
        self.dir = tempfile.mkdtemp(prefix="tq-log-")
        os.mkdir(os.path.join(self.dir, "web_root"))
        self.proc = subprocess.Popen([os.path.abspath(exe)], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.out = bytearray()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 10
        self.port = None
        while self.port is None and time.monotonic() < deadline:
            self.port = harness._listening_port(self.proc.pid)
            time.sleep(0.02)

    def _drain(self):
        fd = self.proc.stdout.fileno()
        while True:
            piece = os.read(fd, CONSOLE_RATE // 10)
            if not piece:
                return
            self.out += piece
            time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self._thread.join(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def flood(port, addr, stop):
    while not stop.is_set():
        try:
            with harness.connect_from(port, addr, 2) as s:
                s.sendall(REFUSED)
                while s.recv(4096):
                    pass
        except OSError:
            time.sleep(0.01)


class LogFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(SHORT, heavy=True)
        raise_nofile()

    def test_refused_requests_beside_a_slow_console(self):
        dev = SlowConsole(SHORT)
        self.assertIsNotNone(dev.port)
        stop = threading.Event()
        threads = [threading.Thread(target=flood, args=(dev.port, a, stop), daemon=True)
                   for a in sources(32, 10)]
        prober = Prober(dev.port)
        try:
            prober.phase = "during"
            for t in threads:
                t.start()
            time.sleep(HOLD)
            prober.phase = "after"
        finally:
            stop.set()
            for t in threads:
                t.join()
            prober.stop()
            # A turn a second after the flood tells what it held back.
            time.sleep(1.2)
            probe_once(dev.port)
            time.sleep(0.5)
            dev.stop()
        during = [r for r in prober.results if r[0] == "during"]
        good = [r for r in during if r[1] and r[2] <= LIMIT]
        self.assertGreater(len(during), 20, prober.summary(LIMIT))
        self.assertGreaterEqual(len(good), SHARE * len(during), prober.summary(LIMIT))
        log = dev.out.decode("utf-8", "replace")
        refusals = log.count("bad request: header line without a colon")
        self.assertGreater(refusals, 0)
        self.assertLessEqual(refusals, 70, "the statement's burst and its refills")
        self.assertIn("similar lines suppressed", log)
        print(f"\n{self.id()}: {len(good)} of {len(during)} probes within {LIMIT} s; "
              f"{len(dev.out)} bytes of log, {refusals} refusal lines")


if __name__ == "__main__":
    unittest.main(verbosity=2)
