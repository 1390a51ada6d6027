"""The main window as its shell runs it in the real program: the start-up order the bridge
records, every screen through the tabs, the settings navigation and ?screen=N in the three
themes, the program's theme event redrawing without losing the field being typed in (the
connect screen's own ID field with its caret and the shown PIN), the timers and telemetry that
never redraw, a host profile edit replacing only its block, the developer key, and connection
data pasted from the X clipboard. One Xvfb, one Corvane, one WebDriver session."""

import functools
import glob
import http.server
import os
import re
import subprocess
import threading
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from corvane_ui import HERE, DrivenWindowTest, UiSession, require_tools, stop_process, wait_until

UI_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "ui"))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

SCREENS = ["connect", "stream", "client-screen", "client-input", "client-sound", "client-quality",
           "host-main", "host-access", "host-video", "host-sound", "host-network", "host-security",
           "app-launch", "app-logs", "app-about", "dev"]

# The page's calls at start-up: each listener before its snapshot.
START_UP = [
    "listen host-status", "invoke host_status",
    "listen app-host-status", "invoke app_host_status",
    "listen host-role", "invoke host_role_status",
    "listen theme-changed", "listen language-changed@main", "listen host-access-request",
    "listen session-status", "listen session-telemetry",
    "invoke get_state", "invoke session_status", "invoke list_hosts",
    "listen update-status", "invoke update_status", "invoke autostart_status",
    "invoke get_client_settings",
]

SHARE_TEXT = ("Corvane - connection data\nID: 271 951 601\n"
              "Fingerprint: ZV1-7A3F-22C9-5B10\nServer: rdv.example.net:7301")

# Counts the changes of #app's element tree from now on (window.__changes).
OBSERVE = """
    window.__changes = 0;
    if (window.__observer) window.__observer.disconnect();
    window.__observer = new MutationObserver(function (list) {
      list.forEach(function (m) {
        if (m.type !== 'childList') return;
        window.__changes++;
        (window.__changed = window.__changed || []).push(m.target.outerHTML.slice(0, 120));
      });
    });
    window.__observer.observe(document.getElementById('app'), {childList: true, subtree: true});"""


