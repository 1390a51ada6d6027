"""The service's host as the main window follows it: the real zv-host --service under
zv-service-manager on the machine's own /run/zv (machine_service.py), Corvane as the test user
whose session the service serves, `listen('host-status')` and `host_status` in the page, the
probe viewer as the service's viewer. Then Corvane in a second session while the console is
elsewhere: level t0, and the viewers stay out of its view. The test draws each view it hears
into a corner of the page, so that every PNG shows the state it was taken in."""

import json
import os
import socket
import subprocess
import time
import unittest

from corvane_ui import UiSession, wait_until
from machine_service import MachineServiceTable
from notification_area import NotificationArea, picture_of, png_pixel, png_size, shot_picture

PIN = "482913"
IO_TEXT = "ошибка ввода-вывода кадра"

# The test's overlay: each host-status payload, as the page received it.
OVERLAY = """
  var pre = document.getElementById('__host_status');
  if (!pre) {
    pre = document.createElement('pre');
    pre.id = '__host_status';
    pre.style.cssText = 'position:fixed;right:8px;bottom:8px;max-width:560px;max-height:60%;' +
        'overflow:hidden;white-space:pre-wrap;word-break:break-all;font:11px monospace;background:#fffbe6;' +
        'color:#222;border:1px solid #c90;padding:6px;z-index:99999';
    document.body.appendChild(pre);
  }
  window.__CORVANE__.listen('host-status', function (e) {
    var v = e.payload, s = v.status;
    // The payload's text as the page parsed it: JSON.stringify keeps the members' order.
    window.__host_text = JSON.stringify(v);
    pre.textContent = 'host-status #' + (++window.__host_count) +
        '\\nconnected: ' + v.connected + '   level: ' + v.level +
        '\\nerror: ' + JSON.stringify(v.error) +
        '\\nclients: ' + (s ? JSON.stringify(s.clients.map(function (c) {
          return {session: c.session, peer_ip: c.peer_ip, path: c.path}; })) : 'null') +
        '   files: ' + JSON.stringify(v.files) +
        '\\n\\n' + JSON.stringify(v);
  }).then(function () { done(true); });
  window.__host_count = 0;
"""


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_viewer(port, seconds=60, send=()):
    """The probe viewer as root against the service, its output in a pipe; `send`: the files it
    sends to the host once connected, staying on after it until the host closes it."""
    viewer = os.environ.get("ZV_PROBE_VIEWER_BIN", "")
    if not os.path.exists(viewer):
        raise unittest.SkipTest("нет зрителя-зонда (ZV_PROBE_VIEWER_BIN)")
    env = {"PATH": "/usr/bin:/bin", "ZV_CLIENT_PIN": PIN}
    files = ["--send", *send, "--stay"] if send else []
    return subprocess.Popen([viewer, "--connect", f"127.0.0.1:{port}", "--seconds", str(seconds), *files],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class HostStatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-status").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.port = free_udp_port()
        cls.machine.start_manager({"ZV_AUTH_PIN": PIN, "ZV_VIDEO_FPS": "30",
                                   "ZV_NAT_PORT_MAPPING": "false"})
        cls.machine.install(cls.port)

    def heard(self, d):
        return self.ui.payloads(d, "host-status")

    def wait_heard(self, d, what, condition, start=0, timeout=40):
        return self.ui.wait_payload(d, "host-status", what, condition, start, timeout)

    def start_corvane(self):
        app = self.ui.start(driven=True)
        d = app.driver
        self.assertTrue(self.ui.call(d, OVERLAY))
        self.assertEqual(self.ui.listen(d, "host-status"), "function")
        return app, d

    def assert_written_order(self, d):
        """The last host-status text in the page has its members in the writer's order."""
        text = self.ui.call(d, "done(window.__host_text);")
        # Every object as its (name, value) pairs, in the text's order.
        view = json.loads(text, object_pairs_hook=list)
        self.assertEqual([k for k, _ in view], ["connected", "level", "status", "files", "error"])
        status = dict(view)["status"]
        self.assertEqual([k for k, _ in status][:8],
                         ["service", "identity", "listen", "direct", "rendezvous", "agent",
                          "pin_set", "clients"])
        self.assertEqual(dict(status)["mode"], "service")
        client = dict(status)["clients"][0]
        self.assertEqual([k for k, _ in client],
                         ["session", "client_fingerprint", "path", "peer_ip", "since_unix",
                          "duration_s"])
        service = dict(dict(status)["service"])
        self.assertEqual(list(service)[:4], ["version", "pid", "started_unix", "uptime_s"])

    def stop_corvane(self, app):
        app.terminate()
        code = app.wait(60)
        self.assertEqual(code, 0, app.output()[-6000:])

    def test_the_window_follows_the_service(self):
        if self.machine.status()[0] != 1:
            self.machine.control("stop")
            self.machine.wait_state(1)
        app, d = self.start_corvane()
        # The test user's session is on the console; Corvane is its root process.
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)

        # No service runs: the view says why, in the pages' form of the message.
        _, down = self.wait_heard(d, "host-status без службы", lambda v: v["error"] is not None)
        # (the order of the members is the writer's, held by its own test: WebDriver reorders)
        self.assertEqual(sorted(down), ["connected", "error", "files", "level", "status"])
        self.assertEqual((down["connected"], down["level"], down["status"], down["files"]),
                         (False, None, None, []))
        self.assertEqual(down["error"]["key"], "ctl.verify_failed")
        self.assertTrue(down["error"]["args"]["detail"].endswith("(os error 2)"), down)
        asked = self.ui.invoke(d, "host_status")
        self.assertEqual(asked, {"ok": True, "value": down})
        # A fresh status is refused at once while the client is not connected, and the PIN
        # change fails on the missing pipe, not on the access level.
        began = time.monotonic()
        self.assertEqual(self.ui.invoke(d, "status"),
                         {"ok": False, "error": {"key": "ctl.no_answer"}})
        self.assertLess(time.monotonic() - began, 3)
        no_pipe = self.ui.invoke(d, "mac_host_set_pin", {"pin": "135790"})
        self.assertFalse(no_pipe["ok"], no_pipe)
        self.assertTrue(no_pipe["error"]["key"].startswith("ctl."), no_pipe)
        self.ui.shot(d, "no-service")

        # The service starts: connected without a status, then with one.
        seen = len(self.heard(d))
        self.machine.control("start")
        self.machine.wait_state(4)
        i, hello = self.wait_heard(d, "host-status после Hello", lambda v: v["connected"], seen)
        self.assertEqual((hello["level"], hello["status"], hello["error"]), ("t1", None, None))
        self.ui.shot(d, "connected")
        _, first = self.wait_heard(d, "host-status со статусом", lambda v: v["status"] is not None,
                                   i + 1)
        self.assertEqual(first["status"]["mode"], "service")
        self.assertEqual(first["status"]["clients"], [])
        self.assertTrue(first["connected"])
        self.assertEqual(self.ui.invoke(d, "host_status"), {"ok": True, "value": self.heard(d)[-1]})
        self.ui.shot(d, "connected-with-status")

        # A viewer comes: the view lists it.
        viewer = start_viewer(self.port)
        try:
            _, listed = self.wait_heard(d, "host-status со зрителем",
                                        lambda v: v["status"] and len(v["status"]["clients"]) == 1)
            client = listed["status"]["clients"][0]
            self.assertEqual(client["peer_ip"], "127.0.0.1")
            self.assert_written_order(d)
            fresh = self.ui.invoke(d, "status")
            self.assertTrue(fresh["ok"], fresh)
            self.assertEqual([c["session"] for c in fresh["value"]["status"]["clients"]],
                             [client["session"]])
            # Corvane runs as the session's user: t1, so the PIN change is refused before it is
            # sent; a PIN of the wrong form never opens the pipe.
            for pin, key in (("135790", "mac.err.need_t2"), ("12345", "host.role.exit.pin_len"),
                             (" 12345", "host.role.exit.pin_len")):
                self.assertEqual(self.ui.invoke(d, "mac_host_set_pin", {"pin": pin}),
                                 {"ok": False, "error": {"key": key}})
            for cmd, args in (("mac_host_permissions", {"pane": "full_disk"}),
                              ("mac_host_permissions", {"pane": "reveal_host"}),
                              ("mac_host_permissions", {"pane": None}),
                              ("mac_host_permissions", {}),
                              ("mac_host_agent", {"on": True}),
                              ("mac_host_agent", {"on": False})):
                self.assertEqual(self.ui.invoke(d, cmd, args),
                                 {"ok": False, "error": {"key": "err.only_macos"}}, (cmd, args))
            self.ui.shot(d, "viewer-listed")

            # Its disconnect through the request queue: the viewer is closed by the host.
            seen = len(self.heard(d))
            answer = self.ui.invoke(d, "disconnect_client", {"session": client["session"]})
            self.assertTrue(answer["ok"], answer)
            out, _ = viewer.communicate(timeout=60)
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.wait()
        self.assertEqual(viewer.returncode, 8, out)
        self.assertIn("код_закрытия=67", out)
        self.wait_heard(d, "host-status без зрителя",
                        lambda v: v["status"] and v["status"]["clients"] == [], seen)
        self.ui.shot(d, "viewer-disconnected")

        # The manager stops the service: the framing failure first, then the missing pipe.
        seen = len(self.heard(d))
        self.machine.control("stop")
        i, broken = self.wait_heard(d, "host-status после остановки",
                                    lambda v: not v["connected"], seen)
        self.assertEqual((broken["error"], broken["level"], broken["status"]), (IO_TEXT, None, None))
        self.ui.shot(d, "service-stopped")
        _, missing = self.wait_heard(d, "host-status: канала нет", lambda v: isinstance(
            v["error"], dict) and v["error"]["key"] == "ctl.verify_failed", i + 1)
        self.assertFalse(missing["connected"])
        self.ui.shot(d, "pipe-missing")

        # It starts again: connected again, as the second connection of this Corvane.
        seen = len(self.heard(d))
        self.machine.restart_when_stopped()
        self.machine.wait_state(4)
        self.wait_heard(d, "host-status после перезапуска",
                        lambda v: v["connected"] and v["status"] is not None, seen)
        wait_until(lambda: "канал службы подключён поколение=2 уровень=\"t1\"" in self.ui.app_log(),
                   10, "второе подключение в журнале")
        # A warning at each failed or broken connection: before the first start, and the stop.
        self.assertGreaterEqual(self.ui.app_log().count("Управляющий канал службы недоступен"), 2)
        self.ui.shot(d, "service-restarted")
        self.stop_corvane(app)

    def test_from_a_session_off_the_console_the_viewers_stay_out(self):
        # The console is another session's (the desktop's X server as its root); Corvane's own
        # session is not on the console: the service grants t0.
        self.machine.add_session(2, self.ui.display, self.ui.xvfb.pid, self.ui.uid)
        if self.machine.status()[0] != 4:
            self.machine.restart_when_stopped()
            self.machine.wait_state(4)
        app, d = self.start_corvane()
        self.machine.add_session(3, self.ui.display, app.pid, self.ui.uid, console=False)
        _, first = self.wait_heard(d, "host-status на t0",
                                   lambda v: v["connected"] and v["status"] is not None, 0, 60)
        self.assertEqual(first["level"], "t0")
        self.assertEqual(first["status"]["clients"], [])
        viewer = start_viewer(self.port, seconds=10)
        try:
            wait_until(lambda: "сессия активна" in self.machine.service_log(), 40,
                       "зритель у службы")
            self.assertEqual(self.ui.invoke(d, "host_status")["value"]["status"]["clients"], [])
            self.assertTrue(all(v["status"] is None or v["status"]["clients"] == []
                                for v in self.heard(d)), json.dumps(self.heard(d))[-2000:])
            self.ui.shot(d, "t0-viewer-connected")
            answer = self.ui.invoke(d, "disconnect_client", {"session": 1})
            self.assertEqual(answer, {"ok": False, "error": {"key": "ctl.need_t1"}})
        finally:
            viewer.wait(60)
        self.ui.shot(d, "t0-after-viewer")
        self.stop_corvane(app)

    def test_the_tray_follows_the_service(self):
        # The tray's line, tooltip and badge, and the notice of a viewer, on a desktop with a
        # notification area and dunst.
        area = NotificationArea(self.ui, dunst=True)
        if self.machine.status()[0] != 4:
            self.machine.restart_when_stopped()
            self.machine.wait_state(4)
        seen = area.items_seen()
        app = self.ui.start(env={"LANGUAGE": "en", "DBUS_SESSION_BUS_ADDRESS": area.address},
                            driven=True)
        d = app.driver
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)
        item = area.wait_item(seen)

        def badge():
            path = picture_of(item)
            size = png_size(path)[0]
            centre = size - size // 4  # the dot's centre pixel, bottom right
            return png_pixel(path, centre, centre)

        wait_until(lambda: item.title() == "Corvane · Host: unattended access", 40,
                   "трей: служба работает")
        self.assertEqual(item.find("Host: unattended access")[2], False)  # the line is disabled
        self.assertEqual(badge(), (46, 194, 126, 255))
        self.ui.shot(d, "tray-service-up")
        self.ui.shot_root("tray-service-up-display")
        shot_picture(self.ui, item, "tray-picture-green")

        viewer = start_viewer(self.port, seconds=10)
        try:
            wait_until(lambda: item.title() == "Corvane · Connected clients: 1", 40,
                       "трей: один клиент")
            self.assertIsNotNone(item.find("Connected clients: 1"))
            self.assertEqual(badge(), (255, 176, 32, 255))
            shot_picture(self.ui, item, "tray-picture-amber")
            self.ui.shot(d, "tray-viewer-connected")
            notices = wait_until(area.notifications, 20, "уведомление dunst")
            self.assertEqual(notices[-1][0], "Corvane: someone connected to this computer")
            self.assertIn("Unattended access", notices[-1][1])
            self.ui.shot_root("tray-viewer-connected-display")
        except BaseException:
            viewer.kill()
            app.kill()
            raise
        finally:
            viewer.wait(60)
        # The viewer ends its session: the count goes back.
        wait_until(lambda: item.title() == "Corvane · Host: unattended access", 40,
                   "трей: клиент ушёл")
        self.assertEqual(badge(), (46, 194, 126, 255))
        self.stop_corvane(app)


if __name__ == "__main__":
    unittest.main()
