"""With DEVICE_LOG_SYSLOG every log line also goes to syslog(3): ident
device-service, facility daemon, levels 1 to 4 as LOG_ERR, LOG_WARNING,
LOG_INFO, LOG_DEBUG, the text after the standard output's prefix; standard
output keeps its own format. syslog(3) is caught by a preloaded shim that
writes to a file, so the machine's log never sees the test."""

import os
import re
import unittest

import harness
from harness import Device, get, request

SYSLOG = os.environ.get("TQ_SERVICE_SYSLOG", "")
SHIM = os.environ.get("TQ_SYSLOG_SHIM", "")
LOG_DAEMON = 3 << 3
PRIORITY = {1: 3, 2: 4, 3: 6, 4: 7}  # LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG
# The device's own line: clock in hex, level, file:line:function, the
# message from column 41.
LINE = re.compile(r"^([0-9a-f]+) (\d) (\S+)\s+")


class Syslog(unittest.TestCase):
    def setUp(self):
        if harness.WRAPPER or not SYSLOG or not SHIM:
            self.skipTest("needs the host build's syslog variant and its preloaded shim")

    def run_device(self):
        record = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tq-syslog-{os.getpid()}.log")
        saved = dict(os.environ)
        os.environ.update(LD_PRELOAD=os.path.abspath(SHIM), TQ_SYSLOG_RECORD=record,
                          ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        try:
            with Device(service=SYSLOG) as dev:
                os.environ.clear()
                os.environ.update(saved)
                get(dev, "/rest")                                    # debug and verbose lines
                request(dev, b"GET /upload HTTP/1.1\r\nHost: evil.example\r\n\r\n")  # an error
                request(dev, b"POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nG1\n")  # info
                dev.wait_stdout(r"unknown host name")
                stdout = dev.stdout()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        with open(record) as f:
            lines = f.read().splitlines()
        os.unlink(record)
        return stdout, lines

    def test_every_line_goes_to_syslog_with_its_level(self):
        stdout, recorded = self.run_device()
        self.assertEqual(recorded[0], f"openlog device-service {0x01 | 0x08} {LOG_DAEMON}")
        sent = [tuple(l.split(" ", 2)[1:]) for l in recorded[1:]]
        self.assertTrue(all(l.startswith("syslog ") for l in recorded[1:]), recorded)
        written = []
        for line in stdout.splitlines():
            m = LINE.match(line)
            if not m:
                continue  # a console line (tq_console) is not a log line
            self.assertGreaterEqual(len(m.group(0)), 40, line)  # the prefix is unchanged
            written.append((str(PRIORITY[int(m.group(2))]), line[40:]))
        # The service may log on after standard output was read.
        self.assertEqual(sent[:len(written)], written)
        self.assertEqual({p for p, _ in sent}, {"3", "4", "6", "7"}, "all four levels seen")
        self.assertIn(("3", next(t for p, t in written if "unknown host name" in t)), sent)


if __name__ == "__main__":
    unittest.main()