class MainPageTest(DrivenWindowTest):
    SESSION = "mainpage"
    ENV = {"LANGUAGE": "en"}

    @classmethod
    def prepare(cls):
        # The app-mode host's settings, so that the host pages have values to show in that mode
        # (the host itself never runs here).
        cls.ui.write_user_file("XDG_DATA_HOME", "zv/host.toml",
                               '[host]\nlisten = "127.0.0.1:0"\n\n[nat]\nport_mapping = false\n')

    # ---- helpers ----
    def emit(self, event, payload):
        self.ui.call(self.d, "window.__CORVANE__.emit(arguments[0], arguments[1]).then(function () { done(); });",
                     event, payload)

    def theme(self, letter):
        """A theme chosen outside the page's controls: set_theme, whose change reaches the page as
        the program's theme-changed event; where the program does not answer set_theme yet, that
        event as the tray's theme menu sends it."""
        answer = self.ui.invoke(self.d, "set_theme", {"theme": letter})
        if not answer["ok"]:
            self.emit("theme-changed", letter)
        wait_until(lambda: self.d.execute_script(
            "return document.documentElement.className") == "v-" + letter
            and self.d.execute_script("return !!document.querySelector('main.v-' + arguments[0])", letter),
            10, "тема " + letter)

    def fonts_ready(self):
        wait_until(lambda: self.d.execute_script("return document.fonts.status === 'loaded'"), 10, "шрифты")

    def console_problems(self):
        return [line for line in self.app.output().splitlines()
                if "CONSOLE" in line and re.search(r"ERROR|Refused|violat", line)]

    def settle(self):
        """Waits until the start-up answers have drawn what they draw: #app unchanged for 1 s (a
        busy machine answers late)."""
        self.d.execute_script("""
            window.__lastChange = Date.now();
            new MutationObserver(function () { window.__lastChange = Date.now(); })
              .observe(document.getElementById('app'), {childList: true, subtree: true});""")
        wait_until(lambda: self.d.execute_script("return Date.now() - window.__lastChange > 1000"), 20,
                   "окно успокоилось")

    def inject(self, html):
        """Puts markup into the shown screen (a part its screen will draw), for the page's own
        document listeners to act on."""
        self.d.execute_script(
            "document.querySelector('main[data-screen]').insertAdjacentHTML('beforeend', arguments[0]);", html)

    def x_clipboard(self, text):
        """xclip owns CLIPBOARD with `text` until the next owner."""
        require_tools("xclip")
        env = {"DISPLAY": self.ui.display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        owner = subprocess.Popen(["xclip", "-selection", "clipboard"], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ui.children.append(owner)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        wait_until(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env,
                                          capture_output=True, timeout=10).stdout.decode() == text,
                   10, "текст в CLIPBOARD")

    def dev_key(self, *mods):
        chain = ActionChains(self.d)
        for m in mods:
            chain = chain.key_down(m)
        chain = chain.send_keys("d")
        for m in reversed(mods):
            chain = chain.key_up(m)
        chain.perform()

    # ---- tests ----
    def test_1_start_up_listens_before_each_snapshot(self):
        self.open_page()
        wait_until(lambda: "invoke get_client_settings" in self.d.execute_script(
            "return window.__CORVANE_CALLS__.list();"), 10, "запуск страницы")
        calls = self.d.execute_script("return window.__CORVANE_CALLS__.list();")
        self.assertEqual(calls[:len(START_UP)], START_UP)
        # The initial state's bundle is in the language in force: it is not asked for again.
        self.assertNotIn("invoke i18n_bundle", calls)
        self.ui.shot(self.d, "start-up")

    def test_2_every_screen_in_every_theme(self):
        for letter in ("a", "b", "c"):
            for n, name in enumerate(SCREENS, 1):
                self.open_page(f"?screen={n}")
                if letter != "a":
                    self.theme(letter)
                self.assertEqual(self.screen(), name)
                self.fonts_ready()
                self.ui.shot(self.d, f"screen-{n:02d}-{name}-{letter}")
        self.assertEqual(self.console_problems(), [])

    def test_3_tabs_and_settings_navigation(self):
        self.open_page()
        self.theme("b")
        for tab, home in (("host", "host-main"), ("settings", "client-screen"), ("connect", "connect")):
            self.click(f"[data-tab='{tab}']")
            wait_until(lambda: self.screen() == home, 10, home)
            self.assertEqual(self.d.execute_script(
                "return document.querySelector('[data-tab].on').getAttribute('data-tab')"), tab)
        self.click("[data-tab='settings']")
        # The network page is listed once the advanced settings are shown.
        self.click("[data-advanced-toggle]")
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector(\"[data-nav='host-network']\")"), 10, "расширенные")
        for name in SCREENS[2:6] + SCREENS[7:15]:
            self.click(f".set-nav [data-nav='{name}']")
            wait_until(lambda: self.screen() == name, 10, name)
            self.assertEqual(self.d.execute_script("return window.scrollY"), 0)
        self.ui.shot(self.d, "nav-app-about-b")
        self.assertEqual(self.console_problems(), [])

    def test_4_developer_key(self):
        self.open_page("?screen=4")
        self.dev_key(Keys.CONTROL, Keys.SHIFT)
        wait_until(lambda: self.screen() == "dev", 10, "dev")
        self.ui.shot(self.d, "dev-key-open")
        self.dev_key(Keys.CONTROL, Keys.SHIFT)
        wait_until(lambda: self.screen() == "client-screen", 10, "назад")
        self.assertFalse(self.d.execute_script("return !!document.querySelector('[data-nav-diag]')"))
        self.dev_key(Keys.CONTROL, Keys.ALT, Keys.SHIFT)
        self.dev_key(Keys.CONTROL)
        self.assertEqual(self.screen(), "client-screen")
        self.ui.shot(self.d, "dev-key-closed")

    def test_5_theme_event_keeps_the_field_its_caret_and_the_pin(self):
        # The connect fields as a redraw puts them back, through the page's own redraw into a
        # box of its own, redrawn on the program's theme-changed event as #app is.
        self.open_page()
        self.d.execute_script("""
            var box = document.createElement('div');
            box.id = 'probe';
            document.body.appendChild(box);
            var port = CorvaApp.pagePort(window, box);
            var view = function () {
              return '<div data-screen="connect"><input type="text" data-field="id" value="271 951 601">' +
                     '<input type="password" data-pin></div>';
            };
            var ctx = {pin: '', pinVisible: true, share: null, sharePin: '', favPin: '', replaceOpen: false};
            ctx.view = view();
            port.mount(ctx);
            document.querySelector('#probe [data-pin]').addEventListener('input', function (e) {
              ctx.pin = e.target.value; });
            window.__CORVANE__.listen('theme-changed', function () {
              ctx.view = view(); port.mount(ctx); window.__probeMounts = (window.__probeMounts || 0) + 1; });""")
        self.d.find_element("css selector", "#probe [data-pin]").send_keys("123456")
        field = self.d.find_element("css selector", "#probe [data-field='id']")
        field.click()
        self.d.execute_script("arguments[0].setSelectionRange(4, 4);", field)
        self.theme("c")
        wait_until(lambda: self.d.execute_script("return window.__probeMounts === 1"), 10, "перерисовка")
        state = self.d.execute_script("""
            var f = document.activeElement, p = document.querySelector('#probe [data-pin]');
            return [f.getAttribute('data-field'), f.value, f.selectionStart, f.selectionEnd, p.value, p.type,
                    f.isConnected];""")
        self.assertEqual(state, ["id", "271 951 601", 4, 4, "123456", "text", True])
        self.ui.shot(self.d, "theme-c-field-kept")
        self.d.execute_script("document.getElementById('probe').remove();")

    def test_5b_theme_event_keeps_the_real_connect_field_its_caret_and_the_shown_pin(self):
        self.open_page()
        self.settle()
        if not self.present("#app [data-field='id']"):
            self.click("#app [data-mode='id']")
        self.type_into("#app [data-pin]", "123456")
        self.click("#app [data-action='pin-eye']")
        wait_until(lambda: self.js("return document.querySelector('#app [data-pin]').type") == "text", 10,
                   "PIN shown")
        self.type_into("#app [data-field='id']", "271951601")
        field = self.find("#app [data-field='id']")
        typed = field.get_attribute("value")
        self.js("arguments[0].setSelectionRange(4, 4); window.__before = arguments[0];", field)
        # Each theme other than the one shown, then that one again: every step a real change.
        now = self.js("return document.documentElement.className").removeprefix("v-")
        for letter in [t for t in ("a", "b", "c") if t != now] + [now]:
            self.theme(letter)
            state = self.js("""
                var f = document.activeElement, p = document.querySelector('#app [data-pin]');
                var r = [window.__before.isConnected, f.getAttribute('data-field'), f.value, f.selectionStart,
                         f.selectionEnd, p.value, p.type];
                window.__before = f;
                return r;""")
            # A new field (the screen was drawn again) with the text, focus and caret of the old one.
            self.assertEqual(state, [False, "id", typed, 4, 4, "123456", "text"], letter)
            self.ui.shot(self.d, f"connect-theme-{letter}-field-kept")
        self.type_into("#app [data-pin]", "")
        self.type_into("#app [data-field='id']", "")
        self.click("#app [data-action='pin-eye']")

    def test_6_timers_and_telemetry_never_redraw(self):
        self.open_page()
        self.settle()
        self.ui.listen(self.d, "session-status")
        self.emit("session-status", {"state": "connected", "connected_ms": 61000, "contract": 2,
                                     "telemetry": None, "video": None})
        # Heard after the shell's own listener has applied it: the session card with its timer.
        wait_until(lambda: self.ui.heard(self.d, "session-status"), 10, "состояние сеанса")
        wait_until(lambda: self.d.execute_script("return !!document.querySelector('[data-session-card] [data-timer]')"),
                   10, "карточка сеанса")
        # The host list is read again on connecting: its answer drawn before the count starts.
        wait_until(lambda: self.d.execute_script(
            "return window.__CORVANE_CALLS__.list().filter(function (c) { return c === 'invoke list_hosts'; }).length") >= 2,
            10, "список хостов запрошен снова")
        self.settle()
        # A telemetry cell, as the stream window's panel draws them.
        self.inject('<span id="tele-rtt" data-tele="rtt">-</span>')
        self.d.execute_script(OBSERVE)
        for i in range(5):
            self.emit("session-telemetry", {"rtt_ms": 10 + i, "fps": 60, "rx_bps": 20000000, "loss_ratio": 0})
            # One timer tick passes between two deliveries, as in a live session.
            self.ui.call(self.d, "setTimeout(done, 1000);")
        texts = self.d.execute_script(
            "return [document.getElementById('tele-rtt').textContent, document.querySelector('[data-timer]').textContent];")
        self.assertEqual(texts[0], "14 ms")
        self.assertRegex(texts[1], r"^01:0[4-9]$")
        self.assertEqual(self.d.execute_script("return window.__changes"), 0,
                         self.d.execute_script("return window.__changed"))
        self.ui.shot(self.d, "live-session-telemetry")
        self.emit("session-status", {"state": "idle"})

    def test_6b_typing_the_connect_pin_moves_only_its_dots(self):
        self.open_page()
        self.settle()
        self.d.execute_script(OBSERVE)
        pin = self.d.find_element("css selector", "#app [data-pin]")
        pin.send_keys("1234")
        wait_until(lambda: self.d.execute_script(
            "return document.querySelectorAll('[data-pin-dots] .f').length") == 4, 10, "точки PIN")
        pin.send_keys(Keys.BACKSPACE)
        wait_until(lambda: self.d.execute_script(
            "return document.querySelectorAll('[data-pin-dots] .f').length") == 3, 10, "точки PIN")
        self.assertEqual(self.d.execute_script("return window.__changes"), 0,
                         self.d.execute_script("return window.__changed"))
        self.ui.shot(self.d, "pin-dots-typed")
        pin.send_keys(Keys.BACKSPACE * 3)

    def just_after_a_service_retry(self):
        """Returns just after the program has told the page again that no service answers, once
        its retries have grown to their longest spacing (5 s): a service status emitted now is not
        replaced for a few seconds."""
        self.ui.call(self.d, """
            window.__downs = [];
            window.__CORVANE__.listen('host-status', function (e) {
              if (!e.payload || e.payload.connected !== true) window.__downs.push(Date.now());
            }).then(function () { done(true); });""")

        def now_after_a_long_gap():
            return self.js("var t = window.__downs, n = t.length;"
                           " return n >= 2 && t[n - 1] - t[n - 2] >= 4000 && Date.now() - t[n - 1] < 500;")
        wait_until(now_after_a_long_gap, 40, "повтор связи со службой")

    def test_6c_the_share_pin_takes_digits_only_and_redraws_nothing(self):
        # A running service with an identity, as its events tell the page: the share dialog. No
        # service runs here, and the program's own retries tell the page so now and then.
        self.open_page()
        self.settle()
        self.just_after_a_service_retry()
        self.emit("host-role", {"choice": "unattended"})
        self.emit("host-status", {"connected": True, "status": {
            "service": True,
            "identity": {"device_id": "271951601", "fingerprint": "ZV1-7A3F-22C9-5B10"},
            "rendezvous": {"state": "registered", "server": "rdv.example.net:7301"}}})
        # The share button with the page's own click dispatch (the host screen draws it).
        self.inject('<button id="t-share" data-action="share-open">share</button>')
        self.click("#t-share")
        wait_until(lambda: self.d.execute_script("return !!document.querySelector('[data-share-dialog]')"),
                   10, "окно «поделиться»")
        self.click("[data-share-opt='pin']")
        wait_until(lambda: self.d.execute_script(
            "var f = document.querySelector('[data-share-pin]'); return !!f && !f.disabled"), 10, "поле PIN")
        self.settle()
        self.d.execute_script(OBSERVE)
        field = self.d.find_element("css selector", "[data-share-pin]")
        field.send_keys("12a4")
        wait_until(lambda: field.get_attribute("value") == "124", 10, "только цифры")
        preview = self.d.find_element("css selector", "[data-share-preview]").text
        self.assertIn("PIN: 124___", preview)
        self.assertTrue(self.d.execute_script("return document.querySelector(\"[data-action='share-copy']\").disabled"))
        field.send_keys("951")
        wait_until(lambda: field.get_attribute("value") == "124951", 10, "шесть цифр")
        wait_until(lambda: not self.d.execute_script(
            "return document.querySelector(\"[data-action='share-copy']\").disabled"), 10, "копирование разрешено")
        self.assertEqual(self.d.execute_script("return window.__changes"), 0,
                         self.d.execute_script("return window.__changed"))
        self.ui.shot(self.d, "share-pin-typed")
        self.click("[data-action='share-close']")

    def test_7_paste_clip_fills_the_form_from_the_x_clipboard(self):
        self.x_clipboard(SHARE_TEXT)
        self.open_page()
        self.settle()
        # The connect screen's paste button.
        self.inject('<button type="button" id="paste-probe" data-action="paste-clip">paste</button>')
        self.click("#paste-probe")
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector('[data-paste-note] [data-paste-fp]')"), 10, "заметка о вставке")
        note = self.d.find_element("css selector", "[data-paste-note]").text
        self.assertIn("ID", note)
        self.assertIn("server", note)
        self.ui.shot(self.d, "paste-clip-filled")
        self.click("[data-paste-note] [data-action='paste-undo']")
        wait_until(lambda: not self.d.execute_script(
            "return !!document.querySelector('[data-paste-note]')"), 10, "отмена вставки")
        self.ui.shot(self.d, "paste-clip-undone")
        self.assertEqual(self.console_problems(), [])


    def ctrl_v_into_the_id_field(self, text):
        """Ctrl+V of `text`, owned by xclip, into the connect form's ID field."""
        self.x_clipboard(text)
        self.open_page()
        self.settle()
        self.inject('<input type="text" id="id-probe" data-field="id">')
        self.click("#id-probe")
        ActionChains(self.d).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()

    def test_8_ctrl_v_into_the_id_field(self):
        # Connection data: the form is filled and the paste note drawn instead of the text.
        self.ctrl_v_into_the_id_field(SHARE_TEXT)
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector('[data-paste-note] [data-paste-fp]')"), 10, "заметка о вставке")
        self.ui.shot(self.d, "ctrl-v-share-text")
        # An ID alone is pasted as text.
        self.ctrl_v_into_the_id_field("271 951 601")
        wait_until(lambda: self.d.execute_script(
            "return document.getElementById('id-probe').value") == "271 951 601", 10, "вставка текста")
        self.assertFalse(self.d.execute_script("return !!document.querySelector('[data-paste-note]')"))
        self.ui.shot(self.d, "ctrl-v-plain-id")

    def test_9_escape_hides_a_focused_tooltip_until_it_is_left(self):
        self.open_page("?screen=3")
        self.settle()
        self.inject('<span class="tip-wrap" id="tip-probe"><button type="button" class="tip-btn">?</button>'
                    '<span class="tip" role="tooltip">help</span></span>'
                    '<button type="button" id="after-tip">next</button>')
        shown = "return getComputedStyle(document.querySelector('#tip-probe .tip')).display !== 'none'"
        self.click("#tip-probe .tip-btn")
        wait_until(lambda: self.d.execute_script(shown), 10, "подсказка видна")
        self.ui.shot(self.d, "tooltip-focused")
        ActionChains(self.d).send_keys(Keys.ESCAPE).perform()
        wait_until(lambda: not self.d.execute_script(shown), 10, "подсказка скрыта")
        self.assertTrue(self.d.execute_script(
            "return document.getElementById('tip-probe').classList.contains('tip-off')"))
        self.ui.shot(self.d, "tooltip-escaped")
        self.click("#after-tip")
        wait_until(lambda: not self.d.execute_script(
            "return document.getElementById('tip-probe').classList.contains('tip-off')"), 10,
            "подсказка снова доступна")

    def test_10_a_profile_edit_replaces_only_the_block(self):
        self.open_page()
        changes = self.d.execute_script("""
            var box = document.createElement('div');
            document.body.appendChild(box);
            var port = CorvaApp.pagePort(window, box);
            port.mount({view: '<div data-profile-block>old</div><input type="text" data-host-setting="video.preset">',
                        pin: '', pinVisible: false, share: null, sharePin: '', favPin: '', replaceOpen: false});
            var field = box.querySelector('[data-host-setting]');
            field.focus();
            var records = [];
            new MutationObserver(function (l) { records = records.concat(l); })
              .observe(box, {childList: true, subtree: true});
            port.profileBlock('data-profile-block', '<div data-profile-block>new</div><input data-host-setting="x">');
            return new Promise(function (resolve) { setTimeout(function () {
              var r = [records.length, box.querySelector('[data-profile-block]').textContent,
                       document.activeElement === field, field.isConnected,
                       box.querySelectorAll('input').length];
              box.remove();
              resolve(r);
            }, 0); });""")
        self.assertEqual(changes, [1, "new", True, True, 1])

    def test_10b_a_host_profile_key_edited_on_the_video_page_replaces_only_the_block(self):
        self.open_page("?screen=3")
        self.settle()
        self.click(".set-nav [data-nav='host-video']")
        self.wait_for("[data-settings-page='host-video']", "host-video", 10)
        if not self.present("[data-settings-page='host-video'][data-host-settings='app']"):
            self.click("[data-host-mode='app']")
        # The app mode's values have arrived when the block names a profile.
        self.wait_for("[data-host-settings='app'] [data-profile-block] [data-profile]", "the app mode's profile", 30)
        self.settle()
        before = self.js("return document.querySelector('[data-profile-block] [data-profile]').getAttribute('data-profile');")
        chroma = self.js("return document.querySelector(\"[data-host-setting='video.chroma']\").value;")
        self.scroll_to("[data-host-setting='video.chroma']")
        self.ui.shot(self.d, "host-video-profile-before")
        self.js("""
            window.__select = document.querySelector("[data-host-setting='video.chroma']");
            window.__oldBlock = document.querySelector('[data-profile-block]');
            window.__records = [];
            window.__profileObserver = new MutationObserver(function (l) {
              l.forEach(function (m) {
                if (m.type !== 'childList') return;
                var mark = function (n) { return n.nodeType === 1 && n.hasAttribute('data-profile-block') ? 'block' : n.nodeName; };
                window.__records.push([Array.from(m.removedNodes).map(mark), Array.from(m.addedNodes).map(mark)]);
              });
            });
            window.__profileObserver.observe(document.getElementById('app'), {childList: true, subtree: true});""")
        self.choose("[data-host-setting='video.chroma']", "yuv420" if chroma != "yuv420" else "yuv444")
        wait_until(lambda: self.js("return !window.__oldBlock.isConnected;"), 10, "the block drawn again")
        self.painted()
        after = self.js("""
            window.__profileObserver.disconnect();
            return [window.__records, window.__select.isConnected,
                    document.querySelector('[data-profile-block] [data-profile]').getAttribute('data-profile')];""")
        self.assertEqual(after[:2], [[[["block"], ["block"]]], True])
        self.assertNotEqual(after[2], before, "the block shows the profile of the edited values")
        self.ui.shot(self.d, "host-video-profile-after")


