"""What Corvane remembers, through the real window: app.toml in the test user's
$XDG_CONFIG_HOME/zv, the older client-gui.toml carried over at the first start, and the settings
a later start hands the page."""

import os
import tomllib
import unittest

from corvane_ui import UiSession, wait_until


class SettingsWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("settings").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.config = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "zv")

    def app_toml(self):
        with open(os.path.join(self.config, "app.toml"), "rb") as f:
            return tomllib.load(f)

    def stop(self, app):
        app.terminate()
        code = app.wait()
        self.assertEqual(code, 0, app.output()[-6000:])

    def test_1_first_start_carries_the_older_file_over(self):
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/client-gui.toml",
                                "mode = ' ID '\nid = '123 456 789'\nserver = 'rdv.example'\n"
                                "fingerprint = 'ZV1-OLD'\n")
        app = self.ui.start(env={"LANGUAGE": "en"}, driven=True)
        d = app.driver
        self.ui.shot(d, "first-start")
        settings = self.app_toml()
        self.assertEqual(settings["recent"], [{"mode": "id", "server": "rdv.example",
                                               "id": "123 456 789", "fingerprint": "ZV1-OLD"}])
        self.assertEqual(settings["app"]["theme"], "a")
        init = d.execute_script("return window.__CORVANE_INIT__;")
        self.assertEqual(init["recent"], [{"mode": "id", "server": "rdv.example", "id": "123 456 789",
                                           "fingerprint": "ZV1-OLD"}])
        self.assertEqual((init["theme"], init["language"], init["lang"]), ("a", "auto", "en"))
        self.assertTrue(os.path.exists(os.path.join(self.config, "client-gui.toml")))
        self.stop(app)

    def test_2_a_later_start_hands_the_page_what_app_toml_holds(self):
        # What set_theme "b" and set_language "de" leave in app.toml, beside the carried-over host.
        with open(os.path.join(self.config, "app.toml")) as f:
            text = f.read()
        text = text.replace('theme = "a"\n', 'theme = "b"\nlanguage = "de"\n')
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", text)
        app = self.ui.start(env={"LANGUAGE": "en"}, driven=True)
        d = app.driver
        init = d.execute_script("return window.__CORVANE_INIT__;")
        self.assertEqual((init["theme"], init["language"], init["lang"]), ("b", "de", "de"))
        self.assertEqual(init["i18n"]["lang"], "de")
        self.assertEqual(len(init["recent"]), 1)
        wait_until(lambda: d.execute_script("return document.documentElement.className;") == "v-b",
                   10, "тема b")
        self.ui.shot(d, "theme-b-german")
        self.stop(app)
        # A start changes nothing in the file.
        with open(os.path.join(self.config, "app.toml")) as f:
            self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()
