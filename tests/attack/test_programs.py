"""The device's programs run beside the loop: while the Wi-Fi connect program
takes 5 s, or the camera and the device program take 2 s, every other client
is served (GET /rest within 100 ms, WebSocket echo going on), and the client
that asked gets the same reply as ever once its program is done."""

import re
import threading
import time
import unittest

from attack import (ATTACKER, SHORT, Reader, connect_from, device_of, frame, probe_once,
                    require, ws_open)
from harness import write_program

LIMIT = 0.100  # seconds for a /rest answer or an echo while a program runs

PHOTO_HEAD = re.compile(rb'HTTP/1\.1 200 OK\r\nContent-Type: image/jpeg\r\nEtag: "[^"\r\n]+"\r\n'
                        rb'Content-Length: 8\r\nAA: bb\r\nCC: dd\r\n\r\n\Z')


def http_get(port, path):
    """The whole response to one request from the attacking address."""
    with connect_from(port, ATTACKER, 15) as s:
        s.sendall(b"GET %s HTTP/1.1\r\n\r\n" % path)
        return Reader(s, 15).response()


def wifi(port, command):
    """The channel's reply to one command."""
    p = ws_open(port, ATTACKER, 15)
    with p.sock:
        p.send(frame(1, command))
        return p.recv_frame()


class SlowPrograms(unittest.TestCase):
    def setUp(self):
        require(SHORT)

    def serve_meanwhile(self, dev, calls):
        """Runs each call(port) in its own thread and, until all are done,
        probes /rest and echoes over a WebSocket from the probe address;
        returns the calls' results and the seconds they took."""
        results, took = [None] * len(calls), [None] * len(calls)

        def run(i, call):
            t = time.monotonic()
            try:
                results[i] = call(dev.port)
            except Exception as e:  # reported by the assertion below
                results[i] = e
            took[i] = time.monotonic() - t
        threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
        ws = ws_open(dev.port)
        slow, rounds = [], 0
        try:
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                ok, secs, err = probe_once(dev.port, 10)
                if not ok or secs > LIMIT:
                    slow.append(f"/rest {secs:.3f} s {err}")
                t = time.monotonic()
                ws.send(frame(1, b"echo %d" % rounds))
                reply = ws.recv_frame()
                secs = time.monotonic() - t
                if reply != (0x81, b"echo %d" % rounds) or secs > LIMIT:
                    slow.append(f"echo {secs:.3f} s {reply!r}")
                rounds += 1
                time.sleep(0.05)
        finally:
            for t in threads:
                t.join()
            ws.close()
        return results, took, (slow, rounds)

    def assert_served(self, served):
        slow, rounds = served
        self.assertEqual(slow, [], f"{len(slow)} of {rounds} rounds slow or wrong")
        self.assertGreater(rounds, 5)

    def test_connect_program_of_5_s(self):
        def setup(dev):
            write_program(dev.path("wifi_connect_ap_test"), 'sleep 5; printf "%s" "$1" > arg1')
        with device_of(SHORT, setup) as dev:
            (reply,), (took,), served = self.serve_meanwhile(dev, [lambda port: wifi(port, b"wifi=net;password")])
            self.assertEqual(reply, (0x81, b"setwifi"))
            self.assertGreaterEqual(took, 5.0)
            with open(dev.path("arg1"), "rb") as f:
                self.assertEqual(f.read(), b"net")
            self.assert_served(served)

    def test_camera_and_device_program_of_2_s(self):
        def setup(dev):
            write_program(dev.path("take_photo"), "sleep 2; printf 'JPEGDATA' > image.jpg")
            write_program(dev.path("hello"), "sleep 2; exit 3")
        with device_of(SHORT, setup) as dev:
            (photo, started), took, served = self.serve_meanwhile(dev, [
                lambda port: http_get(port, b"/camera/take_photo"),
                lambda port: http_get(port, b"/process/start")])
            self.assertNotIsInstance(photo, Exception, photo)
            self.assertRegex(photo.head, PHOTO_HEAD)
            self.assertEqual(photo.body, b"JPEGDATA")
            self.assertNotIsInstance(started, Exception, started)
            self.assertEqual(started.head, b"HTTP/1.1 200 OK\r\nContent-Length: 16         \r\n\r\n")
            self.assertEqual(started.body, b'{"result": 768}\n')
            self.assertGreaterEqual(min(took), 2.0)
            dev.wait_stdout(r"(?m)^hello ret:768$")
            self.assert_served(served)


if __name__ == "__main__":
    unittest.main(verbosity=2)
