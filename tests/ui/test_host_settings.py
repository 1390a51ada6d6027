"""The host settings commands as the host settings pages call them, through the real window's
bridge. App mode: the test user's host.toml (comments of its own, a loopback port, the PIN
record), the view of it, applies with the app-mode host stopped and while Corvane runs it as its
child (a restart shows as a new process, a live key keeps the process). Service mode: the real
zv-host --service under zv-service-manager on the machine's own /run/zv, Corvane as the user of
the session it serves (level t1): a change of the frame rate alone goes straight to the service,
which writes its config.toml; any other change needs the administrator helper. The test draws each
answer into a corner of the page, so that every PNG shows the step it was taken in."""

import json
import os
import subprocess
import unittest

from corvane_ui import UiSession, wait_until
from machine_service import MachineServiceTable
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
        host = os.path.join(cls.ui.bin, "binaries", "zv-host")
        r = subprocess.run([host, "--set-pin", "--pin-stdin", "--config", cls.path],
                           input=PIN + "\n", env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                           text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"zv-host --set-pin: {r.returncode}\n{r.stdout}{r.stderr}")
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
        app = self.ui.start(driven=True)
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


class HostSettingsService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-settings-service").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager({"ZV_AUTH_PIN": PIN, "ZV_NAT_PORT_MAPPING": "false"})
        cls.machine.install(free_udp_port())

    step = HostSettingsApp.step

    def test_frame_rate_straight_to_the_service(self):
        app = self.ui.start(driven=True)
        d = app.driver
        self.assertTrue(self.ui.call(d, OVERLAY))
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)

        down = self.step(d, "service-stopped", "host_settings", {"mode": "service"})
        self.assertTrue(down["ok"], down)
        self.assertFalse(down["value"]["loaded"])
        self.assertEqual(down["value"]["message"]["key"], "host.settings.service_unavailable")

        self.machine.control("start")
        self.machine.wait_state(4)
        wait_until(lambda: self.ui.invoke(d, "host_status")["value"]["level"] == "t1", 40,
                   "связь со службой на t1")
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

        # Another key needs the administrator helper, which this build does not have.
        helper = self.step(d, "service-needs-helper", "host_settings_apply",
                           {"mode": "service", "form": {"video.fps": 30, "audio.enabled": False}})
        self.assertEqual(helper, {"ok": False, "error": {"key": "err.admin_wait"}})
        empty = self.step(d, "service-empty-form", "host_settings_apply",
                          {"mode": "service", "form": {}})
        self.assertEqual(empty["value"]["message"], {"key": "host.settings.no_changes"})

        refused = self.ui.invoke(d, "host_settings", {"mode": "Service"})
        self.assertFalse(refused["ok"])
        self.assertIn("unknown variant `Service`", json.dumps(refused["error"]))
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
