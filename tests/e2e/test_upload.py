"""The upload receiver against the real service: bodies by length and in
chunked coding, split over several writes, one upload at a time."""

import os
import re
import time
import unittest

from harness import Device, Reader, get, request

OK = b"ok\n"


def progress(dev):
    """The progress lines on standard output, as numbers."""
    return [int(x) for x in re.findall(r"(?m)^(\d+)$", dev.stdout())]


def job(dev):
    with open(dev.path("gcode.nc"), "rb") as f:
        return f.read()


class Upload(unittest.TestCase):
    def assert_refused(self, sock, status, text):
        """The upload is answered with an error and the connection closes."""
        reader = Reader(sock)
        r = reader.response()
        self.assertEqual(r.status, status)
        self.assertIn(text, r.body)
        self.assertEqual(r.header("Connection"), "close")  # RFC 9112 section 9.6
        self.assertTrue(reader.closed())

    def send_in_parts(self, dev, parts, then=b"GET /rest HTTP/1.1\r\n\r\n"):
        """Sends the parts with pauses, then a second request on the same
        connection; returns both answers."""
        with dev.connect() as s:
            reader = Reader(s)
            for part in parts:
                s.sendall(part)
                time.sleep(0.15)
            s.sendall(then)
            return reader.response(), reader.response()

    def test_length_and_chunked_bodies_split_over_writes(self):
        head = b"POST /upload HTTP/1.1\r\n"
        cases = {
            "length": [head + b"Content-Length: 10\r\n\r\nabcd", b"efghij"],
            "chunked": [head + b"Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
                        b"6\r\nefghij\r\n", b"0\r\n\r\n"],
        }
        for name, parts in cases.items():
            with self.subTest(name), Device() as dev:
                first, second = self.send_in_parts(dev, parts)
                self.assertEqual((first.status, first.body), (200, OK))
                self.assertEqual(first.head, b"HTTP/1.1 200 OK\r\nContent-Length: 3          \r\n\r\n")
                # The next answer on the connection is the next request's: no
                # second answer to the upload.
                self.assertEqual(second.body, b'{"result": 123}\n')
                self.assertEqual(job(dev), b"abcdefghij")
                self.assertEqual(progress(dev), [1, 3, 5])
                self.assertRegex(dev.stdout(), r"(?m)^[0-9a-f]+ +2 main\.cpp:\d+:cb +Last chunk received, sending response$")

    def test_body_larger_than_a_read_ends_whatever_its_pieces(self):
        # The socket wakes the loop only once a large piece is there, never
        # for more than the body still brings: parts above, across and below
        # that size all arrive, the last one alone too.
        body = bytes(range(256)) * 400  # 102,400 bytes
        head = b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body)
        with Device() as dev:
            first, second = self.send_in_parts(
                dev, [head + body[:4], body[4:70000], body[70000:102000], body[102000:]])
            self.assertEqual((first.status, first.body), (200, OK))
            self.assertEqual(second.body, b'{"result": 123}\n')
            self.assertEqual(job(dev), body)

    def test_empty_body_stores_an_empty_job(self):
        def setup(dev):
            with open(dev.path("gcode.nc"), "wb") as f:
                f.write(b"previous")
        with Device(setup) as dev:
            first, second = self.send_in_parts(dev, [b"POST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n"])
            self.assertEqual(first.body, OK)
            self.assertEqual(second.body, b'{"result": 123}\n')
            self.assertEqual(job(dev), b"")
            self.assertEqual(progress(dev), [1])

    def test_second_upload_truncates_and_counts_from_one(self):
        with Device() as dev:
            r = request(dev, b"POST /upload HTTP/1.1\r\nContent-Length: 6\r\n\r\nlonger")
            self.assertEqual(r.body, OK)
            r = request(dev, b"POST /upload HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")
            self.assertEqual(r.body, OK)
            self.assertEqual(job(dev), b"ab")
            self.assertEqual(progress(dev), [1, 3, 1, 3])

    def test_second_connection_is_refused_while_one_uploads(self):
        with Device() as dev, dev.connect() as owner:
            owner.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 8\r\n\r\nabcd")
            dev.wait_stdout(r"(?m)^1$")
            with dev.connect() as other:
                other.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz")
                self.assert_refused(other, 409, b"already in progress")
            owner.sendall(b"efgh")
            self.assertEqual(Reader(owner).response().body, OK)
            self.assertEqual(job(dev), b"abcdefgh")

    def test_unwritable_job_file_is_answered_500(self):
        def setup(dev):
            os.mkdir(dev.path("gcode.nc"))  # fopen of a directory fails
        with Device(setup) as dev, dev.connect() as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd")
            self.assert_refused(s, 500, b"could not be written")

    def test_upload_pipelined_behind_a_head_request_is_taken(self):
        # A HEAD answer keeps the connection like any other: the upload
        # behind it in the same write is taken, and the connection still
        # serves after it.
        def setup(dev):
            with open(dev.path("web_root", "a.txt"), "wb") as f:
                f.write(b"hello")
        with Device(setup) as dev, dev.connect() as s:
            s.sendall(b"HEAD /a.txt HTTP/1.1\r\n\r\n"
                      b"POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
            reader = Reader(s)
            self.assertEqual(reader.response(head_only=True).status, 200)
            self.assertEqual(reader.response().body, OK)
            self.assertEqual(job(dev), b"abc")
            s.sendall(b"GET /rest HTTP/1.1\r\n\r\n")
            self.assertEqual(reader.response().status, 200)

    def test_uploads_uri_is_no_upload_and_gets_the_web_root(self):
        # "/uploads" only starts like the upload URI: it is served from the
        # web root, which has no such file.
        with Device() as dev:
            self.assertEqual(get(dev, "/uploads").status, 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
