"""The PC's networks inside the run's namespace.

The test process (and the app) live in the "PC" namespace. Every network is a veth pair: the
PC's end carries a real adapter name (eth1, enp2s0, wlan0) and the PC's address; the other end
sits in a second namespace, the controllers' side, where the simulator listens. So the PC's
adapter list holds exactly the networks a test made, and nothing of the controllers' side."""

import contextlib
import errno
import ipaddress
import itertools
import json
import os
import socket
import subprocess

from .proc import die_with_us, program, run, stop, wait_until

# The networks every test starts with: (PC adapter, PC address, the far end's own address).
DEFAULT_NETWORKS = (
    ("eth1", "10.0.5.2/24", "10.0.5.1/24"),
    ("enp2s0", "192.168.7.2/24", "192.168.7.1/24"),
)
ACCESS_POINT = ("wlan0", "192.168.4.2/24", "192.168.4.1/24")
_peer_serial = itertools.count(1)


def in_ns(ns, cmd):
    """cmd run inside the network namespace `ns` (as it is when ns is None); programs are named
    by path, since nsenter looks its command up on PATH alone."""
    cmd = [program(cmd[0])] + list(cmd[1:])
    return ["nsenter", "--net=" + ns] + cmd if ns else cmd


def ip(*args, ns=None, timeout=10):
    cmd = in_ns(ns, ["ip"] + list(args))
    return run(cmd, timeout=timeout)


def ip_batch(commands, ns=None, timeout=10):
    cmd = in_ns(ns, ["ip", "-batch", "-"])
    return run(cmd, timeout=timeout, input="\n".join(commands).encode() + b"\n")


