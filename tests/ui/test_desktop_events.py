"""Corvane through what a desktop does to it, in the real window under openbox, with the real
app-mode host (`zv-host --app-host` on the test user's host.toml: a loopback port, no port mapping,
no rendezvous, the PIN record `zv-host --set-pin` stores) started by the host role of the app mode,
and the machine's own /run/zv without a service: its page process killed, a desktop without a
notification area, an idle stretch in the log, and the end of the user's session while the host
serves the probe viewer. Each screen the test sees is saved, the display's too where a window of
its own (the question, the minimised window) is the subject."""

import os
import re
import signal
import threading
import time
import unittest

from corvane_ui import (UiSession, WindowActions, children_named, require_tools, stop_process,
                        wait_until)
from machine_service import MachineServiceTable
from notification_area import NotificationArea
from test_app_host import process_gone
from test_host_settings import store_pin
from test_host_status import PIN, free_udp_port, start_viewer


def choose_app_mode(ui, port):
    """The app mode chosen in app.toml, its host on loopback `port` (no port mapping, no
    rendezvous) with the PIN record of PIN."""
    path = ui.write_user_file(
        "XDG_DATA_HOME", "zv/host.toml",
        f'[host]\nlisten = "127.0.0.1:{port}"\n\n[nat]\nport_mapping = false\n\n'
        '[rendezvous]\nenabled = false\n')
    store_pin(ui, path, PIN)
    ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", '[app]\nhost_mode = "app"\n')


def web_processes(pid):
    """The page processes (WebKitWebProcess) of Corvane `pid`."""
    return children_named(pid, "WebKitWebProces")


