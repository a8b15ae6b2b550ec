"""File responses, directory serving and the photo route against the real
service, with its device folder in a temporary directory."""

import gzip
import hashlib
import os
import re
import unittest

from harness import Device, Reader, get, request, write_program

TYPES = {
    "html": "text/html; charset=utf-8", "htm": "text/html; charset=utf-8",
    "css": "text/css; charset=utf-8", "js": "text/javascript; charset=utf-8",
    "gif": "image/gif", "png": "image/png", "jpg": "image/jpeg",
    "jpeg": "image/jpeg", "woff": "font/woff", "ttf": "font/ttf",
    "svg": "image/svg+xml", "txt": "text/plain; charset=utf-8",
    "avi": "video/x-msvideo", "csv": "text/csv", "doc": "application/msword",
    "exe": "application/octet-stream", "gz": "application/gzip",
    "ico": "image/x-icon", "json": "application/json",
    "mov": "video/quicktime", "mp3": "audio/mpeg", "mp4": "video/mp4",
    "mpeg": "video/mpeg", "pdf": "application/pdf",
    "shtml": "text/html; charset=utf-8", "tgz": "application/tar-gz",
    "wav": "audio/wav", "webp": "image/webp", "zip": "application/zip",
    "3gp": "video/3gpp", "JPG": "text/plain; charset=utf-8",
    "unknown": "text/plain; charset=utf-8",
}


