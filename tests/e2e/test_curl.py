"""A real client: curl gets every route and uploads job files."""

import os
import re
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



@unittest.skipIf(shutil.which("curl") is None or shutil.which("wget") is None,
                 "curl or wget is not installed")
class FileClients(unittest.TestCase):
    def setup_root(self, dev):
        root = dev.path("web_root")
        self.data = os.urandom(2 * 1024 * 1024 + 3)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(self.data)
        os.makedirs(os.path.join(root, "docs", "deep dir"))
        for rel, text in [("index.txt", "top"), ("docs/a.txt", "a"),
                          ("docs/deep dir/b c.txt", "b c")]:
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)

    def test_range_resume_and_revalidation(self):
        with Device(self.setup_root) as dev:
            url = f"http://127.0.0.1:{dev.port}/big.bin"
            self.assertEqual(curl(dev, "--range", "100-199", url), self.data[100:200])
            part = dev.path("part.bin")
            with open(part, "wb") as f:
                f.write(self.data[:12345])
            curl(dev, "-C", "-", "-o", part, url)
            with open(part, "rb") as f:
                self.assertTrue(f.read() == self.data)
            head = curl(dev, "-D", "-", "-o", "/dev/null", url).decode()
            etag = re.search(r"(?im)^etag: (\S+)\r?$", head).group(1)
            code = curl(dev, "-H", f"If-None-Match: {etag}", "-o", "/dev/null",
                        "-w", "%{http_code}", url)
            self.assertEqual(code, b"304")

    def test_wget_mirrors_through_the_listing_pages(self):
        with Device(self.setup_root) as dev:
            out = dev.path("mirror")
            subprocess.run(["wget", "-q", "-r", "-np", "-nH", "-P", out, "-e", "robots=off",
                            f"http://127.0.0.1:{dev.port}/docs/"], check=False, timeout=60)
            with open(os.path.join(out, "docs", "a.txt")) as f:
                self.assertEqual(f.read(), "a")
            with open(os.path.join(out, "docs", "deep dir", "b c.txt")) as f:
                self.assertEqual(f.read(), "b c")


if __name__ == "__main__":
    unittest.main(verbosity=2)
