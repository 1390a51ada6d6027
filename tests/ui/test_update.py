"""Updating Corvane from the real window: a local HTTPS release server (zv-https-test-server)
serves a manifest and the stand-in installer, both signed by minisign under a key the test makes
(the driven build takes it from ZV_TEST_RELEASE_KEY, and the server's CA from ZV_TEST_CA_FILE);
app.toml's update.endpoints points at the server. The page checks, is offered 0.4.34, asks the
question, installs: the installer starts with the update's arguments and Corvane closes with 0
while the installer lives on."""

import hashlib
import json
import os
import shutil
import subprocess
import unittest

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
        self.proc = subprocess.Popen([SERVER, "-dir", self.files, "-state", self.state],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = os.path.join(self.state, "ready.json")
        wait_until(lambda: os.path.exists(ready), 20, "zv-https-test-server")
        with open(ready) as f:
            self.https = "https://" + json.load(f)["https"]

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

        # The stand-in installer, 20 MiB, recording its start (as the test user) beside it.
        cls.record = os.path.join(cls.ui.user_folder("installer-record", 0o777), "run")
        with open(STUB, "rb") as f:
            body = f.read()
        body += b"\0" * (20 << 20)
        body += f"\nZV-STUB code=0 delay_ms=8000 record={cls.record} tag=update\n".encode()
        installer = os.path.join(cls.server.files, NAME)
        with open(installer, "wb") as f:
            f.write(body)
        subprocess.run([MINISIGN, "-S", "-s", f"{keys}/k.sec", "-m", installer, "-x",
                        f"{keys}/sig", "-t", f"file:{NAME} version:{VERSION}"],
                       check=True, capture_output=True)
        with open(f"{keys}/sig", "rb") as f:
            import base64
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": VERSION, "pub_date": "2026-12-28", "notes": "Faster start.",
                    "url": f"{cls.server.https}/{NAME}", "size": len(body),
                    "sha256": hashlib.sha256(body).hexdigest(), "signature": signature,
                    "rollout": 100}
        # Served by its last segment: the manifest's address is .../updates/stable/linux-x86_64.json.
        with open(os.path.join(cls.server.files, "linux-x86_64.json"), "w") as f:
            json.dump(manifest, f)

        cls.app_toml = cls.ui.write_user_file(
            "XDG_CONFIG_HOME", "zv/app.toml",
            f'[update]\ncheck = false\nendpoints = ["{cls.server.https}/updates/"]\n')
        cls.app = cls.ui.start(driven=True, env={
            "ZV_TEST_RELEASE_KEY": public, "ZV_TEST_CA_FILE": cls.ca,
            "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"})
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        if cls.app.running():
            cls.app.terminate()
        code = cls.app.wait()
        assert code == 0, f"Corvane ended with {code}:\n{cls.app.output()[-6000:]}"

    def invoke(self, cmd, args=None):
        r = self.ui.invoke(self.d, cmd, args)
        self.assertTrue(r["ok"], r)
        return r["value"]

    def test_check_offer_and_install(self):
        ui, d = self.ui, self.d
        self.assertEqual(ui.listen(d, "update-status"), "function")
        self.assertEqual(self.invoke("update_status")["phase"], "idle")
        ui.shot(d, "before-check")

        self.assertEqual(self.invoke("update_check_now")["phase"], "checking")
        _, offer = ui.wait_payload(d, "update-status", "the offer",
                                   lambda v: v["phase"] == "available")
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
        wait_until(lambda: os.path.exists(self.record + ".start"), 60, "the installer's start")
        views = ui.payloads(d, "update-status")[seen:]
        downloading = [v for v in views if v["phase"] == "downloading"]
        self.assertGreater(len(downloading), 90)
        self.assertLessEqual(len(downloading), 101)
        self.assertEqual(downloading[-1]["done"], downloading[-1]["total"])
        ui.shot(d, "installer-started")
        wait_until(lambda: not self.app.running(), 60, "Corvane closing for the update")
        self.assertEqual(self.app.wait(), 0)

        with open(self.record + ".start") as f:
            started = f.read()
        self.assertIn("arg=/P\narg=/R\narg=/UPDATE\n", started)
        self.assertFalse(os.path.exists(self.record + ".done"), "the installer lives on")
        self.assertEqual(len(self.server.requests(f"/{NAME}")), 1)
        log = self.ui.app_log()
        self.assertIn("update installer started", log)
        self.assertEqual(log.count("update downloaded and verified"), 1)


if __name__ == "__main__":
    unittest.main()
