#!/usr/bin/env python3
"""The mix of attacks reopened at once, from many addresses (127.1.x.y): each
address keeps its connections open as silent sockets, partial heads, idle
WebSockets that answer every ping and downloads read 4 KiB every 0.5 s, and
opens a new one as soon as one is closed. With 250 addresses x 5 the
connections are more than the service holds, so every new one makes it
close one (the reclaim), as fast as the clients open them. Meanwhile a client
from another address (127.0.0.2) asks for GET /rest on a new connection.

It runs in a network namespace of its own (`unshare -rn`, loopback only), so
that the kernel's counts are the service's alone: the connections it took
(Tcp PassiveOpens), the listen queue's overflows (TcpExt ListenOverflows).

    bench/mix_attack.py --exe build/app/device-service-e2e
    bench/mix_attack.py --exe build/app/device-service-e2e --addresses 150 --hold 0.15

The second line is the same traffic below the ceiling: 750 connections,
each closed by its client after 0.15 s and opened again, so that a new
connection costs its accept and a close as at the ceiling, without the
reclaim. `--only silent` opens silent connections alone: the cost of a
connection itself, with no request in it; `--only "slow download"` is the
row of downloads reopened at once. Prints the new connections a second, the service's CPU time
(utime + stime) per new connection, the connections it reclaimed, the
listen queue's overflows and the probe's share within 1 s, p50 and p99;
with --callgrind, the service's user-space instructions per new connection
(valgrind's callgrind, instrumented for the measured window only)."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
import attack  # noqa: E402
from attack import percentile, probe_once, raise_nofile  # noqa: E402
import harness  # noqa: E402
import mix  # noqa: E402
from mix import Mix, slots_of  # noqa: E402

LIMIT = 1.0


def kernel_counts():
    """Tcp PassiveOpens and TcpExt ListenOverflows, ListenDrops of this
    network namespace."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            prefix = names.split(":")[0]
            for n, v in zip(names.split()[1:], values.split()[1:]):
                out[f"{prefix}.{n}"] = int(v)
    return {k: out[k] for k in ("Tcp.PassiveOpens", "TcpExt.ListenOverflows",
                                "TcpExt.ListenDrops")}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reclaimed(port):
    """The service's count of connections closed for new ones."""
    with harness.connect_from(port, attack.PROBER, 5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        body = harness.Reader(s, 5).response().body.decode()
    m = re.search(r'device_refusals_total\{kind="ceiling"\} (\d+)', body)
    return int(m.group(1)) if m else 0


def callgrind(pid, *args):
    subprocess.run(["callgrind_control", *args, str(pid)], check=True, stdout=subprocess.DEVNULL)


def instructions(out_dir):
    """Instructions of the window, from the dump callgrind_control made."""
    total = 0
    for name in os.listdir(out_dir):
        if not name.startswith("out."):
            continue
        with open(os.path.join(out_dir, name)) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = max(total, int(line.split()[1]))
    return total


def big_file(dev):
    with open(dev.path("web_root", "big.bin"), "wb") as f:
        f.write(b"d" * (64 << 20))


def run(args):
    raise_nofile()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    slots = slots_of(args.addresses, args.per_address, (args.only,) if args.only else mix.KINDS)
    cg_dir = None
    if args.callgrind:
        # Instrumented for the window only: what the service does at start
        # and during the warm-up is not counted.
        cg_dir = tempfile.mkdtemp(prefix="tq-mix-cg-")
        wrapper = os.path.join(cg_dir, "valgrind.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec valgrind -q --tool=callgrind --instr-atstart=no "
                    f"--callgrind-out-file={cg_dir}/out.%p \"$@\"\n")
        os.chmod(wrapper, 0o755)
        harness.WRAPPER = wrapper
    with harness.device_of(args.exe, big_file) as dev:
        attack_mix = Mix(dev.port, slots, args.procs, args.hold)
        time.sleep(args.warm_up)
        probes = []
        probing = threading.Event()

        def prober():
            while not probing.is_set():
                probes.append(probe_once(dev.port, 3.0))
                probing.wait(0.05)
        if cg_dir:
            callgrind(dev.proc.pid, "-i", "on")
        k0, cpu0, r0, t0 = kernel_counts(), cpu_seconds(dev.proc.pid), reclaimed(dev.port), \
            time.monotonic()
        opened0 = attack_mix.opened()
        thread = threading.Thread(target=prober, daemon=True)
        thread.start()
        time.sleep(args.seconds)
        probing.set()
        thread.join()
        k1, cpu1, r1, t1 = kernel_counts(), cpu_seconds(dev.proc.pid), reclaimed(dev.port), \
            time.monotonic()
        opened1 = attack_mix.opened()
        if cg_dir:
            callgrind(dev.proc.pid, "-i", "off")
            callgrind(dev.proc.pid, "-d")
            time.sleep(2)  # the dump is written at the service's next turn
        held = harness.open_fds(dev.proc.pid)
        attack_mix.stop()
    took = t1 - t0
    accepts = k1["Tcp.PassiveOpens"] - k0["Tcp.PassiveOpens"]
    cpu = cpu1 - cpu0
    times = [p[1] for p in probes]
    good = [p for p in probes if p[0] and p[1] <= LIMIT]
    print(f"{args.only or 'mix'}, {args.addresses} addresses x {args.per_address}, "
          f"{'held until closed' if not args.hold else f'each closed after {args.hold} s'}, "
          f"{took:.0f} s: {accepts / took:.0f} new connections/s "
          f"(clients {(opened1 - opened0) / took:.0f}/s), {(r1 - r0) / took:.0f} reclaimed/s, "
          f"service descriptors at the end {held}")
    print(f"service CPU {cpu:.2f} s, {cpu / took * 100:.0f} % of a core, "
          f"{cpu / max(accepts, 1) * 1e6:.1f} us per new connection")
    if cg_dir:
        print(f"callgrind: {instructions(cg_dir) / max(accepts, 1):,.0f} instructions "
              f"per new connection (callgrind_annotate {cg_dir}/out.*.1)")
    print(f"ListenOverflows {k1['TcpExt.ListenOverflows'] - k0['TcpExt.ListenOverflows']}, "
          f"ListenDrops {k1['TcpExt.ListenDrops'] - k0['TcpExt.ListenDrops']}")
    print(f"probe: {len(good)} of {len(probes)} within {LIMIT} s "
          f"({100 * len(good) / max(len(probes), 1):.1f} %), "
          f"p50 {percentile(times, 0.5) * 1000:.1f} ms, p99 {percentile(times, 0.99) * 1000:.1f} ms, "
          f"slowest {max(times, default=0) * 1000:.0f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--addresses", type=int, default=250)
    ap.add_argument("--per-address", type=int, default=5)
    ap.add_argument("--hold", type=float, default=0.0,
                    help="seconds after which a client closes its connection itself (0: never)")
    ap.add_argument("--only", choices=sorted(set(mix.KINDS)),
                    help="one kind alone: silent, for the cost of a connection itself")
    ap.add_argument("--callgrind", action="store_true",
                    help="the service under callgrind: instructions per new connection "
                         "(its CPU figures are then valgrind's)")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warm-up", type=float, default=10)
    ap.add_argument("--procs", type=int, default=6, help="attacking processes")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    if not args.inner:
        os.execvp("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__),
                              *sys.argv[1:], "--inner"])
    run(args)


if __name__ == "__main__":
    main()
