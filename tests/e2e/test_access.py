"""The owner's access: an open device serves everyone; once a password is
set, the actions, the WebSocket, the keys and the password need a session
cookie or an API key, and guessing is limited. Each row of the guard table
checks the device's own files after the request: nothing is run, taken,
stored or upgraded without a valid credential."""

import json
import os
import re
import stat
import time
import unittest

import harness
from harness import Device, Reader, write_program
from wsframes import Peer, frame, read_frame, upgrade_request

ACCESS = os.environ.get("TQ_SERVICE_ACCESS", "")
SETUP = os.environ.get("TQ_SERVICE_SETUP", "")
PASSWORD = "correct horse battery"
CHALLENGE = 'Bearer realm="device"'


def programs(dev):
    """Stand-ins that note each run, so that a row can tell what ran."""
    write_program(dev.path("hello"), "echo run >> hello.log")
    write_program(dev.path("take_photo"), "echo run >> photo.log; echo jpeg > image.jpg")
    write_program(dev.path("wifi_connect_ap_test"), 'echo "$1" >> wifi.log')


def send(dev, method, path, body=None, headers="", source=None, see_close=False):
    """One request on a new connection: (response, whether the service
    closed after it; looked at only with see_close, which waits for it)."""
    data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    s = dev.connect_from(source) if source else dev.connect()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}"
    if body is not None or method in ("POST", "PUT"):
        head += f"Content-Length: {len(data)}\r\n"
    s.sendall(head.encode() + b"\r\n" + data)
    r = Reader(s)
    resp = r.response()
    closed = see_close and r.closed()
    s.close()
    return resp, closed


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def cookie_of(resp):
    m = re.match(r"device_session=([A-Za-z0-9_-]+);", resp.header("Set-Cookie") or "")
    return m.group(1) if m else None


def set_password(dev, password=PASSWORD):
    resp, _ = send(dev, "POST", "/access/password", {"password": password})
    assert resp.status == 200, resp.body
    return cookie_of(resp)


def new_key(dev, cookie, name="slicer"):
    resp, _ = send(dev, "POST", "/access/keys", {"name": name}, f"Cookie: device_session={cookie}\r\n")
    assert resp.status == 201, resp.body
    return json.loads(resp.body)


def ws_command(dev, headers, message=b"wifi=home;password1", source=None):
    """The upgrade with headers, then one message: the handshake's answer
    and the reply's text, or None when refused."""
    s = dev.connect_from(source) if source else dev.connect()
    s.sendall(upgrade_request(headers))
    r = Reader(s)
    resp = r.response()
    reply = None
    if resp.status == 101:
        s.sendall(frame(1, message))
        reply = read_frame(r)[1]
    s.close()
    return resp, reply


def effects(dev):
    """What the device did, read from its files."""
    def lines(name):
        try:
            with open(dev.path(name)) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0
    job = read(dev.path("gcode.nc"), "rb") if os.path.exists(dev.path("gcode.nc")) else None
    return {"hello": lines("hello.log"), "photo": lines("photo.log"),
            "wifi": lines("wifi.log"), "job": job}


