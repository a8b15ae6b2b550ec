#!/usr/bin/env python3
"""The mix of attacks reopened at once, from many addresses (127.1.x.y): each
address keeps its connections open as silent sockets, partial heads, idle
WebSockets that answer every ping and downloads read 4 KiB every 0.5 s, and
opens a new one as soon as one is closed. With 250 addresses x 5 the
connections are more than the service holds, so every new one makes it
close one (the reclaim), as fast as the clients open them. Meanwhile a client
from another address (127.0.0.2) asks for GET /rest on a new connection.

It runs in a network namespace of its own (`unshare -rn`, loopback only), so
that the kernel's counts are the service's alone: the connections it took
(Tcp PassiveOpens), the listen queue's overflows (TcpExt ListenOverflows).

    bench/mix_attack.py --exe build/app/device-service-e2e
    bench/mix_attack.py --exe build/app/device-service-e2e --addresses 150 --hold 0.15

The second line is the same traffic below the ceiling: 750 connections,
each closed by its client after 0.15 s and opened again, so that a new
connection costs its accept and a close as at the ceiling, without the
reclaim. --silent opens silent connections only: the cost of a connection
itself, with no request in it. Prints the new connections a second, the service's CPU time
(utime + stime) per new connection, the connections it reclaimed, the
listen queue's overflows and the probe's share within 1 s, p50 and p99."""

import argparse
import multiprocessing
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
import attack  # noqa: E402
from attack import percentile, probe_once, raise_nofile  # noqa: E402
import harness  # noqa: E402
from wsframes import upgrade_request  # noqa: E402

KINDS = ("silent", "partial head", "idle WebSocket", "slow download",
         "partial head")  # the slots of an address, in turn
PARTIAL_HEAD = b"GET /rest HTTP/1.1\r\nX-Slow: a"
DOWNLOAD = b"GET /big.bin HTTP/1.1\r\n\r\n"
READ_EVERY = 0.5
READ_BYTES = 4096
LIMIT = 1.0


def address(i):
    return f"127.1.{i // 250}.{i % 250 + 1}"


class Slot:
    __slots__ = ("addr", "kind", "sock", "open", "due", "buf", "upgraded", "closes_at")


def reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def pong(payload):
    mask = os.urandom(4)
    return (bytes([0x8A, 0x80 | len(payload)]) + mask +
            bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def answer_pings(slot, data):
    """Answers the pings among the frames received: the WebSocket stays
    alive whatever its idle timer."""
    slot.buf += data
    if not slot.upgraded:
        end = slot.buf.find(b"\r\n\r\n")
        if end < 0:
            return
        slot.buf = slot.buf[end + 4:]
        slot.upgraded = True
    while len(slot.buf) >= 2:
        op, n = slot.buf[0] & 0x0F, slot.buf[1] & 0x7F
        at = 2
        if n == 126:
            if len(slot.buf) < 4:
                return
            n, at = int.from_bytes(slot.buf[2:4], "big"), 4
        elif n == 127:
            if len(slot.buf) < 10:
                return
            n, at = int.from_bytes(slot.buf[2:10], "big"), 10
        if len(slot.buf) < at + n:
            return
        payload, slot.buf = slot.buf[at:at + n], slot.buf[at + n:]
        if op == 9:
            try:
                slot.sock.send(pong(bytes(payload)))
            except OSError:
                pass


def attacker(port, slots_of, hold, stop, counts):
    """One process's share of the slots: each keeps a connection open as its
    kind wants and opens another as soon as it is closed (by the service,
    or by itself after `hold` seconds when hold is not 0)."""
    raise_nofile()
    ep = select.epoll()
    by_fd = {}
    opened = closed = 0

    def open_slot(slot):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if slot.kind == "slow download":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READ_BYTES)
        s.bind((slot.addr, 0))
        s.connect_ex(("127.0.0.1", port))
        slot.sock, slot.open, slot.buf, slot.upgraded = s, False, bytearray(), False
        by_fd[s.fileno()] = slot
        ep.register(s.fileno(), select.EPOLLOUT)

    def reopen(slot):
        nonlocal closed
        fd = slot.sock.fileno()
        ep.unregister(fd)
        del by_fd[fd]
        reset(slot.sock)
        closed += 1
        open_slot(slot)

    def connected(slot):
        nonlocal opened
        if slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            return reopen(slot)
        opened += 1
        slot.open = True
        now = time.monotonic()
        slot.due = now + READ_EVERY
        slot.closes_at = now + hold if hold else None
        first = {"partial head": PARTIAL_HEAD, "slow download": DOWNLOAD,
                 "idle WebSocket": upgrade_request(host=None)}.get(slot.kind, b"")
        try:
            if first:
                slot.sock.send(first)
        except OSError:
            return reopen(slot)
        # A download is read only on its timer, so that the service sees a
        # slow reader; its close is found then.
        mask = 0 if slot.kind == "slow download" else select.EPOLLIN
        ep.modify(slot.sock.fileno(), mask | select.EPOLLRDHUP)

    def readable(slot):
        try:
            data = slot.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            return reopen(slot)
        if not data:
            return reopen(slot)
        if slot.kind == "idle WebSocket":
            answer_pings(slot, data)

    slots = []
    for addr, kind in slots_of:
        slot = Slot()
        slot.addr, slot.kind = addr, kind
        slots.append(slot)
        open_slot(slot)
    while not stop.is_set():
        for fd, ev in ep.poll(0.05):
            slot = by_fd.get(fd)
            if slot is None:
                continue
            if not slot.open:
                connected(slot)
            elif ev & (select.EPOLLIN | select.EPOLLERR):
                readable(slot)
            elif ev & (select.EPOLLRDHUP | select.EPOLLHUP):
                reopen(slot)
        now = time.monotonic()
        for slot in slots:
            if not slot.open:
                continue
            if slot.closes_at is not None and now >= slot.closes_at:
                reopen(slot)
            elif slot.kind == "slow download" and now >= slot.due:
                slot.due = now + READ_EVERY
                readable(slot)
        counts[0], counts[1] = opened, closed
    for slot in slots:
        reset(slot.sock)


