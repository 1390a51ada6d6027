"""The pages' skeletons in the real main window: the theme on the root before the first paint, the
three themes' tokens as WebKit computes them, the font faces a text loads, and the window frame
and dialogs drawn by the page scripts in each theme; no policy violation and no console error.
One Xvfb, one Corvane, one WebDriver session."""

import re
import unittest

from corvane_ui import DrivenWindowTest, wait_until

THEMES = {
    "a": ["#111317", "#FF5C39", "16px", "'Space Grotesk','Manrope','Outfit',system-ui,sans-serif"],
    "b": ["#F4F6F8", "#2F6FEB", "18px", "'Outfit','Jost',system-ui,sans-serif"],
    "c": ["#121418", "#E0A33E", "6px", "'JetBrains Mono',ui-monospace,monospace"],
}

SET_THEME = """
    var r = document.documentElement;
    r.className = 'v-' + arguments[0];
    r.setAttribute('data-variant', arguments[0]);"""

# The window as the frontend model draws it, put into #app as the window shell will; the
# data-style values go into the elements' style objects, as the policy wants.
DRAW = """
    var m = CorvaModel.createModel(CorvaScreens, {theme: arguments[0], build: 'a1b2c3d4'});
    m.setAppVersion('0.4.33');
    m.setHost({connected: true, level: 't2', files: [], error: null, status: {
      identity: {device_id: '271951601', fingerprint: 'ZV1-7A3F-22C9-5B10'},
      rendezvous: {state: 'registered', server: 'rdv.example.net:7301', error: null}}});
    m.setHosts([{key: 'id:271951601', mode: 'id', id: '271951601', address: '', server: '',
      fingerprint: 'ZV1-7A3F-22C9-5B10', trusted: true, recent: true, favorite: true,
      name: 'Office', pin_saved: true, pin_fingerprint: 'ZV1-7A3F-22C9-5B10',
      fingerprint_changed: null}]);
    m.setUpdate({supported: true, enabled: true, current: '0.4.33', phase: 'available',
      latest: '0.5.0', notes: '', done: 0, total: 0, error: null, offered: true, ask: null});
    m.go(arguments[1]);
    if (arguments[2] === 'share') m.shareOpen();
    if (arguments[2] === 'fav') m.favOpen('id:271951601');
    if (arguments[2] === 'replace') m.setSession({state: 'closed', replace: {
      expected: 'ZV1-7A3F-22C9-5B10', observed: 'ZV1-0C1D-99AB-4E21', from_favorite: false,
      drops_pin: true, new_host: false}}, 0);
    var app = document.getElementById('app');
    app.innerHTML = m.view(Date.now());
    app.querySelectorAll('[data-style]').forEach(function (el) {
      el.style.cssText = el.getAttribute('data-style');
    });
    return [app.querySelectorAll('[style]').length - app.querySelectorAll('[data-style]').length,
            document.querySelectorAll('.modal').length];"""


