"""The software codec as a person gets it, in the real window: the host's video page offers the
OpenH264 library, fetches it from its publisher (zv-https-test-server with a CA of its own,
serving the bzip2 of Debian's libopenh264 under the release name, a digest the host already
accepts), checks it and places it beside binaries/zv-host, and removes it again. The release
table comes from ZV_TEST_OPENH264_RELEASE (a build the tests drive).

With a host folder the test user may write (app mode), the file is placed by Corvane itself; the
real app-mode host, restarted, loads it from there (its log names the file it loaded for a probe
viewer). With the root-owned folder of the program, the placement needs the administrator: the
elevation stand-in (tools/elevate-test) runs the real helper as root, which places and removes
the file; a refused prompt and the helper's codes 19 and 20 are the stand-in's answers. Every
screen visited is saved as a PNG."""

import hashlib
import os
import shutil
import subprocess
import unittest

from corvane_ui import UiSession, require_tools, wait_until
from elevation import ElevationStandIn
from machine_service import MachineServiceTable
from test_host_screens import HostScreensBase
from test_host_status import free_udp_port, start_viewer, PIN
from test_update import SERVER, ReleaseServer, usable

RELEASE = "libopenh264-2.6.0-linux64.8.so"
ROUTE = "/" + RELEASE + ".bz2"
SYSTEM_LIBRARY = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7"
LOADED = "OpenH264 поднят (программный"  # the host's line naming the library it loaded

