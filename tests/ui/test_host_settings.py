"""The host settings commands as the host settings pages call them, through the real window's
bridge. App mode: the test user's host.toml (comments of its own, a loopback port, the PIN
record), the view of it, applies with the app-mode host stopped and while Corvane runs it as its
child (a restart shows as a new process, a live key keeps the process). Service mode: the real
zv-host --service under zv-service-manager on the machine's own /run/zv, Corvane as the user of
the session it serves (level t1): a change of the frame rate alone goes straight to the service,
which writes its config.toml; any other change needs the administrator helper, whose window a
confirmation as a person gives it (Return) lets write the change and restart the service. The test
draws each answer into a corner of the page, so that every PNG shows the step it was taken in. A
new rendezvous server saved on "Startup and network" follows to the service (the helper's
confirmation window answered) and then to the app mode. Then the pages clicked as a person does
it: the app mode's PIN through its two fields, and on the service "Restart the service", "Change
the service PIN" in the helper's window and the helper's "was → will be" confirmation, cancelled
and confirmed; the viewer stand-in (binaries/zv-client) proves which PIN each host takes."""

import json
import os
import re
import subprocess
import tempfile
import tomllib
import unittest

from corvane_ui import UiSession, WindowActions, require_tools, wait_until
from elevation import ElevationStandIn
from machine_service import MachineServiceTable
from test_host_screens import HostScreensBase
from test_host_status import free_udp_port, PIN


OVERLAY = """
  var pre = document.getElementById('__host_settings');
  if (!pre) {
    pre = document.createElement('pre');
    pre.id = '__host_settings';
    pre.style.cssText = 'position:fixed;right:8px;bottom:8px;max-width:620px;max-height:70%;' +
        'overflow:hidden;white-space:pre-wrap;word-break:break-all;font:11px monospace;' +
        'background:#f0fff0;color:#222;border:1px solid #393;padding:6px;z-index:99999';
    document.body.appendChild(pre);
  }
  window.__show_settings = function (step, answer) {
    var v = answer.value || {};
    pre.textContent = step + '\\nok: ' + answer.ok +
        (answer.ok ? '\\nmode: ' + v.mode + '   loaded: ' + v.loaded +
            '\\nmessage: ' + JSON.stringify(v.message) +
            '\\nerrors: ' + JSON.stringify(v.errors) +
            '\\nrestart_required: ' + JSON.stringify(v.restart_required) +
            '\\nhost.listen: ' + (v.values && v.values['host.listen']) +
            '   video.fps: ' + (v.values && v.values['video.fps'])
          : '\\nerror: ' + JSON.stringify(answer.error));
  };
  window.__app_host_states = [];
  window.__CORVANE__.listen('app-host-status', function (e) {
    window.__app_host_states.push(e.payload);
  }).then(function () { done(true); });
"""

HOST_TOML = """# host.toml of the test: this line stays
[host]
# the listener of the test
listen = "127.0.0.1:{port}"

[nat]
port_mapping = false # no gateway is asked
"""


def store_pin(ui, path, pin, owner=True):
    """The PIN record as `zv-host --set-pin` stores it in the configuration file `path` (the
    test user's file when `owner`)."""
    host = os.path.join(ui.bin, "binaries", "zv-host")
    r = subprocess.run([host, "--set-pin", "--pin-stdin", "--config", path], input=pin + "\n",
                       env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"zv-host --set-pin: {r.returncode}\n{r.stdout}{r.stderr}")
    if owner:
        os.chown(path, ui.uid, ui.gid)


class StandInViewer:
    """The viewer stand-in (binaries/zv-client) as the application runs it, without its window,
    against a host on loopback: it learns the host's key once, then each attempt with a PIN
    either gets in and leaves at once (0) or is refused (11: the PIN)."""

    ADMITTED, WRONG_PIN = 0, 11

    def __init__(self, ui, port):
        self.ui = ui
        self.port = port
        self.home = tempfile.mkdtemp(prefix="viewer-", dir=ui.base)
        self.script = os.path.join(self.home, "once-connected")
        with open(self.script, "w") as f:
            f.write("quit\n")
        self.fingerprint = None
        self.runs = 0

    def run(self, pin, *args):
        self.runs += 1
        log = os.path.join(self.home, f"run-{self.runs}.log")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
               "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
               "XDG_DATA_HOME": os.path.join(self.home, "data"), "ZV_CLIENT_PIN": pin,
               "ZV_TEST_CLIENT_WINDOW": "0", "ZV_TEST_CLIENT_SCRIPT": self.script}
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            env[name] = self.ui.env()[name]
        argv = [os.path.join(self.ui.bin, "binaries", "zv-client"), "--connect",
                f"127.0.0.1:{self.port}", *args]
        # Standard input stays open: its end would make the viewer leave before it is in.
        with open(log, "wb") as out:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=out,
                                 stderr=subprocess.STDOUT)
            try:
                code = p.wait(90)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                code = None
            p.stdin.close()
        with open(log, errors="replace") as f:
            return code, f.read()

    def attempt(self, pin):
        """The viewer's exit status with `pin`, and its output."""
        if self.fingerprint is None:
            code, out = self.run(pin)
            found = re.search(r"^FINGERPRINT=(\S+)$", out, re.M)
            if code != 10 or not found:
                raise AssertionError(f"the host's key was not offered ({code}):\n{out[-3000:]}")
            self.fingerprint = found.group(1)
        return self.run(pin, "--fingerprint", self.fingerprint)


class HostSettingsApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-settings-app").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        # The PIN record as `zv-host --set-pin` stores it, then the file as a person wrote it
        # around that record (the host's own writer keeps no comments).
        cls.path = cls.ui.write_user_file("XDG_DATA_HOME", "zv/host.toml", "")
        store_pin(cls.ui, cls.path, PIN)
        with open(cls.path) as f:
            record = next(l for l in f.read().splitlines() if l.startswith("pin_hash = "))
        with open(cls.path, "w") as f:
            f.write(HOST_TOML.format(port=cls.port) + "\n[auth]\n" + record + "\n")
        os.chown(cls.path, cls.ui.uid, cls.ui.gid)

    def step(self, d, name, cmd, args):
        answer = self.ui.invoke(d, cmd, args)
        self.ui.call(d, "window.__show_settings(arguments[0], arguments[1]); done(true);",
                     name, answer)
        self.ui.shot(d, name)
        return answer

    def apply(self, d, name, form):
        answer = self.step(d, name, "host_settings_apply", {"mode": "app", "form": form})
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def host_pid(self, d):
        states = self.ui.call(d, "done(window.__app_host_states);")
        last = states[-1] if states else None
        if not last or last["state"] != "running" or not last["host"]["status"]:
            return None
        return last["host"]["status"]["service"]["pid"]

    def file(self):
        with open(self.path) as f:
            return f.read()

    def test_applies_in_app_mode(self):
        # The app-mode host is started and stopped by the test, without the host role's 2-s
        # check doing either (the role's own test has that).
        app = self.ui.start(driven=True, env={"ZV_TEST_ROLE_POLL": "off"})
        d = app.driver
        self.assertTrue(self.ui.call(d, OVERLAY))
        before = self.file()

        shown = self.step(d, "app-view", "host_settings", {"mode": "app"})
        self.assertTrue(shown["ok"], shown)
        view = shown["value"]
        # (the members' order is the writer's, held by its own test: WebDriver reorders)
        self.assertEqual(sorted(view), ["errors", "live_keys", "loaded", "message", "mode",
                                        "overridden", "pin_set", "read_only", "restart_required",
                                        "values"])
        self.assertEqual((view["mode"], view["loaded"], view["pin_set"]), ("app", True, True))
        self.assertEqual(view["values"]["host.listen"], f"127.0.0.1:{self.port}")
        self.assertEqual(view["live_keys"], ["video.fps"])
        self.assertEqual(view["read_only"], ["log.dir"])

        self.assertEqual(self.apply(d, "app-empty-form", {})["message"],
                         {"key": "host.settings.no_changes"})
        same = self.apply(d, "app-same-value", {"host.listen": f"127.0.0.1:{self.port}"})
        self.assertEqual(same["message"], {"key": "host.settings.no_changes"})
        bad = self.apply(d, "app-bad-fields",
                         {"video.fps": "fast", "log.dir": "/tmp", "video.codec": "hevc"})
        self.assertEqual(bad["message"], {"key": "host.settings.fix_fields"})
        self.assertEqual(bad["errors"], {"video.fps": {"key": "host.settings.err.invalid"},
                                         "log.dir": {"key": "host.settings.err.not_allowed"}})
        self.assertEqual(self.file(), before, "refused fields write nothing")

        # The host is stopped: a new port applies at its next start.
        other = free_udp_port()
        on_start = self.apply(d, "app-saved-on-start", {"host.listen": f"127.0.0.1:{other}"})
        self.assertEqual(on_start["message"], {"key": "host.settings.saved.on_start"})
        self.assertEqual(on_start["values"]["host.listen"], f"127.0.0.1:{other}")
        text = self.file()
        self.assertIn("# host.toml of the test: this line stays\n", text)
        self.assertIn("# the listener of the test\n", text)
        self.assertIn("port_mapping = false # no gateway is asked\n", text)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)

        # Started by Corvane: a live key keeps the process, a restart key replaces it.
        self.assertTrue(self.ui.invoke(d, "app_host_start")["ok"])
        wait_until(lambda: self.host_pid(d) is not None, 60, "хост запущен")
        first = self.host_pid(d)
        live = self.apply(d, "app-saved-live", {"video.fps": 24})
        self.assertEqual(live["message"], {"key": "host.settings.saved.live"})
        self.assertEqual(live["values"]["video.fps"], 24)
        self.assertEqual(self.host_pid(d), first)
        back = self.apply(d, "app-saved-restarted", {"host.listen": f"127.0.0.1:{self.port}"})
        self.assertEqual(back["message"], {"key": "host.settings.saved.restarted"})
        wait_until(lambda: self.host_pid(d) not in (None, first), 60, "хост перезапущен")
        self.ui.shot(d, "app-restarted-host")
        # Back to the default: the key leaves the file.
        reset = self.apply(d, "app-reset-fps", {"video.fps": None})
        self.assertEqual(reset["values"]["video.fps"], 60)
        self.assertNotIn("fps", self.file())

        self.assertTrue(self.ui.invoke(d, "app_host_stop")["ok"])
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


