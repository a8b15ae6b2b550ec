"""The device's programs run while the service goes on serving: slow
programs, runs that queue, clients that leave before their program ends,
and what a program inherits."""

import time
import unittest

import harness
from harness import Device, Reader, get, write_program
from wsframes import Peer, frame, upgrade_request

# Under qemu-user the service itself is slower; the figure on the host is
# the one the device must meet.
PROBE_LIMIT = 1.0 if harness.WRAPPER else 0.1


def http_ask(path):
    """Sends GET path on a new connection (from source, a loopback address:
    each address may have only two runs at a time); returns a function that
    reads the response."""
    def ask(dev, source="127.0.0.1"):
        s = dev.connect_from(source, timeout=30)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        reader = Reader(s, timeout=30)
        return lambda: reader.response()
    return ask


def wifi_ask(dev, source="127.0.0.1"):
    s = dev.connect_from(source, timeout=30)
    s.sendall(upgrade_request())
    reader = Reader(s, timeout=30)
    reader.response()
    p = Peer.over(s, reader)
    p.send(frame(1, b"wifi=net;password"))
    return lambda: p.recv_frame()


# Each program: its file in the device folder, how a client asks for a run,
# and what a run that exits 0 answers.
PROGRAMS = [
    ("hello", http_ask("/process/start"), lambda r: r.body == b'{"result": 0}\n'),
    ("take_photo", http_ask("/camera/take_photo"),
     lambda r: (r.status, r.body) == (200, b"JPEG")),
    ("wifi_connect_ap_test", wifi_ask, lambda r: r == (0x81, b"setwifi")),
]


def picture(dev):
    with open(dev.path("image.jpg"), "wb") as f:
        f.write(b"JPEG")


def program_device(name, script):
    """A Device whose program `name` is the given script, with a picture for
    the camera to answer with."""
    def setup(dev):
        picture(dev)
        write_program(dev.path(name), script)
    return Device(setup)


class SlowPrograms(unittest.TestCase):
    def test_other_clients_are_served_while_programs_run(self):
        def setup(dev):
            picture(dev)
            write_program(dev.path("hello"), "sleep 2")
            write_program(dev.path("take_photo"), "sleep 2")
            write_program(dev.path("wifi_connect_ap_test"), "sleep 5")
        with Device(setup) as dev:
            echo = Peer(dev)
            started = time.monotonic()
            pending = [(name, ask(dev, f"127.0.0.{11 + i}"), ok)
                       for i, (name, ask, ok) in enumerate(PROGRAMS)]
            slowest = 0.0
            while time.monotonic() - started < 4.5:
                t = time.monotonic()
                self.assertEqual(get(dev, "/rest").body, b'{"result": 123}\n')
                echo.send(frame(1, b"still here"))
                self.assertEqual(echo.recv_frame(), (0x81, b"still here"))
                slowest = max(slowest, time.monotonic() - t)
                time.sleep(0.05)
            self.assertLess(slowest, PROBE_LIMIT)
            for name, read, ok in pending:
                with self.subTest(name):
                    self.assertTrue(ok(read()))
            self.assertGreaterEqual(time.monotonic() - started, 5)

    def test_runs_of_one_program_queue_in_arrival_order(self):
        log = 'echo "start $(date +%s.%N)" >> runs; sleep 0.4; echo "end $(date +%s.%N)" >> runs'
        for name, ask, ok in PROGRAMS:
            with self.subTest(name), program_device(name, log) as dev:
                reads = []
                for i in range(3):
                    reads.append(ask(dev, f"127.0.0.{21 + i}"))
                    time.sleep(0.1)  # so that the arrival order is known
                done = []
                for read in reads:
                    self.assertTrue(ok(read()))
                    done.append(time.monotonic())
                # Each answer comes one run after the one before it.
                for a, b in zip(done, done[1:]):
                    self.assertGreater(b - a, 0.3)
                with open(dev.path("runs")) as f:
                    lines = [line.split() for line in f]
                self.assertEqual([kind for kind, _ in lines], ["start", "end"] * 3)
                times = [float(t) for _, t in lines]
                self.assertEqual(times, sorted(times))


class ClientLeavesEarly(unittest.TestCase):
    def test_the_program_runs_to_its_end_and_later_clients_get_their_answer(self):
        for name, ask, ok in PROGRAMS:
            with self.subTest(name), program_device(name, "sleep 0.5; echo ran >> runs") as dev:
                ask(dev)
                dev.sockets[-1].close()  # the asking client is gone at once
                time.sleep(0.1)
                self.assertTrue(ok(ask(dev)()))
                with open(dev.path("runs")) as f:
                    self.assertEqual(f.read(), "ran\nran\n")
                self.assertEqual(get(dev, "/rest").status, 200)

    def test_a_run_whose_client_left_before_it_started_is_dropped(self):
        def setup(dev):
            write_program(dev.path("hello"), "sleep 0.5; echo ran >> runs")
        with Device(setup) as dev:
            first = http_ask("/process/start")(dev)
            time.sleep(0.1)  # the first run has started
            http_ask("/process/start")(dev)
            time.sleep(0.1)
            dev.sockets[-1].close()  # queued behind the first run
            third = http_ask("/process/start")(dev)
            self.assertEqual(first().body, b'{"result": 0}\n')
            self.assertEqual(third().body, b'{"result": 0}\n')
            with open(dev.path("runs")) as f:
                self.assertEqual(f.read(), "ran\nran\n")
            self.assertEqual(dev.stdout().count("hello ret:0\n"), 2)

    def test_the_console_line_is_written_when_the_client_left(self):
        def setup(dev):
            write_program(dev.path("hello"), "sleep 0.3; exit 1")
        with Device(setup) as dev:
            http_ask("/process/start")(dev)
            dev.sockets[-1].close()
            dev.wait_stdout(r"(?m)^hello ret:256$")


class Order(unittest.TestCase):
    def test_requests_pipelined_behind_a_run_are_answered_after_it(self):
        def setup(dev):
            write_program(dev.path("hello"), "sleep 0.5")
        with Device(setup) as dev, dev.connect() as s:
            s.sendall(b"GET /process/start HTTP/1.1\r\n\r\n"
                      b"GET /rest HTTP/1.1\r\n\r\n")
            reader = Reader(s)
            self.assertEqual(reader.response().body, b'{"result": 0}\n')
            self.assertEqual(reader.response().body, b'{"result": 123}\n')

    def test_messages_behind_a_command_are_answered_after_it(self):
        def setup(dev):
            write_program(dev.path("wifi_connect_ap_test"), "sleep 1")
        with Device(setup) as dev:
            p = Peer(dev)
            p.sock.settimeout(30)
            p.send(frame(1, b"wifi=net;password") + frame(1, b"behind") + frame(9, b"ping"))
            self.assertEqual(p.recv_frame(), (0x81, b"setwifi"))
            self.assertEqual(p.recv_frame(), (0x81, b"behind"))
            self.assertEqual(p.recv_frame(), (0x8A, b"ping"))


class Descriptors(unittest.TestCase):
    def test_programs_inherit_no_socket_and_no_readiness_descriptor(self):
        listing = 'for f in /proc/$$/fd/*; do readlink "$f"; done > fds; true'
        for name, ask, ok in PROGRAMS:
            with self.subTest(name), program_device(name, listing) as dev:
                self.assertTrue(ok(ask(dev)()))
                with open(dev.path("fds")) as f:
                    fds = f.read().split()
                self.assertTrue(fds)
                leaked = [fd for fd in fds if fd.startswith(("socket:", "anon_inode:", "pipe:"))]
                self.assertEqual(leaked, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
