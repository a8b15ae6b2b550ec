"""The control routes, byte for byte, against the real service."""

import unittest

import harness
from harness import Device, Reader, get, request, write_program


def assert_fixed_answer(test, sock, body):
    """The exact bytes of a 200 with a generated body: its Content-Length
    padded to ten places."""
    want = (b"HTTP/1.1 200 OK\r\nContent-Length: "
            + str(len(body)).ljust(10).encode() + b" \r\n\r\n" + body)
    got = b""
    while len(got) < len(want):
        got += sock.recv(4096)
    test.assertEqual(got, want)


class ControlRoutes(unittest.TestCase):
    def test_exact_bytes_of_fixed_answers(self):
        cases = [
            ("/rest", b'{"result": 123}\n'),
            ("/rest?x=1", b'{"result": 123}\n'),
            ("/device/info", b'{"name":"velmor","version":"001"}\n'),
        ]
        with Device() as dev:
            for path, body in cases:
                with self.subTest(path=path), dev.connect() as s:
                    s.sendall(f"GET {path} HTTP/1.1\r\n\r\n".encode())
                    assert_fixed_answer(self, s, body)

    def test_any_method_and_a_body_that_is_ignored(self):
        with Device() as dev:
            r = request(dev, b"POST /rest HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
            self.assertEqual(r.body, b'{"result": 123}\n')

    def test_near_misses_fall_to_the_web_root(self):
        with Device() as dev:
            for path in ["/REST", "/rest/", "/rest%2F", "/device/info/"]:
                with self.subTest(path=path):
                    self.assertEqual(get(dev, path).status, 404)

    def test_process_start_reports_the_raw_wait_status(self):
        cases = [("exit 0", 0), ("exit 1", 256), ("echo run; exit 3", 768),
                 (None, 32512)]
        for script, status in cases:
            def setup(dev, script=script):
                if script is not None:
                    write_program(dev.path("hello"), script)
            with self.subTest(status=status), Device(setup) as dev, dev.connect() as s:
                s.sendall(b"GET /process/start HTTP/1.1\r\n\r\n")
                assert_fixed_answer(self, s, b'{"result": %d}\n' % status)
                dev.wait_stdout(r"(?m)^hello ret:%d$" % status)

    def test_keep_alive_and_pipelining(self):
        with Device() as dev, dev.connect() as s:
            reader = Reader(s)
            s.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
            self.assertEqual(reader.response().body, b'{"result": 123}\n')
            s.sendall(b"GET /device/info HTTP/1.1\r\n\r\n"
                      b"GET /rest HTTP/1.1\r\n\r\n"
                      b"POST /rest HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                      b"GET /device/info HTTP/1.1\r\n\r\n")
            bodies = [reader.response().body for _ in range(4)]
            self.assertEqual(bodies, [b'{"name":"velmor","version":"001"}\n',
                                      b'{"result": 123}\n', b'{"result": 123}\n',
                                      b'{"name":"velmor","version":"001"}\n'])

    def test_control_byte_in_head_is_refused_and_closes(self):
        with Device() as dev, dev.connect() as s:
            s.sendall(b"GET /rest HTTP/1.1\r\nX: a\x01b\r\n\r\n")
            reader = Reader(s)
            self.assertEqual(reader.response().status, 400)
            self.assertTrue(reader.closed())
            dev.wait_stdout(r"HTTP parse:")
            # The request bytes in the log line cannot forge a line of their own.
            self.assertNotIn("\x01", dev.stdout())

    def test_first_log_line_is_the_listener(self):
        with Device() as dev:
            first = dev.stdout().splitlines()[0]
            self.assertRegex(first[:40], r"^[0-9a-f]+ +3 [a-z_]+\.cpp:\d+:tq_listen +$")
            self.assertRegex(first[40:], r"^1 0x[0-9a-f]+ http://127\.0\.0\.1:0$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