def put(dev, rel, data):
    path = dev.path("web_root", rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


class FileResponses(unittest.TestCase):
    def test_content_types_of_every_class(self):
        def setup(dev):
            for ext in TYPES:
                put(dev, f"f.{ext}", ext.encode())
        with Device(setup) as dev:
            for ext, ctype in TYPES.items():
                with self.subTest(ext):
                    r = get(dev, f"/f.{ext}")
                    self.assertEqual((r.status, r.header("Content-Type"), r.body),
                                     (200, ctype, ext.encode()))

    def test_head_of_a_file_response_exactly(self):
        def setup(dev):
            put(dev, "a.txt", b"0123456789")
            os.utime(dev.path("web_root", "a.txt"), (100, 100))
        with Device(setup) as dev:
            r = get(dev, "/a.txt")
            self.assertEqual(r.head, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                     b'Etag: "100.10"\r\nContent-Length: 10\r\n\r\n')

    def test_validators_and_ranges(self):
        data = bytes(range(256)) * 4  # 1024 bytes
        def setup(dev):
            put(dev, "d.bin", data)
        with Device(setup) as dev:
            etag = get(dev, "/d.bin").header("Etag")
            r = get(dev, "/d.bin", f"If-None-Match: {etag.upper()}\r\n")
            self.assertEqual((r.status, r.body), (304, b""))
            self.assertEqual(get(dev, "/d.bin", f"If-None-Match: W/{etag}\r\n").status, 200)
            cases = [
                ("bytes=0-99", 206, "bytes 0-99/1024", data[:100]),
                ("bytes=1000-", 206, "bytes 1000-1023/1024", data[1000:]),
                ("bytes=5-5", 206, "bytes 5-5/1024", data[5:6]),
                ("bytes=0-1,5-6", 206, "bytes 0-1/1024", data[:2]),
                ("bytes=-500", 200, None, data),
                ("bytes=1000-1024", 206, "bytes 1000-1023/1024", data[1000:]),
                ("bytes=1024-", 416, "bytes */1024", b""),
                ("bytes=5-2", 416, "bytes */1024", b""),
            ]
            for rng, status, crange, body in cases:
                with self.subTest(rng):
                    r = get(dev, "/d.bin", f"Range: {rng}\r\n")
                    self.assertEqual((r.status, r.header("Content-Range"), r.body),
                                     (status, crange, body))

    def test_head_sends_the_head_only_and_keeps_the_connection(self):
        def setup(dev):
            put(dev, "a.txt", b"hello")
        with Device(setup) as dev, dev.connect() as s:
            s.sendall(b"HEAD /a.txt HTTP/1.1\r\n\r\n")
            reader = Reader(s)
            r = reader.response(head_only=True)
            self.assertEqual((r.status, r.header("Content-Length")), (200, "5"))
            s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
            self.assertEqual(reader.response().body, b"hello")

    def test_precompressed_variants(self):
        def setup(dev):
            put(dev, "app.js.gz", gzip.compress(b"var x;"))
            put(dev, "zipped/index.html.gz", gzip.compress(b"<p>z</p>"))
            put(dev, "plain/index.html", b"<p>p</p>")
        with Device(setup) as dev:
            r = get(dev, "/app.js")
            self.assertEqual((r.status, r.header("Content-Type"), r.header("Content-Encoding")),
                             (200, "text/javascript; charset=utf-8", "gzip"))
            self.assertEqual(gzip.decompress(r.body), b"var x;")
            r = get(dev, "/zipped/")
            self.assertEqual((r.header("Content-Encoding"), gzip.decompress(r.body)),
                             ("gzip", b"<p>z</p>"))
            r = get(dev, "/plain/")
            self.assertEqual((r.header("Content-Encoding"), r.body), (None, b"<p>p</p>"))

    def test_redirect_and_missing(self):
        def setup(dev):
            os.makedirs(dev.path("web_root", "sub dir"))
        with Device(setup) as dev:
            r = get(dev, "/sub%20dir")
            self.assertEqual(r.head, b"HTTP/1.1 301 Moved\r\nLocation: /sub%20dir/\r\nContent-Length: 0\r\n\r\n")
            r = get(dev, "/nothing.txt")
            self.assertEqual((r.status, r.body), (404, b"Not found\n"))

    def test_listing(self):
        def setup(dev):
            put(dev, "a b.txt", b"twelve bytes")
            put(dev, ".hidden", b"x")
            put(dev, "<b>&.txt", b"")
            os.makedirs(dev.path("web_root", "img"))
        with Device(setup) as dev:
            r = get(dev, "/")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
            self.assertEqual(int(r.header("Content-Length")), len(r.body))
            html = r.body.decode()
            self.assertIn("<title>Index of /</title>", html)
            self.assertIn('<a href="..">..</a></td><td name=-1></td><td name=-1>[DIR]</td>', html)
            self.assertRegex(html, r'<a href="a%20b\.txt">a b\.txt</a></td><td name=\d+>\d+</td><td name=12>12</td>')
            self.assertRegex(html, r'<a href="img/">img/</a></td><td name=\d+>\d+</td><td name=-1>\[DIR\]</td>')
            self.assertIn('href=".hidden"', html)
            # A stored name cannot inject markup into the page.
            self.assertIn("&lt;b&gt;&amp;.txt", html)
            self.assertNotIn("<b>&", html)
            self.assertTrue(html.endswith("<address>sovel v.7.9</address></body></html>\n"))

    def test_large_file_arrives_intact(self):
        data = os.urandom(50 * 1024 * 1024)
        def setup(dev):
            put(dev, "big.bin", data)
        with Device(setup) as dev:
            r = get(dev, "/big.bin")
            self.assertEqual(int(r.header("Content-Length")), len(data))
            self.assertEqual(hashlib.sha256(r.body).digest(), hashlib.sha256(data).digest())

    def test_pipelined_request_behind_a_streamed_body(self):
        data = os.urandom(300 * 1024)
        def setup(dev):
            put(dev, "f.bin", data)
        with Device(setup) as dev, dev.connect() as s:
            s.sendall(b"GET /f.bin HTTP/1.1\r\n\r\nGET /rest HTTP/1.1\r\n\r\n")
            reader = Reader(s)
            self.assertEqual(reader.response().body, data)
            self.assertEqual(reader.response().body, b'{"result": 123}\n')


class Jail(unittest.TestCase):
    """No URI reaches outside the web root."""

    def test_dot_dot_in_every_spelling(self):
        def setup(dev):
            with open(dev.path("secret.txt"), "w") as f:
                f.write("secret")
            put(dev, "inner/secret.txt", b"inner")
        uris = [
            "/../secret.txt", "/inner/../../secret.txt", "/%2e%2e/secret.txt",
            "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt", "/..%5csecret.txt",
            "/%5c..%5csecret.txt", "/inner/..\\..\\secret.txt", "//../secret.txt",
            "/inner//..//..//secret.txt", "/.%2e/secret.txt", "/inner/..",
            "/inner/%2e%2e", "/../", "/..", "/secret.txt%00.html",
            "/%00/../secret.txt",
        ]
        with Device(setup) as dev:
            for uri in uris:
                with self.subTest(uri):
                    r = get(dev, uri)
                    self.assertNotIn(b"secret", r.body.replace(b"secret.txt", b""))
                    self.assertNotEqual(r.body, b"secret")


class Photo(unittest.TestCase):
    def test_photo_program_runs_before_the_picture_is_sent(self):
        def setup(dev):
            write_program(dev.path("take_photo"), "printf 'JPEGDATA' > image.jpg")
        with Device(setup) as dev:
            r = get(dev, "/camera/take_photo?x=1")
            self.assertEqual((r.status, r.header("Content-Type"), r.body),
                             (200, "image/jpeg", b"JPEGDATA"))
            self.assertTrue(r.head.endswith(b"AA: bb\r\nCC: dd\r\n\r\n"))
            self.assertEqual(get(dev, "/camera/take_photo/").status, 404)

    def test_a_failed_photo_program_never_sends_the_old_picture(self):
        cases = [("exit 1", 256), ("printf NEW > image.jpg; exit 2", 512),
                 (None, 32512)]
        for script, status in cases:
            def setup(dev, script=script):
                with open(dev.path("image.jpg"), "wb") as f:
                    f.write(b"OLDPICTURE")
                if script is not None:
                    write_program(dev.path("take_photo"), script)
            with self.subTest(status=status), Device(setup) as dev:
                r = get(dev, "/camera/take_photo")
                self.assertEqual((r.status, r.body, r.header("AA"), r.header("CC")),
                                 (500, b"photo could not be taken\n", "bb", "dd"))
                dev.wait_stdout(r"(?m)^[0-9a-f]+ +1 files\.cpp:\d+:photo_done +"
                                r"\d+ photo program ended with status %d$" % status)

    def test_no_picture_is_404_with_the_extra_headers(self):
        def setup(dev):
            write_program(dev.path("take_photo"), "true")
        with Device(setup) as dev:
            r = get(dev, "/camera/take_photo")
            self.assertEqual((r.status, r.body, r.header("AA"), r.header("CC")),
                             (404, b"Not found\n", "bb", "dd"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