class DesktopEvents(WindowActions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("openbox", "wmctrl")
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("desktop-events").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        choose_app_mode(cls.ui, cls.port)
        cls.ui.popen(["openbox", "--sm-disable"], {"DISPLAY": cls.ui.display, "HOME": cls.ui.base,
                                                   "PATH": "/usr/bin:/bin"}, "openbox.log",
                     as_user=False)
        wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in cls.ui.xtool(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 20, "openbox запущен")

    def tearDown(self):
        # A test that failed leaves its Corvane's output in the log, and no Corvane behind for
        # the next one (whose start would hand over to it).
        app = getattr(self, "app", None)
        if app is None or not app.running():
            return
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is not None and any(t is self for t, _ in result.failures + result.errors):
            own = "\n".join(l for l in self.ui.app_log().splitlines() if " zv_host: " not in l)
            windows = "\n".join(f"{w}: " + self.ui.xprop(w, "_NET_WM_STATE", "WM_STATE",
                                                          "_NET_WM_WINDOW_TYPE").replace("\n", " ")
                                for w in self.ui.windows(".*", visible_only=False))
            print(f"\n---- вывод Corvane ({self.id()}) ----\n{app.output()[-4000:]}\n"
                  f"---- журнал без строк хоста ----\n{own[-4000:]}\n---- окна ----\n{windows}")
        app.kill()

    # ---- helpers ----
    def reattach(self):
        """A new WebDriver session: the page's end takes the last one with it."""
        self.app._stop_driver()
        self.d = self.ui.attach_driver(self.app)

    def start(self, args=(), env=None, driven=True):
        self.listening_before = self.ui.app_log().count("хост слушает")
        app = self.ui.start(list(args), env={"LANGUAGE": "en", **(env or {})}, driven=driven)
        self.app = app
        self.d = app.driver
        return app

    def app_host_running(self):
        """The pid of this Corvane's app-mode host, once the role has started it and it listens."""
        def running():
            pids = children_named(self.app.pid, "zv-host")
            listening = self.ui.app_log().count("хост слушает") > self.listening_before
            return pids[0] if pids and listening else None
        try:
            return wait_until(running, 60, "хост режима приложения запущен")
        except AssertionError:
            print(self.app.output()[-3000:] + "\nжурнал:\n" + self.ui.app_log()[-6000:])
            raise

    def stop(self, app):
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])
        wait_until(lambda: not children_named(app.pid, "zv-host"), 20, "хост режима приложения ушёл")

    def reloads(self):
        return self.ui.app_log().count("страница загружена заново окно=\"main\"")

    def main_window(self, visible_only=True):
        """The main window: a normal window of the name that the window manager has taken (the
        toolkit's leader window, its unmapped helpers and a question of Corvane's are not)."""
        for w in self.ui.windows("^Corvane$", visible_only):
            props = self.ui.xprop(w, "_NET_WM_WINDOW_TYPE", "WM_STATE")
            if "_NET_WM_WINDOW_TYPE_NORMAL" in props and "WM_STATE(WM_STATE)" in props:
                return w
        return None

    def hidden(self, window):
        return "_NET_WM_STATE_HIDDEN" in self.ui.xprop(window, "_NET_WM_STATE")

    def host_screen_running(self):
        """The host screen shows the app-mode host running (the page asked the program)."""
        self.wait_for("[data-app-host='running']", "хост режима приложения на экране", 60)
        return self.js("return location.search;")

    # ---- the cases ----
    def test_1_a_killed_page_process_comes_back_where_it_was(self):
        app = self.start()
        self.app_host_running()
        self.click("[data-tab='host']")
        search = self.host_screen_running()
        self.assertRegex(search, r"screen=\d+")
        self.ui.shot(self.d, "host-before")
        # The page process catches SIGSEGV for itself: its crash is a SIGKILL here.
        for n in (1, 2):
            pages = wait_until(lambda: web_processes(app.pid), 20, "процесс страницы")
            os.kill(pages[0], signal.SIGKILL)
            wait_until(lambda: self.reloads() == n, 30, f"страница загружена заново ({n})")
            self.reattach()
            self.assertEqual(self.host_screen_running(), search, "the same screen")
            self.ui.shot(self.d, f"host-after-kill-{n}")
        log = self.ui.app_log()
        self.assertIn("процесс страницы завершился окно=\"main\" причина=\"сбой\" за_минуту=2", log)

        # The third within the minute: a question, the window left as it was.
        pages = wait_until(lambda: web_processes(app.pid), 20, "процесс страницы")
        os.kill(pages[0], signal.SIGKILL)
        question = wait_until(lambda: [w for w in self.ui.windows("^Corvane$")
                                       if "_NET_WM_WINDOW_TYPE_DIALOG" in
                                       self.ui.xprop(w, "_NET_WM_WINDOW_TYPE")], 30,
                              "вопрос о странице")[0]
        self.ui.wait_painted(question)
        self.assertEqual(self.reloads(), 2)
        self.ui.shot_root("question-restart-or-quit")
        # Restart is its default answer.
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(question), check=True)
        self.ui.xtool("xdotool", "key", "Return", check=True)
        wait_until(lambda: self.reloads() == 3, 30, "страница после «Restart»")
        self.reattach()
        self.assertEqual(self.host_screen_running(), search)
        self.ui.shot(self.d, "host-after-restart")
        self.assertIn("ответ о странице окно=\"main\" ответ=\"перезапуск\"", self.ui.app_log())
        self.stop(app)

    def test_2_without_a_notification_area_the_window_is_minimised(self):
        area = NotificationArea(self.ui, dunst=True, watcher=False)
        app = self.start(env={"DBUS_SESSION_BUS_ADDRESS": area.address}, driven=False)
        window = wait_until(self.main_window, 60, "окно Corvane")
        self.ui.wait_painted(window)
        self.app_host_running()
        self.ui.shot_root("shown")
        # The app mode keeps the window on a close: minimised, never hidden.
        self.ui.send_delete(window)
        wait_until(lambda: self.hidden(window), 20, "окно свёрнуто")
        self.assertIsNone(self.main_window())
        self.assertTrue(app.running())
        notices = wait_until(area.notifications, 20, "уведомление")
        self.assertEqual(notices[0][0], "Corvane keeps running")
        self.assertIn("no notification area", notices[0][1])
        self.ui.shot_root("closed-minimised")
        # Back from the task bar (its click activates the window).
        self.ui.xtool("wmctrl", "-i", "-a", str(window), check=True)
        wait_until(lambda: self.main_window() == window and not self.hidden(window), 20,
                   "окно снова видно")
        self.ui.wait_painted(window)
        self.ui.shot_root("back-from-the-task-bar")
        # A second close: minimised again, the notice was once.
        self.ui.send_delete(window)
        wait_until(lambda: self.hidden(window), 20, "окно свёрнуто снова")
        self.assertEqual(len(area.notifications()), 1)
        self.assertIn("области уведомлений нет: окно сворачивается вместо скрытия",
                      self.ui.app_log())
        self.stop(app)

        # Started with --autostart: minimised, not hidden.
        app = self.start(["--autostart"], env={"DBUS_SESSION_BUS_ADDRESS": area.address},
                         driven=False)
        window = wait_until(lambda: self.main_window(visible_only=False), 60, "окно Corvane")
        wait_until(lambda: self.hidden(window), 20, "окно запущено свёрнутым")
        self.assertIsNone(self.main_window())
        self.ui.shot_root("autostart-minimised")
        self.ui.xtool("wmctrl", "-i", "-a", str(window), check=True)
        wait_until(lambda: self.main_window() == window, 20, "окно показано")
        self.ui.wait_painted(window)
        self.ui.shot_root("autostart-shown")
        self.stop(app)

    def test_3_idle_writes_no_line_again_and_again(self):
        app = self.start(driven=False)
        self.app_host_running()
        wait_until(lambda: "хост слушает" in self.ui.app_log(), 60, "хост слушает")
        # What start-up writes is done within a few seconds; then 20 s of nothing to do.
        time.sleep(5)
        before = len(self.ui.app_log())
        time.sleep(20)
        idle = self.ui.app_log()[before:]
        lines = [re.sub(r"\d{4}-\d\d-\d\dT[\d:.]+Z", "", l) for l in idle.splitlines()]
        seen = {}
        for line in lines:
            seen[line] = seen.get(line, 0) + 1
        repeated = {line: n for line, n in seen.items() if n > 1}
        self.assertEqual(repeated, {}, idle)
        self.assertNotIn("окно 2 с", idle)
        self.assertNotIn("Управляющий канал службы недоступен", self.ui.app_log(),
                         "no service is installed: no warning about its pipe")
        self.stop(app)

    def test_4_the_session_end_tells_the_hosts_viewer_first(self):
        app = self.start(driven=False)
        host = self.app_host_running()
        viewer, out = connected_viewer(self.port)
        try:
            wait_until(self.main_window, 60, "окно Corvane")
            self.ui.shot_root("viewer-connected")
            # The session manager's end of the session: SIGTERM.
            started = time.monotonic()
            app.terminate(signal.SIGTERM)
            self.assertEqual(app.wait(30), 0, app.output()[-6000:])
            wait_until(lambda: process_gone(host), 10, "хост ушёл")
            self.assertLess(time.monotonic() - started, 5, "both gone within 5 s")
            viewer.wait(30)
        finally:
            stop_process(viewer)
        lines = [l.strip() for l in out.lines if l.strip()]
        story = "\n".join(lines[-20:])
        self.assertTrue(lines and lines[-1].startswith("итог:"), story)
        # Its last words before its summaries: closed by the host, and the host's reason.
        said = [l for l in lines if not l.startswith(("кадры:", "звук:", "итог:"))]
        self.assertRegex(said[-2], r'^закрыто: code=67 reason="[^"]+" by=host$', story)
        self.assertRegex(said[-1], r'^ошибка_хоста: code=67 text="[^"]+"$', story)
        log = self.ui.app_log()
        self.assertLess(log.rfind("сеанс пользователя завершается"),
                        log.rfind("выход: завершение приложения"))
        self.assertEqual(self.ui.windows("^Corvane$", visible_only=False), [])
        self.ui.shot_root("after-session-end")


def connected_viewer(port):
    """The probe viewer of port `port` once the host has it in a session: the process and its
    output lines, read on a thread of their own as they come."""
    viewer = start_viewer(port, seconds=120)
    out = ViewerOutput(viewer)
    try:
        wait_until(lambda: out.connected() or viewer.poll() is not None, 60, "зритель подключён")
    except AssertionError:
        stop_process(viewer)
        raise
    if viewer.poll() is not None:
        raise AssertionError("зритель не вошёл:\n" + "".join(out.lines[-20:]))
    return viewer, out


class ViewerOutput:
    def __init__(self, process):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for line in process.stdout:
            self.lines.append(line)

    def connected(self):
        return any(l.startswith("сессия: активна") for l in self.lines)


if __name__ == "__main__":
    unittest.main()
