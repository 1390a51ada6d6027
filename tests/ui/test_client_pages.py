"""The viewer settings pages in the real window as the test user: the four pages in the three
themes before and after the settings arrive, "Save" writing only the changed keys into
client.toml and app.toml, the smoothing slider's number updated in place, a quality profile
staged by a click and saved, a bitrate cap over its bound refused, the developer page's client
settings and its host switch applied to the app mode's host.toml, a refused write shown with the
edit kept, and the saved scale reported by the next session of the viewer stand-in against a
real host."""

import os
import unittest

from selenium.webdriver.support.ui import Select

from corvane_ui import DrivenWindowTest, wait_until

PIN = "246810"
PAGES = ["client-screen", "client-input", "client-sound", "client-quality"]

# The window as the frontend model draws it before the settings have arrived, put into #app as
# the shell does (the data-style values into the elements' style objects).
DRAW_LOADING = """
    var m = CorvaModel.createModel(CorvaScreens, {theme: arguments[0], build: 'a1b2c3d4'});
    m.go(arguments[1]);
    var app = document.getElementById('app');
    app.innerHTML = m.view(Date.now());
    app.querySelectorAll('[data-style]').forEach(function (el) {
      el.style.cssText = el.getAttribute('data-style');
    });
    var bar = app.querySelector('[data-settings-message]');
    return [app.querySelector('[data-client-fields]').disabled, bar && bar.textContent];"""


class SettingsPageActions:
    """What the settings pages' tests do in the window (mixed into a DrivenWindowTest)."""

    def theme(self, letter):
        self.assertTrue(self.ui.invoke(self.d, "set_theme", {"theme": letter})["ok"])
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector('main.v-' + arguments[0])", letter), 10, "тема " + letter)

    def loaded(self):
        """Waits until the client settings have arrived and the page's fields are open."""
        wait_until(lambda: self.d.execute_script(
            "var f = document.querySelector('[data-client-fields]'); return !!f && !f.disabled;"), 20,
            "настройки пришли")

    def status(self):
        return self.d.execute_script(
            "var s = document.querySelector('[data-settings-message]'); return s ? s.textContent : null;")

    def save(self):
        self.click("[data-action='save-settings']")

    def wait_saved(self):
        # "Saved", or "Saved." followed by the notes of host modes that follow a new server.
        try:
            wait_until(lambda: (self.status() or "").startswith("Saved"), 20, "Saved")
        except AssertionError as e:
            raise AssertionError(f"{e}: {self.status()!r}") from None
        self.painted()


