"""Two hosts in turn on the connect screen, as a person connects to them: a PIN typed for host A
never goes to host B (B's own record of PIN attempts, its log, stays as it was), an empty PIN
field with no saved PIN sends nothing and says why, the favourite's removal asks first, and a
host whose key changed is let through the way the warning offers: its recorded key removed after
a confirmation that names both keys, the new key trusted in a dialog that shows it whole, the
favourite keeping its name and saved PIN. Real hosts on loopback, the viewer stand-in, a PNG of
every screen."""

import os
import re
import tomllib
import unittest

from selenium.webdriver.common.keys import Keys

from corvane_ui import DrivenWindowTest, stop_process, wait_until
from test_connect import viewers_of

PIN_A = "482913"
PIN_B = "615243"


class ConnectToTwoHostsTest(DrivenWindowTest):
    SESSION = "connect-hosts"
    ENV = {"LANGUAGE": "en"}

    @classmethod
    def prepare(cls):
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml", '[client]\npresent = "windowed"\n')
        cls.key_a = os.path.join(cls.ui.base, "host-a.key")
        cls.host_a, cls.address_a, cls.fp_a = cls.ui.start_host(PIN_A, identity=cls.key_a)
        cls.host_b, cls.address_b, cls.fp_b = cls.ui.start_host(PIN_B, identity=os.path.join(cls.ui.base, "host-b.key"))

    # ---- helpers ----
    def row(self, key):
        return f"[data-action='pick'][data-key='{key}']"

    def app_toml(self):
        with open(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml"), "rb") as f:
            return tomllib.load(f)

    def journal(self):
        path = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "known_hosts.toml")
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return tomllib.load(f).get("hosts", {})

    @staticmethod
    def refused_pins(host):
        """How many PINs the host refused, by its own log."""
        with open(host.log_path, errors="replace") as f:
            return len(re.findall("неверный PIN", f.read()))

    def pin_value(self):
        return self.js("return document.querySelector('[data-pin]').value")

    def connected_then_closed(self):
        self.wait_for("[data-session-card][data-state='connected']", "подключено", 90)
        self.disconnect_and_dismiss()

    def disconnect_and_dismiss(self):
        self.click("[data-session-card] [data-action='disconnect']")
        self.wait_for("[data-session-card][data-state='closed']", "сеанс закрыт", 30)
        self.click("[data-session-card] [data-action='session-dismiss']")
        wait_until(lambda: not self.present("[data-session-card]"), 10, "карточка закрыта")

    def first_connection(self, address, pin):
        """By address with the PIN; the new host's key trusted in its dialog."""
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", address)
        self.type_into("[data-pin]", pin)
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте", 60)
        self.click("[data-action='trust-accept']")
        self.connected_then_closed()

    # ---- tests ----
    def test_1_a_pin_typed_for_one_host_never_goes_to_another(self):
        self.wait_for("[data-connect-screen]", "экран подключения", 20)
        self.first_connection(self.address_a, PIN_A)
        self.first_connection(self.address_b, PIN_B)
        self.wait_for(self.row(self.address_a), "строка хоста A")
        self.wait_for(self.row(self.address_b), "строка хоста B")
        refused_b = self.refused_pins(self.host_b)
        self.assertEqual(refused_b, 0)

        # A's PIN typed with A chosen; then B is chosen from the list: the field is empty again.
        self.click(self.row(self.address_a))
        self.type_into("[data-pin]", PIN_A)
        self.assertEqual(self.count("[data-pin-dots] i.f"), 6)
        self.ui.shot(self.d, "pin-typed-for-a")
        self.click(self.row(self.address_b))
        wait_until(lambda: self.pin_value() == "", 10, "поле PIN пусто")
        self.assertEqual(self.count("[data-pin-dots] i.f"), 0)
        self.assertEqual(self.js("return document.querySelector('[data-pin]').placeholder"), "6 digits")
        self.ui.shot(self.d, "b-chosen-pin-gone")
        # Connect now sends nothing to B and says what is missing.
        self.click("[data-connect-form] [data-action='connect']")
        wait_until(lambda: self.text("[data-status]") == "Enter the host's PIN", 10, "причина отказа")
        self.assertEqual(viewers_of(self.app.pid), [])
        self.assertEqual(self.ui.invoke(self.d, "session_status")["value"]["state"], "closed")
        self.ui.shot(self.d, "b-empty-pin-refused")

        # The same by typing: A's PIN, then the address changed to B's.
        self.click(self.row(self.address_a))
        self.type_into("[data-pin]", PIN_A)
        self.type_into("[data-field='address']", self.address_b)
        self.assertEqual(self.pin_value(), "")
        self.press("[data-field='address']", Keys.ENTER)
        wait_until(lambda: self.text("[data-status]") == "Enter the host's PIN", 10, "причина отказа")
        self.assertEqual(viewers_of(self.app.pid), [])
        self.ui.shot(self.d, "address-changed-pin-gone")
        self.assertEqual(self.refused_pins(self.host_b), refused_b, "B's tries are untouched")

    def test_2_an_empty_pin_sends_nothing_and_the_message_follows_the_typing(self):
        self.click(self.row(self.address_b))
        self.click("[data-connect-form] [data-action='connect']")
        wait_until(lambda: self.text("[data-status]") == "Enter the host's PIN", 10, "причина отказа")
        self.assertTrue(self.present("[data-connect-screen] .conn-status.err"))
        self.assertEqual(viewers_of(self.app.pid), [])
        self.ui.shot(self.d, "empty-pin")
        self.type_into("[data-pin]", "12")
        wait_until(lambda: self.text("[data-status]") == "The PIN has 6 digits", 10, "сообщение о PIN")
        self.type_into("[data-pin]", PIN_B)
        wait_until(lambda: self.text("[data-status]") == "Not connected", 10, "сообщение ушло")
        self.ui.shot(self.d, "pin-typed-message-gone")
        # The port out of its range is named as such; the message follows the address.
        self.type_into("[data-field='address']", "127.0.0.1:99999")
        self.click("[data-connect-form] [data-action='connect']")
        wait_until(lambda: self.text("[data-status]") == "The port must be a number from 1 to 65535", 10,
                   "сообщение о порте")
        self.ui.shot(self.d, "port-out-of-range")
        self.type_into("[data-field='address']", self.address_b)
        wait_until(lambda: self.text("[data-status]") == "Not connected", 10, "сообщение ушло")
        self.assertEqual(self.refused_pins(self.host_b), 0)

    def test_3_a_favourites_removal_asks_and_cancel_keeps_it(self):
        star = self.row(self.address_a) + " [data-action='fav-toggle']"
        self.click(star)
        self.wait_for(self.row(self.address_a) + ".fav [data-action='fav-edit']", "избранное")
        self.click(self.row(self.address_a) + " [data-action='fav-edit']")
        self.wait_for("[data-fav-dialog]", "диалог избранного")
        self.type_into("[data-fav-name]", "Office")
        self.type_into("[data-fav-pin]", PIN_A)
        self.click("[data-action='fav-save']")
        wait_until(lambda: not self.present("[data-fav-dialog]"), 20, "диалог закрыт")
        self.wait_for(self.row(self.address_a) + " [data-pin-saved]", "PIN сохранён")

        self.click(star)
        self.wait_for("[data-confirm-dialog][data-confirm='fav-remove']", "вопрос об удалении")
        self.assertEqual(self.text("#confirm-title"), f"Remove Office ({self.address_a}) from favorites?")
        self.assertTrue(self.js("return document.activeElement && document.activeElement.hasAttribute('data-confirm-default')"))
        self.ui.shot(self.d, "favourite-removal-asks")
        self.click("[data-confirm-dialog] [data-action='confirm-cancel']")
        wait_until(lambda: not self.present("[data-confirm-dialog]"), 10, "вопрос закрыт")
        self.assertTrue(self.present(self.row(self.address_a) + ".fav [data-pin-saved]"))
        fav = self.app_toml()["favorites"][0]
        self.assertEqual((fav["name"], fav["address"]), ("Office", self.address_a))
        self.assertTrue(fav["pin_store"].startswith("dpapi:"))
        self.ui.shot(self.d, "favourite-kept")
        # "Forget host" asks too; Cancel keeps the host.
        self.click(self.row(self.address_a) + " [data-action='forget']")
        self.wait_for("[data-confirm-dialog][data-confirm='forget-host']", "вопрос о забывании")
        self.ui.shot(self.d, "forget-host-asks")
        self.click("[data-confirm-dialog] [data-action='confirm-cancel']")
        wait_until(lambda: not self.present("[data-confirm-dialog]"), 10, "вопрос закрыт")
        self.assertTrue(self.present(self.row(self.address_a)))
        self.assertIn(self.address_a, self.journal())

    def test_4_a_changed_key_the_offered_removal_the_new_key_trusted(self):
        # Host A comes back on its address with another key.
        stop_process(self.host_a)
        other, address, new_key = self.ui.start_host(PIN_A, identity=os.path.join(self.ui.base, "host-a2.key"),
                                                     listen=self.address_a)
        self.addCleanup(stop_process, other)
        self.assertEqual(address, self.address_a)
        self.assertNotEqual(new_key, self.fp_a)

        # The favourite with the field empty: its saved PIN is for the recorded key, which the
        # host no longer presents; the connection is refused and the host blocked.
        self.click(self.row(self.address_a))
        self.assertTrue(self.present("[data-pin][data-pin-from-store]"))
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-connect-form] [data-fp-changed]", "предупреждение о смене ключа", 60)
        self.assertEqual(self.refused_pins(other), 0, "no PIN went to the new key")
        self.assertTrue(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
        self.ui.shot(self.d, "changed-key-blocked")

        # The way out the warning offers: the recorded key removed after a confirmation naming
        # the host and both keys.
        self.click("[data-connect-form] [data-action='forget-key']")
        self.wait_for("[data-confirm-dialog][data-confirm='forget-key']", "вопрос об удалении ключа")
        self.assertEqual(self.text("#confirm-title"), f"Remove the recorded key of Office ({self.address_a})?")
        self.assertEqual(self.text("[data-confirm-recorded]"), self.fp_a)
        self.assertEqual(self.text("[data-confirm-presented]"), new_key)
        self.ui.shot(self.d, "forget-key-asks")
        self.click("[data-confirm-dialog] [data-action='confirm-ok']")
        wait_until(lambda: not self.present("[data-confirm-dialog]"), 20, "вопрос закрыт")
        wait_until(lambda: not self.present("[data-fp-changed]"), 10, "предупреждение ушло")
        self.assertNotIn(self.address_a, self.journal(), "only the recorded key went")
        self.assertIn(self.address_b, self.journal())
        fav = self.app_toml()["favorites"][0]
        self.assertEqual(fav["name"], "Office")
        self.assertTrue(fav["pin_store"].startswith("dpapi:"))
        self.assertFalse(self.present("[data-field='fingerprint']"), "the form forgot the old key")
        self.assertFalse(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
        self.assertTrue(self.present("[data-pin][data-pin-from-store]"))
        self.ui.shot(self.d, "key-removed")

        # Connect with the field empty: the new key is shown whole to be trusted.
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-trust-dialog]", "вопрос о новом ключе", 60)
        self.assertEqual(self.refused_pins(other), 0)
        self.assertEqual(self.text("[data-trust-dialog] [data-fp]"), new_key)
        whole = self.js("""
            var f = document.querySelector('[data-trust-dialog] [data-fp]');
            var d = document.querySelector('[data-trust-dialog]').getBoundingClientRect();
            var r = f.getBoundingClientRect();
            var groups = Array.prototype.map.call(f.querySelectorAll('.fp-g'), function (g) {
              var b = g.getBoundingClientRect(); return b.right <= d.right && b.left >= d.left; });
            return {fits: f.scrollWidth <= f.clientWidth && r.right <= d.right, groups: groups,
                    selectable: getComputedStyle(f).userSelect || getComputedStyle(f).webkitUserSelect};""")
        self.assertTrue(whole["fits"], whole)
        self.assertEqual(len(whole["groups"]), 9, whole)
        self.assertTrue(all(whole["groups"]), whole)
        self.assertNotEqual(whole["selectable"], "none")
        self.ui.shot(self.d, "trust-new-key")
        self.click("[data-action='trust-accept']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено с новым ключом", 90)
        self.ui.shot(self.d, "connected-with-the-new-key")
        self.assertEqual(self.journal().get(self.address_a), new_key)
        self.disconnect_and_dismiss()

        # The favourite kept its name and its saved PIN, now bound to the new key.
        self.wait_for(self.row(self.address_a) + ".fav [data-pin-saved]", "избранное с PIN")
        self.assertEqual(self.text(self.row(self.address_a) + " .host-name"), "Office")
        fav = self.app_toml()["favorites"][0]
        self.assertEqual((fav["name"], fav["fingerprint"]), ("Office", new_key))
        self.assertTrue(fav["pin_store"].startswith("dpapi:"))
        self.ui.shot(self.d, "favourite-kept-its-pin")
        # And it lets the viewer in again with the field empty, without a question.
        self.click(self.row(self.address_a))
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено с сохранённым PIN", 90)
        self.assertFalse(self.present("[data-trust-dialog]"))
        self.disconnect_and_dismiss()


    def test_5_tooltips_stay_inside_the_window_and_go_with_a_redraw(self):
        from selenium.webdriver.common.action_chains import ActionChains
        tip = """var t = document.querySelector('[data-page-tip]');
                 if (!t || t.hidden) return null;
                 var r = t.getBoundingClientRect();
                 return {text: t.textContent, left: r.left, right: r.right, width: innerWidth};"""
        # The mode switch at the window's left edge: its tooltip is whole inside the window.
        ActionChains(self.d).move_to_element(self.find(".conn-mode")).perform()
        shown = wait_until(lambda: self.js(tip), 10, "подсказка переключателя")
        self.assertEqual(shown["text"], "Connection mode")
        self.assertGreaterEqual(shown["left"], 0)
        self.assertLessEqual(shown["right"], shown["width"])
        self.ui.shot(self.d, "tooltip-at-the-left-edge")
        # The star's tooltip goes with the redraw its click makes, and says the new thing after.
        star = self.row(self.address_b) + " [data-action='fav-toggle']"
        ActionChains(self.d).move_to_element(self.center(star)).perform()
        shown = wait_until(lambda: self.js(tip), 10, "подсказка звезды")
        self.assertEqual(shown["text"], "Add to favorites")
        self.click(star)
        self.wait_for(self.row(self.address_b) + ".fav", "избранное")
        after = self.js(tip)
        self.assertTrue(after is None or after["text"] == "Remove from favorites", after)
        self.ui.shot(self.d, "tooltip-gone-after-the-click")
        ActionChains(self.d).move_to_element(self.find(".conn-head")).perform()
        ActionChains(self.d).move_to_element(self.center(star)).perform()
        shown = wait_until(lambda: self.js(tip), 10, "подсказка звезды снова")
        self.assertEqual(shown["text"], "Remove from favorites")
        self.ui.shot(self.d, "tooltip-of-the-favourite")


if __name__ == "__main__":
    unittest.main()
