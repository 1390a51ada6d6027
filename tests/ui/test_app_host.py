"""The app-mode host as Corvane's child, in the real window: Corvane runs the real
`zv-host --app-host` from binaries/ beside it on the test user's host.toml (written here first:
a loopback port, no port mapping, the PIN record that `zv-host --set-pin` stores), with the
machine's own /run/zv service folder (machine_service.py, no service installed). The page hears
`app-host-status` through starting and running, lists the probe viewer, refreshes, disconnects
it, and stops the host; then Corvane killed outright leaves no host behind. The test draws each
status it hears into a corner of the page, so that every PNG shows the state it was taken in."""

import os
import re
import signal
import subprocess
import time
import unittest

from corvane_ui import UiSession, wait_until
from machine_service import MachineServiceTable
from test_host_status import free_udp_port, start_viewer, PIN

OVERLAY = """
  var pre = document.getElementById('__app_host');
  if (!pre) {
    pre = document.createElement('pre');
    pre.id = '__app_host';
    pre.style.cssText = 'position:fixed;right:8px;bottom:8px;max-width:560px;max-height:60%;' +
        'overflow:hidden;white-space:pre-wrap;word-break:break-all;font:11px monospace;' +
        'background:#eef7ff;color:#222;border:1px solid #39c;padding:6px;z-index:99999';
    document.body.appendChild(pre);
  }
  window.__CORVANE__.listen('app-host-status', function (e) {
    var v = e.payload, s = v.host && v.host.status;
    pre.textContent = 'app-host-status #' + (++window.__app_host_count) +
        '\\nstate: ' + v.state + '   restarts: ' + v.restarts + '   pin_set: ' + v.pin_set +
        '\\nmessage: ' + JSON.stringify(v.message) +
        '\\nconnected: ' + v.host.connected + '   level: ' + v.host.level +
        '\\nclients: ' + (s ? JSON.stringify(s.clients.map(function (c) {
          return {session: c.session, peer_ip: c.peer_ip}; })) : 'null');
  }).then(function () { done(true); });
  window.__app_host_count = 0;
"""


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2] == "Z"


class AppHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("app-host").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        path = cls.ui.write_user_file(
            "XDG_DATA_HOME", "zv/host.toml",
            f'[host]\nlisten = "127.0.0.1:{cls.port}"\n\n[nat]\nport_mapping = false\n')
        host = os.path.join(cls.ui.bin, "binaries", "zv-host")
        r = subprocess.run([host, "--set-pin", "--pin-stdin", "--config", path], input=PIN + "\n",
                           env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"zv-host --set-pin: {r.returncode}\n{r.stdout}{r.stderr}")
        os.chown(path, cls.ui.uid, cls.ui.gid)

    def heard(self, d):
        return self.ui.payloads(d, "app-host-status")

    def wait_heard(self, d, what, condition, start=0, timeout=60):
        return self.ui.wait_payload(d, "app-host-status", what, condition, start, timeout)

    def start_corvane(self):
        app = self.ui.start(driven=True)
        d = app.driver
        self.assertTrue(self.ui.call(d, OVERLAY))
        self.assertEqual(self.ui.listen(d, "app-host-status"), "function")
        return app, d

    def test_1_start_viewer_refresh_disconnect_stop(self):
        app, d = self.start_corvane()
        idle = self.ui.invoke(d, "app_host_status")
        self.assertTrue(idle["ok"], idle)
        self.assertEqual((idle["value"]["state"], idle["value"]["pin_set"]), ("off", True))
        self.ui.shot(d, "off-before-start")

        started = self.ui.invoke(d, "app_host_start")
        self.assertTrue(started["ok"], started)
        self.assertIn(started["value"]["state"], ("starting", "running"))
        _, first = self.wait_heard(d, "app-host-status starting", lambda v: v["state"] == "starting")
        self.assertFalse(first["host"]["connected"])
        self.ui.shot(d, "starting")
        i, running = self.wait_heard(d, "app-host-status running",
                                     lambda v: v["state"] == "running" and v["host"]["connected"])
        self.assertEqual(running["host"]["level"], "t1")
        self.assertIsNone(running["message"])
        _, status = self.wait_heard(d, "app-host-status со статусом",
                                    lambda v: v["host"]["status"] is not None, i)
        self.assertEqual(status["host"]["status"]["clients"], [])
        self.ui.shot(d, "running")

        viewer = start_viewer(self.port)
        try:
            _, listed = self.wait_heard(
                d, "app-host-status со зрителем",
                lambda v: v["host"]["status"] and len(v["host"]["status"]["clients"]) == 1)
            session = listed["host"]["status"]["clients"][0]["session"]
            self.ui.shot(d, "viewer-listed")

            refreshed = self.ui.invoke(d, "app_host_refresh")
            self.assertTrue(refreshed["ok"], refreshed)
            self.assertEqual(refreshed["value"]["state"], "running")

            seen = len(self.heard(d))
            dropped = self.ui.invoke(d, "app_host_disconnect", {"session": session})
            self.assertTrue(dropped["ok"], dropped)
            out, _ = viewer.communicate(timeout=60)
            self.assertRegex(out, r"код_закрытия=67\b")
            self.wait_heard(d, "app-host-status без зрителя",
                            lambda v: v["host"]["status"] and not v["host"]["status"]["clients"],
                            seen)
            self.ui.shot(d, "viewer-disconnected")
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.communicate()

        pid = self.heard(d)[-1]["host"]["status"]["service"]["pid"]
        stopped = self.ui.invoke(d, "app_host_stop")
        self.assertTrue(stopped["ok"], stopped)
        self.assertEqual(stopped["value"]["state"], "off")
        self.assertEqual(self.heard(d)[-1]["state"], "off")
        wait_until(lambda: process_gone(pid), 10, "хост снят")
        self.ui.shot(d, "stopped")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_2_corvane_killed_leaves_no_host(self):
        app, d = self.start_corvane()
        self.assertTrue(self.ui.invoke(d, "app_host_start")["ok"])
        _, status = self.wait_heard(d, "app-host-status со статусом",
                                    lambda v: v["host"]["status"] is not None)
        pid = status["host"]["status"]["service"]["pid"]
        self.ui.shot(d, "running-before-kill")
        app.kill()
        wait_until(lambda: process_gone(pid), 10, "хост ушёл вместе с Corvane")


if __name__ == "__main__":
    unittest.main()