class GuardTable(unittest.TestCase):
    """Each guarded route under each kind of credential."""

    ROUTES = [
        # name, request (device, headers, source address), what it changes
        ("process", lambda d, h, a: send(d, "POST", "/process/start", b"", h, a)[0], "hello"),
        ("photo", lambda d, h, a: send(d, "POST", "/camera/take_photo", b"", h, a)[0], "photo"),
        ("upload", lambda d, h, a: send(d, "POST", "/upload", os.urandom(8).hex().encode(), h, a)[0],
         "job"),
        ("websocket", lambda d, h, a: ws_command(d, h, source=a)[0], "wifi"),
        ("keys", lambda d, h, a: send(d, "GET", "/access/keys", None, h, a)[0], None),
    ]

    def check_row(self, dev, row, label, headers, served):
        # Each request from its own address: a wrong key counts against its
        # address, and this table is not about the limits on guessing.
        for i, (name, run, changes) in enumerate(self.ROUTES):
            with self.subTest(credential=label, route=name):
                before = effects(dev)
                resp = run(dev, headers, f"127.0.{row + 10}.{i + 1}")
                after = effects(dev)
                if served:
                    self.assertIn(resp.status, (200, 101))
                    if changes:
                        self.assertNotEqual(before[changes], after[changes])
                else:
                    self.assertEqual((resp.status, resp.body, resp.header("WWW-Authenticate")),
                                     (401, b"authentication required\n", CHALLENGE))
                    self.assertEqual(before, after)

    def test_open_device_serves_every_action_but_the_keys(self):
        with Device(programs) as dev:
            for name, run, changes in self.ROUTES[:4]:
                with self.subTest(route=name):
                    before = effects(dev)[changes]
                    self.assertIn(run(dev, "", None).status, (200, 101))
                    self.assertNotEqual(before, effects(dev)[changes])
            resp, closed = send(dev, "GET", "/access/keys", see_close=True)
            self.assertEqual((resp.status, resp.body, closed), (401, b"set a password first\n", True))
            resp, _ = send(dev, "GET", "/access")
            self.assertEqual(resp.body, b'{"protected":false,"signed_in":false}\n')

    def test_protected_device(self):
        with Device(programs) as dev:
            owner = set_password(dev)
            key = new_key(dev, owner)
            revoked = new_key(dev, owner, "old")
            resp, _ = send(dev, "DELETE", "/access/keys/" + revoked["id"], None,
                           f"Cookie: device_session={owner}\r\n")
            self.assertEqual(resp.status, 204)
            ended = cookie_of(send(dev, "POST", "/access/login", {"password": PASSWORD})[0])
            self.assertEqual(send(dev, "POST", "/access/logout", b"",
                                  f"Cookie: device_session={ended}\r\n")[0].status, 204)
            rows = [
                ("none", "", False),
                ("wrong key", "X-Api-Key: " + "A" * 43 + "\r\n", False),
                ("revoked key", f"X-Api-Key: {revoked['key']}\r\n", False),
                ("ended session", f"Cookie: device_session={ended}\r\n", False),
                ("forged cookie", "Cookie: device_session=" + "A" * 43 + "\r\n", False),
                ("cookie", f"Cookie: device_session={owner}\r\n", True),
                ("bearer", f"Authorization: Bearer {key['key']}\r\n", True),
                ("x-api-key", f"X-Api-Key: {key['key']}\r\n", True),
            ]
            for row, (label, headers, served) in enumerate(rows):
                self.check_row(dev, row, label, headers, served)
            # A refusal says how to authenticate, and closes.
            resp, closed = send(dev, "POST", "/process/start", b"", see_close=True)
            self.assertEqual((resp.status, resp.body, closed), (401, b"authentication required\n", True))
            self.assertEqual(resp.header("WWW-Authenticate"), CHALLENGE)
            # The open routes stay open.
            for path in ("/rest", "/device/info", "/access"):
                self.assertEqual(send(dev, "GET", path)[0].status, 200)
            self.assertFalse(os.path.exists(dev.path("gcode.nc.part")))
            # No secret reaches the log.
            out = dev.stdout()
            for secret in (PASSWORD, owner, key["key"], revoked["key"], ended):
                self.assertNotIn(secret, out)


