#!/usr/bin/env python3
"""Resident memory of the service with 100 event streams open and events
flowing, against its idle figure.

    bench/events_memory.py [--exe build/app/device-service-e2e] [--events 20000]

The streams come from 25 loopback addresses, 4 each (the per-address limit);
the events are refused Wi-Fi commands over one WebSocket, one `wifi` event of
about 130 bytes each, read by every stream as they come."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Device, Reader, vm_rss  # noqa: E402
from test_events import Stream  # noqa: E402
from wsframes import frame, read_frame, upgrade_request  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="build/app/device-service-e2e")
    ap.add_argument("--events", type=int, default=20000)
    args = ap.parse_args()
    with Device(service=args.exe) as dev:
        time.sleep(0.5)
        idle = vm_rss(dev.proc.pid)
        streams = [Stream(dev, source=f"127.0.1.{i // 4 + 1}") for i in range(100)]
        for st in streams:
            st.head()
            assert st.event()[0] == "state"
        opened = vm_rss(dev.proc.pid)
        s = dev.connect()
        s.sendall(upgrade_request())
        r = Reader(s)
        r.response()
        peak, batch = opened, 100
        for i in range(0, args.events, batch):
            s.sendall(b"".join(frame(1, b"wifi=%040d;secret99" % (i + k)) for k in range(batch)))
            for _ in range(batch):
                read_frame(r)
            for st in streams:
                for _ in range(batch):
                    st.event()
            peak = max(peak, vm_rss(dev.proc.pid))
        kib = lambda n: f"{n / 1024:,.0f} KiB"  # noqa: E731
        print(f"idle                     {kib(idle)}")
        print(f"100 streams open         {kib(opened)} (+{kib(opened - idle)})")
        print(f"{args.events} events to each, peak {kib(peak)} (+{kib(peak - idle)})")


if __name__ == "__main__":
    main()
