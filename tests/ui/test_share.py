"""Sharing the connection details through the X clipboard, as the share dialog's copy and
paste buttons use it: share_copy and clipboard_text in the real window against xclip, xsel and
an owner that never answers. The PIN's clean-up delay is shortened by ZV_TEST_SHARE_CLEAR_MS."""

import os
import subprocess
import sys
import time
import unittest

from corvane_ui import DrivenWindowTest, require_tools, stop_process, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from silent_clipboard_owner import clipboard_owner  # noqa: E402

DELAY_S = 2.5
PIN_TEXT = "Corvane – данные для подключения\nID 123 456 789\nPIN: 123 456"


class ShareClipboardTest(DrivenWindowTest):
    SESSION = "share"
    ENV = {"ZV_TEST_SHARE_CLEAR_MS": str(int(DELAY_S * 1000))}

    @classmethod
    def setUpClass(cls):
        require_tools("xclip", "xsel")
        super().setUpClass()

    # ---- the other clients ----
    def x_env(self):
        return {"DISPLAY": self.ui.display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

    def xclip_out(self, target=None):
        """What xclip reads from CLIPBOARD (as text), or None when it gets nothing."""
        argv = ["xclip", "-selection", "clipboard", "-o"]
        if target:
            argv += ["-t", target]
        r = subprocess.run(argv, env=self.x_env(), capture_output=True, timeout=10)
        return r.stdout.decode() if r.returncode == 0 else None

    def copy_with(self, argv, text):
        """Another program takes CLIPBOARD with `text` and serves it until it loses it."""
        p = subprocess.Popen(argv, env=self.x_env(), stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ui.children.append(p)
        p.stdin.write(text.encode())
        p.stdin.close()
        wait_until(lambda: self.xclip_out() == text, 10, "текст другой программы в CLIPBOARD")
        return p

    def share(self, text):
        return self.ui.invoke(self.d, "share_copy", {"text": text})

    def cleanups(self):
        return self.ui.app_log().count("отложенная очистка буфера обмена")

    # ---- the cases ----
    def test_1_pin_text_offers_the_hint_and_leaves_after_the_delay(self):
        before = self.cleanups()
        started = time.monotonic()
        self.assertEqual(self.share(PIN_TEXT),
                         {"ok": True, "value": {"protected": True, "clear_after_s": 60}})
        self.assertEqual(self.xclip_out(), PIN_TEXT)
        targets = self.xclip_out("TARGETS").split()
        self.assertIn("x-kde-passwordManagerHint", targets)
        self.assertIn("UTF8_STRING", targets)
        self.assertEqual(self.xclip_out("x-kde-passwordManagerHint"), "secret")
        self.ui.shot(self.d, "pin-shared")
        wait_until(lambda: clipboard_owner(self.ui.display) == 0, DELAY_S + 15,
                   "CLIPBOARD пуст после задержки")
        self.assertGreaterEqual(time.monotonic() - started, DELAY_S * 0.9)
        self.assertIsNone(self.xclip_out())
        wait_until(lambda: self.cleanups() > before, 10, "запись об очистке в журнале")
        self.assertIn("очищено=true", self.ui.app_log())
        self.ui.shot(self.d, "pin-cleared")

    def test_2_a_copy_or_a_plain_share_in_between_survives(self):
        # Another program copies during the delay: its text stays.
        self.assertTrue(self.share(PIN_TEXT)["ok"])
        before = self.cleanups()
        other = self.copy_with(["xclip", "-selection", "clipboard", "-i", "-quiet"], "скопировано xclip")
        wait_until(lambda: self.cleanups() > before, DELAY_S + 15, "отложенная очистка")
        self.assertEqual(self.xclip_out(), "скопировано xclip")
        self.ui.shot(self.d, "xclip-copy-survived")
        stop_process(other)

        # A plain share during the delay cancels the clean-up: it stays well past the delay.
        self.assertTrue(self.share(PIN_TEXT)["ok"])
        plain = "ID 123 456 789\r\nСервер rdv.example"
        self.assertEqual(self.share(plain),
                         {"ok": True, "value": {"protected": False, "clear_after_s": 0}})
        self.assertEqual(self.xclip_out(), "ID 123 456 789\nСервер rdv.example")  # X's line ends
        deadline = time.monotonic() + 2 * DELAY_S
        while time.monotonic() < deadline:
            self.assertEqual(self.xclip_out(), "ID 123 456 789\nСервер rdv.example")
            time.sleep(0.25)
        self.ui.shot(self.d, "plain-share-survived")

    def test_2b_a_clipboard_manager_that_took_the_pin_loses_it_at_the_delay(self):
        # A clipboard manager takes CLIPBOARD over with the same text (its way of keeping it when
        # the owner goes): xclip plays it. At the delay the text goes all the same.
        cleared = "отложенная очистка буфера обмена очищено=true"
        cleared_before = self.ui.app_log().count(cleared)
        self.assertTrue(self.share(PIN_TEXT)["ok"])
        started = time.monotonic()
        before = self.cleanups()
        manager = self.copy_with(["xclip", "-selection", "clipboard", "-i", "-quiet"], PIN_TEXT)
        self.assertEqual(self.xclip_out(), PIN_TEXT)
        self.ui.shot(self.d, "pin-held-by-a-manager")
        wait_until(lambda: self.cleanups() > before, DELAY_S + 15, "отложенная очистка")
        self.assertGreaterEqual(time.monotonic() - started, DELAY_S * 0.9)
        wait_until(lambda: clipboard_owner(self.ui.display) == 0, 10, "CLIPBOARD без владельца")
        self.assertIsNone(self.xclip_out())
        manager.wait(10)  # it lost the selection, and with it its reason to run
        self.assertEqual(self.ui.app_log().count(cleared), cleared_before + 1)
        self.ui.shot(self.d, "pin-gone-from-the-manager")

        # Another text the manager holds stays.
        self.assertTrue(self.share(PIN_TEXT)["ok"])
        before = self.cleanups()
        other = self.copy_with(["xclip", "-selection", "clipboard", "-i", "-quiet"], "PIN: 999")
        wait_until(lambda: self.cleanups() > before, DELAY_S + 15, "отложенная очистка")
        self.assertEqual(self.xclip_out(), "PIN: 999")
        stop_process(other)

    def test_3_a_second_pin_share_is_cleared_one_delay_after_itself(self):
        self.assertTrue(self.share("PIN: 1111")["ok"])
        first = time.monotonic()
        wait_until(lambda: time.monotonic() - first > DELAY_S / 2, DELAY_S, "половина задержки")
        self.assertTrue(self.share("PIN: 2222")["ok"])
        second = time.monotonic()
        # The first share's time passes with the second text left alone.
        while time.monotonic() < first + DELAY_S + 0.3:
            self.assertEqual(self.xclip_out(), "PIN: 2222")
            time.sleep(0.1)
        wait_until(lambda: clipboard_owner(self.ui.display) == 0, DELAY_S + 15,
                   "второй PIN убран")
        self.assertGreaterEqual(time.monotonic() - second, DELAY_S * 0.9)
        self.ui.shot(self.d, "second-pin-cleared")

    def test_4_paste_reads_what_xsel_put_and_a_silent_owner_is_busy(self):
        text = "from xsel: ID 987\nPIN: 42"
        xsel = self.copy_with(["xsel", "--clipboard", "--input", "--nodetach"], text)
        self.assertEqual(self.ui.invoke(self.d, "clipboard_text"), {"ok": True, "value": text})
        stop_process(xsel)
        # 5000 characters (10000 bytes): more than the 4096 bytes a paste takes. xclip hands them
        # over in one piece (xsel would split them, through GTK's incremental path).
        xclip = self.copy_with(["xclip", "-selection", "clipboard", "-i", "-quiet"], "ж" * 5000)
        self.assertEqual(self.ui.invoke(self.d, "clipboard_text"), {"ok": True, "value": ""})
        stop_process(xclip)
        self.ui.shot(self.d, "pasted-from-xsel")

        owner, _ = self.ui.popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                                "silent_clipboard_owner.py")],
                                 self.x_env(), "silent-owner.log", as_user=False)
        log = os.path.join(self.ui.base, "silent-owner.log")

        def holds():
            with open(log) as f:
                return "owner" in f.read()
        wait_until(holds, 10, "молчащий владелец CLIPBOARD")
        started = time.monotonic()
        self.assertEqual(self.ui.invoke(self.d, "clipboard_text"),
                         {"ok": False, "error": {"key": "share.err.busy"}})
        self.assertLess(time.monotonic() - started, 5)
        # The window goes on answering.
        self.assertEqual(self.share("ID 1")["ok"], True)
        stop_process(owner)
        self.ui.shot(self.d, "silent-owner-busy")

    def test_5_bad_text_leaves_the_clipboard_alone(self):
        self.assertTrue(self.share("kept")["ok"])
        cases = [
            ({}, "command share_copy missing required key text"),
            ({"text": 5}, "invalid args `text` for command `share_copy`: invalid type: integer `5`, "
                          "expected a string"),
            ({"text": ""}, {"key": "share.err.bad_text"}),
            ({"text": "x" * 4097}, {"key": "share.err.bad_text"}),
        ]
        for args, error in cases:
            with self.subTest(args=str(args)[:30]):
                self.assertEqual(self.ui.invoke(self.d, "share_copy", args),
                                 {"ok": False, "error": error})
                self.assertEqual(self.xclip_out(), "kept")
        self.assertEqual(self.share("pin: 123"),
                         {"ok": True, "value": {"protected": False, "clear_after_s": 0}})
        self.ui.shot(self.d, "bad-text")

    def test_9_quitting_during_the_delay_clears_at_once(self):
        self.assertTrue(self.share(PIN_TEXT)["ok"])
        self.assertEqual(self.xclip_out(), PIN_TEXT)
        self.ui.shot(self.d, "before-quit")
        started = time.monotonic()
        self.app.terminate()
        self.assertEqual(self.app.wait(), 0)
        self.assertLess(time.monotonic() - started, DELAY_S)
        self.assertEqual(clipboard_owner(self.ui.display), 0)
        self.assertIsNone(self.xclip_out())
        self.assertIn("очистка буфера обмена при выходе", self.ui.app_log())
        self.ui.shot_root("after-quit")


if __name__ == "__main__":
    unittest.main()