class PagesServer(http.server.SimpleHTTPRequestHandler):
    """The pages as they lie in the source tree, the font faces from the npm packages and the
    logos' pictures from the build's drawn folder (the program embeds them from there as well)."""

    def translate_path(self, path):
        name = path.split("?", 1)[0]
        drawn = os.path.join(os.environ["CORVANE_UI_DRAWN_DIR"], name.lstrip("/"))
        if name.startswith("/img/") and name.endswith(".png") and os.path.isfile(drawn):
            return drawn
        if name.startswith("/fonts/"):
            found = glob.glob(os.path.join(UI_DIR, "node_modules", "@fontsource-variable", "*", "files",
                                           os.path.basename(name)))
            if found:
                return found[0]
        return super().translate_path(path)

    def log_message(self, *args):
        pass


class PageWithoutTheProgramTest(unittest.TestCase):
    """index.html opened in WebKitGTK's own MiniBrowser, without the bridge: the window draws
    itself in memory, in the ?lang language, and applies a theme at once."""

    @classmethod
    def setUpClass(cls):
        require_tools("WebKitWebDriver")
        if not os.access(MINIBROWSER, os.X_OK):
            raise unittest.SkipTest("нет MiniBrowser из WebKitGTK")
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        cls.ui = UiSession("mainpage-browser").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(PagesServer, directory=UI_DIR))
        cls.addClassCleanup(cls.server.server_close)
        cls.thread = threading.Thread(target=cls.server.serve_forever, name="pages-server")
        cls.thread.start()
        cls.addClassCleanup(cls.thread.join)
        cls.addClassCleanup(cls.server.shutdown)
        driver, port = cls.ui.start_driver()
        cls.addClassCleanup(stop_process, driver)
        options = Options()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        cls.d = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        cls.addClassCleanup(cls.d.quit)
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}/index.html"

    def open_page(self, query):
        self.d.get(self.base + query)
        wait_until(lambda: self.d.execute_script(
            "return !!document.querySelector('#app .app-bar') && document.documentElement.lang"), 10,
            "окно нарисовано")
        # Two frames drawn, so that the shot of a fresh browser's first page is not its blank view.
        self.d.execute_async_script(
            "var done = arguments[0]; requestAnimationFrame(function () { requestAnimationFrame(done); });")

    def test_the_window_in_the_lang_language_and_a_local_theme(self):
        for lang, tab in (("en", "This computer"), ("de", None), ("", None)):
            self.open_page(f"?lang={lang}&screen=7" if lang else "?screen=7")
            self.assertIsNone(self.d.execute_script("return window.__CORVANE__ || null"))
            want = lang or "ru"
            wait_until(lambda: self.d.execute_script("return document.documentElement.lang") == want, 10,
                       "язык " + want)
            shown = self.d.execute_script(
                "return document.querySelector(\"[data-tab='host']\").textContent")
            expected = tab or self.d.execute_script("return CorvaI18n.t('app.tab.host')")
            self.assertEqual(shown, expected)
            self.assertNotEqual(shown, "app.tab.host")
            self.assertEqual(self.d.execute_script(
                "return document.querySelector('main[data-screen]').getAttribute('data-screen')"), "host-main")
            self.ui.shot(self.d, f"browser-host-main-{want}")
        # Without the program a theme is applied at once.
        self.d.find_element("css selector", "[data-theme='b']").click()
        wait_until(lambda: self.d.execute_script("return document.documentElement.className") == "v-b", 10,
                   "тема b")
        self.ui.shot(self.d, "browser-theme-b")


if __name__ == "__main__":
    unittest.main()
