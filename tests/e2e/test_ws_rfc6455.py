"""RFC 6455, rule by rule, against the real service: each row is the bytes a
client sends after the opening handshake and every byte the service must
answer before it closes the connection (then nothing more, and the close).

Every row goes over its own connections: whole in one write, in the same
write as the upgrade request, and cut in two at every offset (rows of more
than a few hundred bytes at a few offsets), with a pause at the cut so that
the service reads the two parts apart. A row the service must let stand ends
with the client's close and its echo; a row that fails the connection
answers what came before the bad frame, then a close frame of the service's
own with the reason's code, and nothing for the frames behind it."""

import concurrent.futures
import socket
import struct
import time
import unittest

from harness import Device, Reader
from wsframes import close_frame, frame, server_frame, upgrade_request

PAUSE = 0.002         # seconds between the two parts of a cut row
WORKERS = 8           # connections at once, well below the per-address limit
BIG = 300             # rows longer than this are cut at a few offsets only
BIG_CUTS = (1, 2, 3, 4, 6, 8, 10, 14)

TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10
BYE = frame(CLOSE, struct.pack(">H", 1000))  # the client's close
# Frames behind a failing one: the service must not answer them.
AFTER = frame(PING, b"after") + frame(TEXT, b"after")


class Row:
    def __init__(self, name, wire, answer):
        self.name, self.wire, self.answer = name, wire, answer


def stands(name, wire, answer=b""):
    """A row the service lets stand: the answer, then the close echoed."""
    return Row(name, wire + BYE, answer + close_frame(1000))


def fails(name, wire, code, answer=b"", trailer=True):
    """A row that fails the connection with code after the answer. Without
    the trailer the row ends where the service must already have failed."""
    return Row(name, wire + (AFTER if trailer else b""), answer + close_frame(code))


def text(payload, fin=True):
    return frame(TEXT, payload, fin=fin)


def cont(payload, fin=True):
    return frame(0, payload, fin=fin)


def echo(op, payload):
    return server_frame(op, payload)


def fragments(op, pieces):
    """One message in the given pieces: op, then continuations, FIN last."""
    last = len(pieces) - 1
    return b"".join(frame(op if i == 0 else 0, p, fin=i == last) for i, p in enumerate(pieces))


def bytewise(op, payload):
    """One message in fragments of one byte."""
    return fragments(op, [payload[i:i + 1] for i in range(len(payload))] or [b""])


