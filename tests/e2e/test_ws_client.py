"""A real WebSocket client (Debian's python3-websockets) against the
service: echoes of several sizes, text and binary, a fragmented message, a
ping, a clean close."""

import asyncio
import unittest

from harness import Device

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class RealClient(unittest.TestCase):
    def run_client(self, dev, body):
        async def main():
            async with websockets.connect(f"ws://127.0.0.1:{dev.port}/websocket",
                                          max_size=4 * 1024 * 1024) as ws:
                return await body(ws)
        return asyncio.run(asyncio.wait_for(main(), 60))

    def test_echoes_ping_fragments_and_close(self):
        async def body(ws):
            for n in (10, 70 * 1000, 1000 * 1000):
                text = ("héllo-" * (n // 7 + 1))[:n]
                await ws.send(text)
                self.assertEqual(await ws.recv(), text)
                data = ("b" * n).encode()
                await ws.send(data)
                self.assertEqual(await ws.recv(), data)
            await ws.send(["frag", "mented ", "message"])
            self.assertEqual(await ws.recv(), "fragmented message")
            await asyncio.wait_for(await ws.ping(b"are you there"), 10)
            await ws.close()
            return ws.close_code
        with Device() as dev:
            self.assertEqual(self.run_client(dev, body), 1000)

    def test_binary_that_is_not_utf8_comes_back_as_binary(self):
        # Binary bytes need not be UTF-8 (RFC 6455, section 5.6): a client
        # that checks text frames gets them back intact.
        async def body(ws):
            await ws.send(b"\xff\xfe\x00")
            reply = await ws.recv()
            await ws.close()
            return reply
        with Device() as dev:
            self.assertEqual(self.run_client(dev, body), b"\xff\xfe\x00")


if __name__ == "__main__":
    unittest.main(verbosity=2)
