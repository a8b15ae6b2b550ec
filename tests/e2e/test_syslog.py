"""With DEVICE_LOG_SYSLOG every log line also goes to the system log: a
datagram "<PRI>device-service[PID]: TEXT" on the log's socket, facility
daemon, levels 1 to 4 as err, warning, info, debug, the text after the
standard output's prefix; standard output keeps its own format. The test's
variant sends to a socket in its device folder, which the test binds before
the service starts, so the machine's log never sees the test."""

import os
import re
import socket
import threading
import time
import unittest

from harness import Device, get, request

SYSLOG = os.environ.get("TQ_SERVICE_SYSLOG", "")
SEVERITY = {1: 3, 2: 4, 3: 6, 4: 7}
DAEMON = 3 << 3
# The device's own line: clock in hex, level, file:line:function, the
# message from column 41.
LINE = re.compile(r"^([0-9a-f]+) (\d) (\S+)\s+")
DATAGRAM = re.compile(r"^<(\d+)>device-service\[(\d+)\]: (.*)$", re.S)


@unittest.skipUnless(SYSLOG, "TQ_SERVICE_SYSLOG is not set")
class Syslog(unittest.TestCase):
    def test_every_line_goes_to_the_log_with_its_level(self):
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(log.close)
        received, done = [], threading.Event()

        # A log daemon reads as the lines come: the kernel queues only a few
        # datagrams, and the service drops a line rather than wait.
        def drain():
            log.settimeout(0.1)
            while not done.is_set():
                try:
                    received.append(log.recv(4096))
                except TimeoutError:
                    pass

        def bind_log(dev):
            log.bind(dev.path("syslog.sock"))
            threading.Thread(target=drain, daemon=True).start()
        with Device(bind_log, service=SYSLOG) as dev:
            # A few lines at a time, as a log daemon's queue takes them.
            get(dev, "/rest")                                                      # debug lines
            time.sleep(0.1)
            request(dev, b"GET /upload HTTP/1.1\r\nHost: evil.example\r\n\r\n")     # an error
            time.sleep(0.1)
            request(dev, b"POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nG1\n")  # info
            dev.wait_stdout(r"unknown host name")
            time.sleep(0.2)
            stdout = dev.stdout()
            pid = dev.proc.pid
        done.set()
        time.sleep(0.15)
        sent = []
        for data in received:
            m = DATAGRAM.match(data.decode())
            self.assertIsNotNone(m, data)
            self.assertEqual(int(m.group(2)), pid)
            sent.append((int(m.group(1)), m.group(3)))
        written = []
        for line in stdout.splitlines():
            m = LINE.match(line)
            if not m:
                continue  # a console line is not a log line
            self.assertGreaterEqual(len(m.group(0)), 40, line)  # the prefix is unchanged
            written.append((DAEMON + SEVERITY[int(m.group(2))], line[40:]))
        # Every datagram is a line of standard output, in order, with its
        # level (a line the log's queue had no room for is lost, not sent
        # late); the service may log on after standard output was read.
        rest = iter(written)
        for line in sent[:len(written)]:
            self.assertIn(line, rest)
        self.assertEqual({p - DAEMON for p, _ in sent}, {3, 4, 6, 7}, "all four levels seen")
        self.assertTrue(any("unknown host name" in t for _, t in sent))


if __name__ == "__main__":
    unittest.main()