def recv_all(sock, timeout=5):
    """Everything until the service closes; None appended on a timeout."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except ConnectionResetError:
            break
        except socket.timeout:
            chunks.append(None)
            break
        if not chunk:
            break
        chunks.append(chunk)
    return chunks


def exchange(dev, glued, parts):
    """The upgrade request (with glued behind it in the same write), then
    the parts with a pause between them: the 101 and everything after it,
    as (status, bytes, closed); the status is None when no response head
    came."""
    with dev.connect() as s:
        s.sendall(upgrade_request() + glued)
        reader = Reader(s, timeout=5)
        try:
            status = reader.response().status
        except (OSError, EOFError):
            return None, reader.buf, True
        for i, part in enumerate(parts):
            if i > 0:
                time.sleep(PAUSE)
            try:
                s.sendall(part)
            except (BrokenPipeError, ConnectionResetError):
                break  # failed already: the rest is never read
        chunks = recv_all(s)
    closed = not chunks or chunks[-1] is not None
    return status, reader.buf + b"".join(c for c in chunks if c is not None), closed


def variants(wire):
    yield "whole", b"", [wire]
    yield "in the upgrade's write", wire, []
    cuts = range(1, len(wire)) if len(wire) <= BIG else \
        sorted({c for c in BIG_CUTS + (len(wire) // 2, len(wire) - 1) if 0 < c < len(wire)})
    for cut in cuts:
        yield f"cut at {cut}", b"", [wire[:cut], wire[cut:]]


def short(data, n=48):
    return data.hex() if len(data) <= n else f"{data[:n].hex()}... ({len(data)} bytes)"


class Table(unittest.TestCase):
    """Runs rows against one service; each test method is one family."""

    @classmethod
    def setUpClass(cls):
        cls.dev = Device()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()

    def run_rows(self, rows):
        names = [r.name for r in rows]
        self.assertEqual(len(names), len(set(names)), "row names repeat")
        jobs = [(r, v) for r in rows for v in variants(r.wire)]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(lambda j: exchange(self.dev, *j[1][1:]), jobs))
        wrong = {}
        for (row, (how, _, _)), got in zip(jobs, results):
            if got != (101, row.answer, True) and row.name not in wrong:
                wrong[row.name] = (how, row.answer, got)
        for row in rows:
            if row.name in wrong:
                how, want, (status, data, closed) = wrong[row.name]
                with self.subTest(row.name):
                    self.fail(f"{how}: status {status}, closed {closed}\n"
                              f"  got  {short(data)}\n  want {short(want)}")


KOSME = "κόσμε".encode()
HELLO = "Hello-µ@ßöäüàá-UTF-8!!".encode()


class Framing(Table):
    def test_messages_are_echoed_with_their_own_opcode_in_every_length_form(self):
        rows = []
        for op, kind in ((TEXT, "text"), (BINARY, "binary")):
            for n in (0, 1, 125, 126, 127, 128, 65535, 65536):
                p = (b"*" if op == TEXT else bytes(range(256))) * n
                p = p[:n]
                rows.append(stands(f"{kind} of {n} bytes", frame(op, p), echo(op, p)))
            rows.append(stands(f"{kind}, 3 bytes in the 16-bit length form",
                               frame(op, b"abc", length_code=126), echo(op, b"abc")))
            rows.append(stands(f"{kind}, 3 bytes in the 64-bit length form",
                               frame(op, b"abc", length_code=127), echo(op, b"abc")))
        rows += [
            stands("binary that is not UTF-8 stays binary", frame(BINARY, b"\xff\xfe\x00\xc0"),
                   echo(BINARY, b"\xff\xfe\x00\xc0")),
            stands("messages of one write, answered in order",
                   text(b"one") + frame(BINARY, b"two") + text(b""),
                   echo(TEXT, b"one") + echo(BINARY, b"two") + echo(TEXT, b"")),
        ]
        self.run_rows(rows)


class Pings(Table):
    def test_pings_are_answered_and_pongs_taken(self):
        binary = b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff"
        self.run_rows([
            stands("empty ping", frame(PING, b""), echo(PONG, b"")),
            stands("text ping", frame(PING, b"Hello, world!"), echo(PONG, b"Hello, world!")),
            stands("binary ping", frame(PING, binary), echo(PONG, binary)),
            stands("ping of 125 bytes", frame(PING, b"\xfe" * 125), echo(PONG, b"\xfe" * 125)),
            fails("ping of 126 bytes", frame(PING, b"\xfe" * 126), 1002),
            fails("ping of 126 bytes, its header alone", frame(PING, b"\xfe" * 126)[:2], 1002,
                  trailer=False),
            fails("pong of 126 bytes", frame(PONG, b"x" * 126), 1002),
            stands("unsolicited pong", frame(PONG, b"")),
            stands("unsolicited pong with a payload", frame(PONG, b"unsolicited")),
            stands("pong, then ping", frame(PONG, b"u") + frame(PING, b"p"), echo(PONG, b"p")),
            stands("ten pings", b"".join(frame(PING, b"%d" % i) for i in range(10)),
                   b"".join(echo(PONG, b"%d" % i) for i in range(10))),
            stands("ping between messages", text(b"a") + frame(PING, b"p") + frame(BINARY, b"b"),
                   echo(TEXT, b"a") + echo(PONG, b"p") + echo(BINARY, b"b")),
        ])


class ReservedBits(Table):
    def test_reserved_bits_without_an_extension_fail_with_1002(self):
        rows = []
        for rsv, op, payload in ((1, TEXT, b"x"), (2, TEXT, b"x"), (3, TEXT, b"x"),
                                 (4, TEXT, b"x"), (5, BINARY, b"\x00\xff"), (6, PING, b"p"),
                                 (7, CLOSE, struct.pack(">H", 1000))):
            bad = bytes([0x80 | rsv << 4 | op]) + frame(op, payload)[1:]
            rows.append(fails(f"RSV {rsv} on opcode {op}", bad, 1002))
            rows.append(fails(f"RSV {rsv} on opcode {op}, behind a message",
                              text(b"before") + bad, 1002, echo(TEXT, b"before")))
        self.run_rows(rows)


class Opcodes(Table):
    def test_unknown_opcodes_fail_with_1002(self):
        rows = []
        for op in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15):
            rows.append(fails(f"opcode {op}", frame(op, b""), 1002))
            rows.append(fails(f"opcode {op} with a payload, behind a message",
                              text(b"before") + frame(op, b"reserved"), 1002,
                              echo(TEXT, b"before")))
        self.run_rows(rows)


class Masking(Table):
    def test_unmasked_frames_from_the_client_fail_with_1002(self):
        # RFC 6455 section 5.1: a server must fail a frame that is not masked.
        self.run_rows([
            fails("unmasked text", frame(TEXT, b"x", mask=False), 1002),
            fails("unmasked empty binary", frame(BINARY, b"", mask=False), 1002),
            fails("unmasked ping", frame(PING, b"p", mask=False), 1002),
            fails("unmasked close", frame(CLOSE, struct.pack(">H", 1000), mask=False), 1002),
            fails("unmasked text, behind a message", text(b"before") + frame(TEXT, b"x", mask=False),
                  1002, echo(TEXT, b"before")),
            fails("unmasked continuation of a masked start",
                  text(b"frag", fin=False) + frame(0, b"ment", mask=False), 1002),
            fails("unmasked header alone", frame(BINARY, b"x" * 200, mask=False)[:4], 1002,
                  trailer=False),
        ])


class Fragmentation(Table):
    def test_fragments_make_one_message_and_broken_sequences_fail(self):
        hello = [b"fragment1", b"fragment2"]
        self.run_rows([
            stands("text in two fragments", fragments(TEXT, hello), echo(TEXT, b"".join(hello))),
            stands("binary in three fragments", fragments(BINARY, [b"\x00", b"\xff", b"\xce"]),
                   echo(BINARY, b"\x00\xff\xce")),
            stands("text in fragments of one byte", bytewise(TEXT, b"fragmented"),
                   echo(TEXT, b"fragmented")),
            stands("empty fragments", fragments(TEXT, [b"", b"", b""]), echo(TEXT, b"")),
            stands("a ping between fragments",
                   text(b"frag", fin=False) + frame(PING, b"p") + cont(b"ment"),
                   echo(PONG, b"p") + echo(TEXT, b"fragment")),
            stands("a pong between fragments",
                   text(b"frag", fin=False) + frame(PONG, b"p") + cont(b"ment"),
                   echo(TEXT, b"fragment")),
            stands("five fragments with a ping between each",
                   b"".join(frame(TEXT if i == 0 else 0, b"f%d" % i, fin=i == 4)
                            + (frame(PING, b"p%d" % i) if i < 4 else b"") for i in range(5)),
                   b"".join(echo(PONG, b"p%d" % i) for i in range(4))
                   + echo(TEXT, b"f0f1f2f3f4")),
            fails("ping in two fragments", frame(PING, b"pi", fin=False) + cont(b"ng"), 1002),
            fails("pong in two fragments", frame(PONG, b"po", fin=False) + cont(b"ng"), 1002),
            fails("close without FIN", frame(CLOSE, struct.pack(">H", 1000), fin=False), 1002),
            fails("final continuation without a message", cont(b"x") + text(b"t"), 1002),
            fails("continuation without a message", cont(b"x", fin=False) + text(b"t"), 1002),
            fails("empty continuation without a message", cont(b""), 1002),
            fails("a stray continuation behind a whole message",
                  fragments(TEXT, hello) + cont(b"x", fin=False) + text(b"t"), 1002,
                  echo(TEXT, b"".join(hello))),
            fails("a stray continuation, then a fragmented message",
                  cont(b"x", fin=False) + fragments(TEXT, hello), 1002),
            fails("text inside a fragmented text message",
                  text(b"frag", fin=False) + text(b"ment"), 1002),
            fails("binary inside a fragmented text message",
                  text(b"frag", fin=False) + frame(BINARY, b"ment"), 1002),
            fails("text inside a fragmented binary message, after a continuation",
                  frame(BINARY, b"a", fin=False) + cont(b"b", fin=False) + text(b"c"), 1002),
        ])


def utf8(cp):
    return chr(cp).encode()


VALID = [
    ("empty", b""), ("hello", HELLO), ("kosme", KOSME),
    ("U+0000", b"\x00"), ("U+007F", utf8(0x7f)), ("U+0080", utf8(0x80)),
    ("U+07FF", utf8(0x7ff)), ("U+0800", utf8(0x800)), ("U+D7FF", utf8(0xd7ff)),
    ("U+E000", utf8(0xe000)), ("U+FFFD", utf8(0xfffd)), ("U+FFFE", utf8(0xfffe)),
    ("U+FFFF", utf8(0xffff)), ("U+10000", utf8(0x10000)), ("U+1FFFF", utf8(0x1ffff)),
    ("U+10FFFE", utf8(0x10fffe)), ("U+10FFFF", utf8(0x10ffff)),
]

INVALID = [
    ("a surrogate behind kosme", KOSME + b"\xed\xa0\x80edited"),
    ("past U+10FFFF behind kosme", KOSME + b"\xf4\x90\x80\x80edited"),
    ("F7 BF BF BF", b"\xf7\xbf\xbf\xbf"),
    ("five-byte form", b"\xf8\x88\x80\x80\x80"), ("six-byte form", b"\xfc\x84\x80\x80\x80\x80"),
    ("lone 80", b"\x80"), ("lone BF", b"\xbf"), ("80 BF 80", b"\x80\xbf\x80"),
    ("every continuation byte", bytes(range(0x80, 0xc0))),
    ("C0 missing its continuation", b"\xc0"), ("DF missing its continuation", b"\xdf"),
    ("E0 80 missing one", b"\xe0\x80"), ("EF BF missing one", b"\xef\xbf"),
    ("F0 80 80 missing one", b"\xf0\x80\x80"), ("F4 8F BF missing one", b"\xf4\x8f\xbf"),
    ("incomplete sequences one after another",
     b"\xc0\xe0\x80\xf0\x80\x80\xf8\x80\x80\x80\xfc\x80\x80\x80\x80\xdf\xef\xbf"),
    ("FE", b"\xfe"), ("FF", b"\xff"), ("FE FE FF FF", b"\xfe\xfe\xff\xff"),
    ("overlong / in two bytes", b"\xc0\xaf"), ("overlong / in three", b"\xe0\x80\xaf"),
    ("overlong / in four", b"\xf0\x80\x80\xaf"),
    ("longest overlong of two bytes", b"\xc1\xbf"), ("of three", b"\xe0\x9f\xbf"),
    ("of four", b"\xf0\x8f\xbf\xbf"),
    ("overlong NUL", b"\xc0\x80"), ("overlong NUL in three", b"\xe0\x80\x80"),
    ("surrogate ED A0 80", b"\xed\xa0\x80"), ("surrogate ED AF BF", b"\xed\xaf\xbf"),
    ("surrogate ED B0 80", b"\xed\xb0\x80"), ("surrogate ED BF BF", b"\xed\xbf\xbf"),
    ("surrogate pair", b"\xed\xa0\x80\xed\xb0\x80"),
    ("past U+10FFFF", b"\xf4\x90\x80\x80"), ("F5", b"\xf5\x80\x80\x80"),
] + [(f"lead byte {b:02X} before a space", bytes([b, 0x20]))
     for b in (0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xfc, 0xfd)]


class Utf8(Table):
    def test_valid_text_is_echoed_whole_and_in_fragments_of_one_byte(self):
        rows = []
        for name, t in VALID:
            rows.append(stands(name, text(t), echo(TEXT, t)))
            if len(t) > 1:
                rows.append(stands(name + " in fragments of one byte", bytewise(TEXT, t),
                                   echo(TEXT, t)))
        self.run_rows(rows)

    def test_every_prefix_of_kosme_is_text_only_at_a_character_end(self):
        rows = []
        for n in range(1, len(KOSME) + 1):
            t = KOSME[:n]
            whole = t.decode(errors="ignore").encode() == t
            rows.append(stands(f"{n} bytes", text(t), echo(TEXT, t)) if whole
                        else fails(f"{n} bytes", text(t), 1007))
        self.run_rows(rows)

    def test_text_that_is_not_utf8_fails_with_1007(self):
        rows = []
        for name, t in INVALID:
            rows.append(fails(name, text(t), 1007, trailer=False))
            rows.append(fails(name + ", behind a message", text(b"ok") + text(t), 1007,
                              echo(TEXT, b"ok")))
            if len(t) > 1:
                rows.append(fails(name + " in fragments of one byte", bytewise(TEXT, t), 1007))
        self.run_rows(rows)

    def test_bad_text_fails_before_its_message_is_complete(self):
        # The service never sees the rest: it must fail at the bad bytes.
        rest = b"edited"
        for bad in (b"\xf4\x90\x80\x80", b"\xf4\x90"):
            with self.subTest(bad.hex()):
                whole = text(KOSME + bad + rest)
                self.run_rows([
                    fails("in the second of three fragments",
                          text(KOSME, fin=False) + cont(bad, fin=False), 1007, trailer=False),
                    fails("inside one frame", whole[:len(whole) - len(rest)], 1007,
                          trailer=False),
                ])


class Closing(Table):
    @staticmethod
    def close(code, reason=b""):
        return frame(CLOSE, struct.pack(">H", code) + reason)

    def test_a_good_close_is_echoed_and_nothing_after_it_answered(self):
        rows = [
            Row("empty close", frame(CLOSE, b"") + AFTER, close_frame()),
            Row("text, then close", text(b"t") + self.close(1000),
                echo(TEXT, b"t") + close_frame(1000)),
            Row("close with a reason", self.close(1000, b"Hello World!"),
                close_frame(1000, b"Hello World!")),
            Row("close with the longest reason", self.close(1000, b"*" * 123),
                close_frame(1000, b"*" * 123)),
            Row("close with a UTF-8 reason", self.close(1001, KOSME), close_frame(1001, KOSME)),
            Row("close twice", self.close(1000) + self.close(1001), close_frame(1000)),
            Row("close, then ping and text", self.close(1000) + AFTER, close_frame(1000)),
            Row("close inside a fragmented message",
                text(b"frag", fin=False) + self.close(1000) + cont(b"ment"), close_frame(1000)),
        ]
        for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011,
                     3000, 3999, 4000, 4999):
            rows.append(Row(f"code {code}", self.close(code) + AFTER, close_frame(code)))
        self.run_rows(rows)

    def test_a_bad_close_fails_with_1002_or_1007(self):
        rows = [
            fails("one-byte body", frame(CLOSE, b"\x03"), 1002),
            fails("reason past 125 bytes", self.close(1000, b"*" * 124), 1002),
            fails("reason not UTF-8", self.close(1000, KOSME + b"\xed\xa0\x80edited"), 1007),
            fails("reason ending inside a character", self.close(1000, b"\xce"), 1007),
        ]
        for code in (0, 999, 1004, 1005, 1006, 1012, 1013, 1014, 1015, 1016, 1100,
                     2000, 2999, 5000, 65535):
            rows.append(fails(f"code {code}", self.close(code), 1002))
        self.run_rows(rows)


class Limits(Table):
    """Up to the 3 MiB receive limit (the 1009 past it is PastTheLimit's)."""

    def test_large_messages_below_the_receive_limit(self):
        def payload(n, op):
            unit = "BAsd7&jh23é".encode() if op == TEXT else bytes(range(256))
            p = unit * (n // len(unit) + 1)
            return p[:n] if op == BINARY else p[:n - (n % len(unit))]
        rows = []
        for op, kind in ((TEXT, "text"), (BINARY, "binary")):
            for n in (64 << 10, 256 << 10, 1 << 20):
                p = payload(n, op)
                rows.append(stands(f"{kind} of {n >> 10} KiB", frame(op, p), echo(op, p)))
            p = payload((3 << 20) - (256 << 10), op)
            pieces = [p[i:i + (64 << 10)] for i in range(0, len(p), 64 << 10)]
            rows.append(stands(f"{kind} of {len(p) >> 10} KiB in 64 KiB fragments",
                               fragments(op, pieces), echo(op, p)))
        # The limit counts the frames' headers: 14 bytes of header and
        # 3 MiB - 14 of payload fill the receive buffer exactly.
        p = payload((3 << 20) - 14, BINARY)
        rows.append(stands("binary of 3 MiB - 14 bytes, 14 of header", frame(BINARY, p),
                           echo(BINARY, p)))
        many = [b"message %04d" % i for i in range(1000)]
        rows.append(stands("a thousand messages in one write", b"".join(text(m) for m in many),
                           b"".join(echo(TEXT, m) for m in many)))
        self.run_rows(rows)


class PastTheLimit(Table):
    def test_messages_the_receive_buffer_cannot_hold_fail_with_1009(self):
        # Refused at the header, before the payload: each of these once
        # filled the buffer and got a reset without a close frame.
        def header(op, n, fin=True):
            return bytes([(0x80 if fin else 0) | op, 0xFF]) + struct.pack(">Q", n) + b"\x01\x02\x03\x04"
        first = frame(TEXT, b"a" * (1 << 20), fin=False)
        rows = [fails(f"binary of 3 MiB - {k} bytes, its header", header(BINARY, (3 << 20) - k),
                      1009, trailer=False) for k in (13, 1)]
        rows += [
            fails("binary of 3 MiB, its header and 100 bytes",
                  header(BINARY, 3 << 20) + b"x" * 100, 1009, trailer=False),
            fails("fragments of 3 MiB - 13 bytes together", first
                  + header(0, (3 << 20) - 13 - (1 << 20)), 1009, trailer=False),
            fails("fragments whose headers pass the limit", first
                  + header(0, (3 << 20) - (1 << 20) - 14), 1009, trailer=False),
        ]
        self.run_rows(rows)


if __name__ == "__main__":
    unittest.main(verbosity=2)
