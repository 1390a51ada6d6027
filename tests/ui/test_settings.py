"""What Corvane remembers, through the real window: app.toml in the test user's
$XDG_CONFIG_HOME/zv, the older client-gui.toml carried over at the first start, the settings a
later start hands the page, and the hosts list over the viewer's journal known_hosts.toml."""

import json
import os
import tomllib
import unittest

from corvane_ui import DrivenWindowTest, UiSession, wait_until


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

    def test_2_theme_and_language_set_in_the_window_survive_a_restart(self):
        app = self.ui.start(env={"LANGUAGE": "en"}, driven=True)
        d = app.driver
        got = self.ui.invoke(d, "get_state")
        self.assertEqual(got["value"]["recent"], [{"mode": "id", "server": "rdv.example",
                                                   "id": "123 456 789", "fingerprint": "ZV1-OLD"}])
        self.ui.shot(d, "before-theme-and-language")
        self.assertEqual(self.ui.invoke(d, "set_theme", {"theme": "b"}), {"ok": True, "value": "b"})
        got = self.ui.invoke(d, "set_language", {"language": "de"})
        self.assertTrue(got["ok"], got)
        settings = self.app_toml()
        self.assertEqual((settings["app"]["theme"], settings["app"]["language"]), ("b", "de"))
        self.assertEqual(len(settings["recent"]), 1)
        self.stop(app)
        with open(os.path.join(self.config, "app.toml")) as f:
            text = f.read()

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


def fingerprint(byte):
    """The text form of a host key fingerprint whose 20 bytes are all `byte`."""
    alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
    bits = int.from_bytes(bytes([byte]) * 20, "big")
    chars = "".join(alphabet[(bits >> (155 - 5 * i)) & 31] for i in range(32))
    return "ZV1-" + "-".join(chars[i:i + 4] for i in range(0, 32, 4))


class HostsListWindowTest(DrivenWindowTest):
    """list_hosts and forget_host through the page's bridge, on a journal in the form the viewer
    writes it."""

    SESSION = "hosts"
    ENV = {"LANGUAGE": "en"}

    @classmethod
    def prepare(cls):
        cls.config = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "zv")
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/known_hosts.toml",
                               "# Host keys accepted in the viewer.\n# One line per host.\n\n"
                               "[hosts]\n"
                               f'"id:123456789" = "{fingerprint(1)}"\n'
                               f'"10.0.0.5:47989" = "{fingerprint(2)}"\n'
                               f'"ID:0123456789" = "{fingerprint(3)}"\n')
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml",
                               '[app]\ntheme = "a"\n\n'
                               '[[recent]]\nmode = "id"\nserver = "rdv.example"\nid = "123 456 789"\n\n'
                               '[[favorites]]\nmode = "address"\naddress = "10.0.0.5:47989"\nname = "Office"\n\n'
                               '[fingerprint_changed]\n"id:123456789" = "ZV1-SEEN"\n')

    def test_1_list_then_forget(self):
        got = self.ui.invoke(self.d, "list_hosts")
        self.assertTrue(got["ok"], got)
        hosts = got["value"]
        self.ui.shot(self.d, "hosts-listed")
        self.assertEqual([h["key"] for h in hosts], ["10.0.0.5:47989", "id:123456789", "ID:0123456789"])
        office, by_id, other = hosts
        self.assertEqual((office["favorite"], office["trusted"], office["name"], office["fingerprint"]),
                         (True, True, "Office", fingerprint(2)))
        self.assertEqual((by_id["recent"], by_id["trusted"], by_id["fingerprint_changed"], by_id["id"]),
                         (True, True, "ZV1-SEEN", "123 456 789"))
        # "ID:0123456789" is no ID key (the prefix is exact) and no address with a port (too large).
        self.assertEqual((other["mode"], other["address"], other["trusted"]), ("address", "ID:0123456789", True))
        # The members in the order the page receives them (WebDriver hands objects back unordered).
        first = json.loads(self.ui.call(self.d, """window.__CORVANE__.invoke('list_hosts', {})
            .then(function (v) { done(JSON.stringify(v[0])); });"""))
        self.assertEqual(list(first), ["key", "mode", "address", "server", "id", "fingerprint", "trusted",
                                        "recent", "favorite", "name", "pin_saved", "pin_fingerprint",
                                        "fingerprint_changed"])

        got = self.ui.invoke(self.d, "forget_host", {"key": "id:123456789"})
        self.assertTrue(got["ok"], got)
        self.assertEqual([h["key"] for h in got["value"]], ["10.0.0.5:47989", "ID:0123456789"])
        with open(os.path.join(self.config, "known_hosts.toml")) as f:
            journal = f.read()
        self.assertTrue(journal.startswith("# Host keys accepted in the viewer.\n# One line per host.\n"), journal)
        self.assertEqual(tomllib.loads(journal)["hosts"], {"10.0.0.5:47989": fingerprint(2),
                                                           "ID:0123456789": fingerprint(3)})
        with open(os.path.join(self.config, "app.toml"), "rb") as f:
            settings = tomllib.load(f)
        self.assertNotIn("recent", settings)
        self.assertNotIn("fingerprint_changed", settings)
        self.assertEqual(settings["favorites"][0]["name"], "Office")

        got = self.ui.invoke(self.d, "forget_host", {"key": " 10.0.0.5:47989 "})
        self.assertTrue(got["ok"], got)
        # The journal's keys are compared canonically, app.toml's exactly: the favourite stays,
        # no longer trusted.
        self.assertEqual([h["key"] for h in got["value"]], ["10.0.0.5:47989", "ID:0123456789"])
        self.assertEqual((got["value"][0]["favorite"], got["value"][0]["trusted"]), (True, False))
        self.ui.shot(self.d, "hosts-forgotten")

    def test_2_forget_with_a_broken_journal(self):
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/known_hosts.toml", "[hosts\n")
        got = self.ui.invoke(self.d, "forget_host", {"key": "x:1"})
        self.assertFalse(got["ok"])
        self.assertTrue(got["error"].startswith("known_hosts.toml: "), got)
        self.assertEqual(self.ui.invoke(self.d, "forget_host", {}),
                         {"ok": False, "error": "command forget_host missing required key key"})
        listed = self.ui.invoke(self.d, "list_hosts")
        self.assertTrue(listed["ok"])  # the list ignores a journal it cannot read
        self.ui.shot(self.d, "broken-journal")
        with open(os.path.join(self.config, "known_hosts.toml")) as f:
            self.assertEqual(f.read(), "[hosts\n")


if __name__ == "__main__":
    unittest.main()
