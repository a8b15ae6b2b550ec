"""The mix of attacks reopened at once: from many addresses, silent sockets,
partial heads, idle WebSockets that answer every ping and downloads read
4 KiB every 0.5 s, each opened again as soon as it is closed, by attacking
processes of their own (one Python process cannot open connections as fast
as the service closes them). tests/attack/test_many_addresses.py and
bench/mix_attack.py run it."""

import multiprocessing
import os
import select
import socket
import struct
import time

from attack import raise_nofile
from wsframes import upgrade_request

KINDS = ("silent", "partial head", "idle WebSocket", "slow download",
         "partial head")  # the slots of an address, in turn
PARTIAL_HEAD = b"GET /rest HTTP/1.1\r\nX-Slow: a"
DOWNLOAD = b"GET /big.bin HTTP/1.1\r\n\r\n"
READ_EVERY = 0.5
READ_BYTES = 4096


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




def slots_of(addresses, per_address, kinds=KINDS):
    """(address, kind) of every attacking connection: each address's
    connections take the kinds in turn."""
    return [(address(a), kinds[k % len(kinds)]) for a in range(addresses)
            for k in range(per_address)]


class Mix:
    """The attack running in `procs` processes until stopped; opened()
    counts the connections they have seen accepted so far."""

    def __init__(self, port, slots, procs=4, hold=0.0):
        self._stop = multiprocessing.Event()
        self._counts = [multiprocessing.Array("l", 2) for _ in range(procs)]
        self._procs = [multiprocessing.Process(target=attacker, daemon=True,
                                               args=(port, slots[i::procs], hold, self._stop,
                                                     self._counts[i]))
                       for i in range(procs)]
        for p in self._procs:
            p.start()

    def opened(self):
        return sum(c[0] for c in self._counts)

    def stop(self):
        self._stop.set()
        for p in self._procs:
            p.join(10)
            if p.is_alive():
                p.kill()
