"""HTTP/1.1 as RFC 9110 and RFC 9112 have it, over the real executable: a
table of requests, each sent on a new connection with a second request
pipelined behind it, against the status, header lines and body of the
answer and whether the connection then closes. A connection that closes
must say so in the answer (Connection: close), and one that stays must
answer the request behind."""

import os
import unittest

from harness import Device, Reader, recv_until_closed

TEXT = b"Hello, world\n"  # 13 bytes
MTIME = 1000
TAG = f'"{MTIME}.{len(TEXT)}"'
NEXT = b"GET /rest HTTP/1.1\r\n\r\n"
REST = b'{"result": 123}\n'
ABSENT = object()  # a header line that must not be there


def web_root(dev):
    os.makedirs(dev.path("web_root", "sub"), exist_ok=True)
    path = dev.path("web_root", "hello.txt")
    with open(path, "wb") as f:
        f.write(TEXT)
    os.utime(path, (MTIME, MTIME))


def get(target, *lines, version="HTTP/1.1", method="GET"):
    head = f"{method} {target} {version}\r\n" + "".join(line + "\r\n" for line in lines)
    return (head + "\r\n").encode()


def chunked(body):
    return (b"POST /rest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body)


def closing(status, body=None, **headers):
    return (status, {"Connection": "close", **headers}, body, True)


def staying(status, body=None, **headers):
    return (status, {"Connection": ABSENT, **headers}, body, False)


BAD = closing(400, b"Bad request\n")
WHOLE = staying(200, TEXT, **{"Content-Length": "13", "Content-Range": ABSENT})
NOT_MODIFIED = staying(304, b"", Etag=TAG, **{"Content-Length": ABSENT})
READ_ONLY = staying(405, b"method not allowed\n", Allow="GET, HEAD")
KEY = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="
UPGRADE = ("Upgrade: websocket", "Connection: Upgrade", KEY, "Sec-WebSocket-Version: 13")
NO_UPGRADE = (426, {"Upgrade": "websocket", "Connection": "upgrade, close",
                    "Sec-WebSocket-Version": ABSENT}, b"WS upgrade expected\n", True)

# name, request bytes, (status, header lines, body or None, closes).
ROWS = [
    # RFC 9110 section 13.1.5: a Range counts only while If-Range names the
    # file as it is; a changed file is sent whole, never spliced.
    ("If-Range with the file's tag", get("/hello.txt", "Range: bytes=7-", f"If-Range: {TAG}"),
     staying(206, b"world\n", **{"Content-Range": "bytes 7-12/13"})),
    ("If-Range with another tag", get("/hello.txt", "Range: bytes=7-", 'If-Range: "1.13"'), WHOLE),
    ("If-Range with a weak tag", get("/hello.txt", "Range: bytes=7-", f"If-Range: W/{TAG}"), WHOLE),
    ("If-Range with a date", get("/hello.txt", "Range: bytes=7-",
                                 "If-Range: Thu, 01 Jan 1970 00:16:40 GMT"), WHOLE),
    # RFC 9110 section 14.1.2: the last position is clamped to the file.
    ("range past the end", get("/hello.txt", "Range: bytes=0-1023"),
     staying(206, TEXT, **{"Content-Range": "bytes 0-12/13"})),
    ("range end that overflows", get("/hello.txt", "Range: bytes=0-99999999999999999999999"),
     staying(206, TEXT, **{"Content-Range": "bytes 0-12/13"})),
    ("range that starts at the end", get("/hello.txt", "Range: bytes=13-20"),
     staying(416, b"", **{"Content-Range": "bytes */13"})),
    ("suffix of no bytes", get("/hello.txt", "Range: bytes=-0"),
     staying(416, b"", **{"Content-Range": "bytes */13"})),
    # RFC 9110 section 14.1.1: a set that is not one by the grammar is
    # ignored; section 14.2: 416 only when no range is satisfiable.
    ("range with a blank before the dash", get("/hello.txt", "Range: bytes=0 -9"), WHOLE),
    ("range with a blank after the dash", get("/hello.txt", "Range: bytes=5- 9"), WHOLE),
    ("range of three positions", get("/hello.txt", "Range: bytes=10-20-30"), WHOLE),
    ("range set with a bad element last", get("/hello.txt", "Range: bytes=0-4,x"), WHOLE),
    ("range set whose second range is satisfiable", get("/hello.txt", "Range: bytes=20-30, 0-0"),
     staying(206, b"H", **{"Content-Range": "bytes 0-0/13"})),
    ("range set of which none is satisfiable", get("/hello.txt", "Range: bytes=20-30,13-,-0"),
     staying(416, b"", **{"Content-Range": "bytes */13"})),
    ("range unit in upper case", get("/hello.txt", "Range: BYTES=7-"),
     staying(206, b"world\n", **{"Content-Range": "bytes 7-12/13"})),
    # RFC 9110 sections 9.3.4, 9.3.5 and 15.5.6: the web root is read only;
    # nothing that would change a file is answered with it.
    ("DELETE of a file", get("/hello.txt", method="DELETE"), READ_ONLY),
    ("PUT of a file", get("/hello.txt", "Content-Length: 3", method="PUT") + b"abc", READ_ONLY),
    ("PATCH of a file with its tag in If-None-Match",
     get("/hello.txt", f"If-None-Match: {TAG}", method="PATCH"), READ_ONLY),
    ("OPTIONS of a file", get("/hello.txt", method="OPTIONS"), READ_ONLY),
    ("POST of a missing file", get("/missing", "Content-Length: 0", method="POST"), READ_ONLY),
    # RFC 3986 section 4.2: "//sub/" would name a host "sub".
    ("directory without its slash", get("/sub"), staying(301, b"", Location="/sub/")),
    ("directory named with two slashes", get("//sub"), staying(301, b"", Location="/sub/")),
    ("directory named with a backslash", get("/\\sub"), staying(301, b"", Location="/sub/")),
    ("directory named with many separators", get("/\\//sub"),
     staying(301, b"", Location="/sub/")),
    # RFC 9110 sections 13.1.2 and 15.4.5.
    ("If-None-Match with the tag", get("/hello.txt", f"If-None-Match: {TAG}"), NOT_MODIFIED),
    ("If-None-Match: *", get("/hello.txt", "If-None-Match: *"), NOT_MODIFIED),
    ("If-None-Match: * of a missing file", get("/missing", "If-None-Match: *"),
     staying(404, b"Not found\n")),
    # RFC 9110 section 9.3.2: HEAD of a file, answered like every HEAD.
    ("HEAD of a file", get("/hello.txt", method="HEAD"),
     staying(200, b"", Etag=TAG, **{"Content-Length": "13"})),
    # RFC 9112 section 5.1 and RFC 9110 section 5.1.
    ("space before the colon", chunked(b"0\r\n\r\n").replace(b"Encoding:", b"Encoding :"), BAD),
    ("HTAB before the colon", get("/rest", "Host\t: 127.0.0.1"), BAD),
    ("space inside a field name", get("/rest", "User Agent: x"), BAD),
    ("DEL inside a field name", get("/rest", "User-Agent\x7f: x"), BAD),
    # RFC 9110 sections 5.5 and 5.6.3: HTAB in and around a value only.
    ("HTAB inside a value", get("/rest", "User-Agent: a\tb"), staying(200, REST)),
    ("HTAB around a value", get("/hello.txt", "Range:\tbytes=0-4\t"),
     staying(206, b"Hello", **{"Content-Range": "bytes 0-4/13"})),
    ("HTAB in the target", get("/hello\t.txt"), BAD),
    ("HTAB after the method", b"GET\t/hello.txt HTTP/1.1\r\n\r\n", BAD),
    ("line folded with HTAB", get("/rest", "A: b", "\tc"), BAD),
    # A decoded NUL would end the path where it is looked up.
    ("encoded NUL in the target", get("/hello.txt%00.jpg"), BAD),
    # RFC 9112 section 7.1.2: trailer fields are read and dropped.
    ("chunked body with trailer fields",
     chunked(b"5\r\nhello\r\n0\r\nX-Checksum: 1\r\nExpires:\t0 \r\n\r\n"), staying(200, REST)),
    ("malformed trailer field", chunked(b"0\r\nX-Checksum 1\r\n\r\n"), BAD),
    # RFC 9112 section 3.2.2: an absolute-form target is served as its path.
    ("absolute-form target", get("http://127.0.0.1:81/rest?x=1"), staying(200, REST)),
    ("absolute-form target of a file", get("http://127.0.0.1/hello.txt"), WHOLE),
    ("absolute-form target without a path", get("http://127.0.0.1:81"),
     staying(200, None, **{"Content-Type": "text/html; charset=utf-8"})),
    ("absolute-form target without a host", get("http:///rest"), BAD),
    ("absolute-form target with user information", get("http://evil@127.0.0.1/rest"), BAD),
    ("absolute-form target with a letter in the port", get("http://127.0.0.1:8x/rest"), BAD),
    # RFC 9112 section 3.2: a Host that is not uri-host [ ":" port ].
    ("Host with a space", get("/rest", "Host: a b.local"), BAD),
    ("Host with a slash", get("/rest", "Host: x/y.local"), BAD),
    ("Host with a letter in the port", get("/rest", "Host: 127.0.0.1:8x"), BAD),
    ("Host with user information", get("/rest", "Host: evil@127.0.0.1"), BAD),
    ("Host that is a list", get("/rest", "Host: 127.0.0.1, evil.example"), BAD),
    ("Host with a port", get("/rest", "Host: 127.0.0.1:81"), staying(200, REST)),
    # RFC 9112 section 3.2: one Host.
    ("two Host lines", get("/rest", "Host: 127.0.0.1", "Host: 127.0.0.1"), BAD),
    ("no Host line", get("/rest"), staying(200, REST)),
    # RFC 9112 section 2.3 and RFC 9110 section 2.5.
    ("another major version", get("/rest", version="HTTP/9.9"),
     closing(505, b"HTTP version not supported\n")),
    ("a higher minor version", get("/rest", version="HTTP/1.2"), staying(200, REST)),
    ("a version in lower case", get("/rest", version="http/1.1"), BAD),
    # RFC 9112 section 9.6: every answer after which the connection closes
    # says so.
    ("request that asks to close", get("/rest", "Connection: close"), closing(200, REST)),
    ("HTTP/1.0 request", get("/hello.txt", version="HTTP/1.0"), closing(200, TEXT)),
    ("HTTP/1.0 HEAD of a file", get("/hello.txt", version="HTTP/1.0", method="HEAD"),
     closing(200, b"", **{"Content-Length": "13"})),
    ("HTTP/1.0 keep-alive", get("/rest", "Connection: keep-alive", version="HTTP/1.0"),
     (200, {"Connection": "keep-alive"}, REST, False)),
    ("head too large", b"GET /rest HTTP/1.1\r\nX: " + b"a" * 17000,
     closing(431, b"Request header too large\n")),
    # RFC 9112 section 3.
    ("request line too long", b"GET /" + b"a" * 17000, closing(414, b"URI too long\n")),
    ("request line too long, its version sent", b"GET /" + b"a" * 17000 + b" HTTP/1.1\r\n\r\n",
     closing(414, b"URI too long\n")),
    # RFC 9112 section 2.2: empty lines before a request line are ignored.
    ("empty lines before the request", b"\r\n\n\r\n" + get("/rest"), staying(200, REST)),
    ("CR LF after a body", b"POST /rest HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc\r\n",
     staying(200, REST)),
    ("foreign host", get("/rest", "Host: evil.example"), closing(421, b"unknown host name\n")),
    ("cross-site action", get("/process/start", "Origin: http://evil.example", method="POST"),
     closing(403, b"cross-site request refused\n")),
    # RFC 9110 sections 15.5.22 and 7.8, RFC 6455 section 4.2.1: only an
    # opening handshake switches protocols.
    ("upgrade without a key", get("/websocket"), NO_UPGRADE),
    ("upgrade with a key alone", get("/websocket", KEY), NO_UPGRADE),
    ("upgrade in HTTP/1.0", get("/websocket", *UPGRADE, version="HTTP/1.0"), NO_UPGRADE),
    ("upgrade to h2c", get("/websocket", "Upgrade: h2c", *UPGRADE[1:]), NO_UPGRADE),
    ("upgrade without the Connection option",
     get("/websocket", "Connection: keep-alive", UPGRADE[0], *UPGRADE[2:]), NO_UPGRADE),
    ("upgrade of version 8", get("/websocket", *UPGRADE[:3], "Sec-WebSocket-Version: 8"),
     (426, {"Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Connection": "upgrade, close"}, b"WS version 13 expected\n", True)),
    ("upgrade with the key abc", get("/websocket", *UPGRADE[:2], "Sec-WebSocket-Key: abc",
                                     UPGRADE[3]), BAD),
    ("upgrade by POST", get("/websocket", *UPGRADE, "Content-Length: 0", method="POST"),
     staying(405, b"method not allowed\n", Allow="GET")),
    ("upgrade by HEAD", get("/websocket", *UPGRADE, method="HEAD"),
     staying(405, b"", Allow="GET")),
    ("OPTIONS of the channel", get("/websocket", method="OPTIONS"),
     staying(405, b"method not allowed\n", Allow="GET")),
]


class Conformance(unittest.TestCase):
    def test_table(self):
        with Device(web_root) as dev:
            for name, raw, want in ROWS:
                with self.subTest(name):
                    self.check(dev, raw, *want)

    def check(self, dev, raw, status, headers, body, closes):
        with dev.connect(timeout=5) as s:
            s.sendall(raw + NEXT)
            reader = Reader(s, timeout=5)
            r = reader.response(head_only=raw.startswith(b"HEAD "))
            self.assertEqual(r.status, status, r.head)
            self.assertNotEqual(r.reason, "OK" if status != 200 else "", r.head)
            for k, v in headers.items():
                self.assertEqual(r.header(k), None if v is ABSENT else v, (k, r.head))
            if body is not None:
                self.assertEqual(r.body, body)
            said = r.header("Connection") or ""
            self.assertEqual("close" in [t.strip().lower() for t in said.split(",")], closes)
            if closes:
                self.assertTrue(reader.closed(), reader.buf)
            else:
                self.assertEqual(reader.response().body, REST)

    def test_field_lines_after_the_stored_ones_are_checked(self):
        # The parser stores 30 header lines; a smuggling line or a second
        # Host behind them is refused all the same.
        filler = [f"X-{i}: {i}" for i in range(40)]
        with Device(web_root) as dev:
            for name, extra in [("space before the colon", "Content-Length : 5"),
                                ("second Host", "Host: evil.example")]:
                with self.subTest(name):
                    self.check(dev, get("/rest", "Host: 127.0.0.1", *filler, extra), *BAD)


@unittest.skipIf(not __import__("shutil").which("curl"), "curl is not installed")
class Clients(unittest.TestCase):
    def test_curl_resume_of_a_changed_file_gets_it_whole(self):
        # curl -C - resumes with Range and If-Range of the tag it had; the
        # file changed meanwhile, so it gets the whole new file (200) and
        # refuses to append it, instead of splicing the new tail on.
        import subprocess
        import tempfile
        with Device(web_root) as dev, tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "hello.txt")
            with open(out, "wb") as f:
                f.write(TEXT[:5])
            with open(dev.path("web_root", "hello.txt"), "wb") as f:
                f.write(b"Goodbye, all of you\n")
            url = f"http://127.0.0.1:{dev.port}/hello.txt"
            run = subprocess.run(["curl", "-sS", "-C", "-", "-o", out, "-H", f"If-Range: {TAG}",
                                  url], capture_output=True, timeout=30)
            with open(out, "rb") as f:
                got = f.read()
            self.assertNotEqual(got, TEXT[:5] + b"Goodbye, all of you\n"[5:])
            self.assertTrue(run.returncode != 0 or got == b"Goodbye, all of you\n", run.stderr)

    def test_http_client_reuses_the_connection_after_a_head_of_a_file(self):
        import http.client
        with Device(web_root) as dev:
            conn = http.client.HTTPConnection("127.0.0.1", dev.port, timeout=5)
            for method, body in [("HEAD", b""), ("GET", TEXT), ("HEAD", b""), ("GET", TEXT)]:
                conn.request(method, "/hello.txt")
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (200, body))
            conn.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