LATER = """
  var cmd = arguments[0], key = arguments[1];
  window.__later = window.__later || {};
  window.__CORVANE__.invoke(cmd, {}).then(
    function (v) { window.__later[key] = {ok: true, value: v}; },
    function (e) { window.__later[key] = {ok: false, error: e}; });
  done(true);
"""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Publisher:
    """The test publisher with the release, a copy with one byte changed, and the table's text."""

    def __init__(self, ui):
        self.server = ReleaseServer(os.path.join(ui.base, "server"))
        library = os.path.realpath(SYSTEM_LIBRARY)
        with open(library, "rb") as f:
            body = f.read()
        self.size = len(body)
        self.digest = hashlib.sha256(body).hexdigest()
        raw = os.path.join(ui.base, RELEASE)
        with open(raw, "wb") as f:
            f.write(body)
        changed = os.path.join(ui.base, "changed.so")
        with open(changed, "wb") as f:
            f.write(body[:1000] + bytes([body[1000] ^ 1]) + body[1001:])
        for src, name in ((raw, RELEASE + ".bz2"), (changed, "changed.so.bz2")):
            with open(os.path.join(self.server.files, name), "wb") as out:
                subprocess.run(["bzip2", "-c", src], stdout=out, check=True)
        self.ca = os.path.join(ui.user_folder("publisher"), "ca.pem")
        shutil.copy(os.path.join(self.server.state, "ca.pem"), self.ca)
        os.chmod(self.ca, 0o644)
        self.table = f"{self.server.https[len('https://'):]} {self.size} {self.digest}"

    def fetches(self):
        try:
            return len(self.server.requests(ROUTE))
        except FileNotFoundError:
            return 0

    def serve(self, **route):
        """The release's address answered by `route` (a changed file, a slow one); none: the
        release itself."""
        self.server.set_routes([dict(path=ROUTE, **route)] if route else [])

    def env(self):
        return {"ZV_TEST_OPENH264_RELEASE": self.table, "ZV_TEST_CA_FILE": self.ca,
                "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}


def need_publisher():
    if not usable(SERVER):
        raise unittest.SkipTest("zv-https-test-server missing (ZV_HTTPS_TEST_SERVER)")
    if not os.path.exists(SYSTEM_LIBRARY):
        raise unittest.SkipTest(f"{SYSTEM_LIBRARY} (Debian libopenh264-7) is not installed")
    require_tools("bzip2")


class CodecBase(HostScreensBase):
    def later(self, cmd, key):
        self.assertTrue(self.ui.call(self.d, LATER, cmd, key))

    def answer(self, key, timeout=120):
        return wait_until(lambda: self.d.execute_script(
            "return (window.__later || {})[arguments[0]] || null;", key), timeout, "the answer to " + key)

    def invoke(self, cmd, args=None):
        r = self.ui.invoke(self.d, cmd, args)
        self.assertTrue(r["ok"], r)
        return r["value"]

    def codec_group(self, name):
        """The host-video page scrolled to the codec group, in the three themes."""
        self.scroll_to("[data-group='openh264']")
        self.in_themes(name)

    def press_in_group(self, action, installed_after, timeout=120):
        self.click(f"[data-group='openh264'] [data-action='{action}']")
        wait_until(lambda: self.q(f"[data-openh264-installed='{installed_after}']"), timeout,
                   f"the group shows installed={installed_after}")


class CodecInAWritableFolder(CodecBase):
    """App mode, the program in a folder of the test user's: Corvane places the file itself."""

    @classmethod
    def setUpClass(cls):
        need_publisher()
        require_tools("xclip")
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("codec-direct").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.publisher = Publisher(cls.ui)
        cls.addClassCleanup(cls.publisher.server.stop)
        # The program where the test user may write beside its host.
        cls.program = cls.ui.user_folder("program")
        cls.ui.copy_program(cls.ui.app_dir, cls.program)
        os.chown(os.path.join(cls.program, "binaries"), cls.ui.uid, cls.ui.gid)
        cls.beside = os.path.join(cls.program, "binaries", RELEASE)
        cls.port = free_udp_port()
        cls.host_logs = cls.ui.user_folder("host-logs")
        path = cls.ui.write_user_file(
            "XDG_DATA_HOME", "zv/host.toml",
            f'[host]\nlisten = "127.0.0.1:{cls.port}"\n\n[nat]\nport_mapping = false\n\n'
            f'[log]\ndir = "{cls.host_logs}"\n')
        r = subprocess.run([os.path.join(cls.program, "binaries", "zv-host"), "--set-pin",
                            "--pin-stdin", "--config", path], input=PIN + "\n",
                           env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"zv-host --set-pin: {r.returncode}\n{r.stdout}{r.stderr}")
        os.chown(path, cls.ui.uid, cls.ui.gid)
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", '[app]\nhost_mode = "app"\n')

    def host_log(self):
        text = ""
        for name in sorted(os.listdir(self.host_logs)):
            with open(os.path.join(self.host_logs, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def app_host_running(self):
        wait_until(lambda: self.invoke("app_host_status")["state"] == "running", 60,
                   "the app-mode host runs")

    def loaded_by_a_viewer(self, since):
        """The library the app-mode host started after log offset `since` loaded to encode (the
        line comes once a process, at its first encoder), a probe viewer making it encode."""
        viewer = start_viewer(self.port, seconds=3)
        out, _ = viewer.communicate(timeout=120)
        try:
            wait_until(lambda: LOADED in self.host_log()[since:], 60, "the host's encoder is up")
        except AssertionError:
            lines = [line for line in self.host_log()[since:].splitlines() if "нкодер" in line]
            raise AssertionError("no encoder in the host's log:\n" + "\n".join(lines[-20:]) +
                                 "\nviewer:\n" + out[-3000:])
        return self.host_log()[since:].split(LOADED)[1].splitlines()[0]

    def test_install_load_again_and_remove(self):
        app = self.ui.start(driven=True, program_dir=self.program,
                            env=dict(self.publisher.env(), LANGUAGE="en"))
        self.addCleanup(app.kill)
        self.d = app.driver
        self.invoke("app_host_start")
        self.app_host_running()

        status = self.invoke("openh264_status")
        self.assertEqual((status["installed"], status["offer"], status["available"],
                          status["needs_admin"], status["version"]),
                         (False, True, True, False, "2.6.0"), status)
        self.assertIsNone(status["message"])
        self.assertEqual(status["license_url"], "https://www.openh264.org/BINARY_LICENSE.txt")
        # Before: the host encodes with the system's library.
        self.assertIn(SYSTEM_LIBRARY.rsplit("/", 1)[0], self.loaded_by_a_viewer(0))

        # Two installs at once: the second is refused while the first downloads (slowly), and
        # the status answers meanwhile.
        self.publisher.serve(file=RELEASE + ".bz2", trickle_bytes=32768, trickle_ms=100)
        self.later("openh264_install", "first")
        wait_until(lambda: self.publisher.fetches() == 1, 30, "the download began")
        second = self.ui.invoke(self.d, "openh264_install")
        self.assertEqual(second, {"ok": False, "error": {"key": "err.admin_window_open"}})
        self.assertFalse(self.invoke("openh264_status")["installed"])
        first = self.answer("first")
        self.assertTrue(first["ok"], first)
        view = first["value"]
        self.assertEqual(view["message"], {"key": "codec.done.installed", "args": {"version": "2.6.0"}})
        self.assertEqual(view["restart"], ["app"])
        self.assertTrue(view["installed"])
        self.assertEqual(sha256(self.beside), self.publisher.digest)
        self.assertEqual(os.stat(self.beside).st_uid, self.ui.uid)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.beside)) if n.endswith(".part")], [])

        # Once restarted, the host loads the file beside it.
        self.invoke("app_host_stop")
        since = len(self.host_log())
        self.invoke("app_host_start")
        self.app_host_running()
        self.assertIn(f'dll="{self.beside}"', self.loaded_by_a_viewer(since))

        # Installed already: nothing fetched.
        self.publisher.serve()
        fetched = self.publisher.fetches()
        again = self.invoke("openh264_install")
        self.assertEqual(again["message"], {"key": "codec.done.already", "args": {"version": "2.6.0"}})
        self.assertEqual(self.publisher.fetches(), fetched)

        removed = self.invoke("openh264_remove")
        self.assertEqual(removed["message"], {"key": "codec.done.removed"})
        self.assertFalse(removed["installed"])
        self.assertFalse(os.path.exists(self.beside))

        # One changed byte: refused with the digest found, nothing placed.
        self.publisher.serve(file="changed.so.bz2")
        bad = self.invoke("openh264_install")
        self.assertEqual(bad["message"]["key"], "codec.err.sha", bad)
        self.assertRegex(bad["message"]["args"]["got"], "^[0-9a-f]{64}$")
        self.assertNotEqual(bad["message"]["args"]["got"], self.publisher.digest)
        self.assertEqual(os.listdir(os.path.dirname(self.beside)).count(RELEASE), 0)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.beside)) if n.endswith(".part")], [])
        self.publisher.serve()

        # As a person does it: the offer on "This computer", its button, and the offer gone.
        self.open_tab("host")
        self.wait_for("[data-openh264-offer]", "the codec offer")
        self.in_themes("host-main-offer")
        self.click("[data-openh264-offer] [data-action='openh264-install']")
        wait_until(lambda: self.q("[data-openh264-offer]") is None, 120, "the offer gone")
        self.assertEqual(sha256(self.beside), self.publisher.digest)
        self.in_themes("host-main-installed")

        # The video page's group: installed (its fresh status asks for no restart), removed,
        # installed again with the restart note and "Restart the host", which restarts it.
        self.open_page("host-video")
        self.wait_for("[data-openh264-installed='2.6.0']", "the group says installed")
        self.codec_group("group-installed")
        self.press_in_group("openh264-remove", "no")
        self.assertEqual(self.text("[data-openh264-message]"), "The OpenH264 codec is removed")
        self.assertFalse(os.path.exists(self.beside))
        self.codec_group("group-removed")
        pid = self.invoke("app_host_status")["host"]["status"]["service"]["pid"]
        self.press_in_group("openh264-install", "2.6.0")
        self.assertEqual(self.text("[data-openh264-message]"), "The OpenH264 codec 2.6.0 is installed")
        self.assertIsNotNone(self.q("[data-openh264-restart] [data-action='openh264-restart-app']"))
        self.assertIsNone(self.q("[data-openh264-restart] [data-action='host-admin-restart']"))
        self.codec_group("group-installed-restart-note")
        self.click("[data-action='openh264-restart-app']")
        wait_until(lambda: (lambda s: s["state"] == "running" and s["host"]["status"]
                            and s["host"]["status"]["service"]["pid"] != pid)(
                                self.invoke("app_host_status")), 60, "the host restarted")
        wait_until(lambda: self.text("[data-openh264-message]") == "The host has been restarted", 30,
                   "the group says the host restarted")
        self.assertIsNone(self.q("[data-openh264-restart]"), "the restarted host has loaded it")
        self.codec_group("group-host-restarted")

        self.invoke("app_host_stop")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


