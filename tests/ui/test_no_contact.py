"""A build that names no servers asks no one: the real Corvane, as a new user starts it in app
mode with a PIN and otherwise default settings, and the real app-mode host it starts with its
default listener and port mapping, run for their first 90 s in a network namespace of their own
whose only way out is a veth pair into a second, empty namespace. A netfilter set in the first
namespace records the destination of every TCP or UDP packet that leaves it (DNS queries to the
system's resolver included): it must stay empty. The watch is checked first with a packet of the
test's own. The program runs undriven: the screens' words for it are test_true_texts'."""

import json
import os
import subprocess
import time
import unittest

from corvane_ui import UiSession, logs_named, require_tools, wait_until
from test_true_texts import app_mode_with_a_pin

WATCH_S = 90

NFT_RULES = """
table inet zvwatch {
  set dst4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }
  set dst6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "lo" accept
    meta nfproto ipv4 meta l4proto { tcp, udp } add @dst4 { ip daddr . meta l4proto . th dport }
    meta nfproto ipv6 meta l4proto { tcp, udp } add @dst6 { ip6 daddr . meta l4proto . th dport }
  }
}
"""


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30)


class WatchedNamespace:
    """A network namespace with loopback and a default route (IPv4 and IPv6) into a sink
    namespace that answers nothing, and the netfilter set of what left it."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.name, self.sink = f"zvwatch{tag}", f"zvsink{tag}"

    def __enter__(self):
        run("ip", "netns", "add", self.name)
        try:
            run("ip", "netns", "add", self.sink)
            run("ip", "-n", self.name, "link", "set", "lo", "up")
            run("ip", "-n", self.name, "link", "add", "zvout", "type", "veth", "peer", "name", "zvin",
                "netns", self.sink)
            run("ip", "-n", self.name, "addr", "add", "10.213.0.2/24", "dev", "zvout")
            run("ip", "-n", self.name, "-6", "addr", "add", "fd42:213::2/64", "dev", "zvout", "nodad")
            run("ip", "-n", self.name, "link", "set", "zvout", "up")
            run("ip", "-n", self.sink, "link", "set", "zvin", "up")
            run("ip", "-n", self.name, "route", "add", "default", "via", "10.213.0.1", "dev", "zvout")
            run("ip", "-n", self.name, "-6", "route", "add", "default", "via", "fd42:213::1", "dev", "zvout")
            subprocess.run(["ip", "netns", "exec", self.name, "nft", "-f", "-"], input=NFT_RULES, text=True,
                           check=True, capture_output=True, timeout=30)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for n in (self.name, self.sink):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        return False

    def left(self):
        """Every (address, protocol, port) that a packet left the namespace for."""
        out = []
        for name in ("dst4", "dst6"):
            r = subprocess.run(["ip", "netns", "exec", self.name, "nft", "-j", "list", "set", "inet", "zvwatch",
                                name], check=True, capture_output=True, text=True, timeout=30)
            for item in json.loads(r.stdout)["nftables"]:
                for elem in item.get("set", {}).get("elem", []):
                    out.append(tuple(elem["concat"]) if isinstance(elem, dict) else tuple(elem["elem"]["val"]["concat"]))
        return out

    def flush(self):
        for name in ("dst4", "dst6"):
            run("ip", "netns", "exec", self.name, "nft", "flush", "set", "inet", "zvwatch", name)


class NoContactAtStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("сетевое пространство имён требует root")
        require_tools("ip", "nft", "nsenter")
        cls.ui = UiSession("no-contact").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.net = WatchedNamespace().__enter__()
        cls.addClassCleanup(cls.net.__exit__, None, None, None)
        # A new user's app mode: a PIN and nothing else of the host's (its own listener, port
        # mapping as it comes); the namespace has ports of its own.
        cls.host_logs = cls.ui.user_folder("host-logs")
        app_mode_with_a_pin(cls.ui, f'[log]\ndir = "{cls.host_logs}"\n')

    def test_nothing_leaves_in_the_first_90_seconds(self):
        # The watch sees a packet that leaves: a datagram of the test's own, and a name lookup.
        probe = ("import socket\n"
                 "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('192.0.2.77', 7301))\n"
                 "try:\n    socket.getaddrinfo('probe.invalid', 443)\nexcept OSError:\n    pass\n")
        subprocess.run(["ip", "netns", "exec", self.net.name, "python3", "-c", probe], check=True, timeout=30)
        seen = self.net.left()
        self.assertIn(("192.0.2.77", "udp", 7301), seen)
        self.assertTrue([s for s in seen if s[2] == 53], f"the lookup went to the resolver: {seen}")
        self.net.flush()
        self.assertEqual(self.net.left(), [])

        argv = ["nsenter", f"--net=/run/netns/{self.net.name}", f"--setuid={self.ui.uid}",
                f"--setgid={self.ui.gid}", "--", os.path.join(self.ui.bin, "Corvane")]
        popen, log = self.ui.popen(argv, self.ui.env({"LANGUAGE": "en"}), "corvane-watched.log", as_user=False)
        self.addCleanup(lambda: popen.poll() is None and (popen.terminate(), popen.wait(30)))
        started = time.monotonic()
        # The app-mode host starts by the role's own check and listens on its default address.
        wait_until(lambda: "хост слушает" in logs_named(self.host_logs, ""), 60, "the app-mode host listens")
        self.assertRegex(logs_named(self.host_logs, ""), r'хост слушает listen="0\.0\.0\.0:\d+"')
        while time.monotonic() - started < WATCH_S:
            left = self.net.left()
            self.assertEqual(left, [], f"after {time.monotonic() - started:.0f} s")
            self.assertIsNone(popen.poll(), open(log, errors="replace").read()[-4000:])
            time.sleep(1)
        self.assertEqual(self.net.left(), [])
        self.assertNotIn("rendezvous: зарегистр", logs_named(self.host_logs, ""))
        popen.terminate()
        self.assertEqual(popen.wait(60), 0, open(log, errors="replace").read()[-4000:])


if __name__ == "__main__":
    unittest.main()
