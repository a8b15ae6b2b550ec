"""The service keeps the descriptors of files it served lately: a file
changed behind a name it has served is never answered from the old one."""

import os
import socket
import time
import unittest

from harness import Device, Reader, get


def put(dev, rel, data, mtime=None):
    path = dev.path("web_root", rel)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def open_descriptors(dev):
    return len(os.listdir(f"/proc/{dev.proc.pid}/fd"))


class FileCache(unittest.TestCase):
    def test_changed_file_is_never_served_stale(self):
        def rename_over(dev, path):
            tmp = put(dev, "new.tmp", b"second!", 1000)
            os.rename(tmp, path)  # same size and time, another inode

        def rewrite_in_place(dev, path):
            with open(path, "r+b") as f:
                f.write(b"second!")
            os.utime(path, (2000, 2000))  # same inode, another time

        def remove_and_make_again(dev, path):
            os.unlink(path)
            put(dev, "f.txt", b"second!", 1000)

        with Device() as dev:
            for change in (rename_over, rewrite_in_place, remove_and_make_again):
                with self.subTest(change.__name__):
                    path = put(dev, "f.txt", b"first!!", 1000)
                    for _ in range(2):  # the second one from the cache
                        r = get(dev, "/f.txt")
                        self.assertEqual((r.body, r.header("Etag")), (b"first!!", '"1000.7"'))
                    change(dev, path)
                    r = get(dev, "/f.txt")
                    self.assertEqual(r.body, b"second!")
                    self.assertEqual(r.header("Etag"), f'"{int(os.stat(path).st_mtime)}.7"')

    def test_removed_file_is_not_found(self):
        with Device() as dev:
            path = put(dev, "gone.txt", b"here")
            self.assertEqual(get(dev, "/gone.txt").body, b"here")
            os.unlink(path)
            r = get(dev, "/gone.txt")
            self.assertEqual((r.status, r.body), (404, b"Not found\n"))

    def test_a_download_in_progress_keeps_the_old_file(self):
        old, new = os.urandom(8 << 20), os.urandom(8 << 20)
        with Device() as dev:
            path = put(dev, "big.bin", old)
            s = dev.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
            reader = Reader(s)
            reader._fill()  # the download has begun
            tmp = put(dev, "big.tmp", new)
            os.rename(tmp, path)
            self.assertEqual(get(dev, "/big.bin").body, new)
            self.assertEqual(reader.response().body, old)

    def test_many_files_in_turn(self):
        names = [f"f{i}.txt" for i in range(40)]
        def setup(dev):
            for n in names:
                put(dev, n, n.encode() * 10)
        with Device(setup) as dev:
            for _ in range(3):
                for n in names:
                    self.assertEqual(get(dev, "/" + n).body, n.encode() * 10)

    def test_replaced_files_do_not_hold_descriptors(self):
        with Device() as dev:
            path = put(dev, "f.txt", b"0")
            get(dev, "/f.txt")
            time.sleep(0.1)
            before = open_descriptors(dev)
            for i in range(50):
                tmp = put(dev, "f.tmp", str(i).encode())
                os.rename(tmp, path)
                self.assertEqual(get(dev, "/f.txt").body, str(i).encode())
            time.sleep(0.1)
            self.assertLessEqual(open_descriptors(dev), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
