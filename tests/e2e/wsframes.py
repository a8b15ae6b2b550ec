"""WebSocket frames as a client sends and reads them over a raw socket
(RFC 6455), and a client connection after its handshake."""

import os
import struct

from harness import Reader

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # the answer to KEY


def upgrade_request(extra="", host="127.0.0.1"):
    """The handshake request for the command channel; host=None leaves the
    Host header out."""
    host_line = f"Host: {host}\r\n" if host is not None else ""
    return (f"GET /websocket HTTP/1.1\r\n{host_line}Upgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\n"
            f"Sec-WebSocket-Version: 13\r\n{extra}\r\n").encode()


def frame(op, payload, fin=True, mask=True, length_code=None):
    """A client frame; length_code forces the 16- or 64-bit length form."""
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    code = length_code if length_code is not None else (n if n < 126 else 126 if n < 65536 else 127)
    head = bytes([b0, (0x80 if mask else 0) | code])
    if code == 126:
        head += struct.pack(">H", n)
    elif code == 127:
        head += struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + masked(payload, key)


def masked(payload, key):
    """RFC 6455, section 5.3: byte i XORed with key byte i mod 4 (as one big
    integer: a 3 MiB payload takes milliseconds)."""
    n = len(payload)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def server_frame(op, payload=b""):
    """A frame as the service sends it: FIN set, never masked."""
    return frame(op, payload, mask=False)


def close_frame(code=None, reason=b""):
    """The service's close frame: empty, or a status code and a reason."""
    return server_frame(8, b"" if code is None else struct.pack(">H", code) + reason)


def read_frame(reader):
    """One server frame from a Reader: (first byte, payload)."""
    while len(reader.buf) < 2:
        reader._fill()
    b0, b1 = reader.buf[0], reader.buf[1]
    n, at = b1 & 0x7F, 2
    if n == 126:
        while len(reader.buf) < 4:
            reader._fill()
        n, at = struct.unpack(">H", reader.buf[2:4])[0], 4
    elif n == 127:
        while len(reader.buf) < 10:
            reader._fill()
        n, at = struct.unpack(">Q", reader.buf[2:10])[0], 10
    while len(reader.buf) < at + n:
        reader._fill()
    payload, reader.buf = reader.buf[at:at + n], reader.buf[at + n:]
    return b0, payload


class Peer:
    """A client connection after the handshake."""

    def __init__(self, dev, extra=""):
        self.sock = dev.connect()
        self.sock.sendall(upgrade_request(extra))
        self.reader = Reader(self.sock)
        self.handshake = self.reader.response()

    @classmethod
    def over(cls, sock, reader):
        """A Peer on a connection whose handshake the caller has read."""
        p = cls.__new__(cls)
        p.sock, p.reader, p.handshake = sock, reader, None
        return p

    def send(self, data):
        self.sock.sendall(data)

    def recv_frame(self):
        return read_frame(self.reader)

    def close(self):
        self.sock.close()