class CodecThroughTheAdministrator(CodecBase):
    """The program's own root-owned folder: the helper places and removes the file as root."""

    @classmethod
    def setUpClass(cls):
        need_publisher()
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("codec-admin").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.publisher = Publisher(cls.ui)
        cls.addClassCleanup(cls.publisher.server.stop)
        cls.beside = os.path.join(cls.ui.bin, "binaries", RELEASE)
        # The broker (root's) hands the helper the test's release table.
        cls.elevate = ElevationStandIn(cls.ui, cls.machine.data,
                                       {"ZV_TEST_OPENH264_RELEASE": cls.publisher.table})

    @classmethod
    def log(cls, name):
        return cls.elevate.log(name)

    def elevation(self, script):
        self.elevate.script(script)

    def requests(self):
        return self.log("elevate-test.log").count("request uid=")

    def test_placed_and_removed_by_the_helper(self):
        app = self.ui.start(driven=True, env=dict(
            self.publisher.env(), LANGUAGE="en", **self.elevate.env()))
        self.addCleanup(app.kill)
        self.d = app.driver

        status = self.invoke("openh264_status")
        self.assertEqual((status["installed"], status["needs_admin"], status["available"]),
                         (False, True, True), status)
        # Removing what is not there asks nobody.
        removed = self.invoke("openh264_remove")
        self.assertEqual(removed["message"], {"key": "codec.done.removed"})
        self.assertEqual(self.requests(), 0)

        # A refused prompt: cancelled, nothing placed.
        self.elevation("decline")
        declined = self.invoke("openh264_install")
        self.assertEqual(declined["message"], {"key": "host.msg.cancelled"})
        self.assertFalse(os.path.exists(self.beside))

        # Accepted: the helper places the file as root.
        self.elevation("allow")
        self.open_page("host-video")
        self.wait_for("[data-openh264-installed='no']", "the group says not installed")
        self.codec_group("admin-group-not-installed")
        self.press_in_group("openh264-install", "2.6.0")
        self.codec_group("admin-group-installed")
        self.assertEqual(sha256(self.beside), self.publisher.digest)
        self.assertEqual(os.stat(self.beside).st_uid, 0)
        self.assertIn("answer 0", self.log("elevate-test.log"))

        # The helper's codes that the service decides: 20 restarted it, 19 could not start it.
        self.elevation("code 20")
        os.unlink(self.beside)  # so that the installation goes to the helper again
        restarted = self.invoke("openh264_install")
        self.assertEqual(restarted["message"]["key"], "codec.done.installed")
        self.assertNotIn("service", restarted["restart"])
        self.elevation("code 19")
        no_start = self.invoke("openh264_install")
        self.assertEqual(no_start["message"], {"key": "codec.err.unchanged_no_start"})
        self.assertEqual(no_start["restart"][:1], ["service"])

        # Removed by the helper.
        self.elevation("allow")
        shutil.copy(os.path.join(self.ui.base, RELEASE), self.beside)
        os.chmod(self.beside, 0o644)
        self.d.refresh()
        self.open_page("host-video")
        self.wait_for("[data-openh264-installed='2.6.0']", "the group says installed")
        self.press_in_group("openh264-remove", "no")
        self.codec_group("admin-group-removed")
        self.assertFalse(os.path.exists(self.beside))

        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_without_a_runtime_folder_the_library_still_reaches_the_helper(self):
        """A session without a runtime folder (no XDG_RUNTIME_DIR, no /run/user/<uid>): the
        library is staged in a private folder of the user's temporary one and the helper, given
        that folder as pkexec's caller has it, places it."""
        if os.path.exists(f"/run/user/{self.ui.uid}"):
            self.skipTest(f"/run/user/{self.ui.uid} есть на этой машине")
        app = self.ui.start(driven=True, env=dict(
            self.publisher.env(), LANGUAGE="en", XDG_RUNTIME_DIR=None, **self.elevate.env()))
        self.addCleanup(app.kill)
        self.d = app.driver
        if os.path.exists(self.beside):
            os.unlink(self.beside)
        self.addCleanup(lambda: os.path.exists(self.beside) and os.unlink(self.beside))
        self.elevation("allow")
        asked = self.requests()
        self.open_page("host-video")
        self.wait_for("[data-openh264-installed='no']", "the group says not installed")
        self.press_in_group("openh264-install", "2.6.0")
        self.codec_group("no-runtime-installed")
        self.assertEqual(self.requests(), asked + 1, "the prompt came once")
        self.assertEqual(sha256(self.beside), self.publisher.digest)
        private = os.stat(os.path.join(self.ui.folders["TMPDIR"], f"corvane-{self.ui.uid}"))
        self.assertEqual((private.st_uid, private.st_mode & 0o7777), (self.ui.uid, 0o700))
        self.assertFalse(os.path.exists(f"/run/user/{self.ui.uid}"))
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_no_host_beside(self):
        program = os.path.join(self.ui.base, "no-host")
        self.ui.copy_program(self.ui.app_dir, program)
        os.unlink(os.path.join(program, "binaries", "zv-host"))
        app = self.ui.start(driven=True, program_dir=program, env=self.publisher.env())
        self.addCleanup(app.kill)
        self.d = app.driver
        fetched = self.publisher.fetches()
        view = self.invoke("openh264_install")
        self.assertEqual(view["message"], {"key": "codec.err.target",
                                           "args": {"error": {"key": "codec.err.no_host_beside"}}})
        self.assertFalse(view["available"])
        self.assertEqual(self.publisher.fetches(), fetched)
        self.open_page("host-video")
        self.wait_for("[data-group='openh264']", "the codec group")
        self.codec_group("no-host-beside")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
