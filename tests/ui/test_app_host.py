"""The app-mode host as Corvane's child, in the real window: Corvane runs the real
`zv-host --app-host` from binaries/ beside it on the test user's host.toml (written here first:
a loopback port, no port mapping, the PIN record that `zv-host --set-pin` stores), with the
machine's own /run/zv service folder (machine_service.py, no service installed). The page hears
`app-host-status` through starting and running, lists the probe viewer, refreshes, disconnects
it, and stops the host; then Corvane killed outright leaves no host behind; and Corvane's own
viewer, dropped by that host, tells it as the host user's doing. The test draws each
status it hears into a corner of the page, so that every PNG shows the state it was taken in."""

import json
import os
import re
import subprocess
import unittest

from corvane_ui import UiSession, WindowActions, case_failed, wait_until, write_output_tail
from machine_service import MachineServiceTable
from notification_area import NotificationArea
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


def app_hosts_of(ui):
    """The pids of the zv-host --app-host processes of this test's Corvane: the test user's, run
    from the session's own copy of the program (other tests on the machine run theirs as the
    same user)."""
    pids = []
    own = os.fsencode(os.path.join(ui.base, ""))
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid != ui.uid:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if (args and args[0].startswith(own) and args[0].endswith(b"zv-host") and b"--app-host" in args
                and not process_gone(entry)):
            pids.append(int(entry))
    return pids


def record_matches(text, pin):
    """Whether host.toml's [auth] pin_hash is the Argon2id record of `pin`, as Debian's argon2
    computes it from the record's salt and costs; None when the salt holds a zero byte, which
    the tool cannot take as its argument."""
    m = re.search(r'pin_hash = "zv-pin-v1:m=(\d+),t=(\d+),p=(\d+):([0-9a-f]+):([0-9a-f]+)"', text)
    if not m:
        raise AssertionError("нет записи PIN:\n" + text)
    memory, passes, lanes = int(m.group(1)), m.group(2), m.group(3)
    salt = bytes.fromhex(m.group(4))
    if b"\0" in salt:
        return None
    r = subprocess.run([b"argon2", salt, b"-id", b"-t", passes.encode(), b"-k", str(memory).encode(),
                        b"-p", lanes.encode(), b"-l", b"32", b"-r"], input=pin.encode(),
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"argon2: {r.returncode} {r.stderr!r}")
    return r.stdout.strip().decode() == m.group(5)


