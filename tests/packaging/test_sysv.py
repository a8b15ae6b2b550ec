"""The SysV/BusyBox init script against a host build of the service: start,
status, a second start, the supervisor starting the service again after a
kill -9, restart and stop, under sh and under BusyBox's ash.

The script is configured (tests/packaging/CMakeLists.txt) with every path
in TQ_INIT_ROOT: the executable bin/device-service (a link to TQ_SERVICE,
the variant that listens on an ephemeral port of 127.0.0.1 and keeps its
device folder in its working folder), the device folder device/, the pid
files in run/ and the log device-service.log. This test takes the place of
init: it reaps the processes the script leaves behind when it exits
(a child subreaper), as init does on the board."""

import ctypes
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

ROOT = os.environ.get("TQ_INIT_ROOT", "")
SCRIPT = os.path.join(ROOT, "init", "device-service.sysv")
SUPERVISOR_PID = os.path.join(ROOT, "run", "device-service.pid")
SERVICE_PID = os.path.join(ROOT, "run", "device-service.service.pid")
LOG = os.path.join(ROOT, "device-service.log")
PR_SET_CHILD_SUBREAPER = 36


def alive(pid):
    """True for a process that exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def wait_for(what, predicate, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Reaper(threading.Thread):
    """Reaps the supervisors and services that come to this process when the
    script that started them exits, as init would, so that an ended one is
    gone for the script's own checks. Only the pids of the pid files: the
    script's own processes are subprocess's to wait for."""

    def __init__(self):
        super().__init__(daemon=True)
        self.pids = set()
        self.running = True

    def run(self):
        while self.running:
            for pid in list(self.pids):
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass  # not ours (yet): the supervisor's child
                if not alive(pid):
                    self.pids.discard(pid)
            time.sleep(0.02)


class SysvScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not ROOT or not harness.SERVICE:
            raise unittest.SkipTest("TQ_INIT_ROOT or TQ_SERVICE is not set")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise unittest.SkipTest("cannot be a child subreaper")
        cls.reaper = Reaper()
        cls.reaper.start()

    @classmethod
    def tearDownClass(cls):
        cls.reaper.running = False

    def setUp(self):
        for name in ("run", "device", "bin"):
            shutil.rmtree(os.path.join(ROOT, name), ignore_errors=True)
        if os.path.exists(LOG):
            os.remove(LOG)
        os.makedirs(os.path.join(ROOT, "device", "web_root"))
        os.makedirs(os.path.join(ROOT, "bin"))
        os.symlink(harness.SERVICE, os.path.join(ROOT, "bin", "device-service"))

    def tearDown(self):
        # Whatever a failure left running.
        for path in (SUPERVISOR_PID, SERVICE_PID):
            pid = read_pid(path)
            if pid and alive(pid):
                os.kill(pid, 9)

    def script(self, shell, command):
        p = subprocess.run(shell + [SCRIPT, command], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        for path in (SUPERVISOR_PID, SERVICE_PID):
            if read_pid(path):
                self.reaper.pids.add(read_pid(path))
        return p.returncode, (p.stdout + p.stderr).decode()

    def serving(self):
        """The service's pid once it answers over loopback."""
        pid = wait_for("the service's pid file", lambda: read_pid(SERVICE_PID))
        port = wait_for("the service to listen", lambda: harness._listening_port(pid))
        self.reaper.pids.add(pid)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /device/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(harness.Reader(s).response().status, 200)
        return pid

    def cycle(self, shell):
        self.assertEqual(self.script(shell, "status"), (3, "device-service: stopped\n"))

        self.assertEqual(self.script(shell, "start"), (0, "device-service: started\n"))
        supervisor, service = read_pid(SUPERVISOR_PID), self.serving()
        code, out = self.script(shell, "status")
        self.assertEqual((code, out), (0, f"device-service: running (pid {service}, "
                                          f"supervisor {supervisor})\n"))
        # A second start leaves the running one alone.
        code, out = self.script(shell, "start")
        self.assertEqual((code, out), (0, f"device-service: already running "
                                          f"(supervisor {supervisor})\n"))
        self.assertEqual(read_pid(SERVICE_PID), service)

        # Killed: the supervisor starts it again after its back-off.
        os.kill(service, 9)
        wait_for("the killed service to end", lambda: not alive(service))
        again = wait_for("a new run", lambda: read_pid(SERVICE_PID) not in (0, service)
                         and read_pid(SERVICE_PID))
        self.assertEqual(self.serving(), again)
        self.assertEqual(read_pid(SUPERVISOR_PID), supervisor)
        with open(LOG) as f:
            self.assertIn("device-service: exited with status 137; starting it again in 1 s",
                          f.read())

        code, out = self.script(shell, "restart")
        self.assertEqual((code, out), (0, "device-service: stopped\ndevice-service: started\n"))
        self.assertFalse(alive(supervisor))
        self.assertFalse(alive(again))
        supervisor, service = read_pid(SUPERVISOR_PID), self.serving()

        started = time.time()
        self.assertEqual(self.script(shell, "stop"), (0, "device-service: stopped\n"))
        self.assertLess(time.time() - started, 5)  # ended by TERM, not the KILL after 10 s
        self.assertFalse(alive(supervisor))
        self.assertFalse(alive(service))
        self.assertFalse(os.path.exists(SUPERVISOR_PID))
        self.assertFalse(os.path.exists(SERVICE_PID))
        self.assertEqual(self.script(shell, "status"), (3, "device-service: stopped\n"))
        self.assertEqual(self.script(shell, "stop"), (0, "device-service: not running\n"))

    def test_under_sh(self):
        self.cycle(["sh"])

    def test_under_busybox_ash(self):
        if not shutil.which("busybox"):
            self.skipTest("busybox is not installed")
        self.cycle(["busybox", "sh"])

    def test_unknown_command(self):
        code, out = self.script(["sh"], "reload")
        self.assertEqual(code, 2)
        self.assertIn("usage:", out)


if __name__ == "__main__":
    unittest.main()
