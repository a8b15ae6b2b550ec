"""The WebSocket channel against the real service, frame by frame over a raw
socket (RFC 6455)."""

import os
import struct
import unittest

from harness import Device, Reader, write_program
from wsframes import ACCEPT, Peer, frame, upgrade_request


class Handshake(unittest.TestCase):
    def test_exact_handshake_and_the_first_offered_protocol(self):
        with Device() as dev:
            p = Peer(dev)
            self.assertEqual(p.handshake.head,
                             b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + ACCEPT.encode() + b"\r\n\r\n")
            p.close()
            p = Peer(dev, "Sec-WebSocket-Protocol: chat, superchat\r\n")
            self.assertEqual(p.handshake.header("Sec-WebSocket-Protocol"), "chat")
            p.close()

    def test_request_without_key_is_refused_with_426(self):
        with Device() as dev, dev.connect() as s:
            s.sendall(b"GET /websocket HTTP/1.1\r\n\r\n")
            reader = Reader(s)
            r = reader.response()
            self.assertEqual((r.status, r.body), (426, b"WS upgrade expected\n"))
            self.assertTrue(reader.closed())

    def test_frame_behind_the_upgrade_request_in_the_same_write(self):
        with Device() as dev, dev.connect() as s:
            s.sendall(upgrade_request() + frame(1, b"early"))
            reader = Reader(s)
            self.assertEqual(reader.response().status, 101)
            self.assertEqual(Peer.over(s, reader).recv_frame(), (0x81, b"early"))


class Frames(unittest.TestCase):
    def test_echo_of_text_and_binary_with_their_opcode_in_every_length_form(self):
        cases = [(1, b"hello", None), (2, b"\x00\x01binary", None),
                 (1, b"x" * 300, 126), (1, b"y" * 70000, 127),
                 (1, b"short but long form", 127), (1, b"", None)]
        with Device() as dev:
            p = Peer(dev)
            for op, payload, code in cases:
                with self.subTest(op=op, n=len(payload), code=code):
                    p.send(frame(op, payload, length_code=code))
                    self.assertEqual(p.recv_frame(), (0x80 | op, payload))
            # RFC 6455 section 5.1: a client masks every frame.
            p.send(frame(1, b"unmasked", mask=False))
            self.assertEqual(p.recv_frame(), (0x88, struct.pack(">H", 1002)))
            self.assertTrue(p.reader.closed())

    def test_fragmented_message_with_a_ping_between(self):
        with Device() as dev:
            p = Peer(dev)
            p.send(frame(1, b"abc", fin=False) + frame(9, b"p") + frame(0, b"def", fin=False))
            self.assertEqual(p.recv_frame(), (0x8A, b"p"))
            p.send(frame(0, b"ghi"))
            self.assertEqual(p.recv_frame(), (0x81, b"abcdefghi"))

    def test_close_is_echoed_and_the_connection_ends(self):
        with Device() as dev:
            p = Peer(dev)
            p.send(frame(8, b"\x03\xe8"))
            self.assertEqual(p.recv_frame(), (0x88, b"\x03\xe8"))
            self.assertTrue(p.reader.closed())

    def test_frames_that_fail_the_connection_get_a_close_with_its_code(self):
        def header(op, n, fin=True):
            return bytes([(0x80 if fin else 0) | op, 0xFF]) + struct.pack(">Q", n) + b"\x01\x02\x03\x04"
        cases = [
            ("length 2^63-1", header(2, 2**63 - 1), 1009),
            ("length 2^32+5, five bytes and a frame behind",
             header(1, 2**32 + 5) + b"abcde" + frame(1, b"x"), 1009),
            ("length 3 MiB + 1", header(2, 3 * 1024 * 1024 + 1) + b"abc", 1009),
            ("text frame inside a fragmented message",
             frame(1, b"AAAA", fin=False) + frame(1, b"CCCC") + frame(0, b"BBBB"), 1002),
            ("binary frame inside a fragmented message",
             frame(2, b"AAAA", fin=False) + frame(0, b"BB", fin=False) + frame(2, b"CC"), 1002),
            ("unknown opcode", frame(3, b"x"), 1002),
            ("continuation without start", b"\x80\x00", 1002),
        ]
        with Device() as dev:
            for name, data, code in cases:
                with self.subTest(name):
                    p = Peer(dev)
                    p.send(data)
                    self.assertEqual(p.recv_frame(), (0x88, struct.pack(">H", code)))
                    self.assertTrue(p.reader.closed())
                    p.close()
                    dev.wait_stdout(r"WS .*: close %d" % code)

    def test_nothing_is_answered_after_the_close(self):
        with Device() as dev:
            p = Peer(dev)
            p.send(frame(8, b"\x03\xe8") + frame(1, b"after") + frame(9, b"ping"))
            self.assertEqual(p.recv_frame(), (0x88, b"\x03\xe8"))
            self.assertTrue(p.reader.closed())


