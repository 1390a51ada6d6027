"""The host screens as a person uses them, in the real window: "This computer" and the five host
settings pages, clicked through with WebDriver in the three themes. App mode: Corvane runs the
real `zv-host --app-host` from binaries/ on the test user's host.toml (a loopback port, no port
mapping); the host first refuses to start without a PIN, the test stores one with
`zv-host --set-pin` and "Retry" starts it; the probe viewer connects and sends a file, shows in
the clients table with its file note, and "Disconnect" removes it; the settings pages load the
app-mode host's settings and apply through their bar (a listener change restarts the host, a
frame rate goes live). Service mode: the real zv-host --service under zv-service-manager on the
machine's own /run/zv (machine_service.py), its ID in the left card, the probe viewer in its
clients table and "Disconnect" through the service. Every screen visited is saved as a PNG."""

import os
import pwd
import subprocess
import unittest

from corvane_ui import UiSession, WindowActions, require_tools, wait_until
from machine_service import MachineServiceTable
from silent_clipboard_owner import clipboard_owner
from test_app_host import process_gone
from test_host_status import free_udp_port, start_viewer, PIN

THEMES = ("a", "b", "c")
HOST_PAGES = ("host-access", "host-video", "host-sound", "host-network", "host-security")


class HostScreensBase(WindowActions, unittest.TestCase):
    def q(self, selector):
        """Whether the page shows an element for the selector (True or None)."""
        return True if self.present(selector) else None

    def theme(self, letter):
        answer = self.ui.invoke(self.d, "set_theme", {"theme": letter})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.d.execute_script("return document.documentElement.className") == "v-" + letter,
                   10, "тема " + letter)

    def in_themes(self, name):
        """A PNG of the shown screen in each theme, back in theme a."""
        for t in THEMES:
            self.theme(t)
            self.ui.shot(self.d, f"{name}-{t}")
        self.theme("a")

    def viewer_comes_and_goes(self, action, name, send=None):
        """The probe viewer connects to the host on self.port: its row in the clients table, then
        its "Disconnect" (the action of the shown host), which the host closes it with. `send`: a
        file it sends once connected, whose note the table then shows under the viewer's row."""
        viewer = start_viewer(self.port, send=[send] if send else ())
        try:
            self.wait_for("[data-clients] tr[data-client]", "зритель в таблице")
            session = self.d.execute_script("return document.querySelector('tr[data-client]').getAttribute('data-client');")
            if send:
                note = f"[data-clients] tr[data-files-session='{session}']"
                try:
                    self.wait_for(note, "заметка о файле", 60)
                except AssertionError:
                    viewer.kill()
                    raise AssertionError("нет заметки о файле; зритель:\n" + viewer.communicate()[0][-3000:]) from None
                self.assertIn(os.path.basename(send), self.text(note))
                # The note sits right under its viewer's row.
                self.assertTrue(self.js(f"return document.querySelector(\"tr[data-client='{session}']\").nextElementSibling"
                                        f" === document.querySelector(\"{note}\");"))
            self.scroll_to("[data-clients]")
            self.in_themes(name)
            self.click(f"[data-action='{action}'][data-session='{session}']")
            out, _ = viewer.communicate(timeout=60)
            self.assertRegex(out, r"код_закрытия=67\b")
            if send:
                self.assertRegex(out, r"файлы: готово job=\S+ ok=1\b")
            wait_until(lambda: self.count("tr[data-client]") == 0, 30, "зритель ушёл")
            self.assertEqual(self.count("tr[data-files-session]"), 0)
            self.ui.shot(self.d, name + "-disconnected")
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.communicate()

    SENT_BYTES = "отчёт\n".encode() * 2000

    def file_to_send(self, name):
        """A file for the viewer to send, and where the host puts it: the Corvane folder in the
        Downloads folder of the test user's home as the user database names it (removed at the
        end; the home is shared by the tests)."""
        home = pwd.getpwuid(self.ui.uid).pw_dir
        if not os.path.isdir(home):
            self.skipTest(f"у пользователя тестов нет домашней папки {home} (её даёт scripts/setup)")
        name = f"{os.getpid()}-{name}"
        folder = os.path.join(self.ui.base, "to-send")
        os.makedirs(folder, exist_ok=True)
        sent = os.path.join(folder, name)
        with open(sent, "wb") as f:
            f.write(self.SENT_BYTES)
        received = os.path.join(home, "Downloads", "Corvane", name)
        self.addCleanup(lambda: os.path.exists(received) and os.remove(received))
        return sent, received

    def open_tab(self, tab):
        self.click(f"[data-tab='{tab}']")

    def open_page(self, page):
        """Opens a settings page through the navigation; host-network, listed only with
        "Advanced", is opened with it and shown as it is without it."""
        if self.q("[data-settings-page]") is None:
            self.open_tab("settings")
        hidden = self.q(f".set-nav [data-nav='{page}']") is None
        if hidden:
            if self.q("[data-advanced-toggle]") is None:  # a page without the switch
                self.click(".set-nav [data-nav='host-access']")
                self.wait_for("[data-settings-page='host-access']", "host-access")
            self.advanced(True)
        self.click(f".set-nav [data-nav='{page}']")
        self.wait_for(f"[data-settings-page='{page}']", page)
        if hidden:
            self.advanced(False)

    def advanced(self, on):
        if self.d.execute_script("var e = document.querySelector('[data-advanced-toggle]'); return !!(e && e.checked);") != on:
            self.click("[data-advanced-toggle]")
            wait_until(lambda: self.d.execute_script(
                "var e = document.querySelector('[data-advanced-toggle]'); return !!(e && e.checked);") == on, 10, "Advanced")