NEW_PIN = "705318"


class AppPinFields(HostScreensBase):
    """The app mode's PIN changed through the two fields of "Access and PIN" while Corvane runs
    the app-mode host, as a person types it: what the fields refuse changes nothing, the PIN
    they take replaces the host process, and the viewer stand-in then gets in with it alone."""

    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-settings-app-pin").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        cls.path = cls.ui.write_user_file(
            "XDG_DATA_HOME", "zv/host.toml",
            f'[host]\nlisten = "127.0.0.1:{cls.port}"\n\n[nat]\nport_mapping = false\n')
        store_pin(cls.ui, cls.path, PIN)
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", '[app]\nhost_mode = "app"\n')

    def app_pid(self):
        v = self.ui.invoke(self.d, "app_host_status")["value"]
        status = (v.get("host") or {}).get("status") or {}
        return status.get("service", {}).get("pid") if v["state"] == "running" else None

    def record(self):
        with open(self.path) as f:
            return re.search(r'^pin_hash = .*$', f.read(), re.M).group(0)

    def pin_fields(self, first, second):
        self.type_into("[data-host-pin='1']", first)
        self.type_into("[data-host-pin='2']", second)

    def test_app_pin_through_its_two_fields(self):
        # The test starts the app-mode host itself, without the role's 2-s check.
        app = self.ui.start(driven=True, env={"LANGUAGE": "en", "ZV_TEST_ROLE_POLL": "off"})
        self.d = app.driver
        self.assertTrue(self.ui.invoke(self.d, "app_host_start")["ok"])
        first = wait_until(self.app_pid, 60, "the app-mode host")
        viewer = StandInViewer(self.ui, self.port)
        code, out = viewer.attempt(PIN)
        self.assertEqual(code, viewer.ADMITTED, out[-3000:])

        self.open_page("host-access")
        self.wait_for("[data-host-settings='app'] [data-pin-state='set']", "the app mode's PIN group")
        self.scroll_to("[data-group='pin']")
        self.in_themes("app-pin-group")
        record = self.record()

        # What the fields refuse: nothing is sent, both are emptied, the host and its PIN stay.
        message = "[data-host-settings-message]"
        refused = (("different", NEW_PIN, "705381", "The PINs do not match"),
                   ("short", "7053", "7053", "The PIN must be exactly 6 digits"),
                   ("letters", "70531a", "70531a", "The PIN must be exactly 6 digits"),
                   ("blank", " 05318", " 05318", "The PIN must be exactly 6 digits"),
                   ("second-empty", NEW_PIN, "", "The PINs do not match"))
        for name, a, b, want in refused:
            with self.subTest(name):
                self.pin_fields(a, b)
                self.click("[data-action='host-pin']")
                wait_until(lambda: self.text(message) == want, 10, f"the refusal: {want}")
                self.assertEqual([self.js("return document.querySelector(arguments[0]).value;",
                                          f"[data-host-pin='{n}']") for n in "12"], ["", ""])
                self.scroll_to("[data-group='pin']")
                self.ui.shot(self.d, f"app-pin-refused-{name}")
                self.assertEqual(self.record(), record)
                self.assertEqual(self.app_pid(), first)

        # Both fields alike: the PIN is stored and the host started again with it.
        self.pin_fields(NEW_PIN, NEW_PIN)
        self.ui.shot(self.d, "app-pin-typed")
        self.click("[data-action='host-pin']")
        done = "The PIN has been changed, the host has been restarted"
        wait_until(lambda: self.text(message) == done, 60, "the PIN changed")
        self.assertNotEqual(self.record(), record)
        again = wait_until(lambda: self.app_pid() not in (None, first) and self.app_pid(), 60,
                           "the new host process")
        self.assertIsNotNone(self.q("[data-pin-state='set']"))
        self.scroll_to("[data-group='pin']")
        self.in_themes("app-pin-changed")
        code, out = viewer.attempt(NEW_PIN)
        self.assertEqual(code, viewer.ADMITTED, out[-3000:])
        code, out = viewer.attempt(PIN)
        self.assertEqual(code, viewer.WRONG_PIN, out[-3000:])
        self.assertEqual(self.app_pid(), again)

        self.assertTrue(self.ui.invoke(self.d, "app_host_stop")["ok"])
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