class Wifi(unittest.TestCase):
    @staticmethod
    def setup(dev):
        write_program(dev.path("wifi_connect_ap_test"),
                      'printf "%s" "$1" > arg1; printf "%s" "$2" > arg2; echo $# > argc')

    def command(self, dev, text):
        p = Peer(dev)
        p.send(frame(1, text))
        reply = p.recv_frame()
        p.close()
        return reply

    def read(self, dev, name):
        with open(dev.path(name), "rb") as f:
            return f.read()

    def test_credentials_reach_the_file_and_the_program_unchanged(self):
        cases = [
            (b"abcd", b"pass1234"),
            (b"my net $HOME `id`", b"pa;ss;word"),
            (b"open", b""),
            (b"s" * 32, b"p" * 63),
        ]
        for ssid, password in cases:
            with self.subTest(ssid=ssid), Device(self.setup) as dev:
                self.assertEqual(self.command(dev, b"wifi=" + ssid + b";" + password),
                                 (0x81, b"setwifi"))
                line = b"./wifi_connect_ap_test " + ssid + b" " + password
                self.assertEqual(self.read(dev, "wifi.conf"), line)
                self.assertEqual(os.stat(dev.path("wifi.conf")).st_mode & 0o777, 0o600)
                self.assertEqual(self.read(dev, "arg1"), ssid)
                self.assertEqual(self.read(dev, "arg2"), password)
                self.assertEqual(self.read(dev, "argc"), b"2\n")
                out = dev.stdout()
                self.assertIn("ssid:" + ssid.decode() + "\n", out)
                self.assertIn(f"str1 len:{len(line)}\n", out)
                if password:
                    self.assertNotIn(password.decode(), out)

    def test_not_a_command(self):
        with Device(self.setup) as dev:
            for text in [b"wifi", b"WIFI=a;b", b" wifi=a;b", b"hello"]:
                with self.subTest(text):
                    self.assertEqual(self.command(dev, text), (0x81, text))
            # No ';': nothing is stored and nothing runs, and no success.
            self.assertNotEqual(self.command(dev, b"wifi=justssid")[1], b"setwifi")
            self.assertFalse(os.path.exists(dev.path("wifi.conf")))
            self.assertFalse(os.path.exists(dev.path("arg1")))

    def test_nul_cr_or_lf_in_the_credentials_is_refused(self):
        cases = [b"wifi=my\nnet;pw", b"wifi=my\rnet;pw", b"wifi=my\x00net;pw",
                 b"wifi=net;pw\x00tail", b"wifi=net;pw\r\n", b"wifi=\n;pw",
                 b"wifi=net;\x00"]
        with Device(self.setup) as dev:
            for text in cases:
                with self.subTest(text):
                    op, reply = self.command(dev, text)
                    self.assertEqual(op, 0x81)
                    self.assertTrue(reply.startswith(b"wifi: "), reply)
            self.assertFalse(os.path.exists(dev.path("wifi.conf")))
            self.assertFalse(os.path.exists(dev.path("arg1")))
            self.assertNotIn("ssid:", dev.stdout())

    def test_other_control_bytes_of_the_ssid_are_escaped_on_the_console(self):
        with Device(self.setup) as dev:
            ssid = b"a\tb\x1b[2Jc\x7fd"
            self.assertEqual(self.command(dev, b"wifi=" + ssid + b";password"), (0x81, b"setwifi"))
            self.assertEqual(self.read(dev, "arg1"), ssid)
            self.assertIn("ssid:a\\x09b\\x1b[2Jc\\x7fd\n", dev.stdout())
            self.assertNotIn("\x1b", dev.stdout())

    def test_unstorable_configuration_is_not_confirmed(self):
        def setup(dev):
            self.setup(dev)
            os.mkdir(dev.path("wifi.conf"))
        with Device(setup) as dev:
            reply = self.command(dev, b"wifi=net;password")
            self.assertNotEqual(reply[1], b"setwifi")
            self.assertEqual(self.read(dev, "arg1"), b"net")


if __name__ == "__main__":
    unittest.main(verbosity=2)
