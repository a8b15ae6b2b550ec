"""The device announces itself by mDNS (RFC 6762, DNS-SD RFC 6763): a real
querier (python zeroconf) resolves <name>.local and browses and resolves
its _http._tcp service, a second responder holding the name renames it
<name>-2, SIGTERM withdraws the records (TTL 0) and exits 0, and a
responder already bound to UDP 5353 is left the announcing.

Every packet stays inside network namespaces the test makes itself: the
file runs itself again under `unshare -rn` (a user and network namespace
whose only interface is its own loopback, multicast turned on), and the
conflict's second host is a namespace of its own behind a veth pair. When
no namespace can be made the tests skip; they never fall back to the
machine's network."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from harness import Device, get

MDNS = os.environ.get("TQ_SERVICE_MDNS", "")
INSIDE = os.environ.get("TQ_MDNS_NETNS") == "1"
NAME = "velmor"
GROUP = ("224.0.0.251", 5353)
# The conflict's link: TEST-NET-1 addresses on a veth pair between this
# namespace and the second host's.
HERE, THERE = "192.0.2.1", "192.0.2.2"


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def interfaces():
    return sorted(n for _, n in socket.if_nameindex())


def no_namespace():
    """Why no namespace can be made here, or None."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is missing"
    p = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    return None if p.returncode == 0 else "unshare -rn failed: " + p.stderr.decode().strip()


try:
    from zeroconf import (DNSIncoming, DNSOutgoing, DNSQuestion, ServiceBrowser, ServiceInfo,
                          Zeroconf, ZeroconfServiceTypes)
    from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_A
except ImportError:  # the tests skip below
    Zeroconf = None

SKIP = None
if not MDNS:
    SKIP = "TQ_SERVICE_MDNS is not set"
elif Zeroconf is None:
    SKIP = "python3-zeroconf is not installed (scripts/setup.sh)"
elif not INSIDE:
    SKIP = no_namespace()


def query_a(name, ident=0x1234):
    """A plain DNS query for the A record of name."""
    out = DNSOutgoing(_FLAGS_QR_QUERY, multicast=False, id_=ident)
    out.add_question(DNSQuestion(name, _TYPE_A, _CLASS_IN))
    return out.packets()[0]


def legacy_socket():
    """A socket on an ephemeral port: a legacy unicast querier."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    return s


def legacy_answers(s, packet, seconds):
    """Sends packet to the group and returns the answers that come back to
    the socket's own port within seconds."""
    s.sendto(packet, GROUP)
    got, deadline = [], time.time() + seconds
    while time.time() < deadline:
        try:
            data, _ = s.recvfrom(9000)
        except socket.timeout:
            continue
        got.append(DNSIncoming(data))
    return got


class Browser:
    """A zeroconf service browser's adds and removes, by instance name."""

    def __init__(self, zc):
        self.added, self.removed = set(), set()
        self.browser = ServiceBrowser(zc, "_http._tcp.local.", self)

    def add_service(self, zc, type_, name):
        self.added.add(name)

    def remove_service(self, zc, type_, name):
        self.removed.add(name)

    def update_service(self, zc, type_, name):
        pass


