"""The outgoing viewer session through the real window, as the test user: the session's status
as the pages get it, a connect that starts the viewer stand-in against a real host on the same
display (its log, its window), and "open logs" handed to a recording xdg-open."""

import json
import os
import time
import tomllib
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

    def start_host(self, env=None):
        """An interactive host on a desktop of its own with a clock drawn on it: its address and
        key. The viewer's journal starts empty for it (the hosts of earlier tests are gone).
        `env` adds to the host's environment."""
        if os.path.exists(self.journal()):
            os.unlink(self.journal())
        _, address, key = self.ui.start_host(PIN, env=env)
        return address, key

    def journal(self):
        return os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "known_hosts.toml")

    def journal_hosts(self):
        if not os.path.exists(self.journal()):
            return {}
        with open(self.journal(), "rb") as f:
            return tomllib.load(f).get("hosts", {})

    def app_toml(self):
        path = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml")
        with open(path, "rb") as f:
            return tomllib.load(f)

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
        self.addCleanup(app.kill)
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
        self.addCleanup(app.kill)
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

        # The viewer recorded the host's key: the hosts list shows it trusted, the star makes it
        # a favourite with that key, and forgetting it takes it out of the journal and app.toml.
        config = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv")
        listed = self.ui.invoke(d, "list_hosts")["value"]
        host = [h for h in listed if h["key"] == address][0]
        self.assertEqual((host["trusted"], host["fingerprint"]), (True, key))
        starred = self.ui.invoke(d, "favorite_toggle", {"key": address})
        self.assertTrue(starred["ok"], starred)
        self.assertTrue([h for h in starred["value"] if h["key"] == address][0]["favorite"])
        with open(os.path.join(config, "app.toml"), "rb") as f:
            favorites = tomllib.load(f)["favorites"]
        self.assertEqual([(f["address"], f["fingerprint"]) for f in favorites], [(address, key)])
        self.ui.shot(d, "host-starred")
        forgotten = self.ui.invoke(d, "forget_host", {"key": address})
        self.assertTrue(forgotten["ok"], forgotten)
        self.assertEqual([h for h in forgotten["value"] if h["key"] == address], [])
        with open(os.path.join(config, "known_hosts.toml"), "rb") as f:
            self.assertNotIn(address, tomllib.load(f).get("hosts", {}))
        with open(os.path.join(config, "app.toml"), "rb") as f:
            settings = tomllib.load(f)
        self.assertNotIn("favorites", settings)
        self.assertNotIn("recent", settings)
        self.ui.shot(d, "host-forgotten")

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

    def disconnect_and_stop(self, driver, app):
        """Ends the running session as the user does, then the application."""
        self.assertEqual(self.ui.invoke(driver, "disconnect")["value"], True)
        wait_until(lambda: self.status(driver)["state"] == "closed", 30, "конец сеанса")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def statuses(self, driver):
        return [e["payload"] for e in self.ui.heard(driver, "session-status")]

    def test_3_a_session_from_connect_to_disconnect_as_the_pages_hear_it(self):
        address, key = self.start_host()
        sent = os.path.join(self.ui.folders["TMPDIR"], "report.txt")
        with open(sent, "w") as f:
            f.write("r" * 200000)
        os.chown(sent, self.ui.uid, self.ui.gid)
        script = self.ui.write_user_file("TMPDIR", "viewer-script.txt",
                                         "wait 500\nsend_files " + json.dumps([sent]) + "\n", 0o644)
        if os.path.exists(self.record):
            os.unlink(self.record)
        app = self.ui.start(env={"LANGUAGE": "ru", "ZV_TEST_CLIENT_RECORD": self.record,
                                 "ZV_TEST_CLIENT_SCRIPT": script}, driven=True)
        self.addCleanup(app.kill)
        d = app.driver
        for event in ("session-status", "session-telemetry", "session-files"):
            self.ui.listen(d, event)
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: any(s["state"] == "connected" for s in self.statuses(d)), 60,
                   "session-status connected")
        states = [s["state"] for s in self.statuses(d)]
        self.assertEqual(states[0], "connecting")
        self.assertIn("direct", states)
        self.assertLess(states.index("direct"), states.index("connected"))
        connected = next(s for s in self.statuses(d) if s["state"] == "connected")
        self.assertIsInstance(connected["connected_ms"], int)
        wait_until(lambda: self.ui.heard(d, "session-files"), 30, "session-files")
        self.assertEqual(self.ui.heard(d, "session-files")[-1]["payload"][0]["name"], "report.txt")
        # Telemetry each second, and no status event for it.
        wait_until(lambda: len(self.ui.heard(d, "session-telemetry")) >= 1, 10, "телеметрия")
        heard_statuses = len(self.statuses(d))
        heard_telemetry = len(self.ui.heard(d, "session-telemetry"))
        wait_until(lambda: len(self.ui.heard(d, "session-telemetry")) >= heard_telemetry + 2, 10,
                   "ещё две телеметрии")
        self.assertEqual(len(self.statuses(d)), heard_statuses)
        telemetry = self.ui.heard(d, "session-telemetry")[-1]["payload"]
        self.assertEqual(sorted(telemetry), sorted(["rtt_ms", "rx_bps", "fps", "loss_ratio",
                                                    "audio_output_error", "host_audio_missing"]))
        self.ui.shot(d, "session-connected")
        self.ui.shot_root("session-connected-desktop")

        self.assertEqual(self.ui.invoke(d, "disconnect"), {"ok": True, "value": True})
        self.assertEqual(self.ui.invoke(d, "disconnect"), {"ok": True, "value": True})
        wait_until(lambda: self.statuses(d)[-1]["state"] == "closed", 30, "session-status closed")
        last = self.statuses(d)
        self.assertEqual(last[-2]["state"], "closing")
        closed = last[-1]
        self.assertEqual((closed["exit"], closed["user"], closed["text"]), ("clean", True, "Отключено"))
        self.assertEqual(closed["message_key"], "session.exit.user.title")
        self.assertEqual(self.recorded().count("stdin quit"), 1)
        self.ui.shot(d, "session-closed")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_4_a_changed_key_is_marked_until_the_host_connects(self):
        address, key = self.start_host()
        other = "ZV1-7777-7777-7777-7777-7777-7777-7777-7777"
        app = self.ui.start(env={"LANGUAGE": "ru"}, driven=True)
        self.addCleanup(app.kill)
        d = app.driver
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": other}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.status(d)["state"] == "closed", 60, "конец сеанса")
        closed = self.status(d)
        self.assertEqual((closed["exit"], closed["exit_code"]), ("fingerprint_changed", 14))
        self.assertEqual(closed["fingerprint_changed"], {"expected": other, "observed": key})
        app_toml = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml")

        def marks():
            with open(app_toml, "rb") as f:
                return tomllib.load(f).get("fingerprint_changed", {})

        self.assertEqual(marks(), {address: key})
        self.ui.shot(d, "fingerprint-changed")
        # Marked: refused, with the key the host presented, until the user forgets the host.
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertEqual(answer, {"ok": False, "error": {"key": "err.fingerprint_changed",
                                                         "args": {"observed": key}}})
        self.assertTrue(self.ui.invoke(d, "forget_host", {"key": address})["ok"])
        self.assertEqual(marks(), {})
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.status(d)["state"] == "connected", 60, "сеанс подключён")
        self.disconnect_and_stop(d, app)

    def test_5_the_applications_exit_ends_a_viewer_that_ignores_quit(self):
        address, key = self.start_host()
        if os.path.exists(self.record):
            os.unlink(self.record)
        app = self.ui.start(env={"LANGUAGE": "ru", "ZV_TEST_CLIENT_RECORD": self.record,
                                 "ZV_TEST_CLIENT_IGNORE_QUIT": "1"}, driven=True)
        self.addCleanup(app.kill)
        d = app.driver
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.status(d)["state"] == "connected", 60, "сеанс подключён")
        # SIGTERM is the end of the user's session: the viewer gets "quit" and the short grace of
        # that end (2 s), within what a session manager waits, then it is killed.
        start = time.monotonic()
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])
        took = time.monotonic() - start
        self.assertGreaterEqual(took, 1.9, "the viewer gets its grace")
        self.assertLess(took, 9)
        self.assertIn("stdin quit", self.recorded())
        self.assertFalse(any(line.startswith("exit ") for line in self.recorded()),
                         "killed, it wrote no exit of its own")

    def start_recorded(self, **env):
        """Corvane with the viewer's record starting empty."""
        if os.path.exists(self.record):
            os.unlink(self.record)
        app = self.ui.start(env=dict({"LANGUAGE": "ru", "ZV_TEST_CLIENT_RECORD": self.record}, **env),
                            driven=True)
        self.addCleanup(app.kill)
        return app

    def argv_of_last_start(self):
        starts = [line[5:] for line in self.recorded() if line.startswith("argv ")]
        return json.loads(starts[-1]) if starts else None

    def test_6_a_new_host_is_trusted_after_the_viewers_first_attempt(self):
        address, key = self.start_host()
        app = self.start_recorded()
        d = app.driver
        self.ui.listen(d, "session-status")
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.status(d)["trust"] == key, 60, "вопрос о доверии")
        asked = self.status(d)
        self.assertEqual((asked["state"], asked["exit"], asked["exit_code"]),
                         ("closed", "fingerprint", 10))
        self.assertEqual(self.journal_hosts(), {})
        self.ui.shot(d, "trust-asked")
        # Another key is no answer; the question stays.
        wrong = self.ui.invoke(d, "trust_fingerprint", {"fingerprint": key.lower(), "accept": True})
        self.assertEqual(wrong, {"ok": False, "error": {"key": "sess.err.no_pending_fp"}})
        self.assertEqual(self.status(d)["trust"], key)
        answer = self.ui.invoke(d, "trust_fingerprint", {"fingerprint": " " + key + " ",
                                                         "accept": True})
        self.assertTrue(answer["ok"], answer)
        self.assertIsNone(answer["value"]["trust"])
        wait_until(lambda: self.status(d)["state"] == "connected", 60, "сеанс подключён")
        self.assertEqual(self.argv_of_last_start()[:4], ["--connect", address, "--fingerprint", key])
        self.assertEqual(self.journal_hosts(), {address: key})
        self.assertEqual(self.app_toml()["recent"][0]["address"], address)
        self.ui.shot(d, "trust-accepted-connected")
        self.disconnect_and_stop(d, app)

    def test_7_a_changed_key_is_asked_about_before_the_viewer_starts(self):
        address, key = self.start_host()
        old = "ZV1-7777-7777-7777-7777-7777-7777-7777-7777"
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/known_hosts.toml",
                                '[hosts]\n"%s" = "%s"\n' % (address, old))
        app = self.start_recorded()
        d = app.driver
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["replace"], {"expected": old, "observed": key,
                                                      "from_favorite": False, "drops_pin": False,
                                                      "new_host": False})
        self.assertEqual(answer["value"]["state"], "idle")
        self.assertIsNone(self.argv_of_last_start(), "no viewer before the answer")
        self.assertNotIn(PIN, json.dumps(answer))
        self.ui.shot(d, "replace-asked")
        answer = self.ui.invoke(d, "replace_fingerprint", {"fingerprint": " " + key + " ",
                                                           "accept": True})
        self.assertTrue(answer["ok"], answer)
        self.assertIsNone(answer["value"]["replace"])
        wait_until(lambda: self.status(d)["state"] == "connected", 60, "сеанс подключён")
        argv = self.argv_of_last_start()
        self.assertEqual(argv[:7], ["--connect", address, "--fingerprint", key, "--non-interactive",
                                    "--replace-fingerprint", old])
        self.assertEqual(argv[7], "--shell")
        self.assertEqual(self.journal_hosts(), {address: key})
        self.assertEqual(self.app_toml()["recent"][0]["address"], address)
        self.ui.shot(d, "replace-accepted-connected")
        # A second connect while the session runs is busy and changes nothing.
        busy = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                         "fingerprint": old}})
        self.assertEqual(busy, {"ok": False, "error": {"key": "sess.err.busy"}})
        self.assertIsNone(self.status(d)["replace"])
        self.disconnect_and_stop(d, app)


if __name__ == "__main__":
    unittest.main()
