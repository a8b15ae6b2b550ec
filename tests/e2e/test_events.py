#!/usr/bin/env python3
"""GET /events (server-sent events): the state first, then every action's
events in order, for every subscriber; the bound of a stream that does not
read; the streams of one address; POST /process/stop; the job's name;
the Wi-Fi result."""
import json
import os
import shutil
import socket
import time
import unittest

from harness import Device, Reader, get, write_program
from wsframes import frame, read_frame, upgrade_request


class Stream:
    """One subscriber: the head read, then events parsed as they come."""

    def __init__(self, dev, source=None, headers="", rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.bind((source or "127.0.0.1", 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", dev.port))
        self.sock = s
        s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode())
        self.buf = b""
        self.sent_head = True

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("stream closed")
        self.buf += data

    def raw_event(self):
        while b"\n\n" not in self.buf:
            self._fill()
        block, self.buf = self.buf.split(b"\n\n", 1)
        return block.decode()

    def event(self, skip_comments=True):
        """(name, data) of the next event; comment blocks are skipped."""
        while True:
            block = self.raw_event()
            lines = block.split("\n")
            if all(line.startswith(":") for line in lines) and skip_comments:
                continue
            self.last_block = block
            name = [line[7:] for line in lines if line.startswith("event: ")]
            data = [line[6:] for line in lines if line.startswith("data: ")]
            assert len(name) == 1 and len(data) == 1, block
            return name[0], json.loads(data[0])

    def until(self, name, pred=lambda d: True):
        """Events up to and including the first `name` for which pred holds."""
        seen = []
        while True:
            ev = self.event()
            seen.append(ev)
            if ev[0] == name and pred(ev[1]):
                return seen

    def close(self):
        self.sock.close()


def open_stream(dev, **kw):
    st = Stream(dev, **kw)
    head = st.head()
    name, state = st.event()
    assert name == "state", name
    st.state = state
    st.head_text = head
    return st


def send(dev, method, path, body=b"", headers="", source=None):
    s = dev.connect_from(source) if source else dev.connect()
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return s


def answer(s):
    r = Reader(s).response()
    s.close()
    return r


def runs(events, program="hello"):
    return [(d["state"], d.get("status")) for n, d in events if n == "run" and d["program"] == program]


def wait_pid(path):
    """The process id a program wrote to path."""
    for _ in range(100):
        if os.path.exists(path) and open(path).read().strip():
            return int(open(path).read())
        time.sleep(0.05)
    raise AssertionError(path + ": no pid")


def gone(pid, within=2.0):
    """True once pid has ended within `within` seconds (a zombie has ended:
    its parent, the service, is gone or not its reaper)."""
    end = time.time() + within
    while time.time() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


class StreamBasics(unittest.TestCase):
    def test_head_and_the_first_state(self):
        def setup(dev):
            with open(dev.path("gcode.nc"), "wb") as f:
                f.write(b"G1 X1\n")
        with Device(setup) as dev:
            st = open_stream(dev)
            self.assertTrue(st.head_text.startswith("HTTP/1.1 200 OK\r\n"))
            self.assertIn("Content-Type: text/event-stream\r\n", st.head_text)
            self.assertIn("Cache-Control: no-store", st.head_text.split("\r\n"))
            self.assertNotIn("Content-Length", st.head_text)
            s = st.state
            self.assertEqual(s["runs"], [])
            self.assertIsNone(s["upload"])
            self.assertIsNone(s["wifi"])
            self.assertEqual(s["job"]["size"], 6)
            self.assertIsNone(s["job"]["name"])
            self.assertEqual(s["connections"], {"http": 0, "websocket": 0, "events": 1})
            self.assertGreater(s["uptime"], 0)
            # Input on the stream is read and dropped: it is used for nothing else.
            st.sock.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
            self.assertEqual(get(dev, "/rest").status, 200)
            st.sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                st.event()
            st.close()

    def test_guarded_like_an_action(self):
        with Device() as dev:
            st = Stream(dev, headers="Origin: http://evil.example\r\n")
            self.assertIn("403", st.head().split("\r\n")[0])
            r = answer(send(dev, "POST", "/process/stop", headers="Sec-Fetch-Site: cross-site\r\n"))
            self.assertEqual(r.status, 403)
            r = answer(send(dev, "POST", "/access/password", b'{"password":"correct horse"}'))
            self.assertEqual(r.status, 200)
            self.assertIn("401", Stream(dev).head().split("\r\n")[0])
            self.assertEqual(answer(send(dev, "POST", "/process/stop")).status, 401)
            self.assertEqual(get(dev, "/job").status, 404)  # open, like /device/info

    def test_streams_of_one_address_are_limited(self):
        with Device() as dev:
            mine = [open_stream(dev, source="127.0.0.7") for _ in range(4)]
            fifth = Stream(dev, source="127.0.0.7")
            head = fifth.head()
            self.assertIn("503", head.split("\r\n")[0])
            self.assertEqual(fifth.buf[:23], b"too many event streams\n")
            other = open_stream(dev, source="127.0.0.8")
            self.assertEqual(other.state["connections"]["events"], 5)
            mine[0].close()
            time.sleep(0.3)
            again = open_stream(dev, source="127.0.0.7")
            self.assertEqual(again.state["connections"]["events"], 5)


class ActionEvents(unittest.TestCase):
    def test_a_run_in_order_for_every_subscriber(self):
        def setup(dev):
            write_program(dev.path("hello"), "sleep 0.3; exit 2")
        with Device(setup) as dev:
            a, b = open_stream(dev), open_stream(dev, source="127.0.0.2")
            client = send(dev, "POST", "/process/start")
            for st in (a, b):
                evs = st.until("run", lambda d: d["state"] == "ended")
                self.assertEqual(runs(evs), [("queued", None), ("running", None), ("ended", 512)])
                self.assertIn(evs[-1][1]["seconds"], (0, 1))
            self.assertEqual(answer(client).body, b'{"result": 512}\n')
            # A subscriber that comes while it runs sees it in its state.
            write_program(dev.path("hello"), "sleep 2")
            client = send(dev, "POST", "/process/start")
            a.until("run", lambda d: d["state"] == "running")
            late = open_stream(dev)
            self.assertEqual([(r["program"], r["state"]) for r in late.state["runs"]],
                             [("hello", "running")])
            client.close()

    def test_photo_taken_and_failed(self):
        def setup(dev):
            write_program(dev.path("take_photo"), "printf JPEG > image.jpg")
        with Device(setup) as dev:
            st = open_stream(dev)
            self.assertEqual(answer(send(dev, "POST", "/camera/take_photo")).status, 200)
            self.assertEqual(st.until("photo")[-1][1], {"state": "taken", "status": 0})
            write_program(dev.path("take_photo"), "exit 1")
            self.assertEqual(answer(send(dev, "POST", "/camera/take_photo")).status, 500)
            self.assertEqual(st.until("photo")[-1][1], {"state": "failed", "status": 256})

    def test_log_lines_of_level_two_and_below(self):
        with Device() as dev:
            st = open_stream(dev)
            answer(send(dev, "POST", "/process/start", headers="Origin: http://evil.example\r\n"))
            _, log = st.until("log")[-1]
            self.assertEqual(log["level"], 1)
            self.assertIn("cross-site request refused: /process/start, Origin http://evil.example",
                          log["text"])


class Stop(unittest.TestCase):
    def test_running_and_queued_runs(self):
        def setup(dev):
            # The program leaves a child in its group, as a real job would.
            write_program(dev.path("hello"), "sleep 30 & echo $! > child; wait")
        with Device(setup) as dev:
            st = open_stream(dev)
            first = send(dev, "POST", "/process/start")
            st.until("run", lambda d: d["state"] == "running")
            second = send(dev, "POST", "/process/start", source="127.0.0.3")
            st.until("run", lambda d: d["state"] == "queued")
            child = wait_pid(dev.path("child"))
            r = answer(send(dev, "POST", "/process/stop"))
            self.assertEqual((r.status, r.body), (200, b'{"stopped":2}\n'))
            self.assertEqual(answer(second).body, b'{"result": -1}\n')
            self.assertEqual(answer(first).body, b'{"result": 15}\n')  # SIGTERM's wait status
            evs = st.until("run", lambda d: d["state"] == "stopped" and d["status"] == 15)
            self.assertEqual([s for s in runs(evs) if s[0] == "stopped"], [("stopped", -1), ("stopped", 15)])
            self.assertTrue(gone(child))  # its process group is gone
            self.assertEqual(answer(send(dev, "POST", "/process/stop")).body, b'{"stopped":0}\n')

    def test_what_ignores_sigterm_is_killed(self):
        # The program ignores SIGTERM, or leaves a child that does: the
        # command interpreter that started it ends at SIGTERM, and the rest
        # of the group is killed 5 s later.
        for script in ["trap '' TERM; echo $$ > child; while :; do sleep 1; done",
                       "(trap '' TERM; sleep 30) & echo $! > child; wait"]:
            with self.subTest(script=script):
                def setup(dev):
                    write_program(dev.path("hello"), script)
                with Device(setup) as dev:
                    client = send(dev, "POST", "/process/start")
                    child = wait_pid(dev.path("child"))
                    self.assertEqual(answer(send(dev, "POST", "/process/stop")).body,
                                     b'{"stopped":1}\n')
                    client.settimeout(15)
                    self.assertEqual(answer(client).body, b'{"result": 15}\n')
                    self.assertFalse(gone(child, 3))
                    self.assertTrue(gone(child, 4))  # SIGKILL 5 s after the stop


class Upload(unittest.TestCase):
    def test_events_and_the_name_through_success_failure_and_restart(self):
        with Device() as dev:
            a, b = open_stream(dev), open_stream(dev, source="127.0.0.2")
            body = b"G1 X1\n" * 100
            s = dev.connect()
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-File-Name: C%3A%5Cjobs%2Fbracket%20%E2%82%AC.nc\r\n"
                      + f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:10])
            b_seen = b.until("upload")
            _, started = b_seen[-1]
            self.assertEqual(started["state"], "started")
            self.assertEqual(started["upload"]["expected"], len(body))
            self.assertEqual(started["upload"]["from"], "127.0.0.1")
            self.assertEqual(started["upload"]["name"], "bracket \u20ac.nc")
            # A client that subscribes now sees the upload in its state.
            self.assertEqual(open_stream(dev).state["upload"]["expected"], len(body))
            time.sleep(0.6)
            s.sendall(body[10:20])
            time.sleep(0.6)
            s.sendall(body[20:])
            self.assertEqual(answer(s).body, b"ok\n")
            for st, before in ((a, []), (b, b_seen)):
                evs = [d for n, d in before + st.until("upload", lambda d: d["state"] == "stored")
                       if n == "upload"]
                states = [d["state"] for d in evs]
                self.assertEqual(states[0], "started")
                self.assertIn("progress", states)
                self.assertLessEqual(states.count("progress"), 3)  # at most twice a second
                self.assertEqual(evs[-1]["job"]["name"], "bracket \u20ac.nc")
                self.assertEqual(evs[-1]["job"]["size"], len(body))
                self.assertEqual(evs[-1]["job"]["from"], "127.0.0.1")
            job = json.loads(get(dev, "/job").body)
            self.assertEqual(sorted(job), ["modified", "name", "size"])
            self.assertEqual((job["name"], job["size"]), ("bracket \u20ac.nc", len(body)))
            # A failed upload keeps the job and its name.
            s = dev.connect()
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-File-Name: other.nc\r\n"
                      b"Content-Length: 100\r\n\r\nG1")
            a.until("upload", lambda d: d["state"] == "started")
            s.close()
            _, failed = a.until("upload", lambda d: d["state"] == "failed")[-1]
            self.assertEqual(failed["reason"], "connection closed before the body ended")
            self.assertEqual(json.loads(get(dev, "/job").body)["name"], "bracket \u20ac.nc")
            saved = dev.dir + ".saved"
            shutil.copytree(dev.dir, saved)

        def restore(d):
            for name in ("gcode.nc", "gcode.nc.name"):
                shutil.copy(os.path.join(saved, name), d.path(name))
        try:
            with Device(restore) as dev:
                self.assertEqual(json.loads(get(dev, "/job").body)["name"], "bracket \u20ac.nc")
                self.assertNotIn("from", open_stream(dev).state["job"])  # not kept across a restart
                # An upload without a name leaves the job without one.
                answer(send(dev, "POST", "/upload", b"G0\n"))
                job = json.loads(get(dev, "/job").body)
                self.assertEqual((job["size"], job["name"]), (3, None))
        finally:
            shutil.rmtree(saved)