class Passwords(unittest.TestCase):
    def test_lengths_and_bodies(self):
        with Device() as dev:
            for body in ({"password": "p" * 7}, {"password": "p" * 129}, b"{", b"[]",
                         {"pass": "p" * 10}, {"password": 12345678}, b""):
                with self.subTest(body=body):
                    resp, _ = send(dev, "POST", "/access/password", body)
                    self.assertEqual(resp.status, 400)
                    self.assertIn(b'"error"', resp.body)
            self.assertFalse(os.path.exists(dev.path("access.conf")))
            self.assertIsNotNone(set_password(dev, "p" * 128))
            mode = stat.S_IMODE(os.stat(dev.path("access.conf")).st_mode)
            self.assertEqual(mode, 0o600)

    def test_first_password_signs_in_and_is_set_once(self):
        with Device() as dev:
            resp, _ = send(dev, "POST", "/access/password", {"password": PASSWORD})
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.body, b'{"signed_in":true}\n')
            cookie = resp.header("Set-Cookie")
            self.assertRegex(cookie, r"^device_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; "
                                     r"SameSite=Strict; Max-Age=2592000$")
            token = cookie_of(resp)
            resp, _ = send(dev, "GET", "/access", None, f"Cookie: device_session={token}\r\n")
            self.assertEqual(resp.body, b'{"protected":true,"signed_in":true}\n')
            # Nobody else can set it again.
            resp, _ = send(dev, "POST", "/access/password", {"password": "intruder password"})
            self.assertEqual(resp.status, 401)

    def test_change_needs_the_current_one_and_ends_other_sessions(self):
        with Device() as dev:
            mine = set_password(dev)
            other = cookie_of(send(dev, "POST", "/access/login", {"password": PASSWORD})[0])
            ws = Peer(dev, f"Cookie: device_session={other}\r\n")
            self.assertEqual(ws.handshake.status, 101)
            mine_h = f"Cookie: device_session={mine}\r\n"
            resp, _ = send(dev, "POST", "/access/password",
                           {"current": "not the password", "password": "new password 1"}, mine_h)
            self.assertEqual((resp.status, resp.body), (403, b'{"error":"wrong password"}\n'))
            resp, _ = send(dev, "POST", "/access/password",
                           {"current": PASSWORD, "password": "new password 1"}, mine_h)
            self.assertEqual(resp.status, 200)
            # The other session's WebSocket is closed with 1008.
            self.assertEqual(ws.recv_frame(), (0x88, b"\x03\xf0"))
            ws.close()
            self.assertEqual(send(dev, "GET", "/access/keys", None,
                                  f"Cookie: device_session={other}\r\n")[0].status, 401)
            self.assertEqual(send(dev, "GET", "/access/keys", None, mine_h)[0].status, 200)
            self.assertEqual(send(dev, "POST", "/access/login", {"password": PASSWORD})[0].status, 401)
            self.assertEqual(send(dev, "POST", "/access/login", {"password": "new password 1"})[0].status, 200)


class Sessions(unittest.TestCase):
    def test_login_logout_and_revocation_close_websockets(self):
        with Device() as dev:
            owner = set_password(dev)
            resp, _ = send(dev, "POST", "/access/login", {"password": "wrong one!"})
            self.assertEqual((resp.status, resp.body), (401, b'{"error":"wrong password"}\n'))
            token = cookie_of(send(dev, "POST", "/access/login", {"password": PASSWORD})[0])
            key = new_key(dev, owner)
            by_cookie = Peer(dev, f"Cookie: device_session={token}\r\n")
            by_key = Peer(dev, f"X-Api-Key: {key['key']}\r\n")
            self.assertEqual((by_cookie.handshake.status, by_key.handshake.status), (101, 101))
            resp, _ = send(dev, "POST", "/access/logout", b"", f"Cookie: device_session={token}\r\n")
            self.assertEqual(resp.status, 204)
            self.assertIsNone(resp.header("Content-Length"))
            self.assertIn("Max-Age=0", resp.header("Set-Cookie"))
            self.assertEqual(by_cookie.recv_frame(), (0x88, b"\x03\xf0"))
            # The key's channel still works until the key is revoked.
            by_key.send(frame(1, b"still here"))
            self.assertEqual(by_key.recv_frame(), (0x81, b"still here"))
            keys = json.loads(send(dev, "GET", "/access/keys", None,
                                   f"Cookie: device_session={owner}\r\n")[0].body)
            self.assertEqual([k["name"] for k in keys], ["slicer"])
            self.assertIsNotNone(keys[0]["last_used"])
            self.assertNotIn("key", keys[0])
            send(dev, "DELETE", "/access/keys/" + key["id"], None, f"Cookie: device_session={owner}\r\n")
            self.assertEqual(by_key.recv_frame(), (0x88, b"\x03\xf0"))
            by_cookie.close()
            by_key.close()

    def test_restart_keeps_password_and_keys_and_ends_sessions(self):
        with Device() as dev:
            owner = set_password(dev)
            key = new_key(dev, owner)
            stored = read(dev.path("access.conf"))
        self.assertNotIn(key["key"], stored)
        self.assertNotIn(PASSWORD, stored)
        with Device(lambda d: write(d.path("access.conf"), stored)) as again:
            h = f"Cookie: device_session={owner}\r\n"
            self.assertEqual(send(again, "GET", "/access/keys", None, h)[0].status, 401)
            self.assertEqual(send(again, "GET", "/access/keys", None,
                                  f"X-Api-Key: {key['key']}\r\n")[0].status, 200)
            self.assertEqual(send(again, "POST", "/access/login", {"password": PASSWORD})[0].status, 200)


