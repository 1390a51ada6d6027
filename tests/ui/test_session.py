"""The outgoing viewer session through the real window, as the test user: the session's status
as the pages get it, a connect that starts the viewer stand-in against a real host on the same
display (its log, its window), and "open logs" handed to a recording xdg-open."""

import json
import os
import re
import tempfile
import unittest

from corvane_ui import UiSession, wait_until

PIN = "482913"
RECORDER = """#!/bin/sh
# Stands in for the desktop's xdg-open: writes how it was called, one argument a line.
printf '%s\\n' "$#" "$@" > "{out}"
"""

IDLE = ('{"state":"idle","key":"","path":null,"mode":"address","target":"","text":"Не подключено",'
        '"message_key":"session.not_connected","message_args":{},"connected_ms":null,'
        '"stalled_ms":null,"exit":null,"exit_code":null,"user":false,"trust":null,"replace":null,'
        '"log":null,"contract":null,"video":null,"pointer_captured":null,"overlay":null,'
        '"audio":null,"scale":null,"volume":null,"resolution":null,"client_monitor":null,'
        '"host_display":null,"display_switch":null,"clip_files":null,"telemetry":null,'
        '"files":[],"fingerprint_changed":null}')


class SessionWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("session").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.record = os.path.join(cls.ui.folders["TMPDIR"], "viewer-record.txt")
        cls.opened = os.path.join(cls.ui.folders["TMPDIR"], "xdg-open-args.txt")
        stub = cls.ui.user_folder("stub-bin")
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write(RECORDER.format(out=cls.opened))
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        cls.path = stub + ":/usr/local/bin:/usr/bin:/bin"
        cls.logs = os.path.join(cls.ui.folders["XDG_DATA_HOME"], "zv", "client-logs")

    def start_host(self):
        """An interactive host on a desktop of its own with a clock drawn on it (the test's peer,
        run by the test itself): its address and key."""
        scene = os.environ.get("ZV_TEST_XSCENE")
        if not scene or not os.path.exists(scene):
            self.skipTest("нет программы сцены (ZV_TEST_XSCENE)")
        display = self.ui.start_display(640, 360)
        _, scene_log = self.ui.popen([scene, "--scene", "clock"], {"DISPLAY": display}, "scene.log",
                                     as_user=False)
        wait_until(lambda: "ready" in open(scene_log).read(), 20, "сцена нарисована")
        data = tempfile.mkdtemp(prefix="host-", dir=self.ui.base)
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": display, "HOME": data, "XDG_DATA_HOME": "",
               "ZV_DATA_DIR": data + "/data", "ZV_AUTH_IDENTITY_PATH": data + "/identity-host.key",
               "ZV_LOG_DIR": data + "/logs", "ZV_AUTH_PIN": PIN, "ZV_VIDEO_FPS": "30",
               "ZV_NAT_PORT_MAPPING": "false"}
        host, log = self.ui.popen([os.path.join(self.ui.app_dir, "binaries", "zv-host"), "--listen",
                                   "127.0.0.1:0"], env, "host.log", as_user=False)

        def said():
            with open(log, errors="replace") as f:
                text = f.read()
            listen = re.search(r"zv-host слушает (\S+)", text)
            key = re.search(r"отпечаток ключа хоста: (\S+)", text)
            if host.poll() is not None:
                raise AssertionError("zv-host завершился: " + text[-3000:])
            return (listen.group(1), key.group(1)) if listen and key else None

        return wait_until(said, 60, "адрес и ключ хоста")

    def status(self, driver):
        return self.ui.invoke(driver, "session_status")["value"]

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, errors="replace") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]

    def stop(self, app):
        app.terminate()
        code = app.wait()
        self.assertEqual(code, 0, app.output()[-6000:])

    def text_of(self, driver, cmd, args=None):
        """The answer of `cmd` as the page has it, written back as JSON text (the members keep
        the order they arrived in)."""
        return self.ui.call(driver, """
            window.__CORVANE__.invoke(arguments[0], arguments[1]).then(
              function (v) { done(JSON.stringify(v)); },
              function (e) { done('error: ' + JSON.stringify(e)); });""", cmd, args)

    def test_1_the_idle_status_before_any_session(self):
        app = self.ui.start(env={"LANGUAGE": "ru"}, driven=True)
        d = app.driver
        self.assertEqual(self.text_of(d, "session_status"), IDLE)
        self.assertEqual(json.loads(IDLE)["state"], "idle")
        self.ui.shot(d, "idle")
        self.stop(app)

    def test_2_connect_starts_the_viewer_against_a_real_host(self):
        address, key = self.start_host()
        # The viewer settings ask for a window: both windows then show on the screen.
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml", '[client]\npresent = "windowed"\n')
        app = self.ui.start(env={"LANGUAGE": "ru", "PATH": self.path,
                                 "ZV_TEST_CLIENT_RECORD": self.record}, driven=True)
        d = app.driver
        # The form with a member given twice is refused as the page's text arrives.
        raw = self.ui.post_raw(d, json.dumps({"cmd": "connect", "args": {"request": {}}})
                               .replace('{"request": {}}', '{"request": {"pin": "1", "pin": "2"}}'))
        self.assertEqual(json.loads(raw["reply"]),
                         {"ok": False, "error": "invalid args `request` for command `connect`: "
                                                "duplicate field `pin`"})
        answer = self.ui.invoke(d, "connect", {"request": {"address": " " + address + " ",
                                                           "pin": PIN, "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        first = answer["value"]
        self.assertEqual((first["state"], first["key"], first["target"]), ("connecting", address, address))
        self.assertEqual(os.path.dirname(first["log"]), self.logs)
        self.assertNotIn(PIN, json.dumps(first))
        wait_until(lambda: " CONTRACT=2\n" in open(first["log"], errors="replace").read(), 30,
                   "CONTRACT=2 в логе клиента")
        self.assertRegex(open(first["log"]).read(), r"(?m)^O \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z CONTRACT=2$")
        wait_until(lambda: self.status(d)["state"] == "connected", 60, "сеанс подключён")
        viewer = self.ui.wait_window("^zv-client$", 30)
        self.ui.wait_painted(viewer, 30)
        self.ui.shot(d, "connected")
        self.ui.shot_root("connected-both-windows")
        argv = json.loads(next(line[5:] for line in self.recorded() if line.startswith("argv ")))
        self.assertEqual(argv[:4], ["--connect", address, "--fingerprint", key])
        self.assertEqual(argv[4:8], ["--non-interactive", "--shell", "--present", "windowed"])
        self.assertEqual(argv[8], "--csv")
        self.assertIn("pin present", self.recorded())

        # "Open logs" hands the viewer's log folder to the desktop's file manager.
        opened = self.ui.invoke(d, "open_logs")
        self.assertEqual(opened, {"ok": True, "value": self.logs})
        wait_until(lambda: os.path.exists(self.opened), 10, "вызов xdg-open")
        with open(self.opened) as f:
            self.assertEqual(f.read(), "1\n" + self.logs + "\n")

        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])
        wait_until(lambda: any(line.startswith("exit ") for line in self.recorded()), 30,
                   "конец клиента")


if __name__ == "__main__":
    unittest.main()