class ServicePageSteps:
    """What the tests of the service's pages do as a person does it: wait for Corvane to reach the
    service, open a page once its settings load, read the apply bar's message, and find and click
    the helper's windows. The class names its `MESSAGE` element, `config` file and what it tells
    of the elevation on a failure (`elevation_log`)."""

    MESSAGE = "[data-host-settings-message]"

    def wait_t1(self, d):
        """The service's line at t1 with its first status read: a request made before the status
        has come is answered "the service does not answer"."""
        def served():
            view = self.ui.invoke(d, "host_status")["value"]
            return view["level"] == "t1" and view["status"] is not None
        wait_until(served, 40, "связь со службой на t1 и её состояние")

    def config_text(self):
        with open(self.config) as f:
            return f.read()

    def open_loaded(self, page):
        """Opens `page` once Corvane reaches the service, so that the page loads its settings."""
        wait_until(lambda: self.ui.invoke(self.d, "host_settings", {"mode": "service"})["value"]["loaded"],
                   40, "the service's settings")
        self.open_page(page)
        self.wait_for("[data-host-settings='service']", "the service's page")
        wait_until(lambda: self.text(self.MESSAGE) != "Loading settings...", 30, "the page's settings loaded")

    def wait_message(self, want, timeout, what):
        """Waits for the apply bar to say `want`; a PNG and what it said instead otherwise."""
        try:
            wait_until(lambda: self.text(self.MESSAGE) == want, timeout, what)
        except AssertionError:
            self.ui.shot_root("unexpected-message")
            raise AssertionError(f"{what}: {self.text(self.MESSAGE)!r}\n{self.elevation_log()}") from None

    def helper_window(self, title):
        try:
            found = wait_until(lambda: self.ui.windows("^" + title + "$"), 60, f"the helper's «{title}»")[0]
        except AssertionError:
            self.ui.shot_root("helper-window-missing")
            raise AssertionError(f"no «{title}»:\n{self.elevation_log()}\n{self.machine.story()}") from None
        self.ui.wait_painted(found)
        return found

    def xclick(self, window, x, y):
        self.ui.xtool("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1",
                      check=True)

    def gone(self, window):
        wait_until(lambda: window not in self.ui.windows(".*"), 30, "the helper's window closed")

    def new_service_pin(self, window, viewer, name):
        """SERVICE_PIN typed twice into the helper's PIN window and OK, as a person does it; then
        the page says so, the service's file changed, and `viewer` gets in with the new PIN, no
        longer with PIN."""
        before = self.config_text()
        for y in (34, 84):
            self.xclick(window, 100, y)
            self.ui.xtool("xdotool", "type", "--delay", "20", SERVICE_PIN, check=True)
        self.ui.shot_root(name + "-typed")
        self.xclick(window, 90, 136)
        self.wait_message("The service PIN has been changed", 60, "the PIN changed")
        self.gone(window)
        self.assertNotEqual(self.config_text(), before)
        self.ui.shot(self.d, name + "-changed")
        code, out = viewer.attempt(SERVICE_PIN)
        self.assertEqual(code, viewer.ADMITTED, out[-3000:])
        code, out = viewer.attempt(PIN)
        self.assertEqual(code, viewer.WRONG_PIN, out[-3000:])


class ServiceWithElevation(ServicePageSteps, unittest.TestCase):
    """The service on the machine's table and the elevation stand-in's broker answering the test
    user's Corvane (SESSION names the folder of the screens; SERVICE_ENV is the service's
    environment; prepare() runs after the install, before the service starts)."""

    SESSION = "host-settings-service"
    SERVICE_ENV = {"ZV_AUTH_PIN": PIN, "ZV_NAT_PORT_MAPPING": "false"}

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession(cls.SESSION).__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager(dict(cls.SERVICE_ENV))
        cls.port = free_udp_port()
        cls.machine.install(cls.port)
        cls.prepare()

        # The elevation stand-in: its broker as root, answering the test user's Corvane.
        cls.elevate = ElevationStandIn(cls.ui, cls.machine.data)

    def elevation_log(self):
        return self.elevate.log()

    def elevation(self, script):
        self.elevate.script(script)

    def start_app(self, env=None):
        """Corvane elevating through the stand-in, as the user of the session the service serves.
        A test that fails before it ends the program leaves none behind for the next one."""
        app = self.ui.start(driven=True, env=dict(env or {}, **self.elevate.env()))
        self.addCleanup(app.kill)
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)
        return app