class ClientPagesTest(SettingsPageActions, DrivenWindowTest):
    SESSION = "client-pages"
    ENV = {"LANGUAGE": "en"}

    @classmethod
    def prepare(cls):
        # The app-mode host's settings, for the developer page's host group (the host itself
        # never runs here: what is applied waits for its next start).
        cls.host_toml = cls.ui.write_user_file("XDG_DATA_HOME", "zv/host.toml",
                                               '[host]\nlisten = "127.0.0.1:0"\n\n[nat]\nport_mapping = false\n')

    # ---- helpers ----
    def dev_key(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ActionChains(self.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("d") \
            .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()

    def go(self, page):
        self.click(f".set-nav [data-nav='{page}']")
        wait_until(lambda: self.screen() == page, 10, page)

    def advanced(self, on):
        box = self.find("[data-advanced-toggle]")
        if box.is_selected() != on:
            self.click("[data-advanced-toggle]")
        wait_until(lambda: self.find("[data-advanced-toggle]").is_selected() == on, 10, "Advanced")

    # ---- tests ----
    def test_1_each_page_in_each_theme_before_and_after_the_settings_arrive(self):
        for letter in ("a", "b", "c"):
            self.open_page()
            self.theme(letter)
            self.click("[data-tab='settings']")
            wait_until(lambda: self.screen() == "client-screen", 10, "client-screen")
            self.loaded()
            for page in PAGES:
                self.go(page)
                self.loaded()
                self.assertEqual(self.status(), "")
                self.ui.shot(self.d, f"{page}-{letter}")
                disabled, text = self.d.execute_script(DRAW_LOADING, letter, page)
                self.assertEqual((disabled, text), (True, "Loading settings..."), page)
                self.ui.shot(self.d, f"{page}-{letter}-loading")
                self.open_page()
                self.click("[data-tab='settings']")
                self.loaded()
        self.theme("a")

    def test_2_save_writes_only_the_changed_keys_and_the_window_size_row_follows_the_mode(self):
        before_app = self.user_config("app.toml")
        self.open_page("?screen=3")
        self.loaded()
        self.assertFalse(self.d.execute_script("return !!document.querySelector(\"[data-setting='client.window_size']\")"))
        self.choose("[data-setting='client.present']", "windowed")
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector(\"[data-setting='client.window_size']\")"), 10, "размер окна")
        self.ui.shot(self.d, "window-size-row")
        # Back to the borderless window: the row goes at once. A reload drops what was staged.
        self.choose("[data-setting='client.present']", "borderless")
        wait_until(lambda: not self.d.execute_script(
            "return !!document.querySelector(\"[data-setting='client.window_size']\")"), 10, "без размера окна")
        self.open_page("?screen=3")
        self.loaded()
        self.choose("[data-setting='client.scale']", "stretch")
        self.click("[data-setting='app.overlay_autohide']")
        self.save()
        self.wait_saved()
        self.ui.shot(self.d, "client-screen-saved")
        self.assertEqual(self.user_config("client.toml"), {"client": {"scale": "stretch"}})
        after_app = self.user_config("app.toml")
        self.assertIs(after_app["app"]["overlay_autohide"], False)
        changed = {k for k in set(before_app.get("app", {})) | set(after_app["app"])
                   if before_app.get("app", {}).get(k) != after_app["app"].get(k)}
        self.assertEqual(changed, {"overlay_autohide"})

        # A later start shows the saved values.
        self.open_page("?screen=3")
        self.loaded()
        self.assertEqual(Select(self.find("[data-setting='client.scale']")).first_selected_option.get_attribute("value"),
                         "stretch")
        self.assertFalse(self.find("[data-setting='app.overlay_autohide']").is_selected())

    def test_3_smoothing_slider_number_in_place_and_a_profile_saved(self):
        self.open_page("?screen=6")
        self.loaded()
        self.d.execute_script("window.__slider = document.querySelector(\"[data-setting='client.smoothing_max_ms']\");")
        self.d.execute_script("""
            var s = window.__slider; s.value = '70';
            s.dispatchEvent(new Event('input', {bubbles: true}));""")
        wait_until(lambda: self.find("[data-smoothing-value]").text == "70 ms", 10, "70 ms")
        self.assertTrue(self.d.execute_script("return document.contains(window.__slider);"),
                        "the slider is the one being moved, not a redrawn copy")
        self.assertEqual(self.find("[data-profile-custom]").get_attribute("aria-pressed"), "true")
        self.assertFalse(self.find("[data-profile-custom]").is_enabled())
        self.ui.shot(self.d, "smoothing-70-custom")
        self.click("[data-client-profile='quality']")
        wait_until(lambda: self.find("[data-client-profile='quality']").get_attribute("aria-pressed") == "true",
                   10, "профиль quality")
        self.ui.shot(self.d, "profile-quality-staged")
        self.save()
        self.wait_saved()
        client = self.user_config("client.toml")["client"]
        self.assertEqual((client["smoothing_max_ms"], client["allow_tearing"]), (60, False))
        self.ui.shot(self.d, "profile-quality-saved")

    def test_4_a_bitrate_cap_over_its_bound_is_refused_and_an_empty_one_stores_zero(self):
        self.open_page("?screen=6")
        self.loaded()
        self.advanced(True)
        before = self.user_config("client.toml")
        self.type_into("[data-setting='client.max_bitrate_bps']", "1001")
        self.save()
        wait_until(lambda: self.status() == "Video bitrate cap: 0 or 1 to 1000 Mbit/s. Not saved.", 10,
                   "отказ")
        self.painted()
        self.ui.shot(self.d, "bitrate-1001-refused")
        self.assertEqual(self.user_config("client.toml"), before)
        field = self.find("[data-setting='client.max_bitrate_bps']")
        self.assertEqual(field.get_attribute("value"), "1001", "the staged edit stays")
        self.type_into("[data-setting='client.max_bitrate_bps']", "1000")
        self.save()
        self.wait_saved()
        self.assertEqual(self.user_config("client.toml")["client"]["max_bitrate_bps"], 1000000000)
        self.type_into("[data-setting='client.max_bitrate_bps']", "5")
        self.type_into("[data-setting='client.max_bitrate_bps']", "")
        self.save()
        self.wait_saved()
        self.assertEqual(self.user_config("client.toml")["client"].get("max_bitrate_bps", 0), 0)
        self.ui.shot(self.d, "bitrate-saved")
        self.advanced(False)

    def test_5_developer_page_saves_its_client_settings_and_applies_the_hosts(self):
        import tomllib
        self.open_page("?screen=3")
        self.loaded()
        self.assertFalse(self.present("[data-nav-diag]"))
        self.dev_key()
        wait_until(lambda: self.screen() == "dev", 10, "dev")
        self.assertTrue(self.present("[data-nav-diag] [data-nav='dev']"))
        self.assertEqual(self.count("input[type=password], [data-pin], [data-share-pin], [data-host-pin]"), 0)
        self.type_into("[data-setting='rendezvous.relay_override']", "127.0.0.1:7400")
        self.save()
        self.wait_saved()
        self.ui.shot(self.d, "dev-saved")
        self.assertEqual(self.user_config("client.toml")["rendezvous"]["relay_override"], "127.0.0.1:7400")
        self.type_into("[data-setting='rendezvous.relay_override']", "")
        self.save()
        self.wait_saved()
        # An empty override means the relay the rendezvous server suggests.
        self.assertEqual(self.user_config("client.toml").get("rendezvous", {}).get("relay_override", ""), "")

        # The host group opens on the service, which does not run here; then the app mode.
        wait_until(lambda: (self.text("[data-host-settings-message]") or "Loading") != "Loading settings...", 30,
                   "the service's answer")
        self.ui.shot(self.d, "dev-host-service")
        self.click("[data-group='dev-host'] [data-host-mode='app']")
        box = "[data-host-settings='app'] [data-host-setting='transport.nack']"
        wait_until(lambda: self.js("var b = document.querySelector(arguments[0]);"
                                   " return !!b && b.checked && !b.closest('fieldset').disabled;", box), 30,
                   "the app mode's settings")
        self.assertEqual(self.text("[data-host-settings-message]"), "")
        self.assertFalse(self.present("[data-uac-note]"), "the app mode needs no administrator")
        for letter in ("a", "b", "c"):
            self.theme(letter)
            self.ui.shot(self.d, f"dev-host-app-{letter}")
        self.theme("a")
        # The switch stages its value without a redraw; "Apply" sends it.
        self.click(box)
        self.assertFalse(self.js("return document.querySelector(arguments[0]).checked;", box))
        self.click("[data-action='host-settings-apply']")
        wait_until(lambda: self.text("[data-host-settings-message]") == "Saved: applies when the host starts", 30,
                   "the apply's answer")
        self.painted()
        self.ui.shot(self.d, "dev-host-applied")
        self.assertFalse(self.present("[data-host-row='transport.nack'] [data-edited]"))
        self.assertFalse(self.js("return document.querySelector(arguments[0]).checked;", box))
        with open(self.host_toml, "rb") as f:
            written = tomllib.load(f)
        self.assertIs(written["transport"]["nack"], False)
        self.assertEqual(written["nat"], {"port_mapping": False})

        # The keys again: back to "Screen and window", without the item.
        self.dev_key()
        wait_until(lambda: self.screen() == "client-screen", 10, "client-screen")
        self.assertFalse(self.present("[data-nav-diag]"))
        self.assertFalse(self.present(".set-nav [data-nav='dev']"))
        self.ui.shot(self.d, "dev-locked")

    def test_6_the_next_viewer_session_uses_the_saved_scale(self):
        self.assertEqual(self.user_config("client.toml")["client"]["scale"], "stretch")
        _, address, key = self.ui.start_host(PIN)
        self.open_page()
        answer = self.ui.invoke(self.d, "connect", {"request": {"address": address, "pin": PIN,
                                                                "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        log = answer["value"]["log"]
        def session_line():
            with open(log, errors="replace") as f:
                return next((l for l in f.read().splitlines() if " SESSION " in l), None)
        line = wait_until(session_line, 60, "строка SESSION зрителя")
        self.assertIn(" scale=stretch ", line + " ")
        self.ui.shot(self.d, "session-with-saved-scale")
        self.assertEqual(self.ui.invoke(self.d, "disconnect")["value"], True)
        wait_until(lambda: self.ui.invoke(self.d, "session_status")["value"]["state"] == "closed", 30,
                   "конец сеанса")

    def test_7_a_save_that_fails_shows_its_error_and_keeps_the_edit(self):
        folder = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv")
        before = self.user_config("client.toml")
        self.open_page("?screen=4")
        self.loaded()
        self.click("[data-setting='client.local_cursor']")
        # The settings folder closed to the test user: the write is refused.
        mode = os.stat(folder).st_mode & 0o7777
        os.chmod(folder, 0o555)
        try:
            self.save()
            wait_until(lambda: self.status() not in ("", "Saved"), 20, "ошибка записи")
            self.painted()
            self.ui.shot(self.d, "save-refused")
        finally:
            os.chmod(folder, mode)
        self.assertEqual(self.user_config("client.toml"), before)
        self.assertTrue(self.find("[data-setting='client.local_cursor']").is_selected(), "the edit stays staged")
        self.save()
        self.wait_saved()
        self.assertIs(self.user_config("client.toml")["client"]["local_cursor"], True)


if __name__ == "__main__":
    unittest.main()
