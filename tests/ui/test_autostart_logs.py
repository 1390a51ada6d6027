"""The settings page's autostart switch and "open logs", in the real window as the test user:
the XDG autostart entry (checked by desktop-file-validate and read back by GLib as a desktop
reads it) and the logs folder handed to a recording xdg-open first on PATH."""

import errno
import os
import shutil
import subprocess
import unittest

from corvane_ui import UiSession, require_tools, wait_until

RECORDER = """#!/bin/sh
# Stands in for the desktop's xdg-open: writes how it was called, one argument a line.
printf '%s\\n' "$#" "$@" > "{out}"
"""


def glib_exec_argv(entry):
    """The Exec of `entry` as argv, read by GLib's key file and shell parser."""
    from gi.repository import GLib

    kf = GLib.KeyFile()
    kf.load_from_file(entry, GLib.KeyFileFlags.NONE)
    ok, argv = GLib.shell_parse_argv(kf.get_string("Desktop Entry", "Exec"))
    assert ok
    return list(argv)


class AutostartCase(unittest.TestCase):
    program_subdir = None  # where the program is copied, under the session's folder
    path_with_xdg_open = True

    @classmethod
    def setUpClass(cls):
        require_tools("desktop-file-validate")
        cls.ui = UiSession(cls.session_name).__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.recorded = os.path.join(cls.ui.folders["TMPDIR"], "xdg-open-args.txt")
        recorder_dir = cls.ui.user_folder("recorder-bin")
        if cls.path_with_xdg_open:
            with open(os.path.join(recorder_dir, "xdg-open"), "w") as f:
                f.write(RECORDER.format(out=cls.recorded))
            os.chmod(os.path.join(recorder_dir, "xdg-open"), 0o755)
            path = recorder_dir + ":/usr/local/bin:/usr/bin:/bin"
        else:
            path = recorder_dir  # nothing there: no xdg-open to start
        program_dir = None
        if cls.program_subdir:
            program_dir = os.path.join(cls.ui.base, cls.program_subdir)
            os.makedirs(program_dir)
            cls.ui.copy_program(cls.ui.bin, program_dir)
            walk = program_dir
            while walk != cls.ui.base:
                os.chmod(walk, 0o755)
                walk = os.path.dirname(walk)
        cls.program = os.path.realpath(os.path.join(program_dir or cls.ui.bin, "Corvane"))
        cls.app = cls.ui.start(env={"PATH": path}, driven=True, program_dir=program_dir)
        cls.d = cls.app.driver
        cls.entry = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "autostart", "corvane.desktop")
        cls.logs = os.path.join(cls.ui.folders["XDG_DATA_HOME"], "zv", "client-logs")

    @classmethod
    def tearDownClass(cls):
        cls.app.terminate()
        code = cls.app.wait()
        assert code == 0, f"Corvane ended with {code}:\n{cls.app.output()[-6000:]}"

    def invoke(self, cmd, args=None):
        return self.ui.invoke(self.d, cmd, args)

    def validate(self):
        r = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("error", (r.stdout + r.stderr).lower())

    def expect_on_for_this_copy(self):
        self.assertEqual(self.invoke("autostart_set", {"on": True}),
                         {"ok": True, "value": {"enabled": True, "stale": False}})
        self.validate()
        self.assertEqual(glib_exec_argv(self.entry), [self.program, "--autostart"])
        with open(self.entry) as f:
            text = f.read()
        self.assertIn("\nType=Application\n", text)
        self.assertIn("\nName=Corvane\n", text)
        self.assertEqual(self.invoke("autostart_status"),
                         {"ok": True, "value": {"enabled": True, "stale": False}})


