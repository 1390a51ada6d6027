"""The settings pages' licence link of the OpenH264 library in the real window as the test user:
`invoke('openh264_license')` runs the real xdg-open (xdg-utils), which on a display without a
desktop of its own hands the address to $BROWSER, here a recording script; a browser that fails
is the rejection codec.err.open_license naming the address."""

import os
import unittest

from corvane_ui import UiSession, wait_until

URL = "https://www.openh264.org/BINARY_LICENSE.txt"

# Stands in for the user's browser: writes the address it got, then ends with the code that the
# test put into the file beside it (0 when there is none).
BROWSER = """#!/bin/sh
printf '%s\\n' "$@" >> "{out}"
code=0
[ -f "{code}" ] && code=$(cat "{code}")
exit "$code"
"""


class CodecLicenseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists("/usr/bin/xdg-open"):
            raise unittest.SkipTest("xdg-open (Debian xdg-utils) is not installed")
        cls.ui = UiSession("codec-license").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        folder = cls.ui.user_folder("browser")
        cls.recorded = os.path.join(folder, "addresses.txt")
        cls.code_file = os.path.join(folder, "code")
        browser = os.path.join(folder, "browser")
        with open(browser, "w") as f:
            f.write(BROWSER.format(out=cls.recorded, code=cls.code_file))
        os.chmod(browser, 0o755)
        # No desktop named: xdg-open takes its generic way, to $BROWSER.
        cls.app = cls.ui.start(env={"BROWSER": browser, "XDG_CURRENT_DESKTOP": None,
                                    "DESKTOP_SESSION": None}, driven=True)
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        cls.app.terminate()
        code = cls.app.wait()
        assert code == 0, f"Corvane ended with {code}:\n{cls.app.output()[-6000:]}"

    def recorded_lines(self):
        if not os.path.exists(self.recorded):
            return []
        with open(self.recorded) as f:
            return f.read().splitlines()

    def test_the_browser_gets_the_address_and_its_failure_is_the_rejection(self):
        self.ui.shot(self.d, "window")
        self.assertEqual(self.ui.invoke(self.d, "openh264_license"), {"ok": True, "value": None})
        wait_until(lambda: self.recorded_lines() == [URL], what="адрес у браузера")

        with open(self.code_file, "w") as f:
            f.write("3\n")
        self.assertEqual(self.ui.invoke(self.d, "openh264_license"),
                         {"ok": False,
                          "error": {"key": "codec.err.open_license", "args": {"url": URL}}})
        # xdg-open may try a failing browser more than once; it is only ever given the address.
        later = self.recorded_lines()
        self.assertGreater(len(later), 1)
        self.assertEqual(set(later), {URL})
        self.ui.shot(self.d, "after-refusal")


if __name__ == "__main__":
    unittest.main()