class HostScreensApp(HostScreensBase):
    @classmethod
    def setUpClass(cls):
        require_tools("xclip")
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-screens-app").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        # No PIN yet, and a port only root may take: once it has a PIN, Corvane starts the host,
        # which cannot listen.
        cls.path = cls.ui.write_user_file(
            "XDG_DATA_HOME", "zv/host.toml",
            '[host]\nlisten = "127.0.0.1:1"\n\n[nat]\nport_mapping = false\n')

    def xclip_out(self):
        """What xclip reads from CLIPBOARD, or None when it gets nothing; "" when its request went
        unanswered (GTK passes over a request that comes as it lets go of the selection): ask
        again."""
        try:
            r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=5,
                               env={"DISPLAY": self.ui.display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        except subprocess.TimeoutExpired:
            return ""
        return r.stdout.decode() if r.returncode == 0 else None

    def listen_on_the_test_port(self):
        with open(self.path) as f:
            text = f.read()
        with open(self.path, "w") as f:
            f.write(text.replace('listen = "127.0.0.1:1"', f'listen = "127.0.0.1:{self.port}"'))

    def set_pin(self):
        host = os.path.join(self.ui.bin, "binaries", "zv-host")
        r = subprocess.run([host, "--set-pin", "--pin-stdin", "--config", self.path], input=PIN + "\n",
                           env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"zv-host --set-pin: {r.returncode}\n{r.stdout}{r.stderr}")
        os.chown(self.path, self.ui.uid, self.ui.gid)

    def app_pid(self):
        return self.d.execute_script("""
            var s = window.__app_states || [], v = s[s.length - 1];
            return v && v.state === 'running' && v.host && v.host.status ? v.host.status.service.pid : null;""")

    def emit(self, event, payload):
        self.ui.call(self.d, "window.__CORVANE__.emit(arguments[0], arguments[1]).then(function () { done(); });",
                     event, payload)

    @staticmethod
    def role(**o):
        r = {"choice": "off", "phase": "off", "off_allowed": True, "app_allowed": True, "unattended_allowed": True,
             "app_start_allowed": True, "reason": None, "message": None}
        r.update(o)
        return r

    def test_role_switch_and_its_steps(self):
        # The program's role record arrives as its host-role event, drawn and clicked as a person
        # does; the switch itself (host_role_set) is the program's, and the test's own records
        # follow the real one (off: no service, the app mode not chosen). The role's 2-s check is
        # left out, so that it neither starts nor stops the app-mode host under the test's records
        # (the role's own test has the real switches).
        app = self.ui.start(env={"LANGUAGE": "en", "ZV_TEST_ROLE_POLL": "off"}, driven=True)
        self.d = app.driver
        self.open_tab("host")
        self.wait_for("[data-host-role='off']", "роль программы")
        self.emit("host-role", self.role(choice="unattended", phase="service_running"))
        self.wait_for("[data-host-role='unattended']", "роль службы")
        self.assertEqual(self.count("[data-host-role-set='unattended'] [data-uac-badge]"), 0)
        self.assertEqual(self.count("[data-host-role-set='app'] [data-uac-badge]"), 1)
        self.in_themes("role-unattended")

        # To the app mode without its PIN: step 1 of 2, the PIN; Cancel closes the steps.
        self.click("[data-host-role-set='app']")
        self.wait_for("[data-role-flow='pin']", "шаг PIN")
        self.assertTrue(self.text("[data-role-flow='pin'] h3").startswith("Step 1 of 2."))
        self.assertEqual(self.text("[data-action='app-host-pin']"), "Save PIN")
        self.in_themes("role-app-pin-step")
        self.click("[data-action='role-flow-cancel']")
        wait_until(lambda: self.q("[data-role-flow]") is None, 10, "шаги закрыты")

        # Unattended again while its service is stopped: the confirmation with its notice.
        self.emit("host-role", self.role(choice="unattended", phase="service_not_running"))
        self.wait_for("[data-role-phase='service_not_running']", "служба не запущена")
        self.click("[data-host-role-set='unattended']")
        self.wait_for("[data-role-flow='confirm'] [data-uac-note]", "подтверждение")
        self.assertEqual(self.text("[data-role-flow='confirm'] h3"), "Start the ZV-Host service again?")
        self.in_themes("role-confirm-again")
        # Continue asks the program for the switch; its failure closes the steps into an alert.
        self.click("[data-action='role-flow-continue']")
        wait_until(lambda: self.q("[data-role-flow]") is None and self.q("[data-role-error]"), 20, "ответ на переключение")
        self.ui.shot(self.d, "role-switch-answer")

        # The app mode chosen but its PIN gone: the PIN step opens by itself, without Cancel.
        self.emit("host-role", self.role(choice="app", phase="app_needs_pin"))
        self.wait_for("[data-role-flow-implicit]", "шаг PIN без нажатия")
        self.assertIsNone(self.q("[data-action='role-flow-cancel']"))
        self.assertEqual(self.text("[data-action='app-host-pin']"), "Save PIN and turn on")
        self.in_themes("role-implicit-pin")
        # The app mode lasts only while Corvane runs: the offer turns on the start at sign-in.
        self.assertIsNotNone(self.q("[data-autostart-offer]"))
        self.click("[data-autostart-offer] [data-action='autostart-on']")
        wait_until(lambda: self.q("[data-autostart-offer]") is None, 10, "автозапуск включён")
        self.assertTrue(os.path.exists(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "autostart", "corvane.desktop")))
        self.ui.shot(self.d, "role-autostart-on")

        # Without a PIN the app-mode host is not started at all.
        refused = self.ui.invoke(self.d, "app_host_start")
        self.assertEqual(refused, {"ok": False, "error": {"key": "err.app_pin_required"}})
        # With one, it fails while the service serves: Retry is disabled with the reason.
        self.set_pin()
        started = self.ui.invoke(self.d, "app_host_start")
        self.assertTrue(started["ok"], started)
        # (The app-mode host's restarts bring the program's own role records in between: the
        # test's record is given again until it is drawn, and again for each theme.)
        blocked = self.role(choice="unattended", phase="service_running", app_start_allowed=False)

        def shown_blocked():
            self.emit("host-role", blocked)
            return self.q("[data-app-host='error'] [data-app-start-blocked]")
        wait_until(shown_blocked, 60, "Retry недоступен")
        self.assertTrue(self.d.execute_script("return document.querySelector(\"[data-action='app-host-start']\").disabled;"))
        for t in THEMES:
            self.theme(t)
            wait_until(shown_blocked, 20, "Retry недоступен")
            self.ui.shot(self.d, f"role-retry-blocked-{t}")
        self.theme("a")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_this_computer_and_the_settings_pages_in_app_mode(self):
        # The app mode is chosen; the role's 2-s check is left out, so that the test starts and
        # stops the app-mode host itself.
        toml = self.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", '[app]\nhost_mode = "app"\n')
        self.addCleanup(os.remove, toml)
        app = self.ui.start(env={"LANGUAGE": "en", "ZV_TEST_SHARE_CLEAR_MS": "2500",
                                 "ZV_TEST_ROLE_POLL": "off"}, driven=True)
        self.d = app.driver
        self.ui.call(self.d, """window.__app_states = [];
            window.__CORVANE__.listen('app-host-status', function (e) { window.__app_states.push(e.payload); })
              .then(function () { done(true); });""")
        self.open_tab("host")
        self.wait_for("[data-host-main]", "экран хоста")
        # The app mode is the chosen role: its card on the left.
        self.wait_for("[data-host-role='app']", "роль режима приложения")
        self.assertIsNotNone(self.q("[data-hm-left='app']"))
        self.in_themes("main-before-start")

        # The host cannot listen on its port: the card shows the error with "Retry".
        self.set_pin()
        started = self.ui.invoke(self.d, "app_host_start")
        self.assertTrue(started["ok"], started)
        self.wait_for("[data-app-host='error']", "хост в ошибке")
        self.assertIsNotNone(self.q("[data-hm-left='app'] [data-host-id-pending]"))
        self.assertFalse(self.d.execute_script("return document.querySelector(\"[data-action='app-host-start']\").disabled;"))
        self.assertTrue(self.text("[data-app-host-message]"), "the host's reason is shown")
        self.in_themes("main-app-error")

        # On a port it may take, "Retry" starts it: its ID in the left card, facts in the app card.
        self.listen_on_the_test_port()
        self.click("[data-action='app-host-start']")
        self.wait_for("[data-app-host='running'] [data-fact='pin']", "хост запущен")
        self.wait_for("[data-hm-left='app'] [data-host-id]", "ID хоста")
        host_id = self.text("[data-hm-left='app'] [data-host-id]")
        self.assertRegex(host_id, r"^[0-9]{3}( [0-9]{3})+$|^[0-9]{1,3}$")
        self.assertEqual(self.text("[data-app-host='running'] [data-fact='pin']"), "Access PIN: set")
        self.assertIsNotNone(self.q("[data-action='app-host-refresh']"))
        self.in_themes("main-app-running")

        # "Share access…" opens the sharing dialog with this host's ID.
        self.click("[data-hm-left='app'] [data-action='share-open']")
        self.wait_for(".modal", "диалог")
        self.assertIn(host_id.replace(" ", ""), self.text(".modal").replace(" ", ""))
        self.ui.shot(self.d, "share-dialog")
        # With the PIN ticked and typed, Copy puts the text with the PIN on CLIPBOARD, and the
        # program takes it away again after its delay (shortened here).
        self.click("[data-share-opt='pin']")
        self.d.find_element("css selector", "[data-share-pin]").send_keys(PIN)
        self.click("[data-share-dialog] [data-action='share-copy']")
        wait_until(lambda: PIN[:3] in (self.xclip_out() or ""), 10, "текст с PIN в CLIPBOARD")
        copied = self.xclip_out()
        self.assertIn(host_id, copied)
        self.ui.shot(self.d, "share-copied-with-pin")
        wait_until(lambda: clipboard_owner(self.ui.display) == 0, 20, "CLIPBOARD очищен")
        self.assertIsNone(self.xclip_out())
        self.click(".modal [data-action='share-close']")

        # A viewer connects and sends a file: its row in the clients table with the file's note;
        # the file is in the Downloads folder of the test user's home.
        sent, received = self.file_to_send("Отчёт за квартал.txt")
        self.viewer_comes_and_goes("app-host-disconnect", "main-viewer", send=sent)
        with open(received, "rb") as f:
            self.assertEqual(f.read(), self.SENT_BYTES)

        # The settings pages of the app-mode host, which the mode follows while it runs.
        for page in HOST_PAGES:
            self.open_page(page)
            if page != "host-security":
                self.assertIsNotNone(self.q("[data-host-settings='app']"))
            if page in ("host-access", "host-video", "host-sound"):
                wait_until(lambda: self.text("[data-host-settings-message]") != "Loading settings...", 30, "настройки загружены")
            self.in_themes(f"{page}-app-loaded")
        self.open_page("host-network")
        self.assertIsNotNone(self.q("[data-network-hidden]"))
        self.advanced(True)
        self.assertIsNone(self.q("[data-network-hidden]"))
        self.in_themes("host-network-app-advanced")

        # The encoder line is the app-mode host's (it has encoded for the viewer).
        self.open_page("host-video")
        self.assertIsNotNone(self.q("[data-encoder-now]"))
        self.assertIsNotNone(self.q("[data-group='openh264']"))
        self.in_themes("host-video-app-advanced")

        # A field emptied: Apply refuses it under its row and sends nothing.
        # (typing stages the edit without a redraw, so the marks show from the next one on)
        self.type_into("[data-host-setting='video.fps']", "", leave=True)
        self.click("[data-action='host-settings-apply']")
        self.wait_for("[data-field-error='video.fps']", "ошибка поля")
        self.assertIsNotNone(self.q("[data-host-row='video.fps'] [data-edited]"))
        self.assertEqual(self.text("[data-field-error='video.fps']"), "enter a value")
        self.assertEqual(self.text("[data-host-settings-message]"), "Fix the marked fields")
        self.scroll_to("[data-host-row='video.fps']")
        self.in_themes("host-video-field-error")
        # Letters in the number field: not a whole number.
        self.type_into("[data-host-setting='video.fps']", "abc", leave=True)
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: self.text("[data-field-error='video.fps']") == "enter a whole number", 10, "не целое число")
        self.scroll_to("[data-host-row='video.fps']")
        self.ui.shot(self.d, "host-video-not-a-number")

        # Only a live key: saved live, the same host process.
        first = self.app_pid()
        self.assertIsNotNone(first)
        self.type_into("[data-host-setting='video.fps']", "24", leave=True)
        self.ui.shot(self.d, "host-video-edited")
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: self.text("[data-host-settings-message]") == "Saved and applied to the running host", 30, "применено вживую")
        self.assertIsNone(self.q("[data-host-row='video.fps'] [data-edited]"))
        self.assertEqual(self.d.execute_script("return document.querySelector(\"[data-host-setting='video.fps']\").value;"), "24")
        self.assertEqual(self.app_pid(), first)
        self.in_themes("host-video-saved-live")
        with open(self.path) as f:
            self.assertRegex(f.read(), r"fps = 24\b")

        # The profile switch stages the quality profile's values; Custom once one is changed.
        self.click("[data-host-profile='quality']")
        wait_until(lambda: self.d.execute_script(
            "return document.querySelector(\"[data-host-profile='quality']\").getAttribute('aria-pressed');") == "true",
            10, "профиль Quality")
        self.assertGreater(self.count("[data-edited]"), 0)
        self.ui.shot(self.d, "host-video-profile-quality")
        self.click("[data-host-profile='medium']")
        wait_until(lambda: self.count("[data-edited]") == 0 or self.d.execute_script(
            "return document.querySelector(\"[data-host-profile='medium']\").getAttribute('aria-pressed');") == "true",
            10, "профиль Balanced")
        self.ui.shot(self.d, "host-video-profile-medium")

        # The listener changed while the host runs: saved, the host restarted.
        self.open_page("host-access")
        other = free_udp_port()
        self.type_into("[data-host-setting='host.listen']", f"127.0.0.1:{other}", leave=True)
        self.in_themes("host-access-edited")
        self.assertIsNotNone(self.q("[data-host-row='host.listen'] [data-edited]"))
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: self.text("[data-host-settings-message]") == "Saved, the host has been restarted", 60, "сохранено и перезапущено")
        wait_until(lambda: self.app_pid() not in (None, first), 60, "новый процесс хоста")
        self.in_themes("host-access-saved-restarted")

        # The service's mode: its settings cannot be loaded while no service runs.
        self.click("[data-host-mode='service']")
        self.wait_for("[data-host-settings='service']", "режим службы")
        wait_until(lambda: self.text("[data-host-settings-message]") not in ("", "Loading settings..."), 30, "ответ службы")
        self.assertIsNotNone(self.q("[data-uac-note]"))
        self.assertIsNotNone(self.q("[data-action='host-pin']"))
        self.assertEqual(self.count("[data-host-pin]"), 0)
        for page in HOST_PAGES:
            self.open_page(page)
            self.in_themes(f"{page}-service-not-loaded")
        self.open_page("host-access")
        self.click("[data-host-mode='app']")
        self.wait_for("[data-host-settings='app']", "режим приложения")

        pid = self.app_pid()
        self.assertTrue(self.ui.invoke(self.d, "app_host_stop")["ok"])
        wait_until(lambda: process_gone(pid), 10, "хост снят")
        self.open_tab("host")
        self.wait_for("[data-host-main]", "экран хоста")
        self.ui.shot(self.d, "main-after-stop")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


