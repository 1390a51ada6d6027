"""Corvane's Debian package as CPack builds it from the build folder: its files (dpkg-deb -c) are
the installation under /usr and nothing else, its control fields and maintainer scripts are
there, its polkit action names /usr/lib/corvane/Corvane, and Debian's lintian finds nothing but
the tags listed here with their reasons.

    check_package.py BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SIZES = (16, 24, 32, 48, 128, 256)
FILES = {
    "./usr/bin/corvane": "../lib/corvane/Corvane",
    "./usr/bin/zv-host": "../lib/corvane/binaries/zv-host",
    "./usr/lib/corvane/Corvane": None,
    "./usr/lib/corvane/binaries/zv-host": None,
    "./usr/share/applications/corvane.desktop": None,
    "./usr/share/icons/hicolor/scalable/apps/corvane.svg": None,
    "./usr/share/doc/corvane/changelog.gz": None,
    "./usr/share/polkit-1/actions/org.zv.corvane.host-admin.policy": None,
    **{f"./usr/share/icons/hicolor/{n}x{n}/apps/corvane.png": None for n in SIZES},
}
# What lintian may still say, and why.
ALLOWED_TAGS = {
    # The tree states no licence of its own, so no copyright file is made up for it.
    "no-copyright-file",
    # The programs describe themselves (zv-host --help); no manual pages are written yet.
    "no-manual-page",
}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps") if not shutil.which(t)]
        if missing:
            raise unittest.SkipTest("нет программ: " + ", ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="corvane-package-")
        r = subprocess.run(["cpack", "-G", "DEB", "--config",
                            os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.dir],
                           capture_output=True, text=True, timeout=1200)
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        if r.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError(f"cpack: {r.returncode} {debs}\n{r.stdout}{r.stderr}")
        cls.deb = os.path.join(cls.dir, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        r = subprocess.run(["dpkg-deb", "--field", self.deb, name], capture_output=True,
                           text=True, check=True)
        return r.stdout.strip()

    def test_the_name_says_package_version_and_architecture(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb),
                         f"corvane_{self.field('Version')}_{arch}.deb")
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        self.assertEqual(self.field("Package"), "corvane")
        self.assertEqual(self.field("Section"), "net")

    def test_its_files_are_the_installation_under_usr(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        found = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path, *rest = line.split()
            self.assertEqual(owner, "root/root", path)
            if mode.startswith("d"):
                continue
            found[path] = rest[1] if mode.startswith("l") else None
            if path.startswith("./usr/lib/corvane/") and not mode.startswith("l"):
                self.assertEqual(mode, "-rwxr-xr-x", path)
        self.assertEqual(found, FILES)

    def test_its_dependencies_and_scripts(self):
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        # libcurl3-gnutls: the updater loads it by name when it first asks, so no linked
        # library of the program's brings it in.
        for needed in ("pkexec", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6", "libcurl3-gnutls"):
            self.assertIn(needed, depends)
        self.assertEqual(self.field("Recommends"), "libopenh264-7, xdg-utils")
        control = os.path.join(self.dir, "control")
        subprocess.run(["dpkg-deb", "--control", self.deb, control], check=True)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            r = subprocess.run(["sh", "-n", path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        # The scripts run the packaged host: registered on installation, unregistered on removal.
        for script, words in (("postinst", '"$host" --install --start-type demand'),
                              ("prerm", '"$host" --uninstall')):
            with open(os.path.join(control, script)) as f:
                text = f.read()
            self.assertIn("host=/usr/lib/corvane/binaries/zv-host\n", text, script)
            self.assertIn(words, text, script)

    def test_its_polkit_action_names_the_packaged_program(self):
        root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        with open(os.path.join(root, "usr/share/polkit-1/actions/org.zv.corvane.host-admin.policy")) as f:
            policy = f.read()
        self.assertIn('<annotate key="org.freedesktop.policykit.exec.path">'
                      "/usr/lib/corvane/Corvane</annotate>", policy)
        self.assertIn('<annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>',
                      policy)

    def test_lintian_finds_only_the_listed_tags(self):
        if not shutil.which("lintian"):
            self.skipTest("нет lintian")
        r = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb],
                           capture_output=True, text=True, timeout=900)
        tags = set()
        for line in r.stdout.splitlines():
            m = re.match(r"^[EWIXPO]: corvane[^:]*: (\S+)", line)
            if m:
                tags.add(m.group(1))
        self.assertLessEqual(tags, ALLOWED_TAGS, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
