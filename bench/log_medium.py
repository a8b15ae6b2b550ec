#!/usr/bin/env python3
"""The log on the device's 8 MB medium: the service's device folder and its
standard output (a file) on a file system of 8 MiB, a tmpfs mounted with
size=8m in a mount namespace of the script's own (`unshare -rm`, no root
needed), while 32 addresses (127.0.10.x) flood it with refused requests for
a few minutes: heads without a colon (400) and connections beyond the limit
of one address. Prints the bytes of log the flood wrote, what it writes an
hour once the first minute has spent each statement's burst, and whether an upload after the flood is stored.

    bench/log_medium.py --exe build/app/device-service-e2e --minutes 3
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
import attack  # noqa: E402
from attack import close_all, open_many, probe_once, raise_nofile, sources  # noqa: E402
import harness  # noqa: E402
from test_log_flood import flood  # noqa: E402  (heads without a colon: 400)

OVER_LIMIT = "127.0.10.200"  # opens more connections than one address may
MEDIUM = "size=8m"
# Each statement writes a burst of lines in a row before its rate holds it
# (a minute of the flood spends them): the rate an hour is measured after.
BURST_SPENT_S = 60


def over_limit(port, stop):
    """40 connections from one address, every second: 8 refused each time."""
    while not stop.is_set():
        socks = open_many(port, 40, [OVER_LIMIT], batch=8, settle=0.05, within=2)
        stop.wait(0.5)
        close_all(socks)
        stop.wait(0.5)


def upload(port, size=200_000):
    body = os.urandom(size)
    with harness.connect_from(port, attack.PROBER, 10) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size + body)
        r = harness.Reader(s, 10).response()
    return r.status, r.body


def free_kib(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // 1024


def run(args):
    raise_nofile()
    medium = tempfile.mkdtemp(prefix="tq-medium-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", MEDIUM, "tmpfs", medium], check=True)
    os.environ["TQ_E2E_TMP"] = medium  # the device folder and its stdout.log
    with harness.device_of(args.exe) as dev:
        time.sleep(0.5)
        start = os.path.getsize(dev.out_path)
        before = upload(dev.port)
        stop = threading.Event()
        threads = [threading.Thread(target=flood, args=(dev.port, a, stop), daemon=True)
                   for a in sources(32, 10)]
        threads.append(threading.Thread(target=over_limit, args=(dev.port, stop), daemon=True))
        for t in threads:
            t.start()
        t0 = time.monotonic()
        probes = []
        settled = None  # (seconds, bytes) once each statement's burst is spent
        while time.monotonic() - t0 < args.minutes * 60:
            probes.append(probe_once(dev.port))
            time.sleep(0.5)
            if settled is None and time.monotonic() - t0 >= BURST_SPENT_S:
                settled = time.monotonic(), os.path.getsize(dev.out_path)
        stop.set()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        time.sleep(1.5)  # a turn a second after the flood tells what it held back
        probe_once(dev.port)
        time.sleep(0.3)
        end = os.path.getsize(dev.out_path)
        steady = (end - settled[1]) / (time.monotonic() - settled[0]) * 3600
        after = upload(dev.port)
        free = free_kib(medium)
        with open(dev.out_path, "rb") as f:
            log = f.read().decode("utf-8", "replace")
        if args.keep:
            with open(args.keep, "w") as f:
                f.write(log)
    good = sum(1 for ok, secs, _ in probes if ok and secs <= 1.0)
    wrote = end - start
    print(f"flood of {took:.0f} s on an 8 MiB tmpfs: {wrote} bytes of log, "
          f"after the first {BURST_SPENT_S} s {steady / 1024:.0f} KB an hour, "
          f"{log.count('header line without a colon')} refusal lines, "
          f"{log.count('similar lines suppressed')} 'suppressed' lines; {free} KiB free at the end")
    print(f"upload before: {before[0]}, after: {after[0]} {after[1][:20]!r}; "
          f"probe {good} of {len(probes)} within 1 s")
    return 0 if after[0] == 200 else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--keep", help="a file to copy the log to")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    if not args.inner:
        os.execvp("unshare", ["unshare", "-rm", sys.executable, os.path.abspath(__file__),
                              *sys.argv[1:], "--inner"])
    sys.exit(run(args))


if __name__ == "__main__":
    main()
