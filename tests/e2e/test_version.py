"""The command line: --version prints the device's name and version, as
/device/info answers them, and the build's commit, and exits 0 without
listening or touching the device folder; any other argument gets a usage
line on standard error and status 2."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import harness
from harness import Device

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*args):
    """Runs the service in an empty folder (its device folder) with args;
    returns its status, standard output and error, and what it left there."""
    if not harness.SERVICE:
        raise unittest.SkipTest("TQ_SERVICE is not set")
    folder = tempfile.mkdtemp(prefix="tq-args-")
    cmd = ([harness.WRAPPER] if harness.WRAPPER else []) + [harness.SERVICE, *args]
    # A service that listened instead would never end: the timeout fails it.
    p = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode(), os.listdir(folder)


class Version(unittest.TestCase):
    def test_version_line(self):
        status, out, err, left = run("--version")
        self.assertEqual((status, err, left), (0, "", []))
        m = re.fullmatch(r"(\S+) (\S+) ([0-9a-f]{7,}|unknown)\n", out)
        self.assertIsNotNone(m, repr(out))
        with Device() as dev:
            info = json.loads(harness.get(dev, "/device/info").body)
        self.assertEqual((m.group(1), m.group(2)), (info["name"], info["version"]))
        commit = m.group(3)
        inside_git = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--git-dir"],
                                    capture_output=True).returncode == 0
        if inside_git:
            # The commit the build was configured from: one of this
            # checkout's, not a made-up or another tree's hash.
            known = subprocess.run(["git", "-C", SOURCE_DIR, "cat-file", "-e",
                                    commit + "^{commit}"], capture_output=True)
            self.assertEqual(known.returncode, 0, commit)

    def test_other_arguments_get_the_usage(self):
        for args in (["-v"], ["--help"], ["version"], ["--version", "x"], ["x", "--version"],
                     [""]):
            with self.subTest(args=args):
                status, out, err, left = run(*args)
                self.assertEqual((status, out, left), (2, "", []))
                self.assertEqual(err, "usage: device-service [--version]\n")


if __name__ == "__main__":
    unittest.main()
