"""The connect screen as a person uses it, in the real window against a real host and the viewer
stand-in: the form typed and sent with Enter, the new-host question, the session card from
connecting to its outcome with both timers counting in place, "Show the stream window",
Disconnect, "Connect again" and "Open the log"; a favourite named and given a PIN that a later
connect uses from the store; a wrong PIN, a changed host key blocking the host until it is
forgotten, a host that is down, and the finished card counting down and pausing under the
pointer. A PNG of every screen visited, in the three themes where the layout differs."""

import os
import re
import signal
import tomllib
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from corvane_ui import DrivenWindowTest, stop_process, wait_until

PIN = "482913"
RECORDER = """#!/bin/sh
# Stands in for the desktop's xdg-open: writes how it was called, one argument a line.
printf '%s\\n' "$#" "$@" > "{out}"
"""


class ConnectScreenTest(DrivenWindowTest):
    SESSION = "connect"

    @classmethod
    def prepare(cls):
        # The rendezvous server of the tests, for connecting by ID.
        cls.rendezvous = None
        program = os.environ.get("ZV_RENDEZVOUS_TEST_BIN")
        if program and os.path.exists(program):
            server, log = cls.ui.popen([program, "--listen", "127.0.0.1:0"], {"PATH": "/usr/bin:/bin"},
                                       "rendezvous.log", as_user=False)
            cls.rendezvous = wait_until(lambda: re.search(r"listening (\S+)", open(log).read()), 20,
                                        "сервер подключения").group(1)
        # The viewer settings ask for a window and name that server; a recording xdg-open for
        # "Open the log".
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml",
                               '[client]\npresent = "windowed"\n' +
                               ('[rendezvous]\nserver = "%s"\n' % cls.rendezvous if cls.rendezvous else ""))
        cls.opened = os.path.join(cls.ui.folders["TMPDIR"], "xdg-open-args.txt")
        stub = cls.ui.user_folder("stub-bin")
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write(RECORDER.format(out=cls.opened))
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        cls.ENV = {"LANGUAGE": "en", "PATH": stub + ":/usr/local/bin:/usr/bin:/bin"}
        cls.identity = os.path.join(cls.ui.base, "host-identity.key")
        cls.host, cls.address, cls.key = cls.ui.start_host(PIN, identity=cls.identity)

    # ---- helpers ----
    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def find(self, selector):
        return self.d.find_element("css selector", selector)

    def present(self, selector):
        return self.js("return !!document.querySelector(arguments[0]);", selector)

    def text(self, selector):
        return self.js("var e = document.querySelector(arguments[0]); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;",
                       selector)

    def click(self, selector):
        """Clicks the element; an answer of the program may redraw the window between finding it
        and the click, so a stale element is found again."""
        def attempt():
            try:
                self.find(selector).click()
                return True
            except StaleElementReferenceException:
                return False
        wait_until(attempt, 10, "нажатие " + selector)

    def type_into(self, selector, text):
        def attempt():
            try:
                el = self.find(selector)
                el.clear()
                el.send_keys(text)
                return True
            except StaleElementReferenceException:
                return False
        wait_until(attempt, 10, "ввод в " + selector)

    def wait_for(self, selector, what, timeout=60):
        wait_until(lambda: self.present(selector), timeout, what)

    def theme(self, letter):
        self.assertTrue(self.ui.invoke(self.d, "set_theme", {"theme": letter})["ok"])
        wait_until(lambda: self.js("return !!document.querySelector('main.v-' + arguments[0])", letter), 10,
                   "тема " + letter)

    def shot3(self, name):
        """The screen in the three themes, back in a."""
        for letter in ("a", "b", "c"):
            self.theme(letter)
            self.ui.shot(self.d, f"{name}-{letter}")
        self.theme("a")

    def row(self, key):
        return f"[data-action='pick'][data-key='{key}']"

    def app_toml(self):
        with open(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml"), "rb") as f:
            return tomllib.load(f)

    def state(self):
        return self.js("var c = document.querySelector('[data-session-card]'); return c && c.getAttribute('data-state');")

    def disconnect(self):
        self.click("[data-session-card] [data-action='disconnect']")
        self.wait_for("[data-session-card][data-state='closed']", "сеанс закрыт", 30)

    def counts_in_place(self, selector):
        """The text of `selector` changes while the element stays (a redraw, as the host list
        read again on connecting, starts the watch anew)."""
        wait_until(lambda: self.js("""
            var now = document.querySelector(arguments[0]);
            if (!window.__held || !window.__held.isConnected || window.__held !== now) {
              window.__held = now; window.__was = now && now.textContent; return false; }
            return now.textContent !== window.__was;""", selector), 10, "счёт на месте " + selector)

    def dismiss(self):
        self.click("[data-session-card] [data-action='session-dismiss']")
        wait_until(lambda: not self.present("[data-session-card]"), 10, "карточка закрыта")

    # ---- tests ----
    def test_1_idle(self):
        self.wait_for("[data-connect-screen]", "экран подключения", 20)
        self.assertEqual(self.text("[data-status]"), "Not connected")
        self.assertEqual(self.text("[data-hosts-empty]"), "No known hosts yet: a host appears here after the first connection.")
        self.shot3("idle")

    def test_2_by_address_a_new_host_to_its_disconnect(self):
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", self.address)
        self.type_into("[data-pin]", PIN)
        self.assertEqual(self.js("return document.querySelectorAll('[data-pin-dots] i.f').length"), 6)
        self.find("[data-pin]").send_keys(Keys.ENTER)
        # A host never seen before: the new-host question over the screen.
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
        self.assertEqual(self.js("return document.querySelector('[data-trust-dialog] [data-fp]').value"), self.key)
        self.ui.shot(self.d, "new-host-question")
        self.click("[data-action='trust-accept']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено")
        self.assertIn("PIN entered", self.text("[data-form-collapsed]"))
        self.assertFalse(self.present("[data-connect-form]"))
        self.assertIn(self.address, self.text("[data-session-card] .sess-head"))
        # The connected time counts in the element the card drew.
        self.counts_in_place("[data-timer]")
        self.shot3("connected-by-address")
        self.ui.shot_root("connected-desktop")
        # Raising the stream window belongs to the stream window's owner; until it is attached
        # the card says the window was not found.
        self.click("[data-action='show-stream']")
        wait_until(lambda: self.ui.invoke(self.d, "show_stream_window")["ok"], 10, "ответ show_stream_window")
        self.assertIsNone(self.ui.call(self.d, "setTimeout(function () { done(null); }, 300);"))
        shown = self.text("[data-session-card] [role='status']")
        self.assertIn(shown, (None, "The stream window was not found: it may have been closed"))
        self.ui.shot(self.d, "show-stream-window")

        self.disconnect()
        self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "clean")
        self.assertNotIn("(code", self.text("[data-exit]"))
        self.assertEqual(self.text("[data-session-card] [data-action='connect']"), "Connect again")
        self.assertEqual(self.text("[data-status]"), "")
        self.assertTrue(self.present(self.row(self.address) + " [data-host-changed]") is False)
        self.shot3("closed-clean")
        self.click("[data-action='open-logs']")
        wait_until(lambda: os.path.exists(self.opened), 10, "вызов xdg-open")
        with open(self.opened) as f:
            self.assertTrue(f.read().startswith("1\n"))
        self.dismiss()

    def test_3_a_favourite_with_a_saved_pin(self):
        self.wait_for(self.row(self.address), "строка хоста")
        self.click(self.row(self.address) + " [data-action='fav-toggle']")
        self.wait_for(self.row(self.address) + ".fav [data-action='fav-edit']", "избранное")
        self.click(self.row(self.address) + " [data-action='fav-edit']")
        self.wait_for("[data-fav-dialog]", "диалог избранного")
        self.type_into("[data-fav-name]", "Office <img src=x onerror=alert(1)>")
        self.type_into("[data-fav-pin]", PIN)
        self.ui.shot(self.d, "favourite-dialog")
        self.click("[data-action='fav-save']")
        wait_until(lambda: not self.present("[data-fav-dialog]"), 20, "диалог закрыт")
        fav = self.app_toml()["favorites"][0]
        self.assertEqual(fav["name"], "Office <img src=x onerror=alert(1)>"[:40])
        self.assertTrue(fav["pin_store"].startswith("dpapi:"), fav)
        with open(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml")) as f:
            self.assertNotIn(PIN, f.read(), "app.toml holds only the protected text")
        self.assertTrue(self.present(self.row(self.address) + " [data-pin-saved]"))
        self.assertEqual(self.text(self.row(self.address) + " .host-name"), fav["name"])
        self.assertFalse(self.present(".host-name img"))
        self.click(self.row(self.address))
        # The PIN typed earlier goes: an empty field means the stored PIN.
        self.find("[data-pin]").send_keys(Keys.BACKSPACE * 6)
        wait_until(lambda: self.js("return document.querySelector('[data-pin]').value") == "", 10, "поле PIN пусто")
        self.assertEqual(self.js("return document.querySelectorAll('[data-pin-dots] i.f').length"), 0)
        self.assertEqual(self.js("return document.querySelector('[data-pin]').placeholder"), "saved")
        self.assertTrue(self.present("[data-pin][data-pin-from-store]"))
        self.shot3("favourite-pin-saved")
        # Connect with the field empty: the stored PIN lets the viewer in.
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено с сохранённым PIN")
        self.assertIn("(the form is unavailable during a session)", self.text("[data-form-collapsed]"))
        self.ui.shot(self.d, "connected-with-the-saved-pin")
        self.disconnect()
        self.dismiss()

    def test_4_a_wrong_pin(self):
        self.click("[data-action='pin-eye']")
        self.click(self.row(self.address))
        self.type_into("[data-pin]", "000000")
        self.assertEqual(self.js("return document.querySelector('[data-pin]').type"), "text")
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-exit='bad_pin']", "неверный PIN")
        self.assertRegex(self.text("[data-exit]"), r"\(code \d+\)")
        self.shot3("closed-bad-pin")
        self.dismiss()

    def test_5_a_changed_key_blocks_the_host_until_it_is_forgotten(self):
        # Another host with another identity on the same address.
        stop_process(self.host)
        other, address, key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "other.key"),
                                                 listen=self.address)
        self.addCleanup(stop_process, other)
        self.assertEqual(address, self.address)
        self.assertNotEqual(key, self.key)
        self.click(self.row(self.address))
        self.type_into("[data-pin]", PIN)
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-fp-changed]", "предупреждение о смене ключа")
        self.wait_for(self.row(self.address) + " [data-host-changed]", "строка помечена")
        self.assertTrue(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
        self.assertEqual(self.js("return document.querySelectorAll('[data-fp-changed]').length"), 1,
                         "the finished card does not repeat the warning")
        self.shot3("changed-key-blocked")
        self.click(self.row(self.address) + " [data-action='forget']")
        wait_until(lambda: not self.present(self.row(self.address)), 10, "хост забыт")
        # The host is no longer blocked: the warning leaves the form for the finished card.
        self.assertFalse(self.present("[data-connect-form] [data-fp-changed]"))
        self.assertFalse(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
        self.assertTrue(self.present("[data-session-card] [data-fp-changed]"))
        self.ui.shot(self.d, "changed-key-forgotten")
        stop_process(other)
        self.dismiss()

    def test_6_a_host_that_is_down_and_the_countdown_of_its_card(self):
        # By address nothing answers: the network outcome.
        self.type_into("[data-field='address']", self.address)
        self.type_into("[data-pin]", PIN)
        self.find("[data-pin]").send_keys(Keys.ENTER)
        wait_until(lambda: self.state() == "closed", 90, "сеанс закрыт")
        self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "network")
        self.ui.shot(self.d, "closed-network")
        self.dismiss()
        # By ID the rendezvous server says the host is not online.
        if not self.rendezvous:
            self.skipTest("нет сервера подключения (ZV_RENDEZVOUS_TEST_BIN)")
        self.click("[data-mode='id']")
        self.assertIn(self.rendezvous, self.text("[data-server-line]"))
        self.type_into("[data-field='id']", "123456789")
        self.type_into("[data-pin]", PIN)
        self.find("[data-field='id']").send_keys(Keys.ENTER)
        self.wait_for("[data-exit='host_offline']", "хост не в сети", 60)
        self.assertRegex(self.text("[data-exit]"), r"\(code \d+\)")
        self.ui.shot(self.d, "closed-host-offline")
        count = lambda: int(self.text("[data-autoclose-count]"))  # noqa: E731
        first = count()
        self.assertLessEqual(first, 60)
        wait_until(lambda: count() < first, 5, "обратный отсчёт")
        # Pointing at the card holds the count; leaving resumes it from the same second.
        ActionChains(self.d).move_to_element(self.find("[data-session-card]")).perform()
        held = count()
        self.assertIsNone(self.ui.call(self.d, "setTimeout(function () { done(null); }, 2500);"))
        self.assertIn(count(), (held, held - 1))
        held = count()
        ActionChains(self.d).move_to_element(self.find(".conn-side")).perform()
        wait_until(lambda: count() == held - 1, 5, "отсчёт продолжился")
        self.ui.shot(self.d, "countdown-resumed")
        self.dismiss()

    def test_7_a_paused_host_stalls_the_session_and_one_that_ends_closes_it(self):
        host, address, key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "third.key"))
        self.addCleanup(stop_process, host)
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", address)
        self.type_into("[data-pin]", PIN)
        self.find("[data-pin]").send_keys(Keys.ENTER)
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
        self.click("[data-action='trust-accept']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено")
        # Paused: nothing comes from the host; the card says so and counts the stalled time.
        os.kill(host.pid, signal.SIGSTOP)
        try:
            self.wait_for("[data-session-card][data-state='stalled']", "сеанс замер", 60)
            self.assertIn("Nothing is received from the host", self.text("[data-stalled-note]"))
            self.counts_in_place("[data-stalled]")
            self.ui.shot(self.d, "stalled")
        finally:
            os.kill(host.pid, signal.SIGCONT)
        self.wait_for("[data-session-card][data-state='connected']", "сеанс ожил", 60)
        # The host program ends: the viewer reports the host's close in its own words, with its code.
        stop_process(host)
        wait_until(lambda: self.state() == "closed", 60, "сеанс закрыт")
        self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "other")
        self.assertIn("host shutdown", self.text("[data-exit]"))
        self.assertRegex(self.text("[data-exit]"), r"\(code \d+\)")
        self.assertTrue(self.present("[data-session-card] .sess-head .dot.err"))
        self.ui.shot(self.d, "closed-host-ended")
        self.dismiss()


if __name__ == "__main__":
    unittest.main()
