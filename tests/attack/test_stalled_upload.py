"""An upload that sends its head and part of its body, then nothing: the
body timeout aborts it, so another upload is taken within that timeout and
a second, and the job file is the second upload's."""

import time
import unittest

from attack import ATTACKER, BODY_MS, PROBER, SHORT, Reader, connect_from, device_of, require

JOB = b"G1 X10\n" * 100


class StalledUpload(unittest.TestCase):
    def setUp(self):
        require(SHORT)

    def test_second_upload_after_a_stalled_one(self):
        with device_of(SHORT) as dev, connect_from(dev.port, ATTACKER) as stalled:
            stalled.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"
                            + b"G1 X1\n" * 10)
            t0 = time.monotonic()
            # Its first piece is taken (progress line 1) before the second
            # upload connects: both could otherwise arrive in one turn.
            while "\n1\n" not in "\n" + dev.stdout() and time.monotonic() < t0 + 2:
                time.sleep(0.01)
            # The stalled upload holds the receiver: a second one is refused
            # with 409 until the timeout aborts the first.
            deadline = t0 + BODY_MS / 1000 + 1.0
            answers = []
            while time.monotonic() < deadline:
                with connect_from(dev.port, PROBER) as s:
                    s.sendall(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(JOB)
                              + JOB)
                    r = Reader(s, max(0.1, deadline - time.monotonic())).response()
                answers.append(r.status)
                if r.status == 200:
                    break
                time.sleep(0.1)
            took = time.monotonic() - t0
            self.assertEqual(answers[-1:], [200], f"answers {answers} in {took:.2f} s")
            self.assertLessEqual(took, BODY_MS / 1000 + 1.0)
            self.assertIn(409, answers[:1], "the stalled upload did not hold the receiver")
            with open(dev.path("gcode.nc"), "rb") as f:
                self.assertEqual(f.read(), JOB)
            self.assertTrue(Reader(stalled, 1.0).closed())


if __name__ == "__main__":
    unittest.main(verbosity=2)