class StoredFile(unittest.TestCase):
    def test_a_damaged_file_fails_closed(self):
        cases = [
            ("empty", lambda p: write(p, "")),
            ("garbage", lambda p: write(p, "hello\n")),
            ("no password", lambda p: write(p, "key 0011223344556677 " + "0" * 64 + " 1 0 x\n")),
            ("unreadable", lambda p: os.mkdir(p)),
        ]
        for label, make in cases:
            with self.subTest(file=label):
                with Device(lambda d: (programs(d), make(d.path("access.conf")))) as dev:
                    resp, _ = send(dev, "GET", "/access")
                    self.assertEqual(resp.body, b'{"protected":true,"signed_in":false,"damaged":true}\n')
                    self.assertEqual(send(dev, "POST", "/process/start", b"")[0].status, 401)
                    self.assertEqual(send(dev, "POST", "/access/password",
                                          {"password": "anything 1"})[0].status, 401)
                    self.assertEqual(send(dev, "POST", "/access/login", {"password": "x" * 8})[0].status, 503)
                    self.assertEqual(effects(dev)["hello"], 0)
                    self.assertIn("access.conf", dev.stdout())

    def test_a_failing_medium_keeps_the_old_file(self):
        fs = os.environ.get("TQ_FAILING_FS")
        if not fs or harness.WRAPPER:
            self.skipTest("no failing file system to preload")
        fs = os.path.abspath(fs)
        with Device() as dev:
            owner = set_password(dev)
            stored = read(dev.path("access.conf"))
        for variable in ("TQ_FAIL_RENAME", "TQ_FAIL_FSYNC"):
            with self.subTest(fault=variable):
                def env():
                    os.environ["LD_PRELOAD"] = fs
                    os.environ[variable] = "1"
                    # A sanitized build's runtime need not come first.
                    os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                                                  ":verify_asan_link_order=0")
                with Device(lambda d: write(d.path("access.conf"), stored),
                            preexec_fn=env) as dev:
                    token = cookie_of(send(dev, "POST", "/access/login", {"password": PASSWORD})[0])
                    resp, _ = send(dev, "POST", "/access/keys", {"name": "x"},
                                   f"Cookie: device_session={token}\r\n")
                    self.assertEqual(resp.status, 500)
                    self.assertEqual(read(dev.path("access.conf")), stored)
                    self.assertFalse(os.path.exists(dev.path("access.conf.part")))
        self.assertIsNotNone(owner)


class HostNames(unittest.TestCase):
    def test_every_host_is_served_once_protected(self):
        raw = b"GET /rest HTTP/1.1\r\nHost: velmor.lan\r\n\r\n"
        with Device() as dev:
            with dev.connect() as s:
                s.sendall(raw)
                self.assertEqual(Reader(s).response().status, 421)
            set_password(dev)
            with dev.connect() as s:
                s.sendall(raw)
                self.assertEqual(Reader(s).response().status, 200)


