"""A desktop's notification side for the window tests: a session bus of the test user
(dbus-daemon), a notification area of our own on it (tests/support/sni-host) and, when asked,
Debian's notification daemon dunst. Programs of the test started with `env()` find all three."""

import json
import os
import struct
import subprocess
import sys

from corvane_ui import HERE, require_tools, wait_until

SNI_HOST = os.path.join(HERE, "..", "support", "sni-host")
sys.path.insert(0, SNI_HOST)
from sni_host import Item  # noqa: E402

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def png_pixel(path, x, y):
    """(r, g, b, a) of one pixel, read by ImageMagick."""
    out = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                          f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)],"
                          f"%[fx:int(255*p{{{x},{y}}}.a)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.strip().split(","))


class NotificationArea:
    def __init__(self, ui, dunst=False, watcher=True):
        require_tools("dbus-daemon", *(["dunst", "dunstctl"] if dunst else []))
        self.ui = ui
        socket_path = os.path.join(ui.folders["XDG_RUNTIME_DIR"], "bus")
        conf = ui.write_user_file("TMPDIR", "bus.conf", BUS_CONFIG.replace("@SOCKET@", socket_path),
                                  0o644)
        self.address = "unix:path=" + socket_path
        ui.popen(["dbus-daemon", "--config-file=" + conf, "--nofork"], ui.env(), "dbus.log")
        wait_until(lambda: os.path.exists(socket_path), 10, "сеансовая шина")
        self.record = os.path.join(ui.base, "sni-record.txt")
        open(self.record, "w").close()
        if watcher:
            self.start_watcher()
        if dunst:
            rc = ui.write_user_file("TMPDIR", "dunstrc", "[global]\n", 0o644)
            ui.popen(["dunst", "-config", rc], self.env(), "dunst.log")
            wait_until(lambda: "dunst version" in self.dunstctl("debug"), 10, "dunst")

    def start_watcher(self):
        """The notification area itself (a panel that may come after the application)."""
        self.ui.popen(["/usr/bin/python3", os.path.join(SNI_HOST, "sni_host.py"), self.address,
                       self.record], self.ui.env(), "sni-host.log", as_user=False)
        wait_until(lambda: "ready" in self.lines(), 10, "область уведомлений")

    def env(self, extra=None):
        env = self.ui.env({"DBUS_SESSION_BUS_ADDRESS": self.address})
        env.update(extra or {})
        return env

    def lines(self):
        with open(self.record) as f:
            return f.read().splitlines()

    def items_seen(self):
        return len(self.lines())

    def wait_item(self, seen, timeout=20):
        """The first item registered after `seen` lines of the record."""
        line = wait_until(lambda: self.lines()[seen:] or None, timeout, "значок трея")[0]
        service, path = line.split()
        return Item(self.address, service, path)

    def dunstctl(self, *args):
        r = subprocess.run(["dunstctl", *args], env=self.env(), capture_output=True, text=True,
                           user=self.ui.uid if self.ui.as_root else None)
        return r.stdout

    def notifications(self):
        """(summary, body) of every notification dunst showed, oldest first."""
        text = self.dunstctl("history")
        if not text.strip():
            return []
        entries = json.loads(text)["data"][0]
        return [(e["summary"]["data"], e["body"]["data"]) for e in reversed(entries)]


def picture_of(item):
    return os.path.join(item.icon_theme_path(), item.icon_name() + ".png")


def shot_picture(ui, item, name):
    """The item's picture as a PNG of the test's screens, eight times as large."""
    path = ui._next_shot(name)
    subprocess.run(["convert", picture_of(item), "-scale", "800%", path], check=True)
    return path
