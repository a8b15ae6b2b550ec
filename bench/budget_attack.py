#!/usr/bin/env python3
"""The buffer budget against many addresses, the row too heavy for ctest:
N addresses (127.0.9.x and on) x 4 WebSockets, each holding 20 KB of an
unfinished message (or, with --heads, connections holding 16,000 bytes of
an unfinished head: --heads --per-address 5 --held 16000) (over the budget
in all), while a legitimate client from
127.0.0.2 has a 64 KiB message echoed and gets a listing of 600 files; the
WebSockets the service closes are opened again before each round.

    bench/budget_attack.py --exe build/app/device-service-e2e --addresses 250

Prints the rounds served; stops at the first that is not."""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
import attack  # noqa: E402
from attack import raise_nofile  # noqa: E402


def sources(count):
    return [f"127.0.{9 + i // 250}.{i % 250 + 1}" for i in range(count)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--addresses", type=int, default=250)
    ap.add_argument("--per-address", type=int, default=4)
    ap.add_argument("--held", type=int, default=20_000, help="bytes of a message each holds")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--heads", action="store_true",
                    help="connections holding part of a request head instead of WebSockets")
    args = ap.parse_args()
    raise_nofile()
    attack.SHORT = os.environ["TQ_SERVICE_SHORT"] = os.path.abspath(args.exe)
    import test_many_addresses  # noqa: E402
    budget = test_many_addresses.Budget()
    try:
        served = budget.spread(sources(args.addresses), args.per_address, args.held, args.rounds,
                               attack.SHORT, heads=args.heads)
    except AssertionError as e:
        print(f"not served: {e}")
        return 1
    what = "partial heads" if args.heads else "WebSockets"
    print(f"{args.addresses} addresses x {args.per_address} {what} holding {args.held} bytes "
          f"each: the 64 KiB echo and the 600-file listing served in {served} of {args.rounds} rounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
