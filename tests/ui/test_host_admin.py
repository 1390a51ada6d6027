"""The elevated helper as the application starts it once the user has said yes to elevation:
Corvane --host-admin ACTION --lang L as root, with the invoking user in PKEXEC_UID and that
user's display and runtime folder, against the real service (zv-host --service under zv-service-manager on the
machine's own /run/zv) and the real one-shot zv-host commands. Its GTK windows are driven with
xdotool as a person would (click into a field, type, click a button) and every one of them is
captured. The runs follow each other as a person's would: an action on a missing service,
the installation, unattended access on with a new PIN, a PIN change cancelled, settings that
restart the service, an unreadable plan, unattended access off."""

import hashlib
import json
import os
import subprocess
import time
import unittest

from corvane_ui import UiSession, wait_until
from machine_service import MachineServiceTable

PIN = "123456"
CODEC_LIBRARY = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7"
CODEC_RELEASE = "libopenh264-2.6.0-linux64.8.so"


class HostAdminHelper(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-admin", width=1000, height=700).__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager({"ZV_NAT_PORT_MAPPING": "false"})
        # Root's own home for the root toolkit process (never the user's).
        cls.root_home = os.path.join(cls.ui.base, "root-home")
        os.makedirs(cls.root_home, mode=0o700)
        # The folder the application hands the plan through, as the application makes it in the
        # user's runtime folder.
        cls.handoff = cls.ui.handover_dir()
        os.makedirs(cls.handoff, mode=0o700, exist_ok=True)
        os.chown(cls.handoff, cls.ui.uid, cls.ui.gid)
        os.chmod(cls.handoff, 0o700)
        cls.runs = 0

    # ---- the helper ----
    def helper(self, action, lang="en", as_user=False, extra=None):
        """Starts the helper for `action`; its process and log."""
        type(self).runs += 1
        # The user's runtime folder as the process that asked for the elevation has it (under
        # pkexec the helper reads it there; a root program that starts the helper passes it on).
        env = self.ui.env(dict({"HOME": self.root_home, "PKEXEC_UID": str(self.ui.uid),
                                "ZV_DATA_DIR": self.machine.data, "TMPDIR": None,
                                "XDG_RUNTIME_DIR": self.ui.folders["XDG_RUNTIME_DIR"],
                                "XDG_DATA_HOME": None,
                                "XDG_CONFIG_HOME": None, "XDG_CACHE_HOME": None,
                                # What the helper must drop before its toolkit starts.
                                "GTK_MODULES": "no-such-module", "LD_PRELOAD": ""},
                               **(extra or {})))
        argv = [os.path.join(self.ui.bin, "Corvane"), "--host-admin", action, "--lang", lang]
        return self.ui.popen(argv, env, f"helper-{self.runs}-{action}.log", as_user=as_user)

    def ended(self, process, log, timeout=90):
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.ui.shot_root("helper-still-running")
            raise AssertionError("the helper did not end:\n" + self.text(log))

    @staticmethod
    def text(log):
        with open(log, errors="replace") as f:
            return f.read()

    def window(self, title, process, log, timeout=30):
        def shown():
            if process.poll() is not None:
                raise AssertionError(f"the helper ended with {process.returncode}:\n" +
                                     self.text(log))
            return self.ui.windows("^" + title + "$")
        found = wait_until(shown, timeout, f"window «{title}»")[0]
        self.ui.wait_painted(found)
        return found

    def click(self, window, x, y):
        self.ui.xtool("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1",
                      check=True)

    def type_into(self, window, x, y, text):
        self.click(window, x, y)
        self.ui.xtool("xdotool", "type", "--delay", "20", text, check=True)

    def press(self, window, key):
        self.ui.xtool("xdotool", "windowfocus", "--sync", str(window), check=True)
        self.ui.xtool("xdotool", "key", key, check=True)

    def gone(self, window, timeout=20):
        wait_until(lambda: window not in self.ui.windows(".*"), timeout, "the window closed")

    # ---- the service ----
    def entry(self):
        for name in os.listdir(self.machine.table):
            with open(os.path.join(self.machine.table, name)) as f:
                try:
                    record = json.load(f)
                except ValueError:
                    continue
            if record.get("name") == "ZV-Host":
                return record
        return None

    def config(self):
        path = os.path.join(self.machine.data, "config.toml")
        return open(path).read() if os.path.exists(path) else ""

    # ---- the runs, in a person's order ----
    def test_a_person_installs_opens_changes_and_closes_the_host(self):
        ui = self.ui

        # No display reached the helper: it asks nothing, and its reason is the one line it
        # leaves for the application on its standard error (5, as a helper without its platform).
        p, log = self.helper("pin", extra={"DISPLAY": None})
        self.assertEqual(self.ended(p, log), 5, self.text(log))
        self.assertIn("corvane-host-admin: окно администратора не открыть: дисплей не передан "
                      "(DISPLAY не задан)\n", self.text(log))

        # Nothing installed: a restart is refused in the helper's own box.
        p, log = self.helper("restart")
        box = self.window("Corvane - error", p, log)
        ui.shot_root("restart-not-installed")
        self.assertIn("not installed", ui.xtool("xdotool", "getwindowname", str(box)) + self.text(log))
        self.press(box, "Return")
        self.assertEqual(self.ended(p, log), 10, self.text(log))

        # Installed on demand, with no window at all.
        p, log = self.helper("install")
        self.assertEqual(self.ended(p, log), 0, self.text(log))
        self.assertEqual(self.entry()["start_type"], "demand", self.entry())
        ui.shot_root("installed-no-window")

        # Unattended access: a PIN is asked for, set, and the service runs on its own.
        p, log = self.helper("unattended-on", "en")
        pin = self.window("PIN for unattended access", p, log)
        self.assertEqual(ui.geometry(pin)["WIDTH"], 360)
        self.type_into(pin, 100, 34, PIN)
        self.type_into(pin, 100, 84, PIN)
        ui.shot_root("unattended-pin-typed")

        # A second helper meanwhile ends at once.
        second, second_log = self.helper("restart")
        self.assertEqual(self.ended(second, second_log), 4, self.text(second_log))

        self.click(pin, 90, 136)
        self.assertEqual(self.ended(p, log), 0, self.text(log))
        self.assertEqual(self.entry()["start_type"], "auto", self.entry())
        self.machine.wait_state(4)
        self.assertRegex(self.config(), r'pin_hash = "\S+"')
        ui.shot_root("unattended-on-done")

        # A PIN change in German: different entries keep the window, Cancel ends it.
        before = self.config()
        p, log = self.helper("pin", "de")
        pin = self.window("PIN des ZV-Dienstes ändern", p, log)
        self.type_into(pin, 100, 34, "111111")
        self.type_into(pin, 100, 84, "222222")
        self.click(pin, 90, 136)
        time.sleep(0.5)  # give a wrongly accepted OK the time to close the window
        self.assertIsNone(p.poll(), "different entries closed the window")
        self.assertIn(pin, ui.windows(".*"))
        ui.shot_root("pin-different-entries")
        self.click(pin, 270, 136)
        self.assertEqual(self.ended(p, log), 6, self.text(log))
        self.assertEqual(self.config(), before, "a cancelled change writes nothing")

        # Settings on the running service: the confirmation warns of the restart.
        _, pid_before = self.machine.status()
        plan = os.path.join(self.handoff, "corvane-host-plan.json")
        with open(plan, "w") as f:
            json.dump({"version": 1, "set": {"video.fps": 30, "audio.bitrate_kbps": 96},
                       "unset": []}, f)
        os.chown(plan, ui.uid, ui.gid)
        os.chmod(plan, 0o600)
        p, log = self.helper("settings")
        confirm = self.window("ZV host settings", p, log)
        ui.shot_root("settings-confirmation")
        self.press(confirm, "Return")
        self.assertEqual(self.ended(p, log), 20, self.text(log))
        self.machine.wait_state(4)
        self.assertNotEqual(self.machine.status()[1], pid_before, "the service was restarted")
        self.assertIn("fps = 30", self.config())
        self.assertIn("bitrate_kbps = 96", self.config())

        # The software codec beside the running service's program: the helper checks the staged
        # library first, stops the service, places the file, and starts the service again (20).
        self.codec_runs()

        # The plan gone before the run: its own box, and 5.
        os.unlink(plan)
        p, log = self.helper("settings")
        box = self.window("Corvane - error", p, log)
        ui.shot_root("settings-plan-unreadable")
        self.press(box, "Return")
        self.assertEqual(self.ended(p, log), 5, self.text(log))
        self.assertIn("The settings plan file could not be read", self.text(log))

        # Unattended access off: on demand again, and stopped.
        p, log = self.helper("unattended-off")
        self.assertEqual(self.ended(p, log), 0, self.text(log))
        self.machine.wait_state(1)
        self.assertEqual(self.entry()["start_type"], "demand", self.entry())
        ui.shot_root("unattended-off-done")

    def stage_codec(self, body):
        """The library as the application hands it over, in the user's folder."""
        staged = os.path.join(self.handoff, "corvane-openh264.so")
        with open(staged, "wb") as f:
            f.write(body)
        os.chown(staged, self.ui.uid, self.ui.gid)
        os.chmod(staged, 0o600)

    def codec_runs(self):
        ui = self.ui
        library = os.path.realpath(CODEC_LIBRARY)
        if not os.path.exists(library):
            self.skipTest(f"{CODEC_LIBRARY} (Debian libopenh264-7) is not installed")
        with open(library, "rb") as f:
            body = f.read()
        table = {"ZV_TEST_OPENH264_RELEASE":
                 f"127.0.0.1:1 {len(body)} {hashlib.sha256(body).hexdigest()}"}
        beside = os.path.join(ui.bin, "binaries", CODEC_RELEASE)

        # A staged file that is not the release: refused before the service is touched.
        _, pid = self.machine.status()
        self.stage_codec(body[:-1] + bytes([body[-1] ^ 1]))
        p, log = self.helper("install-openh264", extra=table)
        box = self.window("Corvane - error", p, log)
        ui.shot_root("codec-wrong-digest")
        self.press(box, "Return")
        self.assertEqual(self.ended(p, log), 18, self.text(log))
        self.assertEqual(self.machine.status(), (4, pid), "the service was not touched")
        self.assertFalse(os.path.exists(beside))

        # The release: stopped, placed, started again at once after its stop.
        self.stage_codec(body)
        p, log = self.helper("install-openh264", extra=table)
        self.assertEqual(self.ended(p, log), 20, self.text(log) + self.machine.story())
        self.machine.wait_state(4)
        self.assertNotEqual(self.machine.status()[1], pid, "the service was restarted")
        with open(beside, "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(os.stat(beside).st_uid, 0)
        ui.shot_root("codec-installed-no-window")

        # Removed, the service again restarted.
        _, pid = self.machine.status()
        p, log = self.helper("remove-openh264", extra=table)
        self.assertEqual(self.ended(p, log), 20, self.text(log) + self.machine.story())
        self.machine.wait_state(4)
        self.assertNotEqual(self.machine.status()[1], pid)
        self.assertFalse(os.path.exists(beside))

    def test_the_helper_refuses_an_unprivileged_user(self):
        p, log = self.helper("restart", as_user=True)
        self.assertEqual(self.ended(p, log), 3, self.text(log))


if __name__ == "__main__":
    unittest.main()