class HostSettingsService(ServiceWithElevation):
    step = HostSettingsApp.step

    def start_served(self, env=None):
        """Corvane with the elevation stand-in and the page's overlay, as the session's user."""
        app = self.start_app(env)
        d = app.driver
        self.assertTrue(self.ui.call(d, OVERLAY))
        return app, d

    def test_frame_rate_straight_to_the_service(self):
        app, d = self.start_served()

        down = self.step(d, "service-stopped", "host_settings", {"mode": "service"})
        self.assertTrue(down["ok"], down)
        self.assertFalse(down["value"]["loaded"])
        self.assertEqual(down["value"]["message"]["key"], "host.settings.service_unavailable")

        self.machine.control("start")
        self.machine.wait_state(4)
        self.wait_t1(d)
        up = self.step(d, "service-view", "host_settings", {"mode": "service"})
        self.assertTrue(up["value"]["loaded"], up)
        fps = 24 if up["value"]["values"]["video.fps"] != 24 else 25

        applied = self.step(d, "service-applied-live", "host_settings_apply",
                            {"mode": "service", "form": {"video.fps": fps}})
        self.assertTrue(applied["ok"], applied)
        # Live when the service says it reloads the rate; else it waits for the restart.
        live = "video.fps" in up["value"]["live_keys"]
        self.assertEqual(applied["value"]["message"],
                         {"key": "host.settings.applied_live" if live else "host.settings.applied"})
        self.assertEqual(applied["value"]["values"]["video.fps"], fps)
        self.assertEqual(applied["value"]["restart_required"], [] if live else ["video.fps"])
        with open(os.path.join(self.machine.data, "config.toml")) as f:
            self.assertIn(f"fps = {fps}", f.read())

        # Another key needs the administrator helper, through the elevation stand-in: a
        # refused prompt changes nothing and leaves no plan behind.
        form = {"mode": "service", "form": {"video.fps": 30, "audio.enabled": False}}
        plan = os.path.join(self.ui.handover_dir(), "corvane-host-plan.json")
        self.elevation("decline")
        declined = self.step(d, "service-helper-declined", "host_settings_apply", form)
        self.assertEqual(declined["value"]["message"], {"key": "host.settings.cancelled"}, declined)
        self.assertFalse(os.path.exists(plan))
        self.assertIn("script=decline", self.elevation_log())

        # The helper's other ends, answered by the stand-in: the keys wait for the restart that
        # failed; another code is shown as it is.
        other = {"mode": "service", "form": {"audio.bitrate_kbps": 96}}
        for code, want in (("19", {"key": "host.settings.restart_failed"}),
                           ("3", {"key": "host.settings.code.not_applied",
                                  "args": {"code": "3"}})):
            self.elevation("code " + code)
            answer = self.step(d, f"service-helper-code-{code}", "host_settings_apply", other)
            self.assertEqual(answer["value"]["message"], want, answer)
        self.assertIn("audio.bitrate_kbps", answer["value"]["restart_required"], answer)
        empty = self.step(d, "service-empty-form", "host_settings_apply",
                          {"mode": "service", "form": {}})
        self.assertEqual(empty["value"]["message"], {"key": "host.settings.no_changes"})

        refused = self.ui.invoke(d, "host_settings", {"mode": "Service"})
        self.assertFalse(refused["ok"])
        self.assertIn("unknown variant `Service`", json.dumps(refused["error"]))
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_helper_confirmed_change_restarts_the_service(self):
        """A change the helper must make, confirmed in its window as a person would: the
        service writes it and is restarted, the view shows the new value."""
        self.confirmed_change(*self.start_served(), "helper")

    def test_without_a_runtime_folder_the_plan_still_reaches_the_helper(self):
        """A session without a runtime folder (no XDG_RUNTIME_DIR, no /run/user/<uid>): the plan
        goes through a private folder in the user's temporary one, the prompt comes and the
        helper, given that folder as pkexec's caller has it, applies the change."""
        if os.path.exists(f"/run/user/{self.ui.uid}"):
            self.skipTest(f"/run/user/{self.ui.uid} есть на этой машине")
        self.confirmed_change(*self.start_served({"XDG_RUNTIME_DIR": None}), "no-runtime")
        private = os.stat(os.path.join(self.ui.folders["TMPDIR"], f"corvane-{self.ui.uid}"))
        self.assertEqual((private.st_uid, private.st_mode & 0o7777), (self.ui.uid, 0o700))
        self.assertFalse(os.path.exists(f"/run/user/{self.ui.uid}"))

    def confirmed_change(self, app, d, name):
        if self.machine.status()[0] != 4:
            self.machine.control("start")
            self.machine.wait_state(4)
        self.wait_t1(d)
        up = self.step(d, name + "-before", "host_settings", {"mode": "service"})
        self.assertTrue(up["value"]["loaded"], up)
        _, pid_before = self.machine.status()
        rate = 64 if up["value"]["values"].get("audio.bitrate_kbps") != 64 else 80

        # The apply waits for the helper: its answer is kept in the page meanwhile.
        self.elevation("allow")
        self.ui.call(d, """
            window.__pending = null;
            window.__CORVANE__.invoke('host_settings_apply', arguments[0]).then(
              function (v) { window.__pending = {ok: true, value: v}; },
              function (e) { window.__pending = {ok: false, error: e}; });
            done(true);""", {"mode": "service", "form": {"audio.bitrate_kbps": rate}})
        confirm = wait_until(lambda: self.ui.windows("^ZV host settings$"), 60,
                             "the helper's confirmation")[0]
        self.ui.wait_painted(confirm)
        self.ui.shot_root(name + "-confirmation")
        self.ui.xtool("xdotool", "windowfocus", "--sync", str(confirm), check=True)
        self.ui.xtool("xdotool", "key", "Return", check=True)
        try:
            answer = wait_until(lambda: self.ui.call(d, "done(window.__pending);"), 120,
                                "the apply's answer")
        except AssertionError:
            self.ui.shot_root(name + "-no-answer")
            raise AssertionError("no answer:\n" + self.elevation_log() + self.machine.story() +
                                 "\napp:\n" + app.output()[-6000:]) from None
        self.ui.call(d, "window.__show_settings(arguments[0], arguments[1]); done(true);",
                     name + "-confirmed", answer)
        self.ui.shot(d, name + "-confirmed")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["message"], {"key": "host.settings.applied_restarted"},
                         json.dumps(answer) + "\n" + self.elevation_log() + self.machine.story())
        self.assertEqual(answer["value"]["values"]["audio.bitrate_kbps"], rate)
        self.machine.wait_state(4)
        self.assertNotEqual(self.machine.status()[1], pid_before, "the service was restarted")
        with open(os.path.join(self.machine.data, "config.toml")) as f:
            self.assertIn(f"bitrate_kbps = {rate}", f.read())
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