class AutostartAndLogsTest(AutostartCase):
    session_name = "autostart"

    def test_1_on_validates_and_starts_this_program_hidden(self):
        self.assertEqual(self.invoke("autostart_status"),
                         {"ok": True, "value": {"enabled": False, "stale": False}})
        self.expect_on_for_this_copy()
        with open(self.entry) as f:
            exec_line = [l for l in f.read().splitlines() if l.startswith("Exec=")]
        self.assertEqual(exec_line, ['Exec="' + self.program + '" --autostart'])
        self.ui.shot(self.d, "autostart-on")

    def test_2_an_entry_of_another_copy_is_stale_until_rewritten(self):
        self.ui.write_user_file("XDG_CONFIG_HOME", "autostart/corvane.desktop",
                                '[Desktop Entry]\nType=Application\nName=Corvane\n'
                                'Exec="/opt/old copy/Corvane" --autostart\n', mode=0o644)
        self.assertEqual(self.invoke("autostart_status"),
                         {"ok": True, "value": {"enabled": True, "stale": True}})
        self.ui.shot(self.d, "autostart-stale")
        self.expect_on_for_this_copy()

    def test_3_off_twice(self):
        for _ in range(2):
            self.assertEqual(self.invoke("autostart_set", {"on": False}),
                             {"ok": True, "value": {"enabled": False, "stale": False}})
            self.assertFalse(os.path.exists(self.entry))
        self.ui.shot(self.d, "autostart-off")

    def test_4_a_read_only_autostart_folder_refuses_the_write(self):
        folder = os.path.dirname(self.entry)
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, self.ui.uid, self.ui.gid)
        os.chmod(folder, 0o555)
        try:
            self.assertEqual(self.invoke("autostart_set", {"on": True}),
                             {"ok": False, "error": {"args": {"code": errno.EACCES},
                                                     "key": "autostart.err.write"}})
            self.assertEqual(os.listdir(folder), [])
        finally:
            os.chmod(folder, 0o755)
        self.ui.shot(self.d, "autostart-read-only")

    def test_5_bad_argument(self):
        self.assertEqual(self.invoke("autostart_set", {"on": "yes"}),
                         {"ok": False, "error": "invalid args `on` for command `autostart_set`: "
                                                "invalid type: string \"yes\", expected a boolean"})
        self.assertEqual(self.invoke("autostart_set", {}),
                         {"ok": False, "error": "command autostart_set missing required key on"})
        self.assertFalse(os.path.exists(self.entry))
        self.ui.shot(self.d, "autostart-bad-argument")

    def test_6_open_logs_makes_the_folder_and_hands_it_to_xdg_open(self):
        shutil.rmtree(self.logs)  # the application's own log file lives on, unlinked
        self.assertEqual(self.invoke("open_logs"), {"ok": True, "value": self.logs})
        self.assertTrue(os.path.isdir(self.logs))
        self.assertEqual(os.stat(self.logs).st_uid, self.ui.uid)
        wait_until(lambda: os.path.exists(self.recorded), 10, "вызов xdg-open")
        with open(self.recorded) as f:
            self.assertEqual(f.read().splitlines(), ["1", self.logs])
        self.ui.shot(self.d, "logs-opened")

    def test_7_a_file_in_the_logs_folders_place(self):
        os.remove(self.recorded) if os.path.exists(self.recorded) else None
        shutil.rmtree(self.logs)
        with open(self.logs, "w") as f:
            f.write("not a folder")
        try:
            got = self.invoke("open_logs")
            self.assertFalse(got["ok"])
            self.assertEqual(got["error"]["key"], "sess.err.logs_create")
            self.assertEqual(got["error"]["args"]["path"], self.logs)
            self.assertTrue(got["error"]["args"]["error"].endswith(")"), got)  # "... (os error N)"
            self.assertFalse(os.path.exists(self.recorded))
        finally:
            os.remove(self.logs)
        self.ui.shot(self.d, "logs-blocked")


class AutostartOfAPathWithSpaceAndDollarTest(AutostartCase):
    session_name = "autostart-path"
    program_subdir = "my apps/co$t"
    path_with_xdg_open = False

    def test_round_trip_through_the_escaping(self):
        self.assertIn(" ", self.program)
        self.assertIn("$", self.program)
        self.expect_on_for_this_copy()
        with open(self.entry) as f:
            self.assertIn("co\\\\$t", f.read())
        self.ui.shot(self.d, "autostart-space-dollar")

    def test_no_xdg_open_to_start(self):
        # No program takes the folder: the answer says where it is.
        got = self.invoke("open_logs")
        self.assertFalse(got["ok"])
        self.assertEqual(got["error"], {"key": "sess.err.logs_no_opener",
                                        "args": {"path": self.logs}})
        # The logs page's button says so where a person clicks it.
        index = self.d.execute_script(
            "return window.CorvaScreens.SCREENS.findIndex(function (s) { return s.name === 'app-logs'; }) + 1;")
        self.d.get(f"corvane://app/index.html?screen={index}")
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector(\"[data-action='open-logs']\");"), 20, "страница журналов")
        self.d.find_element("css selector", "[data-action='open-logs']").click()
        said = wait_until(lambda: self.d.execute_script(
            "var e = document.querySelector('[data-logs-error]'); return e && e.textContent;"), 20,
            "где лежат журналы")
        self.assertIn(self.logs, said)
        self.ui.shot(self.d, "logs-no-xdg-open")


if __name__ == "__main__":
    unittest.main()
