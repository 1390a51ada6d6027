"""Every word of every screen in the real window is in the catalogue of the page's language: the
main window in ru, en and de, each in the three themes, walked as a person walks it (the tabs,
every settings page with "Advanced" on, the developer page by its keys), over the real app-mode
host on every address. A word passes when the page language's catalogue has it, when the
program's own data brought it (the host's fingerprint and addresses, the test's folders), or when
it is one of the fixed literals the screens write in every language (product and codec names,
"ID", "PIN"); English texts carry no Russian quotation marks. Every screen is saved as a PNG."""

import json
import os
import re
import unittest

from corvane_ui import UiSession, wait_until
from test_host_screens import HostScreensBase
from test_host_status import free_udp_port
from test_true_texts import app_host_running, app_mode_with_a_pin

LANGS = ("ru", "en", "de")
THEMES = ("a", "b", "c")
SCREENS = ("host-main", "connect", "client-screen", "client-input", "client-sound", "client-quality",
           "host-access", "host-video", "host-sound", "host-network", "host-security", "app-launch",
           "app-logs", "app-about", "dev")
CATALOGUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "i18n")

WORD = re.compile(r"[^\W\d_]+")
# Written the same in every language (the page-words test of the pages holds the same list).
FIXED = {
    "corvane", "zv", "openh264", "cisco", "nvidia", "nvenc", "amd", "amf", "intel", "quick", "sync", "apple",
    "videotoolbox", "hevc", "avc", "id", "ip", "pin", "uac", "tls", "rtt", "fps", "mbit", "kbit", "ms", "hz",
    "nvml", "rgb", "macos", "windows", "linux", "debian", "toml", "csv", "json", "русский", "english", "deutsch",
}
FIXED_TEXTS = ("OpenH264 Video Codec provided by Cisco Systems, Inc.",  # the publisher's attribution
               "ZV1-7A3F-22C9-5B10-QK4D-M8XT-P2RW-H6NC-0JZE")  # the connect form's sample fingerprint

# The page's texts: text nodes outside scripts and SVG drawings, and the attributes read out or
# shown as tips; hidden ones too (a tip is shown on hover).
TEXTS = """
var out = [];
var walk = function (el) {
  for (var c = el.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 3) {
      if (c.textContent.trim() !== '') out.push(c.textContent);
    } else if (c.nodeType === 1 && c.namespaceURI !== 'http://www.w3.org/2000/svg' &&
               c.tagName !== 'SCRIPT' && c.tagName !== 'STYLE') {
      ['title', 'aria-label', 'placeholder', 'alt'].forEach(function (a) {
        var v = c.getAttribute(a);
        if (v) out.push(v);
      });
      walk(c);
    }
  }
};
walk(document.body);
return out;
"""


def words(text):
    for fixed in FIXED_TEXTS:
        text = text.replace(fixed, " ")
    text = re.sub(r"https?://\S+", " ", text)
    return [w.lower() for w in WORD.findall(text) if len(w) > 1]


def catalogue_words(lang):
    with open(os.path.join(CATALOGUES, lang + ".json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    out = set()
    for value in catalogue.values():
        for text in [value] if isinstance(value, str) else value.values():
            out.update(words(text))
    return out


class PageWords(HostScreensBase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("page-words").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.port = free_udp_port()
        app_mode_with_a_pin(cls.ui, f'[host]\nlisten = "0.0.0.0:{cls.port}"\n\n[nat]\nport_mapping = false\n')

    def data_words(self):
        """The words the program's own data brings: the host's identity and addresses, the
        build, and the test's folders that the settings pages show."""
        texts = [self.ui.base]
        status = self.ui.invoke(self.d, "app_host_status")["value"]["host"]["status"]
        texts += [status["identity"]["fingerprint"], status["listen"] or ""] + status.get("reachable", [])
        texts.append(self.ui.invoke(self.d, "get_state")["value"]["build"])
        found = set()
        for t in texts:
            found.update(words(t))
        return found

    def go(self, screen):
        if screen == "host-main":
            self.open_tab("host")
        elif screen == "connect":
            self.open_tab("connect")
        elif screen == "dev":
            if self.q(".set-nav [data-nav='dev']") is None:
                from selenium.webdriver.common.action_chains import ActionChains
                from selenium.webdriver.common.keys import Keys
                ActionChains(self.d).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("d") \
                    .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
            else:
                self.click(".set-nav [data-nav='dev']")
        else:
            self.open_page(screen)
        wait_until(lambda: self.js("var m = document.querySelector('main[data-screen]');"
                                   "return m && m.getAttribute('data-screen');") == screen, 10, screen)

    def test_every_screen_in_every_language_and_theme(self):
        app = self.ui.start(driven=True, env={"LANGUAGE": "ru"})
        self.addCleanup(app.kill)
        self.d = app.driver
        app_host_running(self.ui, self.d)
        data = self.data_words()
        self.open_page("host-access")
        self.advanced(True)
        found = []
        for lang in LANGS:
            self.assertTrue(self.ui.invoke(self.d, "set_language", {"language": lang})["ok"])
            wait_until(lambda: self.js("return document.documentElement.lang") == lang, 10, lang)
            known = catalogue_words(lang) | data | FIXED
            for theme in THEMES:
                self.theme(theme)
                for screen in SCREENS:
                    self.go(screen)
                    texts = self.js(TEXTS)
                    odd = sorted({w for t in texts for w in words(t)} - known)
                    if odd:
                        found.append(f"{lang} {theme} {screen}: {' '.join(odd)}")
                    if lang == "en" and any("«" in t or "»" in t for t in texts):
                        found.append(f"en {theme} {screen}: «»")
                    self.ui.shot(self.d, f"{lang}-{theme}-{screen}")
        self.theme("a")
        self.assertEqual(found, [])
        self.ui.invoke(self.d, "app_host_stop")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