class Wifi(unittest.TestCase):
    def command(self, dev, text):
        s = dev.connect()
        s.sendall(upgrade_request())
        r = Reader(s)
        self.assertEqual(r.response().status, 101)
        s.sendall(frame(1, text))
        reply = read_frame(r)[1]
        s.close()
        return reply

    def test_outcomes_and_the_program_missing(self):
        with Device() as dev:
            st = open_stream(dev)
            self.assertEqual(self.command(dev, b"wifi=homenet;secret99"),
                             b"wifi: connect program could not be started")
            _, ev = st.until("wifi")[-1]
            self.assertEqual(ev, {"ssid": "homenet", "result": "wifi: connect program could not be started",
                                  "status": None})
            write_program(dev.path("wifi_connect_ap_test"), "exit 3")
            self.assertEqual(self.command(dev, b"wifi=homenet;secret99"), b"setwifi")
            _, ev = st.until("wifi")[-1]
            self.assertEqual(ev, {"ssid": "homenet", "result": "setwifi", "status": 768})
            self.assertEqual(self.command(dev, b"wifi=homenet;short"),
                             b"wifi: the password must have 8 to 63 characters or 64 hexadecimal digits")
            st.until("wifi")
            self.assertEqual(open_stream(dev).state["wifi"]["result"][:29], "wifi: the password must have ")
            self.assertNotIn("secret99", open(dev.out_path, errors="replace").read())