def viewer_with(port, pin):
    """The probe viewer for two seconds with `pin`: its exit status (0 in, 4 the PIN refused)."""
    viewer = os.environ.get("ZV_PROBE_VIEWER_BIN", "")
    if not os.path.exists(viewer):
        raise unittest.SkipTest("нет зрителя-зонда (ZV_PROBE_VIEWER_BIN)")
    r = subprocess.run([viewer, "--connect", f"127.0.0.1:{port}", "--seconds", "2"],
                       env={"PATH": "/usr/bin:/bin", "ZV_CLIENT_PIN": pin},
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


class AppHostTest(WindowActions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("app-host").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        cls.write_host_toml()

    @classmethod
    def write_host_toml(cls):
        """host.toml on the test's loopback port with the PIN record of PIN."""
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

    def setUp(self):
        self.first_app = len(self.ui.processes)

    def tearDown(self):
        # A case that failed leaves the end of its Corvane's output in the log; a Corvane it left
        # running is ended, or the next case's start would hand over to it and end at once.
        failed = case_failed(self)
        for app in self.ui.processes[self.first_app:]:
            if failed:
                write_output_tail(self, app)
            if app.running():
                app.kill()

    def heard(self, d):
        return self.ui.payloads(d, "app-host-status")

    def wait_heard(self, d, what, condition, start=0, timeout=60):
        return self.ui.wait_payload(d, "app-host-status", what, condition, start, timeout)

    def start_corvane(self):
        # The app-mode host's own commands, without the host role's 2-s check starting or
        # stopping it (the role's own test has that).
        app = self.ui.start(driven=True, env={"ZV_TEST_ROLE_POLL": "off"})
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

    def test_3_the_host_dropping_corvanes_own_viewer_is_told_as_the_hosts_doing(self):
        # Corvane's connect screen reaches the app-mode host it runs; the host's side ends that
        # viewer: the card says the host disconnected, with the warning dot and no code.
        app, d = self.start_corvane()
        self.assertTrue(self.ui.invoke(d, "app_host_start")["ok"])
        self.wait_heard(d, "app-host-status со статусом", lambda v: v["host"]["status"] is not None)
        # The connect screen, loaded anew: the status is heard from here on.
        d.get("corvane://app/index.html")
        js = d.execute_script
        wait_until(lambda: js("return !!document.querySelector('[data-connect-screen]')"), 20, "экран подключения")
        self.assertEqual(self.ui.listen(d, "app-host-status"), "function")
        i = 0
        self.d = d
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", f"127.0.0.1:{self.port}")
        self.type_into("[data-pin]", PIN)
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
        self.click("[data-action='trust-accept']")
        wait_until(lambda: js("return !!document.querySelector(\"[data-session-card][data-state='connected']\")"),
                   60, "подключено")
        _, listed = self.wait_heard(
            d, "app-host-status со зрителем",
            lambda v: v["host"]["status"] and len(v["host"]["status"]["clients"]) == 1, i)
        self.ui.shot(d, "own-viewer-connected")
        session = listed["host"]["status"]["clients"][0]["session"]
        self.assertTrue(self.ui.invoke(d, "app_host_disconnect", {"session": session})["ok"])
        wait_until(lambda: js("return !!document.querySelector(\"[data-exit='host_disconnected']\")"), 60,
                   "хост отключил сеанс")
        self.assertTrue(js("return !!document.querySelector('[data-session-card] .sess-head .dot.warn')"))
        self.assertNotRegex(js("return document.querySelector('[data-exit]').textContent"), r"\(code \d+\)")
        self.ui.shot(d, "own-viewer-host-disconnected")
        self.assertTrue(self.ui.invoke(d, "app_host_stop")["ok"])
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])
    def note(self, d, what, answer):
        """Adds a command's answer to the overlay, so that the next PNG shows it."""
        self.ui.call(d, """
            var pre = document.getElementById('__app_host');
            pre.textContent += '\\n' + arguments[0];
            done(true);""", f"{what} → {json.dumps(answer)[:300]}")

    def test_4_pin_from_the_window(self):
        """No PIN record: no start. The PIN set through the page on a missing host.toml, the
        start with it, a new PIN while the host runs (a new host, the old PIN refused), and a
        stop when it is stopped."""
        path = os.path.join(self.ui.folders["XDG_DATA_HOME"], "zv", "host.toml")
        os.remove(path)
        app, d = self.start_corvane()
        refused = self.ui.invoke(d, "app_host_start")
        self.note(d, "app_host_start", refused)
        self.assertEqual(refused, {"ok": False, "error": {"key": "err.app_pin_required"}})
        self.assertEqual(app_hosts_of(self.ui), [])
        with open(path) as f:
            self.assertIn('listen = "0.0.0.0:47990"', f.read())
        self.ui.shot(d, "start-without-pin")

        bad = self.ui.invoke(d, "app_host_set_pin", {"pin": "12 456"})
        self.assertEqual(bad, {"ok": False, "error": {"key": "host.role.exit.pin_len"}})
        os.remove(path)
        for _ in range(8):
            stored = self.ui.invoke(d, "app_host_set_pin", {"pin": "482913"})
            self.assertTrue(stored["ok"], stored)
            self.assertEqual((stored["value"]["state"], stored["value"]["pin_set"]), ("off", True))
            with open(path) as f:
                text = f.read()
            matches = record_matches(text, "482913")
            if matches is not None:
                break
        self.assertTrue(matches, text)
        self.note(d, "app_host_set_pin 482913", stored)
        self.assertEqual(record_matches(text, "000000"), False)
        self.assertEqual(os.stat(path).st_uid, self.ui.uid)
        self.assertEqual(app_hosts_of(self.ui), [])
        self.ui.shot(d, "pin-set-while-stopped")

        # The test's own edit: a loopback port and no port mapping, the record kept.
        text = text.replace('listen = "0.0.0.0:47990"', f'listen = "127.0.0.1:{self.port}"')
        text += "\n[nat]\nport_mapping = false\n"
        with open(path, "w") as f:
            f.write(text)

        started = self.ui.invoke(d, "app_host_start")
        self.assertTrue(started["ok"], started)
        _, running = self.wait_heard(d, "app-host-status со статусом",
                                     lambda v: v["state"] == "running" and v["host"]["status"])
        first_pid = running["host"]["status"]["service"]["pid"]
        code, out = viewer_with(self.port, "482913")
        self.assertEqual(code, 0, out)
        self.ui.shot(d, "running-with-pin")

        seen = len(self.heard(d))
        changed = self.ui.invoke(d, "app_host_set_pin", {"pin": "135790"})
        self.assertTrue(changed["ok"], changed)
        self.note(d, "app_host_set_pin 135790", changed)
        _, again = self.wait_heard(
            d, "app-host-status нового хоста",
            lambda v: v["state"] == "running" and v["host"]["status"]
            and v["host"]["status"]["service"]["pid"] != first_pid, seen)
        wait_until(lambda: process_gone(first_pid), 10, "старый хост снят")
        self.assertEqual(app_hosts_of(self.ui), [again["host"]["status"]["service"]["pid"]])
        code, out = viewer_with(self.port, "482913")
        self.assertEqual(code, 4, out)
        code, out = viewer_with(self.port, "135790")
        self.assertEqual(code, 0, out)
        self.ui.shot(d, "restarted-with-new-pin")

        for _ in range(2):
            stopped = self.ui.invoke(d, "app_host_stop")
            self.assertTrue(stopped["ok"], stopped)
            self.assertEqual(stopped["value"]["state"], "off")
            self.note(d, "app_host_stop", stopped["value"]["state"])
        wait_until(lambda: app_hosts_of(self.ui) == [], 10, "хост снят")
        self.ui.shot(d, "stopped-twice")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    # ---- quitting from the tray while the app-mode host serves ----
    def start_with_tray(self):
        """Corvane with its tray item on a notification area of the test, the app-mode host
        started from the page and reporting: (app, driver, item, the host's pid)."""
        if not hasattr(self, "area"):
            type(self).area = NotificationArea(self.ui)
        seen = self.area.items_seen()
        app = self.ui.start(driven=True, env={"ZV_TEST_ROLE_POLL": "off", "LANGUAGE": "en",
                                              "DBUS_SESSION_BUS_ADDRESS": self.area.address})
        item = self.area.wait_item(seen)
        d = app.driver
        self.assertTrue(self.ui.call(d, OVERLAY))
        self.assertEqual(self.ui.listen(d, "app-host-status"), "function")
        self.assertTrue(self.ui.invoke(d, "app_host_start")["ok"])
        _, status = self.wait_heard(d, "app-host-status со статусом",
                                    lambda v: v["state"] == "running" and v["host"]["status"])
        return app, d, item, status["host"]["status"]["service"]["pid"]

    def quit_question(self, before):
        """The quit question: a window titled as the main one, but not one of `before`."""
        found = wait_until(lambda: [w for w in self.ui.windows("^Corvane$") if w not in before],
                           20, "вопрос о выходе")[0]
        self.ui.wait_painted(found)
        return found

    def answer(self, window, key):
        self.ui.xtool("xdotool", "windowfocus", "--sync", str(window), check=True)
        self.ui.xtool("xdotool", "key", key, check=True)
        wait_until(lambda: window not in self.ui.windows(".*"), 20, "вопрос закрыт")

    def test_5_quit_from_the_tray_asks_while_a_viewer_is_connected(self):
        """One viewer of the app-mode host: the tray's Quit asks first; No (the default, Return)
        keeps Corvane, the host and the viewer; Yes ends Corvane with 0 and takes the host with
        it. With no viewer Quit ends at once."""
        self.write_host_toml()  # the PIN the viewer knows, whatever an earlier test set
        app, d, item, pid = self.start_with_tray()
        viewer = start_viewer(self.port)
        try:
            self.wait_heard(
                d, "app-host-status со зрителем",
                lambda v: v["host"]["status"] and len(v["host"]["status"]["clients"]) == 1)
            self.ui.shot(d, "quit-viewer-connected")
            mains = self.ui.windows("^Corvane$")

            item.click(item.find("Quit")[0])
            question = self.quit_question(mains)
            self.ui.shot_root("quit-question")
            self.assertIn("_NET_WM_STATE_ABOVE", self.ui.xprop(question, "_NET_WM_STATE"))
            self.answer(question, "Return")
            self.assertTrue(app.running(), app.output()[-4000:])
            self.assertFalse(process_gone(pid), "the host runs on after No")
            self.assertIsNone(viewer.poll(), "the viewer stays connected after No")
            self.assertEqual(self.ui.invoke(d, "app_host_status")["value"]["state"], "running")
            self.ui.shot(d, "quit-declined")

            item.click(item.find("Quit")[0])
            question = self.quit_question(mains)
            self.answer(question, "alt+y")
            self.assertEqual(app.wait(60), 0, app.output()[-6000:])
            wait_until(lambda: process_gone(pid), 10, "хост ушёл вместе с Corvane")
            viewer.communicate(timeout=60)
            self.ui.shot_root("quit-accepted")
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.communicate()

        # No viewer: Quit asks nothing.
        app, d, item, pid = self.start_with_tray()
        self.ui.shot(d, "quit-no-viewer")
        item.click(item.find("Quit")[0])
        self.assertEqual(app.wait(30), 0, app.output()[-6000:])
        wait_until(lambda: process_gone(pid), 10, "хост ушёл вместе с Corvane")
        self.assertEqual(app_hosts_of(self.ui), [])


if __name__ == "__main__":
    unittest.main()
