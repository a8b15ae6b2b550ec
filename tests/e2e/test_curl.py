"""A real client: curl gets every route and uploads job files."""

import os
import shutil
import subprocess
import unittest

from harness import Device, write_program


def curl(dev, *args):
    return subprocess.run(["curl", "-sS", "--max-time", "30", *args],
                          check=True, capture_output=True).stdout


@unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
class Curl(unittest.TestCase):
    def test_routes(self):
        def setup(dev):
            write_program(dev.path("hello"), "exit 1")
        with Device(setup) as dev:
            base = f"http://127.0.0.1:{dev.port}"
            self.assertEqual(curl(dev, base + "/rest"), b'{"result": 123}\n')
            self.assertEqual(curl(dev, base + "/device/info"),
                             b'{"name":"velmor","version":"001"}\n')
            self.assertEqual(curl(dev, base + "/process/start"), b'{"result": 256}\n')

    def test_uploads_by_length_and_chunked(self):
        with Device() as dev:
            data = os.urandom(3 * 1024 * 1024 + 17)
            src = dev.path("src.bin")
            with open(src, "wb") as f:
                f.write(data)
            url = f"http://127.0.0.1:{dev.port}/upload"
            for args in (["--data-binary", "@" + src],
                         ["-T", src, "-H", "Transfer-Encoding: chunked"]):
                with self.subTest(args[0]):
                    os.unlink(dev.path("gcode.nc")) if os.path.exists(dev.path("gcode.nc")) else None
                    self.assertEqual(curl(dev, *args, url), b"ok\n")
                    with open(dev.path("gcode.nc"), "rb") as f:
                        self.assertTrue(f.read() == data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
