"""Corvane installed with `cmake --install` into a temporary prefix, as a desktop finds it: every
file in its place and nothing else (no program of the tests), the links in bin/ reaching the
programs, the launcher as desktop-file-validate and GLib read it, the icon in every size, and the
polkit action naming the program under that prefix, valid for polkitd's document type.

    check_install.py BUILD_DIR
"""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SIZES = (16, 24, 32, 48, 128, 256)
ACTION = "org.zv.corvane.host-admin"
POLICY = f"share/polkit-1/actions/{ACTION}.policy"
WANTED = {
    "bin/corvane", "bin/zv-host", "lib/corvane/Corvane", "lib/corvane/binaries/zv-host",
    "share/applications/corvane.desktop", "share/icons/hicolor/scalable/apps/corvane.svg",
    "share/doc/corvane/changelog.gz", POLICY,
    *(f"share/icons/hicolor/{n}x{n}/apps/corvane.png" for n in SIZES),
}


def png_size(path):
    """Width, height and colour type from a PNG's header."""
    with open(path, "rb") as f:
        head = f.read(26)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    width, height = struct.unpack(">II", head[16:24])
    return width, height, head[25]


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("cmake", "desktop-file-validate", "xmllint") if not shutil.which(t)]
        if missing:
            raise unittest.SkipTest("нет программ: " + ", ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="corvane-install-")
        cls.prefix = os.path.join(cls.dir, "prefix with space")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError(f"cmake --install: {r.returncode}\n{r.stdout}{r.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_every_file_in_its_place_and_nothing_else(self):
        found = set()
        for folder, _dirs, files in os.walk(self.prefix):
            for name in files:
                found.add(os.path.relpath(os.path.join(folder, name), self.prefix))
        self.assertEqual(found, WANTED)
        for program in ("lib/corvane/Corvane", "lib/corvane/binaries/zv-host"):
            self.assertTrue(os.access(self.path(program), os.X_OK), program)
        # The links reach the programs, relative to the prefix (a package moves them under /usr).
        self.assertEqual(os.readlink(self.path("bin/corvane")), "../lib/corvane/Corvane")
        self.assertEqual(os.path.realpath(self.path("bin/corvane")),
                         os.path.realpath(self.path("lib/corvane/Corvane")))
        self.assertEqual(os.path.realpath(self.path("bin/zv-host")),
                         os.path.realpath(self.path("lib/corvane/binaries/zv-host")))
        r = subprocess.run([self.path("bin/zv-host"), "--version"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^zv-host \d+\.\d+\.\d+\n$")
        with gzip.open(self.path("share/doc/corvane/changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), r"^corvane \(\d+\.\d+\.\d+\) unstable; urgency=medium$")

    def test_the_installed_program_is_the_one_without_automation(self):
        # A build the window tests drive puts its shipped twin in app-shipped/; a release build has
        # only that one, in app/.
        shipped = os.path.join(BUILD, "app-shipped", "Corvane")
        if not os.path.exists(shipped):
            shipped = os.path.join(BUILD, "app", "Corvane")
        with open(shipped, "rb") as a, open(self.path("lib/corvane/Corvane"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "the installed Corvane is not " + shipped)

    def test_the_launcher(self):
        desktop = self.path("share/applications/corvane.desktop")
        r = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        from gi.repository import GLib
        keys = GLib.KeyFile()
        keys.load_from_file(desktop, GLib.KeyFileFlags.KEEP_TRANSLATIONS)
        group = "Desktop Entry"
        self.assertEqual(keys.get_string(group, "Type"), "Application")
        self.assertEqual(keys.get_string(group, "Exec"), "corvane")
        self.assertEqual(keys.get_string(group, "Icon"), "corvane")
        self.assertEqual(keys.get_string(group, "StartupWMClass"), "Corvane")
        self.assertEqual(keys.get_string_list(group, "Categories"), ["Network", "RemoteAccess"])
        for key in ("Name", "GenericName", "Comment"):
            texts = {lang: keys.get_locale_string(group, key, lang) for lang in ("en", "ru", "de")}
            self.assertTrue(all(texts.values()), key)
            if key != "Name":
                self.assertEqual(len(set(texts.values())), 3, f"{key} in three languages: {texts}")

    def test_the_icon_in_every_size(self):
        for n in SIZES:
            self.assertEqual(png_size(self.path(f"share/icons/hicolor/{n}x{n}/apps/corvane.png")),
                             (n, n, 6), f"{n} px, RGBA")
        svg = ET.parse(self.path("share/icons/hicolor/scalable/apps/corvane.svg")).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")

    def test_the_polkit_action_names_the_installed_program(self):
        policy = self.path(POLICY)
        r = subprocess.run(["xmllint", "--noout", "--dtdvalid",
                            "/usr/share/polkit-1/policyconfig-1.dtd", policy],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        action = ET.parse(policy).getroot().find(f"action[@id='{ACTION}']")
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations, {
            "org.freedesktop.policykit.exec.path": self.path("lib/corvane/Corvane"),
            "org.freedesktop.policykit.exec.allow_gui": "true",
        })
        self.assertEqual(action.find("defaults/allow_active").text, "auth_admin")


if __name__ == "__main__":
    unittest.main(verbosity=2)
