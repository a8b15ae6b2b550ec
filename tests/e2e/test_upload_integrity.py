"""The job file against the real service: an upload replaces it whole or not
at all. Uploads cut at many offsets in every way a client can end, other
methods, a failing medium (through a preloaded shim), chunks far larger than
the receive limit in flat memory, and the order in which the job is made
durable before "ok" goes out."""

import contextlib
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import Device, Reader, request, recv_until_closed

PREVIOUS = b"G1 X0 Y0 ; the previous job\n"
OK = b"ok\n"
BODY = bytes((i * 7 + i // 251) & 0xFF for i in range(200_000))


def with_previous_job(dev):
    with open(dev.path("gcode.nc"), "wb") as f:
        f.write(PREVIOUS)


def job(dev):
    with open(dev.path("gcode.nc"), "rb") as f:
        return f.read()


def by_length(body):
    return b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body


CHUNKED_HEAD = b"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"


def chunked(body, sizes):
    out, at = [CHUNKED_HEAD], 0
    for n in sizes:
        out.append(b"%x\r\n" % n + body[at:at + n] + b"\r\n")
        at += n
    assert at == len(body)
    out.append(b"0\r\n\r\n")
    return b"".join(out)


def aborts(dev):
    """(received, expected or None, why) of each "upload aborted" line."""
    return [(int(a), int(b) if b else None, why) for a, b, why in
            re.findall(r"upload aborted after (\d+)(?: of (\d+))? bytes: (.*)", dev.stdout())]


def closed(dev):
    """The connections the service has closed, from its debug log."""
    return re.findall(r"(?m) closed$", dev.stdout())


def wait_for(predicate, what, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


class Case(unittest.TestCase):
    def assert_job_kept(self, dev):
        self.assertEqual(job(dev), PREVIOUS)
        self.assertFalse(os.path.exists(dev.path("gcode.nc.part")), "temporary file left")
        self.assertNotIn("Last chunk received", dev.stdout())


# How a client goes away after sending part of an upload. Each returns True
# when the end is orderly, so that the service has read every byte sent.
def end_close(dev, data):
    with dev.connect() as s:
        s.sendall(data)
    return True


def end_reset(dev, data):
    s = dev.connect()
    s.sendall(data)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return False


def end_half_close(dev, data):
    with dev.connect() as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        # No answer: the body never ended, and the service closes.
        assert recv_until_closed(s) == b"", "an incomplete upload was answered"
    return True


KILLED_CLIENT = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.stdin.buffer.read())
print("sent", flush=True)
sys.stdin.close()
import time
time.sleep(60)
"""


def end_kill(dev, data):
    p = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, str(dev.port)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(data)
    p.stdin.close()
    assert p.stdout.readline() == b"sent\n"
    p.kill()
    p.wait()
    p.stdout.close()
    return True


ENDS = {"close": end_close, "reset": end_reset, "half-close": end_half_close, "kill": end_kill}

LENGTH_UPLOAD = by_length(BODY)
LENGTH_HEAD = len(LENGTH_UPLOAD) - len(BODY)
CHUNKED_UPLOAD = chunked(BODY, [1, 70_000, 129_999])


def decoded_in(framed, cut):
    """Data bytes of a chunked body that lie wholly in framed[:cut]."""
    at, total = len(CHUNKED_HEAD), 0
    while at < cut:
        end = framed.index(b"\r\n", at)
        size = int(framed[at:end], 16)
        start = end + 2
        total += max(0, min(cut, start + size) - start)
        at = start + size + 2
        if size == 0:
            break
    return total


class Interrupted(Case):
    def test_every_early_end_keeps_the_previous_job(self):
        # (upload, cuts in bytes of the whole request, body bytes at a cut)
        length_cuts = [LENGTH_HEAD + n for n in (0, 1, 2048, 100_000, len(BODY) - 1)]
        c = CHUNKED_UPLOAD
        first_data = c.index(b"\r\n", len(CHUNKED_HEAD)) + 2
        chunked_cuts = [
            len(CHUNKED_HEAD) + 1,       # inside the first size line
            first_data,                  # after it, before its data
            first_data + 1,              # inside its CR LF
            first_data + 3 + 4 + 35_000, # inside the second chunk's data
            len(c) - 5 - 2 - 1,          # last data byte, its CR LF missing
            len(c) - 5,                  # before the last chunk
            len(c) - 1,                  # inside the last chunk
        ]
        uploads = [("length", LENGTH_UPLOAD, cut, cut - LENGTH_HEAD) for cut in length_cuts]
        uploads += [("chunked", c, cut, decoded_in(c, cut)) for cut in chunked_cuts]
        for end_name, end in ENDS.items():
            with self.subTest(end_name), Device(with_previous_job) as dev:
                for kind, data, cut, body_bytes in uploads:
                    with self.subTest(kind=kind, cut=cut):
                        before, closes = len(aborts(dev)), len(closed(dev))
                        orderly = end(dev, data[:cut])
                        wait_for(lambda: len(closed(dev)) > closes, "the close")
                        self.assert_job_kept(dev)
                        if len(aborts(dev)) == before:
                            # Every early end is logged, one before the
                            # first body byte too; only a reset may come
                            # before the service read the bytes sent.
                            self.assertFalse(orderly, dev.stdout()[-2000:])
                            continue
                        got, expected, why = aborts(dev)[-1]
                        self.assertIn("connection closed", why)
                        self.assertEqual(expected, len(BODY) if kind == "length" else None)
                        self.assertLessEqual(got, body_bytes)
                        if orderly:  # the last byte of a chunk waits for its CR LF
                            self.assertGreaterEqual(got, body_bytes - (kind == "chunked"))
                # The receiver is free again: the next upload is taken whole.
                r = request(dev, by_length(b"new job"))
                self.assertEqual(r.body, OK)
                self.assertEqual(job(dev), b"new job")
                self.assertEqual(re.findall(r"(?m)^(\d+)$", dev.stdout())[-2:], ["1", "3"])

    def test_body_until_close_is_stored_and_answered_at_the_orderly_close(self):
        with Device(with_previous_job) as dev, dev.connect() as s:
            s.sendall(b"POST /upload HTTP/1.1\r\n\r\n" + BODY[:5000])
            time.sleep(0.05)
            s.sendall(BODY[5000:])
            s.shutdown(socket.SHUT_WR)
            answer = recv_until_closed(s)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nok\n"), answer)
            dev.wait_stdout("Last chunk received")
            self.assertEqual(job(dev), BODY)
            self.assertFalse(os.path.exists(dev.path("gcode.nc.part")))

    def test_body_until_close_cut_by_a_reset_keeps_the_job(self):
        with Device(with_previous_job) as dev:
            s = dev.connect()
            s.sendall(b"POST /upload HTTP/1.1\r\n\r\n" + BODY[:5000])
            dev.wait_stdout(r"(?m)^1$")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            dev.wait_stdout("upload aborted")
            self.assertEqual(job(dev), PREVIOUS)
            self.assertFalse(os.path.exists(dev.path("gcode.nc.part")))
            self.assertNotIn("Last chunk received", dev.stdout())

    def test_malformed_chunk_framing_is_refused_and_keeps_the_job(self):
        for name, body in {
            "sign": b"-1\r\nx\r\n0\r\n\r\n",
            "0x prefix": b"0x10\r\n0123456789abcdef\r\n0\r\n\r\n",
            "past 31 bits": b"ffffffffffffffff\r\nx\r\n0\r\n\r\n",
            "after good data": b"4\r\nWiki\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n",
            "no CR LF after data": b"4\r\nWikiXY0\r\n\r\n",
        }.items():
            with self.subTest(name), Device(with_previous_job) as dev, dev.connect() as s:
                s.sendall(CHUNKED_HEAD + body)
                reader = Reader(s)
                r = reader.response()
                self.assertEqual((r.status, r.body), (400, b"Bad request\n"))
                self.assertTrue(reader.closed())
                self.assertRegex(dev.stdout(), r"bad request: chunk")
                if name == "after good data":  # the upload had begun
                    wait_for(lambda: aborts(dev), "the abort line")
                self.assert_job_kept(dev)

    def test_chunk_with_extension_is_stored(self):
        with Device(with_previous_job) as dev:
            r = request(dev, CHUNKED_HEAD + b"4;name=value\r\nWiki\r\n0\r\n\r\n")
            self.assertEqual(r.body, OK)
            self.assertEqual(job(dev), b"Wiki")


class Methods(Case):
    def test_only_post_and_put_store_a_job(self):
        with Device(with_previous_job) as dev:
            # The web root has no such file, and takes only GET and HEAD.
            for method, status in [("GET", 404), ("HEAD", 404), ("OPTIONS", 405),
                                   ("DELETE", 405)]:
                with self.subTest(method):
                    raw = f"{method} /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
                    r = request(dev, raw, head_only=True)
                    self.assertEqual(r.status, status)
                    self.assert_job_kept(dev)
            self.assertEqual(re.findall(r"(?m)^(\d+)$", dev.stdout()), [])
            for method in ["POST", "PUT"]:
                with self.subTest(method):
                    body = method.encode() + b" job"
                    raw = b"%s /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (
                        method.encode(), len(body), body)
                    self.assertEqual(request(dev, raw).body, OK)
                    self.assertEqual(job(dev), body)


@contextlib.contextmanager
def service_env(**values):
    old = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class FailingMedium(Case):
    def setUp(self):
        if harness.WRAPPER or not os.environ.get("TQ_FAILING_FS"):
            self.skipTest("needs the host build's preloaded file-system shim")

    def test_failures_keep_the_previous_job(self):
        length, chunks = by_length(BODY), chunked(BODY, [60_000, 140_000])
        rows = [
            ("disk full mid-body", {"TQ_FAIL_WRITE_AFTER": "50000"}, length,
             "write failed: No space left on device"),
            ("disk full at the last byte", {"TQ_FAIL_WRITE_AFTER": str(len(BODY) - 1)}, length,
             "write failed: No space left on device"),
            ("disk full, chunked", {"TQ_FAIL_WRITE_AFTER": "100000"}, chunks,
             "write failed: No space left on device"),
            ("fsync fails", {"TQ_FAIL_FSYNC": "1"}, length, "fsync failed: Input/output error"),
            ("rename fails", {"TQ_FAIL_RENAME": "1"}, chunks, "rename failed: Read-only file system"),
        ]
        for name, env, data, why in rows:
            env = dict(env, LD_PRELOAD=os.path.abspath(os.environ["TQ_FAILING_FS"]),
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
            with self.subTest(name), service_env(**env), Device(with_previous_job) as dev, \
                    dev.connect() as s:
                s.sendall(data)
                reader = Reader(s)
                r = reader.response()
                self.assertEqual((r.status, r.body), (500, b"job file could not be written\n"))
                self.assertTrue(reader.closed())
                wait_for(lambda: aborts(dev), "the abort line")
                self.assert_job_kept(dev)
                got, expected, logged = aborts(dev)[-1]
                self.assertEqual(logged, why)
                self.assertEqual(expected, len(BODY) if data is length else None)
                self.assertLessEqual(got, len(BODY))
            # Without the shim the same upload is stored.
        with Device(with_previous_job) as dev:
            self.assertEqual(request(dev, length).body, OK)
            self.assertEqual(job(dev), BODY)


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"(?m)^{field}:\s+(\d+) kB", f.read()).group(1))


class HugeChunks(Case):
    def test_chunks_past_the_receive_limit_in_flat_memory(self):
        block = os.urandom(1 << 20)
        with Device(with_previous_job) as dev:
            # Warm up: the first upload's buffers count as the baseline.
            self.assertEqual(request(dev, chunked(b"x" * 100_000, [100_000])).body, OK)
            baseline = vm_kib(dev.proc.pid, "VmHWM")
            for mib in (4, 100):
                with self.subTest(f"{mib} MiB in one chunk"), dev.connect(timeout=60) as s:
                    digest = hashlib.sha256()
                    s.sendall(CHUNKED_HEAD + b"%x\r\n" % (mib << 20))
                    for k in range(mib):
                        piece = block[k:] + block[:k]  # no two blocks alike
                        digest.update(piece)
                        s.sendall(piece)
                    s.sendall(b"\r\n0\r\n\r\n")
                    self.assertEqual(Reader(s, timeout=60).response().body, OK)
                    with open(dev.path("gcode.nc"), "rb") as f:
                        stored = hashlib.sha256()
                        for piece in iter(lambda: f.read(1 << 20), b""):
                            stored.update(piece)
                    self.assertEqual(stored.hexdigest(), digest.hexdigest())
                    grown = vm_kib(dev.proc.pid, "VmHWM") - baseline
                    self.assertLess(grown, 4096, f"peak memory grew by {grown} KiB")

    def test_other_routes_keep_the_receive_limit(self):
        with Device() as dev, dev.connect() as s:
            s.sendall(b"POST /rest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % (4 << 20))
            try:
                s.sendall(b"x" * (4 << 20))
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertNotIn(b"200 OK", recv_until_closed(s))
            dev.wait_stdout("max_recv_buf_size reached")


class DurableOrder(Case):
    def test_job_is_durable_before_ok(self):
        strace = shutil.which("strace")
        if harness.WRAPPER or not strace:
            self.skipTest("needs strace and the host executable")
        log_dir = tempfile.mkdtemp(prefix="tq-strace-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        log = os.path.join(log_dir, "trace")
        wrapper = os.path.join(log_dir, "wrap")
        harness.write_program(wrapper, f'exec {strace} -f -qq -s 200 -o {log} -e trace=openat,open,write,'
                              f'fsync,fdatasync,rename,renameat,renameat2,sendto,sendmsg,writev "$@"')
        dev = TracedDevice(wrapper)
        try:
            r = request(dev, by_length(BODY))
            self.assertEqual(r.body, OK)
            self.assertEqual(job(dev), BODY)
        finally:
            dev.stop()
        with open(log) as f:
            calls = [re.sub(r"^\d+ +", "", line) for line in f]

        def first(pattern, after=0):
            for i in range(after, len(calls)):
                m = re.match(pattern, calls[i])
                if m:
                    return i, m
            self.fail(f"{pattern!r} not traced after call {after}:\n" + "".join(calls[-40:]))

        opened, m = first(r'open(?:at)?\(.*"\./gcode\.nc\.part".* = (\d+)')
        fd = m.group(1)
        writes = [i for i, c in enumerate(calls) if c.startswith(f"write({fd},")]
        self.assertTrue(writes)
        synced, _ = first(rf"fsync\({fd}\) += 0", opened)
        renamed, _ = first(r'rename(?:at2?)?\(.*"\./gcode\.nc\.part".*"\./gcode\.nc".* = 0', synced)
        folder_opened, m = first(r'open(?:at)?\(.*"\.", O_RDONLY.*O_DIRECTORY.* = (\d+)', renamed)
        folder_synced, _ = first(rf"fsync\({m.group(1)}\) += 0", folder_opened)
        logged, _ = first(r'write\(1, ".*Last chunk received', folder_synced)
        sent, _ = first(r'(?:sendto|sendmsg|writev)\(\d+, .*HTTP/1\.1 200 OK', logged)
        self.assertLess(max(writes), synced)
        self.assertLess(synced, renamed)
        # One write per 32 KiB gathered, not one per read.
        self.assertLessEqual(len(writes), len(BODY) // 32768 + 1)


class TracedDevice(Device):
    """The service started under a tracing wrapper: the listening process is
    the wrapper's child."""

    def __init__(self, wrapper):
        saved = harness.WRAPPER
        harness.WRAPPER = wrapper
        try:
            super().__init__(with_previous_job)
        finally:
            harness.WRAPPER = saved

    def _service_pid(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def _wait_for_port(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            pid = self._service_pid()
            port = pid and harness._listening_port(pid)
            if port:
                self.service_pid = pid
                return port
            time.sleep(0.02)
        raise AssertionError("traced service did not listen")

    def stop(self):
        for s in self.sockets:
            s.close()
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.service_pid, signal.SIGKILL)
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
