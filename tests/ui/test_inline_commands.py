"""The commands the dispatcher answers itself and the viewer's settings, through the real
window on the test user's real app.toml, client.toml and known_hosts.toml (read back with
python's tomllib, a TOML reader of its own)."""

import json
import os
import tomllib
import unittest

from corvane_ui import UiSession
from test_settings import fingerprint

APP_TOML = """[app]
theme = "c"
language = "en"

[[recent]]
mode = "address"
address = "10.0.0.9:47989"
server = ""
local_cursor = false

[[recent]]
mode = "id"
id = "123 456 789"
server = "rdv.example"
fingerprint = "ZV1-AAAA"
local_cursor = true
"""


class InlineCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("inline").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.config = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "zv")
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", APP_TOML)
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/known_hosts.toml",
                               f'[hosts]\n"10.0.0.5:47989" = "{fingerprint(4)}"\n')
        cls.app = cls.ui.start(env={"LANGUAGE": "de"}, driven=True)
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        cls.app.terminate()
        code = cls.app.wait()
        assert code == 0, f"Corvane ended with {code}:\n{cls.app.output()[-6000:]}"

    def toml(self, name):
        path = os.path.join(self.config, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return tomllib.load(f)

    def text(self, name):
        path = os.path.join(self.config, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def invoke_text(self, cmd, args):
        """The answer as the page's text (JSON keeps the members in the order they came)."""
        return self.ui.call(self.d, """window.__CORVANE__.invoke(arguments[0], arguments[1]).then(
            function (v) { done(JSON.stringify(v)); }, function (e) { done('!' + JSON.stringify(e)); });""",
                            cmd, args)

    def test_1_state_on_a_seeded_app_toml(self):
        got = self.invoke_text("get_state", {})
        build = self.ui.invoke(self.d, "get_state")["value"]["build"]
        self.assertEqual(got, '{"theme":"c","language":"en","lang":"en","role":null,'
                              '"show_advanced":false,"recent":[{"mode":"address","address":"10.0.0.9:47989"},'
                              '{"mode":"id","server":"rdv.example","id":"123 456 789",'
                              '"fingerprint":"ZV1-AAAA","local_cursor":true}],'
                              f'"platform":"windows","build":"{build}","rendezvous_default":""}}')
        bundle = self.ui.invoke(self.d, "i18n_bundle")["value"]
        self.assertEqual((bundle["language"], bundle["lang"]), ("en", "en"))
        self.assertEqual(list(json.loads(self.invoke_text("i18n_bundle", {}))),
                         ["language", "lang", "strings", "fallback"])
        self.ui.shot(self.d, "state")

    def test_2_language_is_told_before_the_answer(self):
        order = self.ui.call(self.d, """
            var order = [];
            window.__CORVANE__.listen('language-changed', function (e) {
              order.push('event:' + e.payload.lang); }).then(function () {
              window.__CORVANE__.invoke('set_language', {language: 'de'}).then(function (v) {
                order.push('answer:' + v.lang); done(order); }, function (e) { done(['failed', e]); });
            });""")
        self.assertEqual(order, ["event:de", "answer:de"])
        self.assertEqual(self.toml("app.toml")["app"]["language"], "de")
        before = self.text("app.toml")
        self.assertEqual(self.ui.invoke(self.d, "set_language", {"language": "english"}),
                         {"ok": False, "error": "unknown language: english"})
        self.assertEqual(self.text("app.toml"), before)
        got = self.ui.invoke(self.d, "set_language", {"language": " EN "})
        self.assertEqual(got["value"]["lang"], "en")
        self.assertEqual(self.toml("app.toml")["app"]["language"], "en")
        self.ui.shot(self.d, "language-en")

    def test_3_advanced_settings_on_a_read_only_file(self):
        path = os.path.join(self.config, "app.toml")
        os.chmod(self.config, 0o500)
        try:
            got = self.ui.invoke(self.d, "set_show_advanced", {"on": True})
        finally:
            os.chmod(self.config, 0o700)
        self.assertEqual(got, {"ok": True, "value": True})
        self.assertNotIn("show_advanced", self.toml("app.toml")["app"] if os.path.exists(path) else {})
        self.ui.shot(self.d, "advanced-read-only")

    def test_4_favourite_star_twice(self):
        got = self.ui.invoke(self.d, "favorite_toggle", {"key": "10.0.0.5:47989", "on": "yes"})
        self.assertFalse(got["ok"])
        got = self.ui.invoke(self.d, "favorite_toggle", {"key": "10.0.0.5:47989"})
        self.assertTrue(got["ok"], got)
        favs = self.toml("app.toml")["favorites"]
        self.assertEqual(len(favs), 1)
        self.assertEqual((favs[0]["address"], favs[0]["fingerprint"], favs[0].get("name", "")),
                         ("10.0.0.5:47989", fingerprint(4), ""))
        self.assertEqual(favs[0].get("pin", ""), "")
        star = [h for h in got["value"] if h["key"] == "10.0.0.5:47989"][0]
        self.assertTrue(star["favorite"])
        self.ui.shot(self.d, "favourite-added")
        got = self.ui.invoke(self.d, "favorite_toggle", {"key": "10.0.0.5:47989"})
        self.assertTrue(got["ok"], got)
        self.assertNotIn("favorites", self.toml("app.toml"))
        self.assertEqual(self.ui.invoke(self.d, "favorite_toggle", {"key": "nowhere:1"}),
                         {"ok": False, "error": {"key": "fav.err.no_host"}})
        self.ui.shot(self.d, "favourite-removed")

    def test_5_viewer_settings_with_the_panels_keys(self):
        self.assertIsNone(self.text("client.toml"))
        got = self.ui.invoke(self.d, "get_client_settings")
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["value"]["client.present"], "borderless")
        self.assertEqual((got["value"]["app.overlay_panel"], got["value"]["app.overlay_autohide"],
                          got["value"]["app.overlay_hide_delay_ms"]), (True, True, 3000))
        self.assertEqual(len(got["value"]), 27)

        got = self.ui.invoke(self.d, "save_client_settings", {"patch": {"app.overlay_hide_delay_ms": 0}})
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["value"]["app.overlay_hide_delay_ms"], 0)
        self.assertIn("app.overlay_panel", got["value"])
        self.assertEqual(self.toml("app.toml")["app"]["overlay_hide_delay_ms"], 0)
        self.assertIsNone(self.text("client.toml"))
        # Exactly the unsigned 32-bit range of whole numbers. (A page's 2500.0 is the number 2500
        # and goes out as 2500; the fraction written out is refused in the core's tests.)
        got = self.ui.invoke(self.d, "save_client_settings",
                             {"patch": {"app.overlay_hide_delay_ms": 4294967295}})
        self.assertTrue(got["ok"], got)
        for bad in ("4294967296", "-1", "1500.5", '"2500"', "null"):
            before = self.text("app.toml")
            answer = self.ui.call(self.d, """window.__CORVANE__.invoke('save_client_settings',
                {patch: JSON.parse(arguments[0])}).then(function (v) { done({ok: v}); },
                function (e) { done({error: e}); });""", '{"app.overlay_hide_delay_ms": ' + bad + '}')
            self.assertEqual(answer, {"error": {"key": "err.client.delay_int"}}, bad)
            self.assertEqual(self.text("app.toml"), before, bad)
        self.assertEqual(self.ui.invoke(self.d, "save_client_settings",
                                        {"patch": {"app.overlay_autohide": "x", "app.overlay_panel": 1}}),
                         {"ok": False, "error": {"key": "err.client.autohide_bool"}})
        self.assertIsNone(self.text("client.toml"))
        self.assertEqual(self.ui.invoke(self.d, "save_client_settings", {}),
                         {"ok": False, "error": "command save_client_settings missing required key patch"})

        got = self.ui.invoke(self.d, "save_client_settings",
                             {"patch": {"client.chroma": "yuv420", "client.smoothing": "off"}})
        self.assertTrue(got["ok"], got)
        self.assertEqual(self.toml("client.toml")["client"], {"chroma": "yuv420", "smoothing": "off"})
        before = self.text("app.toml")
        got = self.ui.invoke(self.d, "save_client_settings",
                             {"patch": {"client.chroma": None, "client.smoothing": None}})
        self.assertTrue(got["ok"], got)
        self.assertEqual(self.toml("client.toml").get("client", {}), {})
        self.assertEqual(self.text("app.toml"), before)
        self.assertEqual(got["value"]["app.overlay_hide_delay_ms"], 4294967295)
        self.ui.shot(self.d, "viewer-settings")

    def test_6_no_viewer_to_end_or_raise(self):
        self.assertEqual(self.ui.invoke(self.d, "disconnect"), {"ok": True, "value": False})
        self.assertEqual(self.ui.invoke(self.d, "show_stream_window"), {"ok": True, "value": False})
        got = self.ui.invoke(self.d, "session_status")
        self.assertTrue(got["ok"], got)
        self.ui.shot(self.d, "no-viewer")


if __name__ == "__main__":
    unittest.main()