SERVICE_PIN = "264091"


class ServicePagesWithHelper(HostScreensBase, ServiceWithElevation):
    """The service's settings pages clicked as a person does it, with the administrator helper
    run by the elevation stand-in: the service's PIN lives in its config.toml (no environment
    forces it), so that the PIN changed through the helper's window is the one the viewer
    stand-in must give. "Restart the service" from the restart summary, "Change the service PIN"
    from "Access and PIN", and the helper's "was → will be" window, whose text is copied out of it
    as a person would (click into it, Ctrl+A, Ctrl+C), cancelled once and then confirmed."""

    SESSION = "host-settings-service-pages"
    SERVICE_ENV = {"ZV_NAT_PORT_MAPPING": "false"}

    @classmethod
    def prepare(cls):
        require_tools("xclip")
        cls.config = os.path.join(cls.machine.data, "config.toml")
        store_pin(cls.ui, cls.config, PIN, owner=False)

    def setUp(self):
        app = self.start_app({"LANGUAGE": "en"})
        self.addCleanup(self.end_app, app)
        self.d = app.driver
        if self.machine.status()[0] != 4:
            self.machine.control("start")
            self.machine.wait_state(4)
        self.wait_t1(self.d)

    def end_app(self, app):
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def copied_text(self, window):
        """The window's text as a person copies it: a click into it, Ctrl+A, Ctrl+C."""
        self.xclick(window, self.ui.geometry(window)["WIDTH"] // 2, 16)
        self.ui.xtool("xdotool", "key", "ctrl+a", "ctrl+c", check=True)

        def clipboard():
            # A request that comes as the owner changes may go unanswered: ask again.
            try:
                r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=5,
                                   env={"DISPLAY": self.ui.display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
            except subprocess.TimeoutExpired:
                return None
            return r.stdout.decode() if r.returncode == 0 and r.stdout else None
        return wait_until(clipboard, 10, "the window's text on CLIPBOARD")

    def box_button(self, window, which):
        """The middle of the box's button `which` (0: OK, 1: Cancel), side by side at its foot."""
        g = self.ui.geometry(window)
        return g["WIDTH"] * (1 + 2 * which) // 4, g["HEIGHT"] - 16

    def test_restart_and_the_service_pin_from_the_page(self):
        viewer = StandInViewer(self.ui, self.port)
        code, out = viewer.attempt(PIN)
        self.assertEqual(code, viewer.ADMITTED, out[-3000:])

        # A change the helper wrote but whose restart failed (the stand-in answers the helper's
        # 19 without running it): the row's badge and the summary at the top offer "Restart the
        # service".
        self.open_loaded("host-video")
        chroma = self.js("return document.querySelector(\"[data-host-setting='video.chroma']\").value;")
        self.choose("[data-host-setting='video.chroma']", "yuv420" if chroma != "yuv420" else "yuv444")
        self.elevation("code 19")
        self.click("[data-action='host-settings-apply']")
        self.wait_message("Written, but the service did not restart: restart it", 30, "the restart failed")
        self.wait_for("[data-host-row='video.chroma'] [data-restart-required='video.chroma']", "the restart badge", 10)
        summary = self.text("[data-restart-summary]")
        self.assertTrue(summary.startswith("A service restart is required to apply: "), summary)
        self.assertTrue(summary.endswith("Restart the service"), summary)
        self.scroll_to("[data-restart-summary]")
        self.in_themes("service-restart-summary")

        # "Restart the service": the helper restarts it without a window of its own; the page
        # asks for the settings again 1.5 s later, when nothing waits for the new process.
        _, before = self.machine.status()
        self.elevation("allow")
        self.click("[data-restart-summary] [data-action='host-admin-restart']")
        self.wait_message("The service has been restarted", 90, "the restart")
        self.machine.wait_state(4)
        self.assertNotEqual(self.machine.status()[1], before, "a new service process")
        self.assertIn("argv=['", self.elevation_log())
        self.assertIn("'restart'", self.elevation_log())
        wait_until(lambda: not self.present("[data-restart-summary]") and not self.present("[data-restart-required]"),
                   30, "the summary and the badge gone")
        self.in_themes("service-restarted")
        # Corvane may reach the new process only after that reload: the page opened again shows
        # its settings, with nothing waiting for a restart.
        self.open_loaded("host-access")
        self.open_loaded("host-video")
        self.assertFalse(self.present("[data-restart-summary]") or self.present("[data-restart-required]"))
        self.scroll_to("[data-host-row='video.chroma']")
        self.ui.shot(self.d, "service-restarted-reopened")

        # "Change the service PIN": the page sends no PIN, the helper asks for it in its window.
        self.open_loaded("host-access")
        self.assertIsNotNone(self.q("[data-pin-state='set']"))
        self.assertEqual(self.count("[data-host-pin]"), 0)
        self.scroll_to("[data-group='pin']")
        self.ui.shot(self.d, "service-pin-group")
        before_pin = self.config_text()
        # No display reached the helper (pkexec passes none to an action that does not allow
        # it): the page gives the reason the helper could only write to its standard error.
        self.elevation("nodisplay")
        self.click("[data-action='host-pin']")
        self.wait_message("Failed (code 5): окно администратора не открыть: дисплей не передан "
                          "(DISPLAY не задан)", 60, "the helper's reason")
        self.assertEqual(self.config_text(), before_pin)
        self.ui.shot(self.d, "service-pin-no-display")
        self.elevation("allow")
        # Cancel in the helper's window: nothing changes.
        self.click("[data-action='host-pin']")
        window = self.helper_window("Change the ZV service PIN")
        self.ui.shot_root("service-pin-window")
        self.xclick(window, 270, 136)
        self.wait_message("Cancelled", 30, "the PIN change cancelled")
        self.assertEqual(self.config_text(), before_pin)
        self.ui.shot(self.d, "service-pin-cancelled")
        # The new PIN typed twice and OK.
        self.click("[data-action='host-pin']")
        self.new_service_pin(self.helper_window("Change the ZV service PIN"), viewer, "service-pin")

    def test_the_helper_lists_each_change_as_was_and_will_be(self):
        self.open_loaded("host-sound")
        values = self.ui.invoke(self.d, "host_settings", {"mode": "service"})["value"]["values"]

        def shown(v):  # as the helper words a current value
            return "\u2014" if v is None else v if isinstance(v, str) else json.dumps(v)
        audio = values.get("audio.enabled") is not False
        clip = "to_client" if values.get("clipboard.direction") != "to_client" else "to_host"
        files = "off" if values.get("files.direction") != "off" else "both"
        self.click("[data-host-setting='audio.enabled']")
        self.choose("[data-host-setting='clipboard.direction']", clip)
        self.choose("[data-host-setting='files.direction']", files)
        wait_until(lambda: self.count("[data-edited]") == 3, 10, "three edits marked")
        self.ui.shot(self.d, "service-three-edits")
        lines = [f"audio.enabled:  {shown(values.get('audio.enabled'))}  \u2192  {json.dumps(not audio)}",
                 f"clipboard.direction:  {shown(values.get('clipboard.direction'))}  \u2192  {clip}",
                 f"files.direction:  {shown(values.get('files.direction'))}  \u2192  {files}"]
        want = ["The ZV-Host service restarts right after «Apply» so that the new values take effect; "
                "the current session is dropped.", "", "Apply the changes to the ZV host settings?", ""] + lines
        before, (_, pid) = self.config_text(), self.machine.status()

        # The window lists each change in key order; Cancel there writes nothing and the edits
        # stay staged in the page.
        self.elevation("allow")
        self.click("[data-action='host-settings-apply']")
        window = self.helper_window("ZV host settings")
        self.ui.shot_root("helper-was-will-be")
        self.assertEqual(self.copied_text(window).rstrip("\n").split("\n"), want)
        self.ui.shot_root("helper-was-will-be-selected")
        self.xclick(window, *self.box_button(window, 1))
        self.gone(window)
        self.wait_message("Cancelled: nothing was changed", 30, "cancelled")
        self.assertEqual(self.count("[data-edited]"), 3)
        self.assertEqual(self.config_text(), before)
        self.assertEqual(self.machine.status(), (4, pid))
        self.in_themes("service-helper-cancelled")

        # Again, and OK: written, the service restarted, the page shows the new values unmarked.
        self.click("[data-action='host-settings-apply']")
        window = self.helper_window("ZV host settings")
        self.assertEqual(self.copied_text(window).rstrip("\n").split("\n"), want)
        self.xclick(window, *self.box_button(window, 0))
        self.gone(window)
        self.wait_message("Applied, the service has been restarted", 120, "applied")
        self.machine.wait_state(4)
        self.assertNotEqual(self.machine.status()[1], pid, "the service was restarted")
        with open(self.config, "rb") as f:
            config = tomllib.load(f)
        self.assertEqual((config["audio"]["enabled"], config["clipboard"]["direction"], config["files"]["direction"]),
                         (not audio, clip, files))
        self.assertEqual(self.count("[data-edited]"), 0)
        self.assertEqual(self.js("return document.querySelector(\"[data-host-setting='files.direction']\").value;"), files)
        self.in_themes("service-helper-applied")


class ServerFollowsToBothHosts(WindowActions, ServiceWithElevation):
    """A new rendezvous server saved on "Startup and network" while the service and the app mode
    both use the old one: client.toml first, then the service through the administrator helper
    and its confirmation window, then the app mode's host.toml; the status names both."""

    SESSION = "server-follow-both"
    OLD = "old.example.net:7301"
    NEW = "new.example.net:7301"

    @classmethod
    def prepare(cls):
        cls.config = os.path.join(cls.machine.data, "config.toml")
        text = open(cls.config).read() if os.path.exists(cls.config) else ""
        assert "[rendezvous]" not in text, text
        with open(cls.config, "a") as f:
            f.write(f'\n[rendezvous]\nserver = "{cls.OLD}"\n')
        cls.host_toml = cls.ui.write_user_file("XDG_DATA_HOME", "zv/host.toml",
                                               f'[rendezvous]\nserver = "{cls.OLD}"\n\n[nat]\nport_mapping = false\n')
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml", f'[rendezvous]\nserver = "{cls.OLD}"\n')

    @staticmethod
    def server_of(path):
        with open(path, "rb") as f:
            return tomllib.load(f).get("rendezvous", {}).get("server")

    def test_the_service_then_the_app_mode_follow_the_saved_server(self):
        app = self.start_app({"LANGUAGE": "en"})
        self.d = app.driver
        self.machine.control("start")
        self.machine.wait_state(4)
        self.wait_t1(self.d)
        # The page loads both modes' settings when it is opened from the navigation.
        self.d.get("corvane://app/index.html?screen=3")
        self.wait_for(".set-nav [data-nav='app-launch']", "the navigation", 20)
        self.click(".set-nav [data-nav='app-launch']")
        same = "the same server, changes together with this field"
        for mode in ("service", "app"):
            wait_until(lambda: (self.text(f"[data-server-host='{mode}']") or "").endswith(same), 30,
                       f"the {mode} server line")
        self.type_into("[data-setting='rendezvous.server']", self.NEW)
        self.wait_for("[data-server-follow]", "the service's follow-up note", 10)
        self.ui.shot(self.d, "server-edited")
        self.elevation("allow")
        self.click("[data-action='save-settings']")
        confirm = self.ui.wait_window("^ZV host settings$", 60)
        self.ui.shot_root("helper-confirmation")
        self.ui.xtool("xdotool", "windowfocus", "--sync", str(confirm), check=True)
        self.ui.xtool("xdotool", "key", "Return", check=True)
        status = lambda: self.text("[data-settings-message]") or ""  # noqa: E731
        try:
            wait_until(lambda: "service: " in status() and "app mode: " in status(), 120, "both follow-ups")
        except AssertionError as e:
            raise AssertionError(f"{e}: {status()!r}\n{self.elevation_log()}") from None
        self.assertTrue(status().startswith("Saved. Host server - service: "), status())
        self.assertLess(status().index("service: "), status().index("app mode: "))
        self.ui.shot(self.d, "server-followed-by-both")
        self.assertEqual(self.server_of(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "client.toml")), self.NEW)
        self.assertEqual(self.server_of(self.config), self.NEW)
        self.assertEqual(self.server_of(self.host_toml), self.NEW)
        self.assertIn("script=allow", self.elevation_log())
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
