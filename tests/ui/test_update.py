"""Updating Corvane from the real window: a local HTTPS release server (zv-https-test-server)
serves a manifest and the stand-in installer, both signed by minisign under a key the test makes
(the driven build takes it from ZV_TEST_RELEASE_KEY, and the server's CA from ZV_TEST_CA_FILE);
app.toml's update.endpoints points at the server. The page checks, is offered 0.4.34, asks the
question, installs: the installer starts with the update's arguments, the about page says the
install is starting, and Corvane closes with 0 while the installer lives on."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import unittest

import test_session
from corvane_ui import UiSession, wait_until

SERVER = os.environ.get("ZV_HTTPS_TEST_SERVER", "")
STUB = os.environ.get("ZV_STUB_INSTALLER", "")
MINISIGN = os.environ.get("ZV_MINISIGN", "")
VERSION = "0.4.34"
NAME = f"corvane-{VERSION}.run"


def usable(path):
    return bool(path) and os.access(path, os.X_OK)


class ReleaseServer:
    """zv-https-test-server over a folder of the test, with its request log."""

    def __init__(self, base):
        self.files = os.path.join(base, "files")
        self.state = os.path.join(base, "state")
        os.makedirs(self.files)
        os.makedirs(self.state)
        self.routes = os.path.join(base, "routes.json")
        self.set_routes([])
        self.proc = subprocess.Popen([SERVER, "-dir", self.files, "-state", self.state,
                                      "-routes", self.routes],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = os.path.join(self.state, "ready.json")
        wait_until(lambda: os.path.exists(ready), 20, "zv-https-test-server")
        with open(ready) as f:
            self.https = "https://" + json.load(f)["https"]

    def set_routes(self, routes):
        with open(self.routes + ".tmp", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".tmp", self.routes)

    def requests(self, path):
        with open(os.path.join(self.state, "requests.log")) as f:
            return [r for r in map(json.loads, filter(str.strip, f)) if r["path"] == path]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class UpdateFromTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (usable(SERVER) and usable(STUB) and usable(MINISIGN)):
            raise unittest.SkipTest("zv-https-test-server, the stand-in installer or minisign missing")
        cls.ui = UiSession("update").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        work = cls.ui.user_folder("release")
        cls.server = ReleaseServer(os.path.join(cls.ui.base, "server"))
        cls.addClassCleanup(cls.server.stop)
        # The server's CA where the test user can read it.
        cls.ca = os.path.join(work, "ca.pem")
        shutil.copy(os.path.join(cls.server.state, "ca.pem"), cls.ca)
        os.chmod(cls.ca, 0o644)

        # A throwaway release key; only its public text goes to Corvane.
        keys = os.path.join(cls.ui.base, "keys")
        os.makedirs(keys)
        subprocess.run([MINISIGN, "-G", "-W", "-p", f"{keys}/k.pub", "-s", f"{keys}/k.sec"],
                       check=True, capture_output=True)
        with open(f"{keys}/k.pub") as f:
            public = f.read().splitlines()[1]

        cls.keys = keys
        cls.public = public
        cls.app_toml = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml")

    def setUp(self):
        self.ui.write_user_file(
            "XDG_CONFIG_HOME", "zv/app.toml",
            f'[update]\ncheck = false\nendpoints = ["{self.server.https}/updates/"]\n')

    def start(self, env=None):
        extra = {"ZV_TEST_RELEASE_KEY": self.public, "ZV_TEST_CA_FILE": self.ca,
                 "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}
        extra.update(env or {})
        self.app = self.ui.start(driven=True, env=extra)
        self.addCleanup(self.app.kill)
        self.d = self.app.driver

    def publish(self, tag, code=0, delay_ms=8000):
        """The stand-in installer (20 MiB) as release 0.4.34, recording its start under `tag`
        (as the test user), and its manifest at the endpoint; the record's path."""
        keys = self.keys
        record = os.path.join(self.ui.user_folder("installer-" + tag, 0o777), "run")
        with open(STUB, "rb") as f:
            body = f.read()
        body += b"\0" * (20 << 20)
        body += f"\nZV-STUB code={code} delay_ms={delay_ms} record={record} tag={tag}\n".encode()
        installer = os.path.join(self.server.files, NAME)
        with open(installer, "wb") as f:
            f.write(body)
        subprocess.run([MINISIGN, "-S", "-s", f"{keys}/k.sec", "-m", installer, "-x",
                        f"{keys}/sig", "-t", f"file:{NAME} version:{VERSION}"],
                       check=True, capture_output=True)
        with open(f"{keys}/sig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": VERSION, "pub_date": "2026-12-28", "notes": "Faster start.",
                    "url": f"{self.server.https}/{NAME}", "size": len(body),
                    "sha256": hashlib.sha256(body).hexdigest(), "signature": signature,
                    "rollout": 100}
        # Served by its last segment: the manifest's address is .../updates/stable/linux-x86_64.json.
        with open(os.path.join(self.server.files, "linux-x86_64.json"), "w") as f:
            json.dump(manifest, f)
        return record

    def check_offer(self):
        ui, d = self.ui, self.d
        self.assertEqual(ui.listen(d, "update-status"), "function")
        self.assertEqual(self.invoke("update_check_now")["phase"], "checking")
        _, offer = ui.wait_payload(d, "update-status", "the offer",
                                   lambda v: v["phase"] == "available")
        return offer

    def invoke(self, cmd, args=None):
        r = self.ui.invoke(self.d, cmd, args)
        self.assertTrue(r["ok"], r)
        return r["value"]

    def test_1_check_offer_and_install(self):
        record = self.publish("first")
        self.start()
        ui, d = self.ui, self.d
        self.assertEqual(self.invoke("update_status")["phase"], "idle")
        ui.shot(d, "before-check")
        offer = self.check_offer()
        self.assertEqual(offer["latest"], VERSION)
        self.assertEqual(offer["notes"], "Faster start.")
        self.assertTrue(offer["offered"])
        ui.shot(d, "offered")
        with open(self.app_toml) as f:
            self.assertIn(f'notified = "{VERSION}"', f.read())

        # Found again: no new announcement (the log says so once for the one notice).
        seen = len(ui.payloads(d, "update-status"))
        self.assertEqual(self.invoke("update_check_now")["phase"], "checking")
        ui.wait_payload(d, "update-status", "the second offer",
                        lambda v: v["phase"] == "available", start=seen)
        self.assertEqual(len(self.server.requests("/updates/stable/linux-x86_64.json")), 2)

        confirm = self.invoke("update_prepare")
        self.assertEqual(confirm, {"version": VERSION, "client": False, "host": False})
        seen = len(ui.payloads(d, "update-status"))
        self.assertEqual(self.invoke("update_install", {"confirm": confirm})["phase"], "downloading")
        # The installer starts; Corvane waits a moment for an early failure of it, then closes.
        wait_until(lambda: os.path.exists(record + ".start"), 60, "the installer's start")
        views = ui.payloads(d, "update-status")[seen:]
        downloading = [v for v in views if v["phase"] == "downloading"]
        self.assertGreater(len(downloading), 90)
        self.assertLessEqual(len(downloading), 101)
        self.assertEqual(downloading[-1]["done"], downloading[-1]["total"])
        ui.shot(d, "installer-started")
        wait_until(lambda: not self.app.running(), 60, "Corvane closing for the update")
        self.assertEqual(self.app.wait(), 0)

        with open(record + ".start") as f:
            started = f.read()
        self.assertIn("arg=/P\narg=/R\narg=/UPDATE\n", started)
        self.assertFalse(os.path.exists(record + ".done"), "the installer lives on")
        self.assertEqual(len(self.server.requests(f"/{NAME}")), 1)
        log = self.ui.app_log()
        self.assertIn("update installer started", log)
        self.assertEqual(log.count("update downloaded and verified"), 1)

    def test_2_a_session_begun_after_the_question_asks_again(self):
        address, key = test_session.SessionWindowTest.start_host(self)
        record = self.publish("second")
        viewer_record = os.path.join(self.ui.folders["TMPDIR"], "viewer-record.txt")
        self.start({"ZV_TEST_CLIENT_RECORD": viewer_record})
        ui, d = self.ui, self.d
        self.check_offer()
        confirm = self.invoke("update_prepare")
        self.assertEqual(confirm, {"version": VERSION, "client": False, "host": False})

        # A viewer session begins after the question was answered without it.
        answer = ui.invoke(d, "connect", {"request": {"address": address, "pin": test_session.PIN,
                                                      "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.invoke("session_status")["state"] == "connected", 60,
                   "the session connected")
        gets = len(self.server.requests(f"/{NAME}"))
        seen = len(ui.payloads(d, "update-status"))
        self.assertEqual(self.invoke("update_install", {"confirm": confirm})["phase"], "downloading")
        _, asked = ui.wait_payload(d, "update-status", "the question again",
                                   lambda v: v["phase"] == "available" and v["ask"], start=seen)
        self.assertEqual(asked["ask"], {"version": VERSION, "client": True, "host": False})
        self.assertIsNone(asked["error"])
        self.assertFalse(os.path.exists(record + ".start"))
        ui.shot(d, "asked-again")

        # Confirmed in the question with the session: the downloaded file is used, the session
        # ends first.
        from selenium.webdriver.common.by import By
        d.find_element(By.XPATH, "//button[contains(., 'Update and close the session')]").click()
        wait_until(lambda: not self.app.running(), 60, "Corvane closing for the update")
        self.assertEqual(self.app.wait(), 0)
        self.assertEqual(len(self.server.requests(f"/{NAME}")), gets + 1)
        with open(viewer_record, errors="replace") as f:
            self.assertIn("stdin quit", f.read())
        with open(record + ".start") as f:
            self.assertIn("arg=/UPDATE\n", f.read())

    def test_3_cancel_keeps_the_part_and_a_failing_installer_is_shown(self):
        # The installer arrives slowly (64 KiB every 10 ms), so the cancel lands mid-way; this
        # release's installer fails at once.
        record = self.publish("third", code=2, delay_ms=0)
        self.server.set_routes([{"path": f"/{NAME}", "file": NAME, "trickle_bytes": 65536,
                                 "trickle_ms": 10}])
        self.addCleanup(self.server.set_routes, [])
        self.start()
        ui, d = self.ui, self.d
        self.check_offer()
        gets = len(self.server.requests(f"/{NAME}"))
        confirm = self.invoke("update_prepare")
        seen = len(ui.payloads(d, "update-status"))
        self.invoke("update_install", {"confirm": confirm})
        ui.wait_payload(d, "update-status", "the download under way",
                        lambda v: v["phase"] == "downloading" and v["done"] > 0, start=seen)
        self.assertEqual(self.invoke("update_cancel")["phase"], "downloading")
        _, cancelled = ui.wait_payload(d, "update-status", "the cancelled download",
                                       lambda v: v["phase"] == "available", start=seen)
        self.assertEqual(cancelled["error"], {"key": "update.err.cancelled"})
        self.wait_page_text("was cancelled")
        ui.shot(d, "cancelled")
        part = os.path.join(self.ui.folders["XDG_DATA_HOME"], "corvane", "updates", NAME + ".part")
        kept = os.path.getsize(part)
        self.assertGreater(kept, 0)

        # The next install goes on from the kept part; the installer then exits with 2.
        seen = len(ui.payloads(d, "update-status"))
        self.invoke("update_install", {"confirm": confirm})
        _, failed = ui.wait_payload(d, "update-status", "the failed installer",
                                    lambda v: v["phase"] == "available", start=seen, timeout=60)
        self.assertEqual(failed["error"], {"key": "update.err.launch",
                                           "args": {"error": "installer exited with code 2"}})
        self.wait_page_text("installer exited with code 2")
        ui.shot(d, "installer-failed")
        requests = self.server.requests(f"/{NAME}")[gets:]
        self.assertEqual(len(requests), 2)
        self.assertEqual(requests[0]["range"], "")
        self.assertEqual(requests[1]["range"], f"bytes={kept}-")
        self.assertTrue(os.path.exists(record + ".start"))
        self.assertTrue(self.app.running())
        self.app.terminate()
        self.assertEqual(self.app.wait(), 0)

    def test_4_the_about_page_checks_offers_and_installs_by_its_buttons(self):
        from selenium.webdriver.common.by import By
        record = self.publish("fourth", delay_ms=20000)
        self.start({"LANGUAGE": "en"})
        ui, d = self.ui, self.d
        d.get("corvane://app/index.html?screen=15")
        status = lambda: d.execute_script(
            "var s = document.querySelector('[data-update-status]'); return s ? s.textContent : null;")
        wait_until(lambda: status() == "Not checked yet", 20, "the updates group")
        self.assertEqual(ui.listen(d, "update-status"), "function")
        ui.shot(d, "about-before-check")
        d.find_element(By.CSS_SELECTOR, "[data-action='update-check']").click()
        wait_until(lambda: status() == f"Version {VERSION} is available", 60, "the offer on the page")
        self.assertIn("checking", [v["phase"] for v in ui.payloads(d, "update-status")])
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "[data-update-notes]").text, "Faster start.")
        ui.shot(d, "about-offered")
        d.find_element(By.CSS_SELECTOR, "[data-action='update-install']").click()
        wait_until(lambda: d.execute_script("return !!document.querySelector('[data-action=\\'update-confirm\\']')"),
                   20, "the update question")
        ui.shot(d, "about-question")
        # Every status line the page draws goes to the program's output (the driven build writes
        # the page's console there), so the last one before Corvane closes can be read after it.
        d.execute_script("""
            new MutationObserver(function () {
              var s = document.querySelector('[data-update-status]');
              var t = s ? s.textContent : '';
              if (t !== window.__lastStatus) { window.__lastStatus = t; console.log('update status: ' + t); }
            }).observe(document.getElementById('app'), {childList: true, subtree: true, characterData: true});""")
        d.find_element(By.CSS_SELECTOR, "[data-action='update-confirm']").click()
        # While it downloads the page counts the percent and holds "Check now".
        wait_until(lambda: (status() or "").startswith(f"Downloading version {VERSION}: "), 30, "downloading")
        # (read in one step: each new percent draws the row again)
        self.assertTrue(d.execute_script("return document.querySelector(\"[data-action='update-check']\").disabled"))
        ui.shot(d, "about-downloading")
        wait_until(lambda: os.path.exists(record + ".start"), 60, "the installer's start")
        wait_until(lambda: not self.app.running(), 60, "Corvane closing for the update")
        self.assertEqual(self.app.wait(), 0)
        # The page drew the install's start before Corvane closed, after the whole download.
        drawn = [line.split("update status: ", 1)[1] for line in self.app.output().splitlines()
                 if "update status: " in line]
        self.assertEqual(drawn[-2:], [f"Downloading version {VERSION}: 100 %",
                                      f"Starting the install of version {VERSION}. Corvane will close and open again."],
                         drawn[-5:])

    def test_5_the_session_panel_shows_the_offered_update_from_its_start(self):
        # An update is on offer before the session; the panel that opens with the session says
        # so at once, without waiting for another update event.
        from test_panel import PanelWindowTest
        address, key = test_session.SessionWindowTest.start_host(self)
        self.publish("fifth")
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml", '[client]\npresent = "windowed"\n')
        self.start({"LANGUAGE": "en"})
        ui, d = self.ui, self.d
        self.check_offer()
        main = d.current_window_handle
        answer = ui.invoke(d, "connect", {"request": {"address": address, "pin": test_session.PIN,
                                                      "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.invoke("session_status")["state"] == "connected", 60, "the session connected")
        panel = wait_until(lambda: PanelWindowTest.panel_windows(self), 30, "the panel's window")[0]
        d.switch_to.new_window("window")
        self.assertEqual(d.execute_script("return location.pathname"), "/panel.html")
        line = lambda: d.execute_script(  # noqa: E731
            "var e = document.querySelector('.tp-update'); return e ? e.textContent : null;")
        wait_until(line, 20, "the update line in the panel")
        self.assertIn(VERSION, line())
        wait_until(lambda: ui.colours(panel) > 1, 10, "the panel painted")
        ui.shot_root("panel-offers-the-update")
        d.switch_to.window(main)
        self.assertTrue(self.invoke("disconnect"))
        wait_until(lambda: self.invoke("session_status")["state"] == "closed", 30, "the session closed")
        self.app.terminate()
        self.assertEqual(self.app.wait(60), 0, self.app.output()[-6000:])

    def wait_page_text(self, text):
        """Waits until the page has drawn `text`."""
        from selenium.webdriver.common.by import By
        wait_until(lambda: text in self.d.find_element(By.TAG_NAME, "body").text, 20,
                   f"the page showing {text!r}")

    def journal(self):
        return os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "known_hosts.toml")


if __name__ == "__main__":
    unittest.main()
