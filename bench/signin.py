#!/usr/bin/env python3
"""/rest beside a stream of sign-ins: what a password check costs the other
clients of the single-threaded loop.

Starts the service (the host variant with the device's iteration count),
sets a password, then polls GET /rest over one keep-alive connection for a
while alone and for as long again while other processes sign in back to back
(each sign-in is a full PBKDF2 check, run in slices between the other
clients' turns). Prints the latency quantiles of /rest in both phases and
the sign-ins done. Only 127.0.0.1 is contacted; both phases are bounded in
time.

    bench/signin.py --exe build/app/device-service-e2e --seconds 10
"""

import argparse
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import _listening_port  # noqa: E402

PASSWORD = "bench password 1"


def recv_response(s, buf):
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    head = buf[:end].decode("latin-1")
    m = re.search(r"\r\nContent-Length: *(\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(buf) < end + n:
        buf += s.recv(65536)
    return head, buf[end:end + n], buf[end + n:]


def post(port, path, body):
    data = json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(data)}\r\n\r\n"
                  .encode() + data)
        head, _, _ = recv_response(s, b"")
        return int(head.split(" ", 2)[1])


def sign_in_loop(port, until, counter):
    """Sign-ins back to back on one keep-alive connection until `until`."""
    data = json.dumps({"password": PASSWORD}).encode()
    req = (f"POST /access/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(data)}\r\n\r\n"
           .encode() + data)
    with socket.create_connection(("127.0.0.1", port)) as s:
        buf = b""
        while time.monotonic() < until:
            s.sendall(req)
            head, _, buf = recv_response(s, buf)
            if head.startswith("HTTP/1.1 200"):
                with counter.get_lock():
                    counter.value += 1


def poll_rest(port, seconds, interval):
    """/rest every `interval` seconds for `seconds`: latencies in µs."""
    lat = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.perf_counter()
            s.sendall(b"GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            _, _, buf = recv_response(s, buf)
            lat.append((time.perf_counter() - t0) * 1e6)
            time.sleep(interval)
    return lat


def quantiles(lat):
    q = statistics.quantiles(lat, n=100)
    return f"p50 {q[49]:8.0f} µs   p99 {q[98]:8.0f} µs   max {max(lat):8.0f} µs   n {len(lat)}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="build/app/device-service-e2e")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", type=int, default=4, help="processes signing in")
    ap.add_argument("--interval", type=float, default=0.01, help="seconds between /rest polls")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="tq-signin-")
    os.mkdir(os.path.join(folder, "web_root"))
    proc = subprocess.Popen([os.path.abspath(args.exe)], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = None
        for _ in range(500):
            port = _listening_port(proc.pid)
            if port:
                break
            time.sleep(0.02)
        assert post(port, "/access/password", {"password": PASSWORD}) == 200
        alone = poll_rest(port, args.seconds, args.interval)
        counter = multiprocessing.Value("i", 0)
        until = time.monotonic() + args.seconds
        workers = [multiprocessing.Process(target=sign_in_loop, args=(port, until, counter))
                   for _ in range(args.clients)]
        for w in workers:
            w.start()
        beside = poll_rest(port, args.seconds, args.interval)
        for w in workers:
            w.join()
        print(f"/rest alone:              {quantiles(alone)}")
        print(f"/rest beside sign-ins:    {quantiles(beside)}")
        print(f"sign-ins: {counter.value} in {args.seconds:.0f} s by {args.clients} clients "
              f"({counter.value / args.seconds:.1f}/s)")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
