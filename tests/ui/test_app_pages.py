"""The application pages in the real window as the test user: the interface language switched
from its list, the autostart switch writing and removing the XDG autostart entry and the line of
an entry left by another copy, the log folder handed to the desktop's xdg-open, the viewer's log
detail saved to client.toml and a custom filter line kept, the rendezvous server saved and handed
to the app-mode host that used the old one, and the three pages in the three themes."""

import os
import tomllib
import unittest

from selenium.webdriver.support.ui import Select

from corvane_ui import DrivenWindowTest, wait_until
from test_client_pages import SettingsPageActions
from test_session import RECORDER


class AppPagesTest(SettingsPageActions, DrivenWindowTest):
    SESSION = "app-pages"
    ENV = {"LANGUAGE": "en"}

    @classmethod
    def prepare(cls):
        cls.opened = os.path.join(cls.ui.folders["TMPDIR"], "xdg-open-args.txt")
        stub = cls.ui.user_folder("stub-bin")
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write(RECORDER.format(out=cls.opened))
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        cls.ENV = dict(cls.ENV, PATH=stub + ":/usr/local/bin:/usr/bin:/bin")

    def test_1_the_three_pages_in_each_theme(self):
        for letter in ("a", "b", "c"):
            for n, name in ((13, "app-launch"), (14, "app-logs"), (15, "app-about")):
                self.open_page(f"?screen={n}")
                self.theme(letter)
                if name == "app-launch":
                    self.loaded()
                self.ui.shot(self.d, f"{name}-{letter}")
        self.theme("a")

    def test_2_language_switched_from_its_list(self):
        self.open_page("?screen=13")
        for language, title in (("ru", "Запуск и сеть"), ("en", "Startup and network"), ("de", None)):
            self.choose("[data-language]", language)
            if title:
                wait_until(lambda: self.find(".set-title").text == title, 20, "язык " + language)
            else:
                wait_until(lambda: self.js("return document.documentElement.lang") == "de", 20, "язык de")
                self.assertNotEqual(self.find(".set-title").text, "Startup and network")
            self.assertEqual(Select(self.find("[data-language]")).first_selected_option.get_attribute("value"),
                             language)
            self.assertEqual(self.user_config("app.toml")["app"]["language"], language)
            self.ui.shot(self.d, "language-" + language)
        self.choose("[data-language]", "en")
        wait_until(lambda: self.find(".set-title").text == "Startup and network", 20, "язык en")

    def test_3_autostart_on_writes_the_entry_and_off_removes_it(self):
        entry = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "autostart", "corvane.desktop")
        self.open_page("?screen=13")
        wait_until(lambda: self.find("[data-autostart]").is_enabled(), 20, "состояние автозапуска")
        self.assertFalse(self.find("[data-autostart]").is_selected())
        self.click("[data-autostart]")
        wait_until(lambda: os.path.exists(entry), 20, "файл автозапуска")
        with open(entry) as f:
            self.assertIn("--autostart", f.read())
        wait_until(lambda: self.find("[data-autostart]").is_selected(), 10, "включено")
        self.ui.shot(self.d, "autostart-on")
        self.click("[data-autostart]")
        wait_until(lambda: not os.path.exists(entry), 20, "файл автозапуска удалён")
        wait_until(lambda: not self.find("[data-autostart]").is_selected(), 10, "выключено")
        self.ui.shot(self.d, "autostart-off")

    def test_3b_an_entry_of_another_copy_shows_its_line_until_switched_off(self):
        entry = self.ui.write_user_file("XDG_CONFIG_HOME", "autostart/corvane.desktop",
                                        '[Desktop Entry]\nType=Application\nName=Corvane\n'
                                        'Exec="/opt/old copy/Corvane" --autostart\n', mode=0o644)
        self.open_page("?screen=13")
        wait_until(lambda: self.js("return !!document.querySelector('[data-autostart-stale]')"), 20, "устаревшая запись")
        self.assertTrue(self.find("[data-autostart]").is_selected())
        self.painted()
        self.ui.shot(self.d, "autostart-stale")
        self.click("[data-autostart]")
        wait_until(lambda: not os.path.exists(entry), 20, "запись удалена")
        wait_until(lambda: not self.js("return !!document.querySelector('[data-autostart-stale]')"), 10,
                   "строка ушла")

    def test_4_the_rendezvous_server_is_saved(self):
        self.open_page("?screen=13")
        self.loaded()
        field = self.find("[data-setting='rendezvous.server']")
        field.send_keys("rdv.example.net:7301")
        self.save()
        self.wait_saved()
        self.assertEqual(self.user_config("client.toml")["rendezvous"]["server"], "rdv.example.net:7301")
        self.ui.shot(self.d, "server-saved")

    def test_4b_the_log_folder_button_opens_the_viewers_log_folder(self):
        self.open_page("?screen=14")
        self.click("[data-action='open-logs']")
        wait_until(lambda: os.path.exists(self.opened), 10, "вызов xdg-open")
        logs = os.path.join(self.ui.folders["XDG_DATA_HOME"], "zv", "client-logs")
        with open(self.opened) as f:
            self.assertEqual(f.read(), "1\n" + logs + "\n")

    def test_5_log_detail_saved_and_a_custom_line_kept(self):
        self.open_page("?screen=14")
        self.assertFalse(self.js("return !!document.querySelector(\"[data-log-level='client']\")"))
        self.click("[data-advanced-toggle]")
        wait_until(lambda: self.js("return !!document.querySelector(\"[data-log-level='client']\")"), 10, "Advanced")
        self.loaded()
        self.choose("[data-log-level='client']", "debug")
        self.save()
        self.wait_saved()
        self.assertEqual(self.user_config("client.toml")["log"]["filter"], "debug")
        self.ui.shot(self.d, "log-debug-saved")

        self.choose("[data-log-level='client']", "custom")
        wait_until(lambda: self.js("return !!document.querySelector(\"[data-setting='log.filter']\")"), 10, "своя строка")
        self.assertEqual(self.find("[data-setting='log.filter']").get_attribute("value"), "debug")
        from selenium.webdriver.common.keys import Keys
        field = self.find("[data-setting='log.filter']")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("zv=debug,quinn=warn")
        self.save()
        self.wait_saved()
        self.assertEqual(self.user_config("client.toml")["log"]["filter"], "zv=debug,quinn=warn")
        # A later start shows the stored expression as the custom line with its text.
        self.open_page("?screen=14")
        if not self.find("[data-advanced-toggle]").is_selected():
            self.click("[data-advanced-toggle]")
        self.loaded()
        self.assertEqual(Select(self.find("[data-log-level='client']")).first_selected_option.get_attribute("value"),
                         "custom")
        self.assertEqual(self.find("[data-setting='log.filter']").get_attribute("value"), "zv=debug,quinn=warn")
        self.ui.shot(self.d, "log-custom-kept")


