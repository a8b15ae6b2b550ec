"""Starts the real device service in a temporary device folder and talks to
it over loopback sockets.

The executable under test is the host variant whose device paths are relative
to its working directory and whose listener takes an ephemeral port on
127.0.0.1; the port is read back from /proc. Set TQ_SERVICE to its path.
"""

import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

SERVICE = os.path.abspath(os.environ["TQ_SERVICE"]) if os.environ.get("TQ_SERVICE") else ""
WRAPPER = os.environ.get("TQ_SERVICE_WRAPPER", "")  # e.g. qemu-arm-static


def _listening_port(pid):
    """The TCP port the process listens on, or None."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            m = re.match(r"socket:\[(\d+)\]", link)
            if m:
                inodes.add(m.group(1))
    except OSError:
        return None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            local, state, inode = parts[1], parts[3], parts[9]
            if state == "0A" and inode in inodes:
                return int(local.split(":")[1], 16)
    return None


def sanitized(path):
    """True for an executable built with AddressSanitizer."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def write_program(path, body):
    """A stand-in for one of the device's programs: a small shell script."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class Device:
    """One running service with its own device folder.

    setup(dev) fills the folder before the start. service is another
    executable than TQ_SERVICE (for example a variant built with other
    limits); nofile, the descriptor limit (soft and hard) it starts under;
    preexec_fn, anything else to run in the child before the exec."""

    def __init__(self, setup=None, service=None, nofile=None, preexec_fn=None):
        if service is None:
            if not SERVICE:
                raise unittest.SkipTest("TQ_SERVICE is not set")
            service = SERVICE
        elif not service:
            raise unittest.SkipTest("service executable not set")
        # TQ_E2E_TMP: where the device folders go (the system's temporary
        # folder when unset).
        self.dir = tempfile.mkdtemp(prefix="tq-e2e-", dir=os.environ.get("TQ_E2E_TMP") or None)
        os.mkdir(os.path.join(self.dir, "web_root"))
        if setup:
            setup(self)
        self.sockets = []
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        cmd = ([WRAPPER] if WRAPPER else []) + [os.path.abspath(service)]

        def in_child():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if preexec_fn:
                preexec_fn()

        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err,
                                         preexec_fn=in_child if nofile or preexec_fn else None)
        self.port = self._wait_for_port()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def _wait_for_port(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("service exited at start:\n" + self.stderr())
            port = _listening_port(self.proc.pid)
            if port:
                return port
            time.sleep(0.02)
        raise AssertionError("service did not listen")

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sockets.append(s)
        return s

    def connect_from(self, source, timeout=10):
        """A connection from a given loopback address (see connect_from)."""
        s = connect_from(self.port, source, timeout)
        self.sockets.append(s)
        return s

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_stdout(self, pattern, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.stdout()):
                return
            time.sleep(0.02)
        raise AssertionError(f"{pattern!r} not in stdout:\n{self.stdout()}")

    def stop(self):
        """Ends the service; fails if it had died on its own (a crash or a
        sanitizer report)."""
        for s in self.sockets:
            s.close()
        alive = self.proc.poll() is None
        if alive:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        err = self.stderr()
        shutil.rmtree(self.dir, ignore_errors=True)
        if not alive:
            raise AssertionError(f"service died (status {self.proc.returncode}):\n{err}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Response:
    def __init__(self, status, reason, headers, body, head):
        self.status, self.reason, self.headers = status, reason, headers
        self.body, self.head = body, head

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def recv_until_closed(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


class Reader:
    """Reads responses one after another from one socket."""

    def __init__(self, sock, timeout=10):
        self.sock, self.buf = sock, b""
        sock.settimeout(timeout)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        end = self.buf.index(b"\r\n\r\n") + 4
        head, self.buf = self.buf[:end], self.buf[end:]
        lines = head.decode("latin-1").split("\r\n")
        proto, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = []
        for line in lines[1:]:
            if line:
                k, _, v = line.partition(":")
                headers.append((k, v.strip()))
        r = Response(int(status), reason, headers, b"", head)
        length = r.header("Content-Length")
        if head_only or r.status in (101, 304) or length is None:
            return r
        n = int(length)
        while len(self.buf) < n:
            self._fill()
        r.body, self.buf = self.buf[:n], self.buf[n:]
        return r

    def closed(self):
        """True when the peer closes without sending anything more."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return self.buf == b""
                self.buf += chunk
        except ConnectionResetError:
            return self.buf == b""


def request(dev, raw, head_only=False):
    """One request on a new connection; returns the response."""
    with dev.connect() as s:
        s.sendall(raw)
        return Reader(s).response(head_only)


def get(dev, path, headers=""):
    return request(dev, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode())


def device_of(exe, setup=None, nofile=None):
    """A Device running another executable than TQ_SERVICE, for example a
    variant built with other limits."""
    return Device(setup, service=exe, nofile=nofile)


def connect_from(port, source, timeout=10):
    """A connection to the service from a given loopback address (any of
    127.0.0.0/8 reaches a listener on 127.0.0.1)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def vm_rss(pid):
    """Resident memory of a process in bytes, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def open_fds(pid):
    """The number of open descriptors of a process, or None once it is gone."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