def kernel_counts():
    """Tcp PassiveOpens and TcpExt ListenOverflows, ListenDrops of this
    network namespace."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            prefix = names.split(":")[0]
            for n, v in zip(names.split()[1:], values.split()[1:]):
                out[f"{prefix}.{n}"] = int(v)
    return {k: out[k] for k in ("Tcp.PassiveOpens", "TcpExt.ListenOverflows",
                                "TcpExt.ListenDrops")}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reclaimed(port):
    """The service's count of connections closed for new ones."""
    with harness.connect_from(port, attack.PROBER, 5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        body = harness.Reader(s, 5).response().body.decode()
    m = re.search(r'device_refusals_total\{kind="ceiling"\} (\d+)', body)
    return int(m.group(1)) if m else 0


def big_file(dev):
    with open(dev.path("web_root", "big.bin"), "wb") as f:
        f.write(b"d" * (64 << 20))


def run(args):
    raise_nofile()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kinds = KINDS if not args.silent else ("silent",)
    slots = [(address(a), kinds[k % len(kinds)]) for a in range(args.addresses)
             for k in range(args.per_address)]
    with harness.device_of(args.exe, big_file) as dev:
        stop = multiprocessing.Event()
        counts = [multiprocessing.Array("l", 2) for _ in range(args.procs)]
        procs = [multiprocessing.Process(target=attacker, daemon=True,
                                         args=(dev.port, slots[i::args.procs], args.hold, stop,
                                               counts[i]))
                 for i in range(args.procs)]
        for p in procs:
            p.start()
        time.sleep(args.warm_up)
        probes = []
        probing = threading.Event()

        def prober():
            while not probing.is_set():
                probes.append(probe_once(dev.port, 3.0))
                probing.wait(0.05)
        k0, cpu0, r0, t0 = kernel_counts(), cpu_seconds(dev.proc.pid), reclaimed(dev.port), \
            time.monotonic()
        opened0 = sum(c[0] for c in counts)
        thread = threading.Thread(target=prober, daemon=True)
        thread.start()
        time.sleep(args.seconds)
        probing.set()
        thread.join()
        k1, cpu1, r1, t1 = kernel_counts(), cpu_seconds(dev.proc.pid), reclaimed(dev.port), \
            time.monotonic()
        opened1 = sum(c[0] for c in counts)
        held = harness.open_fds(dev.proc.pid)
        stop.set()
        for p in procs:
            p.join(10)
    took = t1 - t0
    accepts = k1["Tcp.PassiveOpens"] - k0["Tcp.PassiveOpens"]
    cpu = cpu1 - cpu0
    times = [p[1] for p in probes]
    good = [p for p in probes if p[0] and p[1] <= LIMIT]
    print(f"{'silent' if args.silent else 'mix'}, {args.addresses} addresses x {args.per_address}, "
          f"{'held until closed' if not args.hold else f'each closed after {args.hold} s'}, "
          f"{took:.0f} s: {accepts / took:.0f} new connections/s "
          f"(clients {(opened1 - opened0) / took:.0f}/s), {(r1 - r0) / took:.0f} reclaimed/s, "
          f"service descriptors at the end {held}")
    print(f"service CPU {cpu:.2f} s, {cpu / took * 100:.0f} % of a core, "
          f"{cpu / max(accepts, 1) * 1e6:.1f} us per new connection")
    print(f"ListenOverflows {k1['TcpExt.ListenOverflows'] - k0['TcpExt.ListenOverflows']}, "
          f"ListenDrops {k1['TcpExt.ListenDrops'] - k0['TcpExt.ListenDrops']}")
    print(f"probe: {len(good)} of {len(probes)} within {LIMIT} s "
          f"({100 * len(good) / max(len(probes), 1):.1f} %), "
          f"p50 {percentile(times, 0.5) * 1000:.1f} ms, p99 {percentile(times, 0.99) * 1000:.1f} ms, "
          f"slowest {max(times, default=0) * 1000:.0f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--addresses", type=int, default=250)
    ap.add_argument("--per-address", type=int, default=5)
    ap.add_argument("--hold", type=float, default=0.0,
                    help="seconds after which a client closes its connection itself (0: never)")
    ap.add_argument("--silent", action="store_true",
                    help="silent connections only, for the cost of a connection alone")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warm-up", type=float, default=10)
    ap.add_argument("--procs", type=int, default=6, help="attacking processes")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    if not args.inner:
        os.execvp("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__),
                              *sys.argv[1:], "--inner"])
    run(args)


if __name__ == "__main__":
    main()