def wait_for(cond, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError(what)


def host_addresses(zc, host, seconds=3):
    """The addresses a zeroconf querier learns for host by asking for its
    A record."""
    out = DNSOutgoing(_FLAGS_QR_QUERY)
    out.add_question(DNSQuestion(host, _TYPE_A, _CLASS_IN))
    deadline = time.time() + seconds
    while time.time() < deadline:
        zc.send(out)
        found = zc.cache.get_all_by_details(host, _TYPE_A, _CLASS_IN)
        if found:
            return sorted(socket.inet_ntoa(r.address) for r in found if r.ttl > 0)
        time.sleep(0.3)
    return []


@unittest.skipIf(SKIP, SKIP)
class Mdns(unittest.TestCase):
    def start(self):
        """The device, once it has announced itself."""
        dev = Device(service=MDNS)
        self.addCleanup(lambda: dev.proc.poll() is None and dev.stop())
        dev.wait_stdout(r"announced on", timeout=15)
        return dev

    def querier(self, address="127.0.0.1"):
        zc = Zeroconf(interfaces=[address])
        self.addCleanup(zc.close)
        return zc

    def test_resolved_browsed_and_serving(self):
        self.assertEqual(interfaces(), ["lo"], "only the test's own loopback")
        dev = self.start()
        self.assertIn(f"{NAME}.local and {NAME}._http._tcp.local port {dev.port}", dev.stdout())
        zc = self.querier()
        self.assertEqual(host_addresses(zc, f"{NAME}.local."), ["127.0.0.1"])
        browser = Browser(zc)
        wait_for(lambda: f"{NAME}._http._tcp.local." in browser.added, 5, "not browsed")
        info = ServiceInfo("_http._tcp.local.", f"{NAME}._http._tcp.local.")
        self.assertTrue(info.request(zc, 3000))
        self.assertEqual((info.port, info.server, info.properties, info.parsed_addresses()),
                         (dev.port, f"{NAME}.local.", {b"path": b"/"}, ["127.0.0.1"]))
        self.assertIn("_http._tcp.local.", ZeroconfServiceTypes.find(zc=zc, timeout=2))
        # A legacy unicast querier (RFC 6762 section 6.7) gets its answer on
        # its own port: its id, its question, a TTL of at most 10 s, and the
        # name in any letter case. Names that are not the device's, and a
        # malformed query, get nothing; the HTTP service answers meanwhile.
        s = legacy_socket()
        self.addCleanup(s.close)
        got = legacy_answers(s, query_a("VELMOR.local.", 0x4242), 1)
        self.assertEqual(len(got), 1)
        answer = got[0]
        self.assertEqual(answer.id, 0x4242)
        self.assertEqual([q.name.lower() for q in answer.questions], ["velmor.local."])
        self.assertEqual([(socket.inet_ntoa(r.address), r.unique) for r in answer.answers],
                         [("127.0.0.1", False)])
        self.assertLessEqual(answer.answers[0].ttl, 10)
        self.assertEqual(legacy_answers(s, query_a("other.local."), 0.5), [])
        self.assertEqual(legacy_answers(s, query_a("velmor.local.")[:20], 0.5), [])
        self.assertEqual(get(dev, "/device/info").status, 200)

    def test_goodbye_on_sigterm(self):
        dev = self.start()
        zc = self.querier()
        browser = Browser(zc)
        wait_for(lambda: f"{NAME}._http._tcp.local." in browser.added, 5, "not browsed")
        dev.proc.send_signal(signal.SIGTERM)
        self.assertEqual(dev.proc.wait(10), 0)
        # The records' TTL 0 removes the service from the browser's cache at
        # once (RFC 6762 section 10.1), long before its TTL of 75 minutes.
        wait_for(lambda: f"{NAME}._http._tcp.local." in browser.removed, 3, "no goodbye")
        shutil.rmtree(dev.dir, ignore_errors=True)

    def test_new_interface_is_announced_on(self):
        # The board's Wi-Fi gets its address after the start: lo takes
        # multicast only once the device runs, and is found by the rescan.
        sh("ip link set lo multicast off")
        self.addCleanup(sh, "ip link set lo multicast on")
        dev = Device(service=MDNS)
        self.addCleanup(lambda: dev.proc.poll() is None and dev.stop())
        time.sleep(1.5)
        self.assertNotIn("mDNS on", dev.stdout())
        sh("ip link set lo multicast on")
        dev.wait_stdout(r"mDNS on lo 127\.0\.0\.1", timeout=5)
        dev.wait_stdout(r"announced on 1 interfaces", timeout=10)
        self.assertEqual(host_addresses(self.querier(), f"{NAME}.local."), ["127.0.0.1"])

    def test_conflict_renames(self):
        # A second host, in its own namespace behind a veth pair, holds the
        # name and the service instance before the device starts.
        other = subprocess.Popen(["unshare", "-n", sys.executable, __file__, "--other-host"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ, TQ_MDNS_NETNS="1"))
        self.addCleanup(other.wait)
        self.addCleanup(other.stdout.close)
        self.addCleanup(other.stdin.close)
        time.sleep(0.3)
        sh(f"ip link add va type veth peer name vb netns {other.pid}")
        self.addCleanup(sh, "ip link del va")
        sh(f"ip addr add {HERE}/24 dev va && ip link set va up")
        # The group's route goes to the link as well: qemu-user (the device
        # build's run) does not emulate IP_MULTICAST_IF, so there the
        # device's multicast follows the route.
        sh("ip route replace 224.0.0.0/4 dev va")
        self.addCleanup(sh, "ip route replace 224.0.0.0/4 dev lo")
        self.assertEqual(other.stdout.readline().strip(), b"ready")
        dev = self.start()
        self.assertRegex(dev.stdout(), rf"{NAME}\.local is another host's: the device is {NAME}-2\.local")
        self.assertIn(f"{NAME}-2.local and {NAME}-2._http._tcp.local port {dev.port}", dev.stdout())
        zc = self.querier(HERE)
        self.assertEqual(host_addresses(zc, f"{NAME}-2.local."), [HERE])
        self.assertEqual(host_addresses(zc, f"{NAME}.local."), [THERE])
        info = ServiceInfo("_http._tcp.local.", f"{NAME}-2._http._tcp.local.")
        self.assertTrue(info.request(zc, 3000))
        self.assertEqual((info.port, info.server), (dev.port, f"{NAME}-2.local."))

    def test_responder_already_bound(self):
        # A system's responder holds the port (shared, as it binds it).
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 5353))
        mreq = socket.inet_aton(GROUP[0]) + socket.inet_aton("127.0.0.1")
        holder.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        holder.settimeout(0.2)
        dev = Device(service=MDNS)
        self.addCleanup(dev.stop)
        dev.wait_stdout(r"another mDNS responder owns UDP port 5353: the announcing is left to it")
        s = legacy_socket()
        self.addCleanup(s.close)
        self.assertEqual(legacy_answers(s, query_a("velmor.local."), 1.5), [])
        responses = []
        deadline = time.time() + 1
        while time.time() < deadline:
            try:
                data = holder.recv(9000)
            except socket.timeout:
                continue
            if DNSIncoming(data).is_response():
                responses.append(data)
        self.assertEqual(responses, [], "the device announced beside the holder")
        self.assertEqual(get(dev, "/rest").status, 200)