def disable_ipv6(ns=None):
    # Link-local addresses would arrive a while after each link, so the adapter list would change
    # under a test; the controllers speak IPv4 only.
    for key in ("all", "default"):
        run(in_ns(ns, ["sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % key]), check=False)


class ControllerSide:
    """The second namespace, held open by a sleeping process for the whole run."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen([program("unshare"), "--net", "--", program("sleep"), "86400"],
                                       preexec_fn=die_with_us,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ns = "/proc/%d/ns/net" % self.holder.pid

        def entered():
            try:
                return os.readlink(self.ns) != own
            except OSError:
                return False
        wait_until(entered, 10, what="the controllers' namespace")
        ip("link", "set", "lo", "up", ns=self.ns)
        disable_ipv6(self.ns)

    def run(self, args, **kw):
        """A command inside the controllers' namespace."""
        return run(in_ns(self.ns, args), **kw)

    def close(self):
        stop(self.holder)


IW = """#!/bin/sh
# Plays "iw dev DEVICE link" for the test's Wi-Fi adapters: the SSID each is joined to, if any.
[ "$1" = dev ] && [ "$3" = link ] || { echo "usage: iw dev DEVICE link" >&2; exit 1; }
f="%s/$2"
if [ -f "$f" ]; then
  printf 'Connected to 02:00:00:00:00:aa (on %%s)\\n\\tSSID: %%s\\n\\tfreq: 2412\\n' "$2" "$(cat "$f")"
else
  echo "Not connected."
fi
"""


def iw_text(ssid):
    """An SSID as iw writes it: backslashes, bytes outside printable ASCII and spaces at the
    ends as \\xNN."""
    raw = ssid.encode() if isinstance(ssid, str) else bytes(ssid)
    out = []
    for i, b in enumerate(raw):
        edge_space = b == 0x20 and (i == 0 or i == len(raw) - 1)
        out.append("\\x%02x" % b if b < 0x20 or b > 0x7E or b == 0x5C or edge_space else chr(b))
    return "".join(out)


class WifiTool:
    """A stand-in for iw, first on the app's PATH, so Wi-Fi adapters can report an SSID."""

    def __init__(self, run_dir):
        self.bin = os.path.join(run_dir, "tools")
        self.joined = os.path.join(run_dir, "wifi")
        os.makedirs(self.bin, exist_ok=True)
        os.makedirs(self.joined, exist_ok=True)
        path = os.path.join(self.bin, "iw")
        with open(path, "w") as f:
            f.write(IW % self.joined)
        os.chmod(path, 0o755)

    def set(self, adapter, ssid):
        target = os.path.join(self.joined, adapter)
        if ssid is None:
            if os.path.exists(target):
                os.remove(target)
            return
        with open(target, "w") as f:
            f.write(iw_text(ssid))

    def clear(self):
        for name in os.listdir(self.joined):
            os.remove(os.path.join(self.joined, name))


class Networks:
    """The PC's networks of one test. Changes take effect at once; the app sees them at its
    next look at the adapters."""

    def __init__(self, side, wifi=None):
        self.side = side
        self.wifi = wifi
        self.links = {}  # PC adapter name -> {"peer": name, "networks": [IPv4Network], "far": [addresses]}

    # --- whole networks

    def add(self, name, address, far=None, ssid=None):
        """Adds the adapter `name` with `address` (e.g. "10.0.5.2/24"). `far` is the address of the
        other end (default: the network's first host, or its second when the PC has the first).
        `ssid`: the Wi-Fi network the adapter has joined, as iw reports it."""
        if name in self.links:
            raise ValueError("the PC already has an adapter %s" % name)
        if len(name) > 15 or name.startswith("veth"):
            raise ValueError("%r: adapters are named like a real machine's (eth1, enp3s0, wlan0)" % name)
        iface = ipaddress.ip_interface(address)
        if far is None:
            hosts = iface.network.hosts()
            first = next(hosts)
            far = "%s/%d" % (first if first != iface.ip else next(hosts), iface.network.prefixlen)
        peer = "far%d" % next(_peer_serial)
        # One ip run on each side: every test makes its networks afresh.
        ip_batch(["link add %s type veth peer name %s netns %d" % (name, peer, self.side.holder.pid),
                  "addr add %s dev %s" % (address, name)])
        self.links[name] = {"peer": peer, "networks": [iface.network], "far": [str(ipaddress.ip_interface(far).ip)]}
        ip_batch(["addr add %s dev %s" % (far, peer), "link set %s up" % peer], ns=self.side.ns)
        ip("link", "set", name, "up")
        if ssid is not None:
            self.set_ssid(name, ssid)
        return name

    def set_ssid(self, name, ssid):
        """The Wi-Fi network `name` has joined (None: not connected)."""
        if self.wifi is None:
            raise RuntimeError("no iw stand-in in this run")
        self.wifi.set(name, ssid)

    def remove(self, name):
        """Removes the adapter and its network (the far end goes with it)."""
        self.links.pop(name)
        if self.wifi is not None:
            self.wifi.set(name, None)
        ip("link", "del", name)

    def add_access_point(self, name=ACCESS_POINT[0], ssid=None):
        """Joins the controller's access-point network: the PC at 192.168.4.2, the controller at
        192.168.4.1. The adapter's name starts with "wl", so the app counts it as Wi-Fi; `ssid`
        is the access point's network name as iw reports it (None: iw says not connected)."""
        return self.add(name, ACCESS_POINT[1], ACCESS_POINT[2], ssid=ssid)

    # --- addresses of an adapter

    def add_address(self, name, address):
        iface = ipaddress.ip_interface(address)
        ip("addr", "add", address, "dev", name)
        if iface.network not in self.links[name]["networks"]:
            self.links[name]["networks"].append(iface.network)

    def remove_address(self, name, address):
        ip("addr", "del", address, "dev", name)

    # --- the controllers' side

    def place(self, address):
        """Makes `address` reachable on the controllers' side of the PC network that holds it,
        so a simulated controller can listen there."""
        target = ipaddress.ip_address(address)
        for name, link in self.links.items():
            if any(target in net for net in link["networks"]):
                if address not in link["far"]:
                    self.side.run(["ip", "addr", "add", "%s/32" % address, "dev", link["peer"]])
                    link["far"].append(address)
                return name
        raise ValueError("no PC network holds %s: add one first (networks.add or networks.add_access_point)"
                         % address)

    # --- what the PC sees

    def adapters(self):
        """{adapter: [IPv4 addresses]} as the kernel lists them in the PC's namespace."""
        listing = json.loads(ip("-j", "addr").stdout or b"[]")
        return {entry["ifname"]: [a["local"] for a in entry.get("addr_info", []) if a.get("family") == "inet"]
                for entry in listing}

    def clear(self):
        for name in list(self.links):
            try:
                self.remove(name)
            except RuntimeError:
                self.links.pop(name, None)

    def place_all(self, addresses):
        """place() for many addresses of one PC network, in one ip run."""
        addresses = list(addresses)
        if not addresses:
            return None
        name = self.place(addresses[0])
        link = self.links[name]
        rest = [a for a in addresses[1:] if a not in link["far"]]
        for address in rest:
            if not any(ipaddress.ip_address(address) in net for net in link["networks"]):
                raise ValueError("%s is not in the network of %s" % (address, addresses[0]))
        ip_batch(["addr add %s/32 dev %s" % (a, link["peer"]) for a in rest], ns=self.side.ns)
        link["far"].extend(rest)
        return name


# --- ports of the PC's own namespace

LOCAL_PORTS = "/proc/sys/net/ipv4/ip_local_port_range"
TIME_WAIT_BUCKETS = "/proc/sys/net/ipv4/tcp_max_tw_buckets"


def _write(path, value):
    with open(path, "w") as f:
        f.write(value)


def _read(path):
    with open(path) as f:
        return f.read().strip()


@contextlib.contextmanager
def closed_ports_free_at_once():
    """While it lasts, a TCP connection of the PC's namespace that closes keeps no TIME_WAIT
    (60 s in which its port cannot be bound again): the port is free once both ends closed."""
    before = _read(TIME_WAIT_BUCKETS)
    _write(TIME_WAIT_BUCKETS, "0")
    try:
        yield
    finally:
        _write(TIME_WAIT_BUCKETS, before)


def _bound(port):
    """A socket bound to 127.0.0.1:`port`, or None while something else holds the port."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return s
    except OSError:
        s.close()
        return None


def _listener_outside(low, high):
    """A loopback listener whose port lies outside low..high."""
    kept = []
    try:
        for _ in range(20):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            if not low <= s.getsockname()[1] <= high:
                return s
            kept.append(s)
        raise RuntimeError("no listener outside ports %d to %d" % (low, high))
    finally:
        for k in kept:
            k.close()


@contextlib.contextmanager
def next_listener_gets(port, timeout=30):
    """While it lasts, the PC's next socket that listens on 127.0.0.1 port 0 (the app's next
    proxy) is given `port` again, as the system may hand out any port that is free.

    Waits (up to `timeout` s) until `port` is free, then narrows the system's range of automatic
    ports to `port` and the 31 above it, and holds each of those 31 with a connection of its own:
    connect() shares a port among connections to different places, bind() takes none of them,
    so `port` is the one left for bind() while connections made meanwhile (the frame's to the
    proxy, the app's to a controller) still find ports, up to 31 at once to one place."""
    width = 32
    held = []
    listener = _listener_outside(port, port + width - 1)
    holder = None
    before = _read(LOCAL_PORTS)
    try:
        holder = wait_until(lambda: _bound(port), timeout, what="port %d free again" % port)
        _write(LOCAL_PORTS, "%d %d" % (port, port + width - 1))
        for _ in range(width):
            s = socket.socket()
            s.settimeout(10)
            try:
                s.connect(listener.getsockname())
            except OSError as e:
                s.close()
                if e.errno != errno.EADDRNOTAVAIL:
                    raise
                break
            held.append(s)
        # A port of the range that something else held bound stays so; one still free is held.
        held.extend(filter(None, (_bound(p) for p in range(port + 1, port + width))))
        holder.close()
        holder = None
        yield
    finally:
        _write(LOCAL_PORTS, before)
        for s in held + [listener] + ([holder] if holder else []):
            s.close()