class AppModeHostTest(SettingsPageActions, DrivenWindowTest):
    """The pages over the app-mode host's host.toml: a new rendezvous server while host.toml holds
    the old one ("Save" writes client.toml, then hands the server to the app mode, and the status
    names it), and the host log's detail applied and a custom line kept."""

    SESSION = "app-mode-host"
    ENV = {"LANGUAGE": "en"}
    OLD = "old.example.net:7301"
    NEW = "new.example.net:7301"

    @classmethod
    def prepare(cls):
        cls.host_toml = cls.ui.write_user_file("XDG_DATA_HOME", "zv/host.toml",
                                               f'[rendezvous]\nserver = "{cls.OLD}"\n\n[nat]\nport_mapping = false\n')
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml", f'[rendezvous]\nserver = "{cls.OLD}"\n')

    def host_log(self):
        with open(self.host_toml, "rb") as f:
            return tomllib.load(f).get("log", {})

    def host_log_page(self):
        """The logs page from the navigation (which loads the host settings), with Advanced, on
        the app mode's settings."""
        self.open_page("?screen=13")
        self.click(".set-nav [data-nav='app-logs']")
        wait_until(lambda: self.screen() == "app-logs", 10, "app-logs")
        if not self.find("[data-advanced-toggle]").is_selected():
            self.click("[data-advanced-toggle]")
        self.wait_for("[data-group='log-host']", "the host log", 10)
        if not self.present(".host-section[data-host-settings='app']"):
            self.click("[data-group='log-host'] [data-host-mode='app']")
        wait_until(lambda: self.js("var s = document.querySelector(\"[data-host-settings='app'] [data-log-level='host']\");"
                                   " return !!s && !s.closest('fieldset').disabled;") and
                   self.text("[data-host-settings-message]") != "Loading settings...", 30, "the app mode's log settings")

    def test_a_host_log_detail_applied_and_a_custom_line_kept(self):
        self.host_log_page()
        self.assertTrue(self.js("return document.querySelector(\"[data-host-setting='log.dir']\").disabled;"),
                        "the host's log folder is not set from here")
        self.assertEqual(Select(self.find("[data-log-level='host']")).first_selected_option.get_attribute("value"), "info")
        for letter in ("a", "b", "c"):
            self.theme(letter)
            self.scroll_to("[data-group='log-host']")
            self.ui.shot(self.d, f"host-log-{letter}")
        self.theme("a")
        self.choose("[data-log-level='host']", "debug")
        # The level redraws the row: its edit is marked.
        self.wait_for("[data-host-row='log.filter'] [data-edited]", "the edit's mark", 10)
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: self.text("[data-host-settings-message]") == "Saved: applies when the host starts", 30,
                   "the apply's answer")
        self.assertEqual(self.host_log(), {"filter": "debug"})
        self.painted()
        self.ui.shot(self.d, "host-log-debug-applied")

        # "Custom line" stages nothing until typed; the typed line is applied and shown again.
        self.choose("[data-log-level='host']", "custom")
        self.wait_for("[data-host-setting='log.filter']", "the custom line", 10)
        self.assertEqual(self.find("[data-host-setting='log.filter']").get_attribute("value"), "debug")
        self.assertFalse(self.present("[data-host-row='log.filter'] [data-edited]"))
        self.type_into("[data-host-setting='log.filter']", "zv=debug,quinn=warn", leave=True)
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: self.host_log() == {"filter": "zv=debug,quinn=warn"}, 30, "the custom line in host.toml")
        self.host_log_page()
        self.assertEqual(Select(self.find("[data-log-level='host']")).first_selected_option.get_attribute("value"), "custom")
        self.assertEqual(self.find("[data-host-setting='log.filter']").get_attribute("value"), "zv=debug,quinn=warn")
        self.scroll_to("[data-group='log-host']")
        self.ui.shot(self.d, "host-log-custom-kept")
        # The client's own detail is the client's: client.toml holds no host line.
        self.assertNotIn("filter", self.user_config("client.toml").get("log", {}))

    def test_the_app_mode_follows_the_saved_server(self):
        from selenium.webdriver.common.keys import Keys
        d = self.d
        # The page loads the host modes' settings when it is opened from the navigation.
        d.get("corvane://app/index.html?screen=3")
        wait_until(lambda: d.execute_script("return !!document.querySelector(\".set-nav [data-nav='app-launch']\")"), 20,
                   "the navigation")
        d.find_element("css selector", ".set-nav [data-nav='app-launch']").click()
        line = lambda: d.execute_script(
            "var e = document.querySelector(\"[data-server-host='app']\"); return e ? e.textContent : null;")
        wait_until(lambda: (line() or "").endswith("the same server, changes together with this field"), 30,
                   "the app mode's server line")
        self.ui.shot(d, "server-before")
        field = d.find_element("css selector", "[data-setting='rendezvous.server']")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(self.NEW)
        d.find_element("css selector", "[data-action='save-settings']").click()
        status = lambda: d.execute_script("return document.querySelector('[data-settings-message]').textContent;")
        wait_until(lambda: status().startswith("Saved. Host server - "), 60, "the follow-up's note")
        self.assertIn("app mode: ", status())
        self.painted()
        self.ui.shot(d, "server-followed")
        self.assertEqual(self.user_config("client.toml")["rendezvous"]["server"], self.NEW)
        with open(self.host_toml, "rb") as f:
            self.assertEqual(tomllib.load(f)["rendezvous"]["server"], self.NEW)


if __name__ == "__main__":
    unittest.main()
