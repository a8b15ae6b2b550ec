"""GET /metrics: the text exposition format, read by a real parser; each
count moves with the action it counts, and while a password protects the
device a scraper needs a key."""

import json
import os
import socket
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from harness import Device, Reader, request, write_program
from test_access import new_key, send, set_password

FAMILIES = {"device_http_requests", "device_refusals", "device_uploads", "device_program_runs",
            "device_network_bytes", "device_connections", "device_buffer_bytes",
            "device_resident_memory_bytes", "device_uptime_seconds"}


def scrape(dev, headers=""):
    resp, _ = send(dev, "GET", "/metrics", headers=headers)
    assert resp.status == 200, resp.body
    assert resp.header("Content-Type") == "text/plain; version=0.0.4"
    families = list(text_string_to_metric_families(resp.body.decode()))
    samples = {}
    for f in families:
        assert f.documentation and f.type in ("counter", "gauge"), f
        for s in f.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return {f.name for f in families}, samples


def key(name, **labels):
    return (name, tuple(sorted(labels.items())))


def requests(route, cls):
    return key("device_http_requests_total", route=route, **{"class": cls})


def raw(dev, data):
    with dev.connect() as s:
        s.sendall(data)
        return Reader(s).response()


def upload_cut(dev):
    with dev.connect() as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nG1 X1\n")
        time.sleep(0.2)


def stop_run(dev):
    write_program(dev.path("hello"), "sleep 5")
    with dev.connect() as s:
        s.sendall(b"POST /process/start HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        time.sleep(0.3)
        assert send(dev, "POST", "/process/stop")[0].status == 200
        Reader(s).response()


def run_hello(body):
    def act(dev):
        write_program(dev.path("hello"), body)
        assert send(dev, "GET", "/process/start")[0].status == 200
    return act


BODY = b"G1 X10\n" * 1000
# action, the series it moves, by how much (None: by at least 1).
ROWS = [
    ("GET /rest", lambda d: send(d, "GET", "/rest"), requests("/rest", "2xx"), 1),
    ("a path of no route", lambda d: send(d, "GET", "/nothing"), requests("web_root", "4xx"), 1),
    ("405 of a route", lambda d: send(d, "DELETE", "/job"), requests("/job", "4xx"), 1),
    ("a malformed head", lambda d: raw(d, b"GET / HTTP/1.1\r\nHost : x\r\n\r\n"),
     requests("web_root", "4xx"), 1),
    ("unknown Host", lambda d: raw(d, b"GET /rest HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
     key("device_refusals_total", kind="host"), 1),
    ("cross-site action",
     lambda d: send(d, "POST", "/process/start", headers="Origin: http://evil.example\r\n"),
     key("device_refusals_total", kind="cross_site"), 1),
    ("upload stored", lambda d: send(d, "POST", "/upload", BODY),
     key("device_uploads_total", outcome="stored"), 1),
    ("upload stored: its bytes", lambda d: send(d, "POST", "/upload", BODY),
     key("device_network_bytes_total", direction="received"), len(BODY)),
    ("upload cut short", upload_cut, key("device_uploads_total", outcome="failed"), 1),
    ("a folder named without its slash", lambda d: send(d, "GET", "/sub"),
     requests("web_root", "3xx"), 1),
    ("a folder's listing", lambda d: send(d, "GET", "/sub/"), requests("web_root", "2xx"), 1),
    ("a file sent", lambda d: send(d, "GET", "/big.txt"),
     key("device_network_bytes_total", direction="sent"), 200_000),
    ("hello ends 0", run_hello("exit 0"), key("device_program_runs_total", program="hello", outcome="ok"), 1),
    ("hello ends 1", run_hello("exit 1"),
     key("device_program_runs_total", program="hello", outcome="failed"), 1),
    ("hello stopped", stop_run, key("device_program_runs_total", program="hello", outcome="stopped"), 1),
    ("a photo", lambda d: send(d, "GET", "/camera/take_photo"),
     key("device_program_runs_total", program="take_photo", outcome="ok"), 1),
]


def web_root(dev):
    os.makedirs(dev.path("web_root", "sub"))
    with open(dev.path("web_root", "big.txt"), "wb") as f:
        f.write(b"x" * 200_000)
    write_program(dev.path("take_photo"), "echo jpeg > image.jpg")


class Metrics(unittest.TestCase):
    def test_each_count_moves_with_its_action(self):
        with Device(web_root) as dev:
            names, _ = scrape(dev)
            self.assertEqual(names, FAMILIES)
            for name, act, series, delta in ROWS:
                with self.subTest(name):
                    before = scrape(dev)[1].get(series, 0)
                    act(dev)
                    after = scrape(dev)[1][series]
                    if delta == 1:
                        self.assertEqual(after - before, 1)
                    else:
                        self.assertGreaterEqual(after - before, delta)

    def test_gauges(self):
        with Device() as dev:
            ws = dev.connect()
            ws.sendall(b"GET /websocket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            self.assertEqual(Reader(ws).response().status, 101)
            ev = dev.connect()
            ev.sendall(b"GET /events HTTP/1.1\r\n\r\n")
            time.sleep(0.2)
            _, v = scrape(dev)
            self.assertEqual(v[key("device_connections", kind="websocket")], 1)
            self.assertEqual(v[key("device_connections", kind="events")], 1)
            self.assertEqual(v[key("device_connections", kind="http")], 1)  # the scrape
            self.assertEqual(v[key("device_buffer_bytes", of="budget")], 16777216)
            self.assertGreater(v[key("device_buffer_bytes", of="held")], 0)
            self.assertGreater(v[key("device_resident_memory_bytes")], 100_000)
            self.assertGreaterEqual(v[key("device_uptime_seconds")], 0)
            ws.close()
            ev.close()

    def test_per_address_limit(self):
        with Device() as dev:
            held = [dev.connect() for _ in range(40)]
            time.sleep(0.3)
            for s in held:
                s.close()
            time.sleep(0.2)
            _, v = scrape(dev)
            self.assertGreaterEqual(v[key("device_refusals_total", kind="per_address")], 8)

    def test_guarded_while_protected(self):
        with Device() as dev:
            owner = set_password(dev)
            api = new_key(dev, owner)["key"]
            resp, closed = send(dev, "GET", "/metrics", see_close=True)
            self.assertEqual((resp.status, closed), (401, True))
            _, v = scrape(dev, f"X-Api-Key: {api}\r\n")
            self.assertEqual(v[key("device_refusals_total", kind="unauthorized")], 1)
            self.assertEqual(v[requests("/metrics", "4xx")], 1)
            text = send(dev, "GET", "/metrics", headers=f"X-Api-Key: {api}\r\n")[0].body
            self.assertNotIn(api.encode(), text)  # no secret in a metric


if __name__ == "__main__":
    unittest.main()