class PagesTest(DrivenWindowTest):
    SESSION = "pages"

    def reload(self):
        self.d.get("corvane://app/index.html")
        wait_until(lambda: self.d.execute_script("return document.readyState") == "complete", 10,
                   "загрузка страницы")

    def console_problems(self):
        """Console messages of the page that report an error or a refused resource."""
        return [line for line in self.app.output().splitlines()
                if "CONSOLE" in line and re.search(r"ERROR|Refused|violat", line)]

    def test_1_theme_before_the_first_paint(self):
        self.reload()
        root = self.d.execute_script("""
            var r = document.documentElement;
            var sheets = [].slice.call(document.head.children).map(function (e) {
              return e.tagName + ' ' + (e.getAttribute('src') || e.getAttribute('href') || ''); });
            return [r.className, r.getAttribute('data-variant'), r.lang, sheets];""")
        self.assertEqual(root[:2], ["v-a", "a"])  # the init object's theme
        self.assertEqual(root[3].index("SCRIPT js/boot.js"), 3)
        self.assertTrue(all(s.startswith("LINK") for s in root[3][4:]))
        self.ui.shot(self.d, "index-theme-a")

    def test_1b_first_screen_faces_before_the_first_layout(self):
        # The first screen (theme a, English: its Latin faces) finds its text's faces loaded at
        # its first layout: the faces made of the files the program hands the page are in the
        # set, loaded, with fonts.css's descriptors, after fonts.css's own (which the set tries
        # last); no other face is doubled; the root has the language from the start.
        self.reload()
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector('[data-connect-screen]')"), 10, "экран подключения")
        faces, lang = self.d.execute_script("""
            var out = {};
            document.fonts.forEach(function (f) {
              var r = f.unicodeRange.toUpperCase().replace(/U\\+0+(?=[0-9A-F])/g, 'U+');
              var subset = r.indexOf('U+400-45F') >= 0 ? 'cyrillic'
                         : r.indexOf('U+100-2BA') >= 0 ? 'latin-ext' : 'latin';
              var key = f.family.replace(/"/g, '') + '/' + subset;
              (out[key] = out[key] || []).push([f.status, f.weight, f.display, f.style]);
            });
            return [out, document.documentElement.lang];""")
        self.assertEqual(lang, "en")
        for face, weight in (("Space Grotesk/latin", "300 700"), ("JetBrains Mono/latin", "100 800")):
            self.assertEqual(len(faces[face]), 2, faces)
            self.assertEqual(faces[face][1], ["loaded", weight, "swap", "normal"], face)
            self.assertEqual(faces[face][0][1:], [weight, "swap", "normal"], face)
        others = {k: v for k, v in faces.items() if k not in ("Space Grotesk/latin", "JetBrains Mono/latin")}
        self.assertEqual(sorted(len(v) for v in others.values()), [1] * 7, faces)
        self.ui.shot(self.d, "first-screen-faces")
        self.assertEqual(self.console_problems(), [])

    def test_2_themes_tokens(self):
        self.reload()
        for theme, want in THEMES.items():
            self.d.execute_script(SET_THEME, theme)
            got = self.d.execute_script("""
                var s = getComputedStyle(document.documentElement);
                return ['--bg', '--accent', '--radius', '--font-ui'].map(function (k) {
                  return s.getPropertyValue(k).trim(); });""")
            font = got[3].replace('"', "'").replace(", ", ",")
            self.assertEqual([got[0].upper(), got[1].upper(), got[2], font], want, theme)
        scheme = self.d.execute_script(SET_THEME + """
            return getComputedStyle(document.documentElement).colorScheme;""", "b")
        self.assertEqual(scheme, "light")
        size = self.d.execute_script(SET_THEME + """
            return getComputedStyle(document.documentElement).fontSize;""", "c")
        self.assertEqual(size, "13.5px")
        self.d.execute_script(SET_THEME, "a")

    def test_3_a_cyrillic_line_loads_only_its_face(self):
        self.reload()
        statuses = self.ui.call(self.d, """
            var p = document.createElement('p');
            p.textContent = '\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442, \\u043c\\u0438\\u0440';
            document.getElementById('app').appendChild(p);
            document.fonts.load('15px "Manrope"', p.textContent).then(function () {
              return document.fonts.ready;
            }).then(function () {
              var out = {};
              document.fonts.forEach(function (f) {
                // WebKit writes the ranges without leading zeros (U+400-45F).
                var r = f.unicodeRange.toUpperCase().replace(/U\+0+(?=[0-9A-F])/g, 'U+');
                var subset = r.indexOf('U+400-45F') >= 0 ? 'cyrillic'
                           : r.indexOf('U+100-2BA') >= 0 ? 'latin-ext' : 'latin';
                out[f.family.replace(/"/g, '') + '/' + subset] = f.status;
              });
              done(out);
            });""")
        self.assertEqual(len(statuses), 9, statuses)
        self.assertEqual(statuses["Manrope/cyrillic"], "loaded", statuses)
        for face in ("Space Grotesk/latin-ext", "Outfit/latin-ext", "JetBrains Mono/latin-ext",
                     "JetBrains Mono/cyrillic", "Jost/cyrillic"):
            self.assertEqual(statuses[face], "unloaded", f"{face}: {statuses}")
        self.ui.shot(self.d, "cyrillic-line")

    def test_4_frame_and_dialogs_in_each_theme(self):
        scenes = [("connect", "share"), ("client-screen", "fav"), ("host-network", "replace"),
                  ("host-security", "")]
        for theme in THEMES:
            for screen, dialog in scenes:
                self.reload()
                self.d.execute_script(SET_THEME, theme)
                inline, modals = self.d.execute_script(DRAW, theme, screen, dialog)
                self.assertEqual(inline, 0)
                self.assertEqual(modals, 1 if dialog else 0)
                wait_until(lambda: self.d.execute_script(
                    "return document.fonts.status === 'loaded'"), 10, "шрифты")
                self.ui.shot(self.d, f"theme-{theme}-{screen}{'-' + dialog if dialog else ''}")
        self.assertEqual(self.console_problems(), [])

    def test_5_no_console_errors(self):
        # The page's console reaches the program's output (so the check below sees it).
        self.d.execute_script("console.log('zv-console-probe');")
        wait_until(lambda: "zv-console-probe" in self.app.output(), 10, "сообщение консоли")
        probe = [l for l in self.app.output().splitlines() if "zv-console-probe" in l]
        self.assertIn("CONSOLE", probe[0])
        self.reload()
        self.assertEqual(self.console_problems(), [])


if __name__ == "__main__":
    unittest.main()
