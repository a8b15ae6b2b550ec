"""What a web page can make the device do through a visitor's browser: the
actions refuse requests another site sent (403) and every route refuses a
Host that DNS rebinding would send (421); clients that send neither header
are served as before. The test build lists http://maker.example and
https://maker.example:8443 as allowed origins and device.example as an
allowed host."""

import os
import time
import unittest

from harness import Device, Reader, write_program
from wsframes import frame, read_frame, upgrade_request

OLD_JOB = b"G1 X0 ; the job before\n"
FORBIDDEN = (403, b"cross-site request refused\n")
MISDIRECTED = (421, b"unknown host name\n")


def device():
    def setup(dev):
        for name in ("hello", "take_photo", "wifi_connect_ap_test"):
            write_program(dev.path(name), f'echo {name} "$@" >> runs.log')
        with open(dev.path("image.jpg"), "wb") as f:
            f.write(b"JPEG")
        with open(dev.path("gcode.nc"), "wb") as f:
            f.write(OLD_JOB)
        with open(dev.path("web_root", "a.txt"), "wb") as f:
            f.write(b"hello")
    return Device(setup)


def state(dev):
    """What the actions leave on the device: program runs, job, Wi-Fi file."""
    def read(name):
        try:
            with open(dev.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
    return read("runs.log"), read("gcode.nc"), read("wifi.conf")


def head_lines(host, headers):
    lines = "" if host is None else f"Host: {host}\r\n"
    return lines + "".join(f"{k}: {v}\r\n" for k, v in headers)


def http_action(method, path, body=b""):
    def send(dev, host, headers):
        s = dev.connect()
        s.sendall(f"{method} {path} HTTP/1.1\r\n{head_lines(host, headers)}"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        r = Reader(s).response()
        return s, r.status, r.body
    return send


def websocket_action(dev, host, headers):
    s = dev.connect()
    extra = "".join(f"{k}: {v}\r\n" for k, v in headers)
    s.sendall(upgrade_request(extra, host=host))
    reader = Reader(s)
    r = reader.response()
    if r.status != 101:
        return s, r.status, r.body
    s.sendall(frame(1, b"wifi=homenet;secret99"))
    return s, 101, read_frame(reader)[1]


# Each action: how it is sent, what it answers when served, and how the
# device's state changes when it runs.
ACTIONS = [
    ("process", http_action("POST", "/process/start"), (200, b'{"result": 0}\n'),
     lambda runs, job, wifi: (runs + b"hello\n", job, wifi)),
    ("photo", http_action("GET", "/camera/take_photo"), (200, b"JPEG"),
     lambda runs, job, wifi: (runs + b"take_photo\n", job, wifi)),
    ("upload", http_action("POST", "/upload", b"G1 X9 ; new\n"), (200, b"ok\n"),
     lambda runs, job, wifi: (runs, b"G1 X9 ; new\n", wifi)),
    ("websocket", websocket_action, (101, b"setwifi"),
     lambda runs, job, wifi: (runs + b"wifi_connect_ap_test homenet secret99\n", job,
                              b"./wifi_connect_ap_test homenet secret99")),
]

SERVED, REFUSED, MISDIRECT = "served", "403", "421"

# Host (None: no Host line; "{addr}": 127.0.0.1 and the port), the
# headers, and the verdict on an action.
ROWS = [
    ("no headers", None, [], SERVED),
    ("only an IP Host with its port", "{addr}", [], SERVED),
    ("IP Host without port", "127.0.0.1", [], SERVED),
    ("same Origin", "{addr}", [("Origin", "http://{addr}")], SERVED),
    ("same Origin, other case", "{addr}", [("Origin", "HTTP://{addr}")], SERVED),
    ("Origin with the port a Host leaves out", "127.0.0.1",
     [("Origin", "http://127.0.0.1:{port}")], SERVED),
    ("foreign Origin", "{addr}", [("Origin", "http://evil.example")], REFUSED),
    ("foreign Origin on the device's address but another port", "{addr}",
     [("Origin", "http://127.0.0.1:1")], REFUSED),
    ("https Origin of the same host", "{addr}", [("Origin", "https://{addr}")], REFUSED),
    ("opaque Origin", "{addr}", [("Origin", "null")], REFUSED),
    ("Origin without Host", None, [("Origin", "http://127.0.0.1")], REFUSED),
    ("Sec-Fetch-Site: cross-site", "{addr}", [("Sec-Fetch-Site", "cross-site")], REFUSED),
    ("Sec-Fetch-Site: same-site", "{addr}", [("Sec-Fetch-Site", "same-site")], REFUSED),
    ("Sec-Fetch-Site: none", "{addr}", [("Sec-Fetch-Site", "none")], SERVED),
    ("Sec-Fetch-Site: same-origin with the same Origin", "{addr}",
     [("Sec-Fetch-Site", "same-origin"), ("Origin", "http://{addr}")], SERVED),
    ("same-origin claimed beside a foreign Origin", "{addr}",
     [("Sec-Fetch-Site", "same-origin"), ("Origin", "http://evil.example")], REFUSED),
    ("allowed origin", "{addr}", [("Origin", "http://maker.example")], SERVED),
    ("second allowed origin", "{addr}", [("Origin", "https://maker.example:8443")], SERVED),
    ("allowed origin's host on another port", "{addr}",
     [("Origin", "http://maker.example:81")], REFUSED),
    ("foreign Host", "evil.example:81", [], MISDIRECT),
    ("foreign Host, same-origin to itself", "evil.example:81",
     [("Origin", "http://evil.example:81"), ("Sec-Fetch-Site", "same-origin")], MISDIRECT),
    ("single-label Host", "printer", [], MISDIRECT),
    (".local Host", "velmor.local:81", [("Origin", "http://velmor.local:81")], SERVED),
    ("a name ending in local that is no .local name", "evillocal", [], MISDIRECT),
    ("localhost", "localhost:81", [("Origin", "http://localhost:81")], SERVED),
    ("listed host", "device.example", [], SERVED),
]


def fill(text, dev):
    return None if text is None else text.replace(
        "{addr}", f"127.0.0.1:{dev.port}").replace("{port}", str(dev.port))


class CrossSiteActions(unittest.TestCase):
    def test_every_action_against_every_kind_of_request(self):
        with device() as dev:
            for name, send, served, effect in ACTIONS:
                for row, host, headers, verdict in ROWS:
                    with self.subTest(action=name, row=row):
                        self.check(dev, send, served, effect, host, headers, verdict)

    def check(self, dev, send, served, effect, host, headers, verdict):
        before = state(dev)
        runs = before[0] or b""
        filled = [(k, fill(v, dev)) for k, v in headers]
        s, status, body = send(dev, fill(host, dev), filled)
        with s:
            if verdict == SERVED:
                self.assertEqual((status, body), served)
                want = effect(runs, before[1], before[2])
                deadline = time.time() + 5
                while (state(dev)[0] or b"") != want[0] and time.time() < deadline:
                    time.sleep(0.01)
                self.assertEqual(((state(dev)[0] or b""),) + state(dev)[1:], want)
                return
            self.assertEqual((status, body), FORBIDDEN if verdict == REFUSED else MISDIRECTED)
            self.assertTrue(Reader(s).closed())
        time.sleep(0.05)  # anything wrongly started would show by now
        self.assertEqual(state(dev), before)

    def test_refusals_are_logged_with_route_value_and_peer(self):
        with device() as dev:
            # A large body: the refusal comes at its first piece, and the
            # rest is dropped as it arrives.
            s, status, body = http_action("POST", "/upload", b"x" * 300000)(
                dev, f"127.0.0.1:{dev.port}", [("Origin", "http://evil.example")])
            s.close()
            self.assertEqual((status, body), FORBIDDEN)
            dev.wait_stdout(r"cross-site request "
                            r"refused: /upload, Origin http://evil.example, from 127.0.0.1")
            http_action("GET", "/rest")(dev, "evil.example", [])[0].close()
            dev.wait_stdout(r"unknown host name: /rest, Host evil.example, from 127.0.0.1")
            http_action("POST", "/process/start")(
                dev, "127.0.0.1", [("Sec-Fetch-Site", "same-site")])[0].close()
            dev.wait_stdout(r"cross-site request refused: /process/start, "
                            r"Sec-Fetch-Site same-site, from 127.0.0.1")
            self.assertEqual(state(dev)[1], OLD_JOB)
            self.assertFalse(os.path.exists(dev.path("gcode.nc.part")))


class OtherRoutes(unittest.TestCase):
    def test_reads_refuse_a_rebound_host_and_ignore_origins(self):
        cases = [
            ("GET", "/rest", "evil.example", [], MISDIRECTED),
            ("GET", "/device/info", "evil.example:81", [], MISDIRECTED),
            ("GET", "/a.txt", "evil.example:81", [], MISDIRECTED),
            ("GET", "/", "evil.example:81", [], MISDIRECTED),
            ("GET", "/rest", "{addr}", [("Origin", "http://evil.example"),
                                        ("Sec-Fetch-Site", "cross-site")],
             (200, b'{"result": 123}\n')),
            ("GET", "/a.txt", "{addr}", [("Sec-Fetch-Site", "cross-site")], (200, b"hello")),
            ("GET", "/a.txt", "velmor.local", [], (200, b"hello")),
            ("GET", "/a.txt", None, [], (200, b"hello")),
        ]
        with device() as dev:
            for method, path, host, headers, want in cases:
                with self.subTest(path=path, host=host, headers=headers):
                    filled = [(k, fill(v, dev)) for k, v in headers]
                    s, status, body = http_action(method, path)(dev, fill(host, dev), filled)
                    with s:
                        self.assertEqual((status, body), want)


class AbsoluteForm(unittest.TestCase):
    def test_the_targets_authority_is_the_host_that_is_checked(self):
        # RFC 9112 section 3.2.2: the authority of an absolute-form target
        # stands for the host, whatever Host says.
        cases = [  # method, target, Host, headers, answer
            ("GET", "http://evil.example:81/rest", "{addr}", [], MISDIRECTED),
            ("GET", "http://evil.example/a.txt", None, [], MISDIRECTED),
            ("GET", "http://{addr}/rest", "evil.example", [], (200, b'{"result": 123}\n')),
            ("GET", "http://{addr}/a.txt", None, [], (200, b"hello")),
            ("POST", "http://{addr}/process/start", "evil.example",
             [("Origin", "http://{addr}")], (200, b'{"result": 0}\n')),
            ("POST", "http://{addr}/process/start", "evil.example:81",
             [("Origin", "http://evil.example:81")], FORBIDDEN),
        ]
        with device() as dev:
            for method, target, host, headers, want in cases:
                with self.subTest(target=target, host=host, headers=headers):
                    filled = [(k, fill(v, dev)) for k, v in headers]
                    s, status, body = http_action(method, fill(target, dev))(
                        dev, fill(host, dev), filled)
                    with s:
                        self.assertEqual((status, body), want)
                        if status in (403, 421):
                            self.assertTrue(Reader(s).closed())


if __name__ == "__main__":
    unittest.main()