def other_host():
    """The conflict's second host: waits for its end of the veth pair,
    registers the device's name and instance, says so, and stays until
    standard input closes."""
    deadline = time.time() + 10
    while "vb" not in interfaces():
        if time.time() > deadline:
            sys.exit("no veth end")
        time.sleep(0.05)
    sh(f"ip link set lo up && ip addr add {THERE}/24 dev vb && ip link set vb up")
    zc = Zeroconf(interfaces=[THERE])
    zc.register_service(ServiceInfo("_http._tcp.local.", f"{NAME}._http._tcp.local.",
                                    addresses=[socket.inet_aton(THERE)], port=9,
                                    server=f"{NAME}.local.", properties={"path": "/other"}))
    print("ready", flush=True)
    sys.stdin.read()
    zc.close()
    os._exit(0)  # zeroconf's loop thread is gone: no warnings at shutdown


if __name__ == "__main__":
    if "--other-host" in sys.argv:
        other_host()
    elif INSIDE:
        sh("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo")
        unittest.main()
    elif SKIP is None:
        env = dict(os.environ, TQ_MDNS_NETNS="1")
        sys.exit(subprocess.run(["unshare", "-rn", sys.executable, __file__] + sys.argv[1:],
                                env=env).returncode)
    else:
        unittest.main()
