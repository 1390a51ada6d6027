"""The main window as a page sees it: size, bridge, permissions, events, and the walls around
the embedded pages. One Xvfb, one Corvane (German system language), one WebDriver session."""

import json
import unittest

from corvane_ui import DrivenWindowTest, HttpRemote, wait_until


class MainWindowTest(DrivenWindowTest):
    SESSION = "window"
    ENV = {"LANGUAGE": "de"}

    def test_size_and_minimum(self):
        window = self.ui.wait_window("^Corvane$")
        geometry = self.ui.geometry(window)
        self.assertEqual((geometry["WIDTH"], geometry["HEIGHT"]), (1200, 820))
        hints = self.ui.xprop(window, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 960 by 640", hints)
        self.ui.shot_root("main-window")

    def test_version_and_bridge(self):
        version = self.ui.call(self.d, "window.__CORVANE__.version().then(done);")
        self.assertEqual(version, "0.4.33")
        frozen = self.d.execute_script("""
            var b = window.__CORVANE__;
            try { b.invoke = null; } catch (e) {}
            try { window.__CORVANE__ = {}; } catch (e) {}
            return [Object.isFrozen(b), window.__CORVANE__ === b, typeof b.invoke, typeof b.listen,
                    typeof b.emit, typeof b.version];""")
        self.assertEqual(frozen, [True, True, "function", "function", "function", "function"])
        # The window shell asks the bridge for the version and puts it into the window bar.
        wait_until(lambda: self.d.execute_script(
            "var v = document.querySelector('[data-app-version]'); return v && v.textContent;")
            .startswith("0.4.33 ("), 10, "версия в строке окна")
        self.ui.shot(self.d, "bridge-version")

    def test_init_object_before_the_first_script(self):
        init = self.d.execute_script("return window.__CORVANE_INIT__;")
        self.assertEqual(init["language"], "auto")
        self.assertEqual(init["lang"], "de")  # LANGUAGE=de
        self.assertEqual(init["i18n"]["lang"], "de")
        self.assertEqual(init["i18n"]["language"], "auto")
        self.assertIn("admin.dialog.error.caption", init["i18n"]["strings"])
        self.assertEqual(init["role"], None)
        self.assertEqual(init["recent"], [])
        self.assertEqual((init["theme"], init["platform"], init["show_advanced"]), ("a", "windows", False))
        self.assertRegex(init["build"], "^[0-9a-f]{8}$")
        self.assertEqual(sorted(init), ["build", "i18n", "lang", "language", "platform", "recent",
                                        "rendezvous_default", "role", "show_advanced", "theme"])
        self.assertEqual(init["rendezvous_default"], "", "a build that names no rendezvous server")
        frozen = self.d.execute_script("""
            var o = window.__CORVANE_INIT__;
            try { o.theme = 'b'; } catch (e) {}
            try { delete o.lang; } catch (e) {}
            return [Object.isFrozen(o), o.theme, o.lang];""")
        self.assertEqual(frozen, [True, "a", "de"])
        # boot.js takes the init object's theme over the query parameter; had the object not
        # been there when boot.js ran, the page would show theme c.
        self.d.execute_script("window.location.href = 'corvane://app/index.html?theme=c';")
        wait_until(lambda: self.d.current_url.endswith("?theme=c")
                   and self.d.execute_script("return document.readyState") == "complete", 10,
                   "переход с ?theme=c")
        self.assertEqual(self.d.execute_script("return document.documentElement.className;"), "v-a")
        self.assertEqual(self.d.execute_script(
            "return document.documentElement.getAttribute('data-variant');"), "a")
        self.ui.shot(self.d, "init-theme-query-c")
        self.d.execute_script("window.location.href = 'corvane://app/index.html';")
        wait_until(lambda: self.d.current_url.endswith("/index.html")
                   and self.d.execute_script("return document.readyState") == "complete", 10,
                   "возврат")

    def test_refusals(self):
        cases = [
            ("Get_state", "Command Get_state not allowed by ACL"),
            ("get_state ", "Command get_state  not allowed by ACL"),
            ("panel_action", "Command panel_action not allowed by ACL"),
            ("nothing", "Command nothing not allowed by ACL"),
            # A permitted command whose arguments lack what it needs.
            ("host_role_set", "command host_role_set missing required key target"),
        ]
        for cmd, text in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.ui.invoke(self.d, cmd, {}), {"ok": False, "error": text})
        self.ui.shot(self.d, "after-refusals")

    def test_malformed_messages_get_one_rejection_each(self):
        for message in [
            "1",
            "[]",
            json.dumps({"args": {}}),
            json.dumps({"cmd": "get_state", "args": [1]}),
            "{" * 3,
            "[" * 300 + "]" * 300,
            "{\"cmd\":\"\ud800\"}",
        ]:
            with self.subTest(message=message[:20]):
                got = self.ui.post_raw(self.d, message)
                reply = json.loads(got["reply"])
                self.assertFalse(reply["ok"])
                self.assertTrue(reply["error"].startswith("invalid message: ")
                                or reply["error"].startswith("Command "), reply)
        got = self.ui.post_raw(self.d, 42)  # not a text at all
        self.assertFalse(json.loads(got["reply"])["ok"])
        # The page lives on: a call after them is answered as usual.
        got = self.ui.invoke(self.d, "get_state")
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["value"]["platform"], "windows")
        self.ui.shot(self.d, "after-malformed-messages")

    def test_emit_reaches_listeners_by_target(self):
        self.assertEqual(self.ui.listen(self.d, "probe"), "function")
        self.assertEqual(self.ui.listen(self.d, "probe", target="main", store="__main"), "function")
        self.assertEqual(self.ui.listen(self.d, "probe", target="panel", store="__panel"), "function")
        self.ui.call(self.d, "window.__CORVANE__.emit('probe', {n: 1}).then(function () { done(); });")
        self.ui.call(self.d, """window.__CORVANE__.emit('probe', {n: 2}, {target: 'main'})
                                .then(function () { done(); });""")
        self.ui.call(self.d, """window.__CORVANE__.emit('probe', {n: 3}, {target: 'panel'})
                                .then(function () { done(); });""")
        wait_until(lambda: len(self.ui.heard(self.d, "probe")) >= 2, 10, "события")
        self.assertEqual(self.ui.heard(self.d, "probe"),
                         [{"event": "probe", "payload": {"n": 1}}, {"event": "probe", "payload": {"n": 2}}])
        self.assertEqual(self.ui.heard(self.d, "probe", "__main"), [{"event": "probe", "payload": {"n": 2}}])
        self.assertEqual(self.ui.heard(self.d, "probe", "__panel"), [])
        # Unlistening stops the deliveries.
        self.ui.call(self.d, """window.__CORVANE__.listen('gone', function () { window.__gone = 1; })
            .then(function (off) { off(); return window.__CORVANE__.emit('gone', 0); })
            .then(function () { done(); });""")
        self.ui.call(self.d, "window.__CORVANE__.emit('probe', 4).then(function () { done(); });")
        wait_until(lambda: len(self.ui.heard(self.d, "probe")) >= 3, 10, "событие после отписки")
        self.assertIsNone(self.d.execute_script("return window.__gone === undefined ? null : 1;"))
        self.ui.shot(self.d, "after-events")

    def test_remote_stays_unreached(self):
        with HttpRemote(self.ui.base) as remote:
            url = f"http://127.0.0.1:{remote.port}/"
            fetched = self.ui.call(self.d, """fetch(arguments[0]).then(
                function () { done('fetched'); }, function (e) { done('refused'); });""", url)
            self.assertEqual(fetched, "refused")
            opened = self.d.execute_script("return window.open(arguments[0]) === null;", url)
            self.assertTrue(opened)
            self.d.execute_script("window.location.href = arguments[0];", url)
            # An image from outside is refused by the policy too.
            self.ui.call(self.d, """var i = new Image(); i.onerror = function () { done(); };
                                    i.onload = function () { done(); }; i.src = arguments[0];""",
                         url + "x.png")
            self.assertTrue(self.d.current_url.startswith("corvane://app/"), self.d.current_url)
            self.assertEqual(remote.requests(), [])
            self.ui.shot(self.d, "after-refused-loads")

    def test_unknown_path_serves_the_main_page(self):
        self.d.execute_script("window.location.href = 'corvane://app/nothing-here.html';")
        wait_until(lambda: self.d.current_url.endswith("/nothing-here.html")
                   and self.d.execute_script(
                       "var v = document.querySelector('[data-app-version]'); return v && v.textContent;")
                   .startswith("0.4.33"), 10, "главная страница по неизвестному пути")
        self.assertEqual(self.d.title, "Corvane")
        self.ui.shot(self.d, "unknown-path-main-page")
        self.d.execute_script("window.location.href = 'corvane://app/index.html';")
        wait_until(lambda: self.d.current_url.endswith("/index.html")
                   and self.d.execute_script("return document.readyState") == "complete", 10,
                   "возврат")
        self.assertIn("страница не найдена", self.ui.app_log())


if __name__ == "__main__":
    unittest.main()