class HostScreensService(HostScreensBase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-screens-service").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.port = free_udp_port()
        cls.machine.start_manager({"ZV_AUTH_PIN": PIN, "ZV_NAT_PORT_MAPPING": "false"})
        cls.machine.install(cls.port)

    def test_the_service_on_this_computer(self):
        declines = os.path.join(self.ui.base, "elevate-declines")
        with open(declines, "w") as f:
            f.write("#!/bin/sh\nexit 126\n")
        os.chmod(declines, 0o755)
        app = self.ui.start(env={"LANGUAGE": "en", "ZV_TEST_ELEVATE_WITH": declines}, driven=True)
        self.d = app.driver
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)
        self.open_tab("host")
        self.wait_for("[data-host-main]", "экран хоста")
        # Installed on demand and stopped, the app mode not chosen: nothing accepts connections.
        self.wait_for("[data-host-role='off'] ", "роль выключена")
        self.assertIsNotNone(self.q("[data-hm-left='off']"))
        self.in_themes("service-stopped-role-off")

        self.machine.control("start")
        self.machine.wait_state(4)
        self.wait_for("[data-hm-left='service'] [data-host-id]", "ID службы")
        self.assertRegex(self.text("[data-hm-left='service'] [data-host-id]"), r"^[0-9]{3}( [0-9]{3})+$|^[0-9]{1,3}$")
        self.wait_for("[data-host-service] [data-fact='version']", "сведения службы")
        self.assertEqual(self.text("[data-fact='pin']"), "Access PIN: set")
        self.in_themes("service-running")

        # The service puts a received file in the Downloads folder of the signed-in user.
        sent, received = self.file_to_send("Отчёт службе.txt")
        self.viewer_comes_and_goes("disconnect-client", "service-viewer", send=sent)
        with open(received, "rb") as f:
            self.assertEqual(f.read(), self.SENT_BYTES)

        # "Refresh" asks the service again (`status`); a failure of it, as on a build without
        # that command, shows under the facts and leaves the card as it was.
        self.click("[data-host-service] [data-action='host-refresh']")
        self.ui.shot(self.d, "service-refreshed")
        self.assertIsNotNone(self.q("[data-hm-left='service'] [data-host-id]"))
        self.assertEqual(self.count("[data-host-error]"), self.count("[data-host-service] [data-host-error]"))

        # The service's settings pages while it runs.
        for page in HOST_PAGES:
            self.open_page(page)
            if page in ("host-access", "host-video", "host-sound"):
                wait_until(lambda: self.text("[data-host-settings-message]") != "Loading settings...", 30, "настройки службы")
            self.in_themes(f"{page}-service-loaded")

        # The frame rate alone goes straight to the service, without an administrator prompt.
        self.open_page("host-video")
        self.advanced(False)
        fps = self.d.execute_script("return document.querySelector(\"[data-host-setting='video.fps']\").value;")
        new = "25" if fps != "25" else "26"
        self.type_into("[data-host-setting='video.fps']", new, leave=True)
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: (self.text("[data-host-settings-message]") or "").startswith("Applied"), 30, "применено службой")
        self.assertIsNone(self.q("[data-edited]"))
        # Where the service takes the rate only on a restart, its row says so and the summary
        # at the top offers "Restart the service".
        if self.q("[data-restart-required='video.fps']"):
            self.assertIsNotNone(self.q("[data-restart-summary] [data-action='host-admin-restart']"))
            self.scroll_to("[data-restart-summary]")
            self.ui.shot(self.d, "host-video-service-restart-summary")
        self.scroll_to("[data-host-row='video.fps']")
        self.in_themes("host-video-service-fps-applied")
        with open(os.path.join(self.machine.data, "config.toml")) as f:
            self.assertIn(f"fps = {new}", f.read())

        # Another key needs the administrator helper: the person declines the prompt, the bar
        # says nothing changed and the edits stay staged.
        self.choose("[data-host-setting='video.chroma']", "yuv420")
        self.click("[data-action='host-settings-apply']")
        try:
            wait_until(lambda: self.text("[data-host-settings-message]") == "Cancelled: nothing was changed", 30,
                       "отказ в повышении")
        except AssertionError as e:
            raise AssertionError(f"{e}: {self.text('[data-host-settings-message]')!r}") from None
        self.assertIsNotNone(self.q("[data-host-row='video.chroma'] [data-edited]"))
        self.scroll_to("[data-host-row='video.chroma']")
        self.in_themes("host-video-service-needs-helper")
        self.machine.control("stop")
        self.machine.wait_state(1)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