class SlowSubscriber(unittest.TestCase):
    def test_a_stream_that_does_not_read_is_bounded_then_resynced(self):
        with Device() as dev:
            slow = open_stream(dev, rcvbuf=4096)
            reader = open_stream(dev)
            s = dev.connect()
            s.sendall(upgrade_request())
            r = Reader(s)
            self.assertEqual(r.response().status, 101)
            # More events than the kernel's socket buffers hold (up to 4 MiB
            # for the device's side on loopback): each refused command (an
            # SSID over 32 bytes) is one wifi event of 130 bytes.
            count, batch = 60000, 200
            for i in range(0, count, batch):
                s.sendall(b"".join(frame(1, b"wifi=%040d;secret99" % (i + k)) for k in range(batch)))
                for _ in range(batch):
                    read_frame(r)
                for _ in range(batch):  # the reader gets every event
                    self.assertEqual(reader.event()[0], "wifi")
            # The slow one lost what the device could not queue, never half an
            # event, and starts afresh with a state once it reads.
            names = []
            while True:
                name, _ = slow.event()
                names.append(name)
                if name == "state":
                    break
            self.assertLess(len(names) - 1, count)
            self.assertEqual(set(names[:-1]), {"wifi"})
            self.assertEqual(get(dev, "/rest").status, 200)
            self.assertIn("events dropped", open(dev.out_path).read())
            s.close()


if __name__ == "__main__":
    unittest.main()
