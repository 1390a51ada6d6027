"""Start, hand-over, close and session end of the real program, without a driver: one Xvfb with a
notification area on the test user's session bus (where a hidden start is shown from), Corvane
started as the test user, its exit codes and its log read as a person's system would."""

import os
import signal
import unittest

from corvane_ui import UiSession, wait_until
from notification_area import NotificationArea


class LifecycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("lifecycle").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        # On the runtime folder's bus, which every start finds.
        cls.area = NotificationArea(cls.ui)

    def assert_exit(self, app, code, timeout=60):
        got = app.wait(timeout)
        self.assertEqual(got, code, app.output()[-4000:])

    def started(self, app):
        socket_path = os.path.join(self.ui.folders["XDG_RUNTIME_DIR"], "corvane", "instance.sock")
        wait_until(lambda: os.path.exists(socket_path) and "Corvane запущен" in self.ui.app_log()
                   or not app.running(), 30, "запуск Corvane")
        self.assertTrue(app.running(), app.output())

    def test_autostart_hidden_then_second_start_shows_it_then_close(self):
        first = self.ui.start(["--autostart"])
        self.started(first)
        self.assertIn("окно_видно=false", self.ui.app_log())
        self.assertEqual(self.ui.windows("^Corvane"), [])
        self.ui.shot_root("autostart-nothing-visible")

        second = self.ui.start([])
        self.assert_exit(second, 0)
        window = self.ui.wait_window("^Corvane$")
        self.ui.wait_painted(window)
        self.assertTrue(first.running())
        self.ui.shot_root("second-start-shows-window")

        # Closing the window (host mode service, role unknown, no viewer) ends the application.
        self.ui.send_delete(window)
        self.assert_exit(first, 0)
        log = self.ui.app_log()
        self.assertIn("выход: завершение приложения", log)
        self.assertIn("Corvane завершён код=0", log)
        self.ui.shot_root("closed")

    def test_session_end_runs_the_exit_path(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                before = self.ui.app_log().count("сеанс пользователя завершается")
                app = self.ui.start(["--autostart", "--other"])  # not exactly --autostart: shown
                self.ui.wait_painted(self.ui.wait_window("^Corvane$", 30))
                self.ui.shot_root(f"before-{sig.name}")
                app.terminate(sig)
                self.assert_exit(app, 0)
                log = self.ui.app_log()
                self.assertEqual(log.count("сеанс пользователя завершается"), before + 1)
                self.assertGreater(log.rfind("выход: завершение приложения"),
                                   log.rfind("сеанс пользователя завершается"))

    def test_the_title_stays_when_the_page_process_ends(self):
        # The window manager shows the window's own name, "Corvane", whatever becomes of its page:
        # the page's process killed, the window is still named so once the program has taken
        # the end in (a second start's hand-over is served by the same main loop after it).
        app = self.ui.start([])
        self.started(app)
        window = self.ui.wait_window("^Corvane$", 30)
        self.ui.wait_painted(window)
        pages = [p for p in self.children_of(app.pid) if self.name_of(p) == "WebKitWebProces"]
        self.assertTrue(pages, "no page process of Corvane")
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not any(os.path.exists(f"/proc/{p}") and self.name_of(p) for p in pages),
                   20, "the page process gone")
        self.assert_exit(self.ui.start([]), 0)
        self.assertEqual(self.ui.xtool("xdotool", "getwindowname", str(window)).strip(), "Corvane")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Corvane"', self.ui.xprop(window, "_NET_WM_NAME"))
        # The shot shows the page the program loaded again, not the window before it drew.
        self.ui.wait_painted(window)
        self.ui.shot_root("page-process-ended")
        app.terminate()
        self.assert_exit(app, 0)

    @staticmethod
    def children_of(pid):
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open(f"/proc/{name}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == pid:
                    found.append(int(name))
        return found

    @staticmethod
    def name_of(pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                return f.read().strip()
        except OSError:
            return ""

    def test_administrative_forms(self):
        # A wrong form ends with 2 and shows nothing; a valid one ends with the helper's code (3
        # for an unelevated process).
        for args, code in [
            (["/HOST-ADMINxyz"], 2),
            (["--host-admin", "pin", "--lang", "de", "x"], 2),
            (["--host-admin", "--host-admin"], 2),
            (["--host-admin", "pin"], 3),
            (["--host-admin", "settings", "--lang", "en"], 3),
            # a language that is not one of the three: the system's, not a wrong form
            (["--host-admin", "pin", "--lang", "EN"], 3),
        ]:
            with self.subTest(args=args):
                app = self.ui.start(args)
                self.assert_exit(app, code)
        self.assertEqual(self.ui.windows("Corvane"), [])
        self.ui.shot_root("administrative-forms-show-nothing")


if __name__ == "__main__":
    unittest.main()
