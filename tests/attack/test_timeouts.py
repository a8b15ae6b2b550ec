"""Every timeout of the service fires on time: within one poll interval plus
a tenth of its value after the moment it counts from, and not before. A
client that keeps its connection busy is not cut off early: the timers count
from the last byte where that is what they bound, and a WebSocket that
answers the service's pings stays however long it is idle."""

import fcntl
import socket
import struct
import termios
import time
import unittest

from attack import (ATTACKER, BODY_MS, FIRST_BYTE_MS, HEAD_MS, KEEPALIVE_MS, POLL_MS, REST,
                    REST_BODY, SEND_MS, SHORT, Peer, Reader, connect_from, device_of, frame,
                    require, upgrade_request)

# Slack for a loaded machine (a CI runner with the other tests beside), on
# top of the poll interval and the tenth of the value the service may take.
SLACK = 0.100
EARLY = 0.025   # how much earlier than its value a timer may seem to fire
BIG_FILE = 32 << 20


def window(ms, early=EARLY):
    """(earliest, latest) seconds after its start at which a timeout of ms
    may fire."""
    return ms / 1000 - early, ms / 1000 + POLL_MS / 1000 + ms / 10000 + SLACK


def wait_closed(sock, seconds):
    """Waits for the peer to close; returns (monotonic time, bytes received
    before the close), or (None, bytes) when it stays open."""
    sock.settimeout(0.005)
    data, end = b"", time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic(), data
        if not chunk:
            return time.monotonic(), data
        data += chunk
    return None, data


def tcp_row(local_port, remote):
    """The service side of a connection in /proc/net/tcp: (send queue bytes,
    inode); the inode is 0 once the service has closed its descriptor."""
    ip, port = remote
    want_remote = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(ip))[0], port)
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[2] == want_remote and int(parts[1].split(":")[1], 16) == local_port:
                return int(parts[4].split(":")[0], 16), int(parts[9])
    return None


class Timeouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(SHORT)

        def setup(dev):
            with open(dev.path("web_root", "big.bin"), "wb") as f:
                f.truncate(BIG_FILE)
        cls.dev = device_of(SHORT, setup)

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()

    def connect(self):
        s = connect_from(self.dev.port, ATTACKER)
        self.addCleanup(s.close)
        return s

    def assert_fired(self, ms, start, closed, what, early=EARLY):
        self.assertIsNotNone(closed, f"{what}: still open")
        early, late = window(ms, early)
        self.assertGreaterEqual(closed - start, early, f"{what}: fired early")
        self.assertLessEqual(closed - start, late, f"{what}: fired late")

    def test_first_byte(self):
        s = self.connect()
        start = time.monotonic()
        closed, data = wait_closed(s, 3)
        self.assert_fired(FIRST_BYTE_MS, start, closed, "silent connection")
        self.assertEqual(data, b"", "closed without a reply")

    def test_head_sent_one_byte_at_a_time(self):
        s = self.connect()
        time.sleep(FIRST_BYTE_MS / 2000)  # the head timer counts from the first byte
        head = b"GET /rest HTTP/1.1\r\nX-Slow: " + b"a" * 100
        start, sent, data = time.monotonic(), 0, b""
        s.settimeout(0.005)
        while time.monotonic() < start + 3 and b"\r\n\r\n" not in data:
            if sent < len(head) and time.monotonic() >= start + sent * 0.1:
                try:
                    s.send(head[sent:sent + 1])
                    sent += 1
                except OSError:
                    pass
            try:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            except socket.timeout:
                pass
            except ConnectionResetError:
                break
        answered = time.monotonic()
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data[:100])
        self.assert_fired(HEAD_MS, start, answered, "partial head")
        closed, _ = wait_closed(s, 1)
        self.assertIsNotNone(closed, "the connection closes after the 408")

    def test_body_stalled_after_some_bytes(self):
        s = self.connect()
        s.sendall(b"POST /rest HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
        # Each byte restarts the timer: the connection outlives the timeout.
        for _ in range(3):
            time.sleep(BODY_MS / 4000)
            s.sendall(b"x")
        start = time.monotonic()
        closed, data = wait_closed(s, BODY_MS / 1000 + 2)
        self.assert_fired(BODY_MS, start, closed, "stalled body")
        self.assertEqual(data, b"")

    def test_keep_alive(self):
        s = self.connect()
        reader = Reader(s)
        s.sendall(REST)
        self.assertEqual(reader.response().body, REST_BODY)
        # A request before the timeout restarts it.
        time.sleep(KEEPALIVE_MS * 0.6 / 1000)
        s.sendall(REST)
        self.assertEqual(reader.response().body, REST_BODY)
        start = time.monotonic()
        closed, data = wait_closed(s, KEEPALIVE_MS / 1000 + 2)
        self.assert_fired(KEEPALIVE_MS, start, closed, "idle keep-alive connection")
        self.assertEqual(data, b"")

    def test_send_to_a_reader_that_never_reads(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((ATTACKER, 0))
        s.connect(("127.0.0.1", self.dev.port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
        me = s.getsockname()
        # The service's last write is the last time its send queue or our
        # receive queue grew; its close is when its side loses its inode.
        last, start, closed, queued = None, time.monotonic(), None, 0
        accepted = False  # until the service accepts it, its side has no inode
        while time.monotonic() < start + SEND_MS / 1000 + 4:
            row = tcp_row(self.dev.port, me)
            inq = struct.unpack("i", fcntl.ioctl(s, termios.FIONREAD, b"\0\0\0\0"))[0]
            if accepted and (row is None or row[1] == 0):
                closed = time.monotonic()
                break
            accepted = accepted or (row is not None and row[1] != 0)
            if (row[0], inq) != last:
                last, start, queued = (row[0], inq), time.monotonic(), row[0] + inq
            time.sleep(0.01)
        self.assertLess(queued, BIG_FILE // 2, "the whole file fitted in the socket buffers")
        # The queues the test watches still move after the service's last
        # send (the kernel passes queued bytes on as the peer's window and
        # delayed acknowledgements allow, up to some 40 ms later on a loaded
        # machine), and the timer runs from that send.
        self.assert_fired(SEND_MS, start, closed, "reader that never reads", early=0.1)

    def test_websocket_that_answers_pings_outlives_every_timeout(self):
        s = self.connect()
        s.sendall(upgrade_request(host=None))
        reader = Reader(s)
        self.assertEqual(reader.response().status, 101)
        end = time.monotonic() + max(FIRST_BYTE_MS, HEAD_MS, KEEPALIVE_MS) / 1000 + 0.5
        pings = 0
        while time.monotonic() < end:
            self.assertEqual(Peer.over(s, reader).recv_frame(), (0x89, b""))
            s.sendall(frame(10, b""))
            pings += 1
        self.assertGreaterEqual(pings, 2)
        s.sendall(frame(1, b"alive"))
        self.assertEqual(Peer.over(s, reader).recv_frame(), (0x81, b"alive"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
