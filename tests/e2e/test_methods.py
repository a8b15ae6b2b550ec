"""Which methods each route takes: the device's actions run only for GET and
POST, other methods get 405 with Allow and run nothing; the job upload
takes POST and PUT and leaves other methods to the web root."""

import os
import unittest

from harness import Device, Reader, request, write_program


def recording_device():
    """A device whose programs leave a line in runs.log for every run."""
    def setup(dev):
        for name in ("hello", "take_photo"):
            write_program(dev.path(name), f"echo {name} >> runs.log")
        with open(dev.path("image.jpg"), "wb") as f:
            f.write(b"JPEG")
        os.makedirs(dev.path("web_root"), exist_ok=True)
    return Device(setup)


def runs(dev):
    try:
        with open(dev.path("runs.log")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class RouteMethods(unittest.TestCase):
    def test_actions_refuse_methods_outside_their_list(self):
        cases = [
            # method, path, status, program that ran (None: nothing ran)
            ("GET", "/process/start", 200, "hello"),
            ("POST", "/process/start", 200, "hello"),
            ("HEAD", "/process/start", 405, None),
            ("OPTIONS", "/process/start", 405, None),
            ("PUT", "/process/start", 405, None),
            ("DELETE", "/process/start", 405, None),
            ("get", "/process/start", 405, None),
            ("GET", "/camera/take_photo", 200, "take_photo"),
            ("POST", "/camera/take_photo", 200, "take_photo"),
            ("HEAD", "/camera/take_photo", 405, None),
            ("OPTIONS", "/camera/take_photo", 405, None),
        ]
        with recording_device() as dev:
            for method, path, status, ran in cases:
                with self.subTest(method=method, path=path):
                    before = runs(dev)
                    raw = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
                    with dev.connect() as s:
                        s.sendall(raw)
                        reader = Reader(s)
                        r = reader.response(head_only=method == "HEAD")
                        self.assertEqual(r.status, status)
                        if status == 405:
                            self.assertEqual(r.reason, "Method Not Allowed")
                            self.assertEqual(r.header("Allow"), "GET, POST")
                            if method != "HEAD":
                                self.assertEqual(r.body, b"method not allowed\n")
                            # The connection stays usable.
                            s.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
                            self.assertEqual(reader.response().status, 200)
                    want = before + ([ran] if ran else [])
                    self.assertEqual(runs(dev), want)

    def test_upload_leaves_other_methods_to_the_web_root(self):
        # The web root's own rule then: GET and HEAD read it, others get 405.
        with recording_device() as dev:
            for method, status, allow in (("GET", 404, None), ("HEAD", 404, None),
                                          ("DELETE", 405, "GET, HEAD"),
                                          ("OPTIONS", 405, "GET, HEAD")):
                with self.subTest(method=method):
                    r = request(dev, f"{method} /upload HTTP/1.1\r\n\r\n".encode(),
                                head_only=method == "HEAD")
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.header("Allow"), allow)

    def test_routes_without_a_list_take_every_method(self):
        with recording_device() as dev:
            for method in ("GET", "PUT", "DELETE", "OPTIONS"):
                with self.subTest(method=method):
                    r = request(dev, f"{method} /rest HTTP/1.1\r\n\r\n".encode())
                    self.assertEqual((r.status, r.body), (200, b'{"result": 123}\n'))


if __name__ == "__main__":
    unittest.main()