@unittest.skipUnless(ACCESS, "TQ_SERVICE_ACCESS is not set")
class Guessing(unittest.TestCase):
    """On a build whose windows are 1 s, 10 s and 60 s and whose day allows
    20 checks from addresses that never signed in."""

    def login(self, dev, password, source="127.0.0.1", headers=""):
        return send(dev, "POST", "/access/login", {"password": password}, headers, source)[0]

    def test_per_address_windows(self):
        with Device(service=ACCESS) as dev:
            set_password(dev)
            statuses = [self.login(dev, "wrong guess").status for _ in range(4)]
            self.assertEqual(statuses, [401, 401, 401, 429])
            resp = self.login(dev, PASSWORD)  # refused unchecked, right or not
            self.assertEqual(resp.status, 429)
            self.assertIn(int(resp.header("Retry-After")), (1, 2))
            # Another address is not held by this one's failures.
            self.assertEqual(self.login(dev, PASSWORD, "127.0.0.9").status, 200)
            time.sleep(1.1)
            self.assertEqual([self.login(dev, "wrong guess").status for _ in range(3)],
                             [401, 401, 429])  # the 6th within 10 s
            self.assertGreater(int(self.login(dev, "x" * 9).header("Retry-After")), 2)
            # An unknown key is a failure too, and a limited key is not checked.
            self.assertEqual(send(dev, "GET", "/access/keys", None,
                                  "X-Api-Key: " + "B" * 43 + "\r\n", "127.0.0.3")[0].status, 401)
            self.assertIn("unknown API key", dev.stdout())

    def test_device_wide_limit_spares_known_addresses_and_sessions(self):
        with Device(service=ACCESS) as dev:
            set_password(dev)
            signed_in = cookie_of(self.login(dev, PASSWORD, "127.0.0.2"))  # a known address
            statuses = []
            for i in range(22):  # one guess from each of 22 new addresses
                statuses.append(self.login(dev, "wrong guess", f"127.1.{i // 200}.{i % 200 + 1}").status)
            self.assertEqual(statuses.count(401), 19)  # the first check was the known address's
            self.assertEqual(statuses[-1], 429)
            self.assertEqual(self.login(dev, PASSWORD, "127.1.9.9").status, 429)
            self.assertEqual(self.login(dev, PASSWORD, "127.0.0.2").status, 200)
            h = f"Cookie: device_session={signed_in}\r\n"
            self.assertEqual(self.login(dev, PASSWORD, "127.1.9.9", h).status, 200)
            out = dev.stdout()
            self.assertIn("too many failed attempts", out)
            self.assertNotIn(PASSWORD, out)

    def test_sessions_are_bounded_the_oldest_unused_ends(self):
        with Device(service=ACCESS) as dev:
            first = set_password(dev)
            later = [cookie_of(self.login(dev, PASSWORD)) for _ in range(3)]
            h = lambda t: f"Cookie: device_session={t}\r\n"
            self.assertEqual(send(dev, "GET", "/access/keys", None, h(first))[0].status, 200)
            cookie_of(self.login(dev, PASSWORD))  # a fifth: later[0] is the one unused longest
            self.assertEqual(send(dev, "GET", "/access/keys", None, h(later[0]))[0].status, 401)
            self.assertEqual(send(dev, "GET", "/access/keys", None, h(first))[0].status, 200)


@unittest.skipUnless(SETUP, "TQ_SERVICE_SETUP is not set")
class RequiredSetUp(unittest.TestCase):
    def test_actions_wait_for_a_password(self):
        with Device(programs, service=SETUP) as dev:
            resp, closed = send(dev, "POST", "/process/start", b"", see_close=True)
            self.assertEqual((resp.status, resp.body, closed), (401, b"set a password first\n", True))
            self.assertEqual(ws_command(dev, "")[0].status, 401)
            self.assertEqual(effects(dev)["hello"], 0)
            token = set_password(dev)
            resp, _ = send(dev, "POST", "/process/start", b"", f"Cookie: device_session={token}\r\n")
            self.assertEqual(resp.status, 200)


if __name__ == "__main__":
    unittest.main()
