"""The tray item as a desktop panel shows it: a session bus of the test (dbus-daemon), a
notification area of our own (tests/support/sni-host) that reads the item's title, picture and
dbusmenu menu and clicks its items, and the real window with page listeners."""

import os
import tomllib
import unittest

from corvane_ui import UiSession, wait_until
from notification_area import NotificationArea, picture_of, png_size, shot_picture

IDLE = "This computer does not accept connections"


def shape(items):
    """The menu without the ids: (label, enabled, toggle-state, children)."""
    return [(label, enabled, toggle, shape(children)) for _, label, enabled, toggle, children in items]


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("tray").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.config = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "zv")
        cls.area = NotificationArea(cls.ui)

    def start(self, env=None, driven=True):
        extra = {"LANGUAGE": "en", "DBUS_SESSION_BUS_ADDRESS": self.area.address}
        extra.update(env or {})
        seen = self.area.items_seen()
        app = self.ui.start(env=extra, driven=driven)
        return app, self.area.wait_item(seen)

    def app_toml(self):
        with open(os.path.join(self.config, "app.toml"), "rb") as f:
            return tomllib.load(f)

    def picture(self, item):
        path = picture_of(item)
        self.assertTrue(os.path.exists(path), path)
        return path

    def test_1_menu_theme_access_language_and_quit(self):
        app, item = self.start()
        d = app.driver
        for event in ("theme-changed", "host-access-request", "language-changed"):
            self.ui.listen(d, event)
        wait_until(lambda: item.title() == "Corvane · " + IDLE, 10, "подсказка трея")
        # The access marks are the role's from the start (off here: no service, the app mode not
        # chosen).
        wait_until(lambda: [a[3] for a in item.find("Access to this computer")[4]] == [1, 0, 0], 10,
                   "отметка доступа с самого начала")
        self.assertEqual(shape(item.menu()), [
            (IDLE, False, -1, []),
            ("-", True, -1, []),
            ("Show window", True, -1, []),
            ("Access to this computer", True, -1, [
                ("Off", True, 1, []), ("While the app is open", True, 0, []),
                ("Unattended", True, 0, [])]),
            ("Theme", True, -1, [
                ("A - Dark Arena", True, 1, []), ("B - Studio", True, 0, []),
                ("C - Console", True, 0, [])]),
            ("-", True, -1, []),
            ("Quit", True, -1, []),
        ])
        self.assertEqual(png_size(self.picture(item)), (16, 16))
        shot_picture(self.ui, item, "idle-picture")
        self.ui.shot(d, "idle-page")
        self.ui.shot_root("idle-display")

        # Theme B from the tray: app.toml, the marks, the page's event.
        item.click(item.find("B - Studio")[0])
        wait_until(lambda: self.ui.heard(d, "theme-changed"), 10, "theme-changed")
        self.assertEqual(self.ui.heard(d, "theme-changed")[0]["payload"], "b")
        self.assertEqual(self.app_toml()["app"]["theme"], "b")
        themes = item.find("Theme")[4]
        self.assertEqual([t[3] for t in themes], [0, 1, 0])
        self.ui.shot(d, "theme-b-page")
        self.ui.shot_root("theme-b-display")

        # A theme that is none is not offered; the access items ask the main page.
        item.click(item.find("While the app is open")[0])
        wait_until(lambda: self.ui.heard(d, "host-access-request"), 10, "host-access-request")
        self.assertEqual(self.ui.heard(d, "host-access-request")[0]["payload"], "app")
        # The click's own mark is undone: the real mode decides (off here: no service, the app
        # mode not chosen).
        wait_until(lambda: [a[3] for a in item.find("Access to this computer")[4]] == [1, 0, 0],
                   10, "отметка доступа по настоящей роли")
        self.ui.shot(d, "access-request-page")

        # set_language "de": the page hears it and the tray is relabelled.
        got = self.ui.invoke(d, "set_language", {"language": "de"})
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["value"]["lang"], "de")
        self.assertEqual(self.app_toml()["app"]["language"], "de")
        wait_until(lambda: item.find("Beenden") is not None, 10, "Menü auf Deutsch")
        self.assertEqual([label for _, label, *_ in item.menu()], [
            "Dieser Computer nimmt keine Verbindungen an", "-", "Fenster anzeigen",
            "Zugriff auf diesen Computer", "Design", "-", "Beenden"])
        self.assertEqual([a[1] for a in item.find("Zugriff auf diesen Computer")[4]],
                         ["Aus", "Solange die App geöffnet ist", "Unbeaufsichtigt"])
        self.assertEqual(item.title(), "Corvane · Dieser Computer nimmt keine Verbindungen an")
        self.ui.shot_root("german-display")

        # Quit without viewers ends at once.
        item.click(item.find("Beenden")[0])
        self.assertEqual(app.wait(), 0, app.output()[-4000:])

    def test_2_a_restart_carries_theme_and_language(self):
        app, item = self.start()
        init = app.driver.execute_script("return window.__CORVANE_INIT__;")
        self.assertEqual((init["theme"], init["language"], init["lang"]), ("b", "de", "de"))
        self.assertEqual([t[3] for t in item.find("Design")[4]], [0, 1, 0])
        self.ui.shot(app.driver, "restart-b-de")
        # set_theme from the page goes the same way as the tray's.
        self.ui.listen(app.driver, "theme-changed")
        got = self.ui.invoke(app.driver, "set_theme", {"theme": "d"})
        self.assertEqual(got, {"ok": False, "error": {"key": "err.unknown_theme", "args": {"value": "d"}}})
        got = self.ui.invoke(app.driver, "set_theme", {"theme": "c"})
        self.assertEqual(got, {"ok": True, "value": "c"})
        wait_until(lambda: [t[3] for t in item.find("Design")[4]] == [0, 0, 1], 10, "Design c")
        self.assertEqual(self.ui.heard(app.driver, "theme-changed")[0]["payload"], "c")
        self.assertEqual(self.app_toml()["app"]["theme"], "c")
        self.ui.shot(app.driver, "theme-c")
        item.click(item.find("Beenden")[0])
        self.assertEqual(app.wait(), 0)

    def test_3_a_scaled_display_gets_the_large_picture(self):
        app, item = self.start(env={"GDK_SCALE": "2"}, driven=False)
        wait_until(lambda: item.icon_name(), 10, "картинка трея")
        self.assertEqual(png_size(self.picture(item)), (32, 32))
        shot_picture(self.ui, item, "scaled-picture")
        self.ui.shot_root("scaled-display")
        app.terminate()
        self.assertEqual(app.wait(), 0)

    def test_4_started_hidden_the_tray_shows_the_window(self):
        seen = self.area.items_seen()
        app = self.ui.start(["--autostart"], env={"LANGUAGE": "en",
                                                  "DBUS_SESSION_BUS_ADDRESS": self.area.address})
        item = self.area.wait_item(seen)
        wait_until(lambda: item.title(), 10, "подсказка трея")
        self.assertEqual(self.ui.windows("^Corvane$"), [])
        self.ui.shot_root("hidden-with-tray")
        # The settings of the earlier tests are German now.
        item.click(item.find("Fenster anzeigen")[0])
        window = self.ui.wait_window("^Corvane$")
        self.ui.wait_painted(window)
        self.ui.shot_root("shown-from-tray")
        app.terminate()
        self.assertEqual(app.wait(), 0, app.output()[-4000:])


class LateNotificationAreaTest(unittest.TestCase):
    """A panel that starts after Corvane (autostart at sign-in): the item appears with it."""

    def test_the_item_registers_when_the_area_comes(self):
        with UiSession("tray-late") as ui:
            area = NotificationArea(ui, watcher=False)
            app = ui.start(["--autostart"], env={"LANGUAGE": "en",
                                                 "DBUS_SESSION_BUS_ADDRESS": area.address})
            wait_until(lambda: "Corvane запущен" in ui.app_log(), 20, "Corvane запущен")
            self.assertTrue(app.running(), app.output()[-4000:])
            area.start_watcher()
            item = area.wait_item(1)  # the line after "ready"
            wait_until(lambda: item.title() == "Corvane · " + IDLE, 10, "подсказка трея")
            self.assertEqual(png_size(picture_of(item)), (16, 16))
            shot_picture(ui, item, "late-item-picture")
            ui.shot_root("late-item-display")
            app.terminate()
            self.assertEqual(app.wait(), 0, app.output()[-4000:])


if __name__ == "__main__":
    unittest.main()
