#!/usr/bin/env python3
"""The device's action queue and upload slot against many addresses, the
rows too heavy for ctest: N addresses (127.1.x.y) each keep 2 photos asked
for (asking again at each answer) while a client from a new address asks
for photos one after another and /rest is probed from 127.0.0.2; then an
upload held at 1,100 B/s with a Content-Length of 2,000,000,000 while other
addresses try theirs.

    bench/queue_attack.py --exe build/app/device-service-short --addresses 250
    bench/queue_attack.py --exe build/app/device-service-short --addresses 520
    bench/queue_attack.py --exe build/app/device-service-e2e --addresses 520 --no-slot

The last line has the device's own limits and timeouts. Prints the new
client's photos (taken within 2 s of asking, or 503 at once),
the share of probes within 1 s, and when the slow upload lost the slot."""

import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
import attack  # noqa: E402
from attack import raise_nofile  # noqa: E402
import harness  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--addresses", type=int, default=250)
    ap.add_argument("--seconds", type=float, default=60,
                    help="how long the new client asks for photos, probed meanwhile")
    ap.add_argument("--no-slot", action="store_true",
                    help="the queue only (the slot's figures need the short build's 3 s window)")
    args = ap.parse_args()
    raise_nofile()
    os.environ["TQ_SERVICE_SHORT"] = os.path.abspath(args.exe)
    attack.SHORT = os.environ["TQ_SERVICE_SHORT"]
    import test_fair_queue  # noqa: E402
    import test_slots  # noqa: E402
    test_fair_queue.SHORT = test_slots.SHORT = attack.SHORT

    q = test_fair_queue.FairQueue()
    outcomes, prober, _ = q.keep_photos_queued(args.addresses, "sleep 0.05", seconds=args.seconds)
    taken = [o[1] for o in outcomes if o[0] == 200]
    refused = [o[1] for o in outcomes if o[0] == 503]
    during = prober.results
    good = [r for r in during if r[1] and r[2] <= 1.0]
    print(f"{args.addresses} addresses x 2 photos: new client {len(taken)} taken "
          f"(slowest {max(taken, default=0):.3f} s), {len(refused)} refused with 503 "
          f"(slowest {max(refused, default=0):.3f} s), other {len(outcomes) - len(taken) - len(refused)}; "
          f"probe {len(good)} of {len(during)} within 1 s "
          f"(p99 {attack.percentile([r[2] for r in during], 0.99) * 1000:.0f} ms)")

    if args.no_slot:
        return
    s = test_slots.ContestedSlot()
    with harness.device_of(attack.SHORT) as dev:
        answer, took, others = s.hold(dev, "127.1.3.1", 2_000_000_000, 1100, 20, 4.0)
    status = answer.status if answer is not None else None
    print(f"1,100 B/s upload of 2,000,000,000 declared: {status} "
          f"{took if took is None else round(took, 2)} s after the first 409; "
          f"others {others.count(409)} x 409, {others.count(200)} x 200")


if __name__ == "__main__":
    main()
