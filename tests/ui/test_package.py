"""Corvane's Debian package installed on this machine as an administrator installs it, and purged
again, leaving the machine as it was: CPack's package of this build folder goes in with apt, its
post-installation script registers the host as the service ZV-Host with the machine's service
manager (here zv-service-manager on /run/zv), `corvane` starts from the launcher's command as the
test user and shows its window with the application's name and icon, and the removal stops and
unregisters the service and takes every file of the package away. A PNG of the desktop with the
installed Corvane is saved."""

import json
import os
import shlex
import shutil
import subprocess
import unittest

from corvane_ui import UiSession, require_tools
from machine_service import MachineServiceTable

PACKAGED = ("/usr/lib/corvane", "/usr/bin/corvane", "/usr/bin/zv-host",
            "/usr/share/applications/corvane.desktop",
            "/usr/share/polkit-1/actions/org.zv.corvane.host-admin.policy",
            "/usr/share/icons/hicolor/scalable/apps/corvane.svg", "/usr/share/doc/corvane")
DESKTOP = "/usr/share/applications/corvane.desktop"
SERVICE_DATA = "/var/lib/zv"
APT = ["apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=600"]


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "corvane"], capture_output=True,
                       text=True)
    return r.returncode == 0 and "installed" in r.stdout and "not-installed" not in r.stdout


class PackageOnThisMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("пакет ставит root")
        require_tools("cpack", "apt-get", "dpkg")
        if installed():
            raise unittest.SkipTest("пакет corvane уже установлен на этой машине")
        there = [p for p in PACKAGED + (SERVICE_DATA,) if os.path.lexists(p)]
        if there:
            raise unittest.SkipTest("на машине уже есть: " + ", ".join(there))
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.machine.start_manager({"ZV_NAT_PORT_MAPPING": "false"})
        cls.ui = UiSession("package").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        build = os.path.dirname(cls.ui.app_dir)
        folder = os.path.join(cls.ui.base, "package")
        r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                            "-B", folder], capture_output=True, text=True, timeout=1200)
        debs = [f for f in os.listdir(folder) if f.endswith(".deb")] if os.path.isdir(folder) else []
        if r.returncode != 0 or len(debs) != 1:
            raise AssertionError(f"cpack: {r.returncode}\n{r.stdout}{r.stderr}")
        cls.deb = os.path.join(folder, debs[0])
        # Whatever happens, the machine ends as it began.
        cls.addClassCleanup(cls.restore)

    @classmethod
    def restore(cls):
        if installed() or os.path.exists("/var/lib/dpkg/info/corvane.list"):
            subprocess.run(["dpkg", "--purge", "corvane"], capture_output=True, timeout=300)
        shutil.rmtree(SERVICE_DATA, ignore_errors=True)

    def apt(self, *args):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
               "LANG": "C.UTF-8"}
        r = subprocess.run(APT + list(args), env=env, capture_output=True, text=True, timeout=900,
                           cwd=os.path.dirname(self.deb))
        self.assertEqual(r.returncode, 0, f"apt-get {' '.join(args)}:\n{r.stdout}{r.stderr}")
        return r.stdout + r.stderr

    def entry(self):
        path = os.path.join(self.machine.table, "ZV-Host.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def test_installed_started_from_the_menu_and_removed(self):
        said = self.apt("install", "./" + os.path.basename(self.deb))
        self.assertTrue(installed(), said)
        self.assertIn("служба ZV-Host зарегистрирована", said)
        entry = self.entry()
        self.assertIsNotNone(entry, said)
        self.assertEqual(entry["argv"][0], "/usr/lib/corvane/binaries/zv-host")
        self.assertEqual(entry["start_type"], "demand")
        self.assertEqual(self.machine.status()[0], 1, "registered, not started")

        # The launcher's command, as the desktop's menu reads it, run as the desktop's user.
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio
        command = Gio.DesktopAppInfo.new_from_filename(DESKTOP).get_commandline()
        self.assertEqual(command, "corvane")
        process, log = self.ui.popen(shlex.split(command), self.ui.env(), "corvane.log")
        window = self.ui.wait_window("^Corvane$", 60)
        self.ui.wait_painted(window)
        self.ui.shot_root("installed-corvane")
        self.assertEqual(os.readlink(f"/proc/{process.pid}/exe"), "/usr/lib/corvane/Corvane")
        self.assertIn('"corvane", "Corvane"', self.ui.xprop(window, "WM_CLASS"))
        self.assertIn("Icon (64 x 64)", self.ui.xprop(window, "_NET_WM_ICON"))
        process.terminate()
        self.assertEqual(process.wait(60), 0, open(log, errors="replace").read()[-6000:])

        # Removed: the service stopped and unregistered, the files gone; purged, its data too.
        said = self.apt("remove", "corvane")
        self.assertIsNone(self.entry(), said)
        self.assertIn("служба ZV-Host удалена", said)
        for path in PACKAGED:
            self.assertFalse(os.path.lexists(path), path)
        self.apt("purge", "corvane")
        self.assertFalse(installed())
        self.assertFalse(os.path.exists("/var/lib/dpkg/info/corvane.list"))
        self.assertFalse(os.path.exists(SERVICE_DATA))
        with self.assertRaises(AssertionError, msg="the service manager still knows ZV-Host"):
            self.machine.status()


if __name__ == "__main__":
    unittest.main()
