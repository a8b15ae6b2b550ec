"""Start-up: a service that cannot listen says why on standard error and
exits with status 1, so that the board's init sees it; temporary files a
run left behind (an upload or an access file written when it stopped) are
removed before the first request."""

import os
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import Device

TAKEN = os.environ.get("TQ_SERVICE_TAKEN", "")
NOADDR = os.environ.get("TQ_SERVICE_NOADDR", "")
PORT81 = os.environ.get("TQ_SERVICE_PORT81", "")
TAKEN_PORT = 39181  # the listening URL of TQ_SERVICE_TAKEN


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


class ListenFailures(unittest.TestCase):
    def start(self, exe, preexec_fn=None):
        folder = tempfile.mkdtemp(prefix="tq-start-")
        os.chmod(folder, 0o777)
        cmd = ([harness.WRAPPER] if harness.WRAPPER else []) + [os.path.abspath(exe)]
        p = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30, preexec_fn=preexec_fn)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def expect_failure(self, exe, reason, preexec_fn=None):
        status, out, err = self.start(exe, preexec_fn)
        self.assertEqual(status, 1, out + err)
        self.assertIn("cannot listen on", err)
        self.assertIn(reason, err)
        self.assertIn(reason, out)  # the log line too

    @unittest.skipUnless(TAKEN, "TQ_SERVICE_TAKEN is not set")
    def test_port_taken(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                holder.bind(("127.0.0.1", TAKEN_PORT))
                holder.listen(1)
            except OSError:
                pass  # somebody else holds it: taken all the same
            self.expect_failure(TAKEN, "Address already in use")

    @unittest.skipUnless(NOADDR, "TQ_SERVICE_NOADDR is not set")
    def test_address_of_no_interface(self):
        self.expect_failure(NOADDR, "Cannot assign requested address")

    @unittest.skipUnless(PORT81, "TQ_SERVICE_PORT81 is not set")
    def test_privileged_port_without_the_right(self):
        if os.geteuid() == 0 and harness.WRAPPER:
            self.skipTest("the emulator's user switch is not the test's")
        self.expect_failure(PORT81, "Permission denied",
                            as_nobody if os.geteuid() == 0 else None)


class StaleFiles(unittest.TestCase):
    def test_temporary_files_are_removed_at_start(self):
        def leftovers(dev):
            for name in ("gcode.nc.part", "access.conf.part"):
                with open(dev.path(name), "w") as f:
                    f.write("half of something")
            with open(dev.path("gcode.nc"), "w") as f:
                f.write("the job")
        with Device(leftovers) as dev:
            dev.wait_stdout(r"access\.conf\.part: removed")
            dev.wait_stdout(r"gcode\.nc\.part: removed")
            self.assertFalse(os.path.exists(dev.path("gcode.nc.part")))
            self.assertFalse(os.path.exists(dev.path("access.conf.part")))
            with open(dev.path("gcode.nc")) as f:
                self.assertEqual(f.read(), "the job")
            # The device is still open: a half-written access file is none.
            resp = harness.get(dev, "/access")
            self.assertEqual(resp.body, b'{"protected":false,"signed_in":false}\n')


if __name__ == "__main__":
    unittest.main()
