"""What a build that names no servers says, in the real window, with the real app-mode host on
every address (0.0.0.0): "This computer" gives the machine's own addresses with the port and
the fingerprint, no ID that no server could find, and "not configured" for the registration; the
share dialog's text lists the same addresses; the connect screen's "By ID" says that no
rendezvous server is set and where to set one; About says the build has no update server and
asks none. Every screen visited is saved as a PNG in the three themes."""

import ipaddress
import os
import subprocess
import unittest

from corvane_ui import UiSession, require_tools, wait_until
from test_host_screens import HostScreensBase
from test_host_status import free_udp_port, PIN


def machine_addresses():
    """The machine's global IPv4 addresses, as `ip` lists them."""
    out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"], capture_output=True,
                         text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if "inet" in parts:
            address = parts[parts.index("inet") + 1].split("/")[0]
            if not ipaddress.ip_address(address).is_loopback:
                found.append(address)
    return found


def app_mode_with_a_pin(ui, host_toml):
    """The test user's app mode: `host_toml` as the app-mode host's settings with the tests' PIN
    stored in it, and the app mode chosen in app.toml."""
    path = ui.write_user_file("XDG_DATA_HOME", "zv/host.toml", host_toml)
    r = subprocess.run([os.path.join(ui.bin, "binaries", "zv-host"), "--set-pin", "--pin-stdin",
                        "--config", path], input=PIN + "\n", env={"PATH": "/usr/bin:/bin"},
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"zv-host --set-pin: {r.returncode}\n{r.stdout}{r.stderr}")
    os.chown(path, ui.uid, ui.gid)
    ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", '[app]\nhost_mode = "app"\n')


def app_host_running(ui, driver):
    """Starts the app-mode host unless the role's check has; its status once it listens."""
    if ui.invoke(driver, "app_host_status")["value"]["state"] != "running":
        ui.invoke(driver, "app_host_start")

    def listening():
        v = ui.invoke(driver, "app_host_status")["value"]
        status = v["state"] == "running" and v["host"] and v["host"].get("status")
        return status if status and status.get("listen") else None
    return wait_until(listening, 60, "the app-mode host listens")


class TrueTextsWithoutServers(HostScreensBase):
    @classmethod
    def setUpClass(cls):
        require_tools("ip")
        cls.addresses = machine_addresses()
        if not cls.addresses:
            raise unittest.SkipTest("у машины нет глобального адреса IPv4")
        cls.ui = UiSession("true-texts").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.port = free_udp_port()
        app_mode_with_a_pin(cls.ui, f'[host]\nlisten = "0.0.0.0:{cls.port}"\n\n[nat]\nport_mapping = false\n')

    def test_the_host_screen_the_share_text_the_connect_screen_and_about(self):
        app = self.ui.start(driven=True, env={"LANGUAGE": "en"})
        self.addCleanup(app.kill)
        self.d = app.driver
        answer = self.ui.invoke(self.d, "get_state")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["rendezvous_default"], "", "a build that names no server")
        status = app_host_running(self.ui, self.d)
        self.assertEqual(status["listen"], f"0.0.0.0:{self.port}")
        wanted = [f"{a}:{self.port}" for a in self.addresses]
        self.assertTrue(set(wanted) <= set(status["reachable"]), status)
        self.assertNotIn(f"127.0.0.1:{self.port}", status["reachable"])
        self.assertEqual(status["rendezvous"]["state"], "off", status)

        # "This computer": the addresses and the fingerprint, no ID, registration not configured.
        self.open_tab("host")
        self.wait_for("[data-host-addresses]", "the direct addresses")
        shown = self.text("[data-host-addresses]")
        for a in wanted:
            self.assertIn(a, shown)
        self.assertNotIn("0.0.0.0", shown)
        self.assertIsNone(self.q("[data-host-id]"), "no ID without a server to find it")
        self.assertEqual(self.text("[data-hm-left] .label"), "Connecting - while the app is open")
        self.assertEqual(self.text("[data-host-fp]"), status["identity"]["fingerprint"])
        self.assertEqual(self.text("[data-app-host] [data-fact='registration']"),
                         "Registration: not configured - no rendezvous server is set")
        self.assertIn(wanted[0], self.text("[data-app-host] [data-fact='listen']"))
        self.in_themes("host-main-direct-addresses")

        # The share dialog: the same addresses, the fingerprint, no ID.
        self.click("[data-hm-left='app'] [data-action='share-open']")
        self.wait_for("[data-share-preview]", "the share dialog")
        lines = self.js("return document.querySelector('[data-share-preview]').textContent;").split("\n")
        self.assertEqual(lines[0], "Corvane - connection details")
        for a in wanted:
            self.assertIn("Address: " + a, lines)
        self.assertIn("Fingerprint: " + status["identity"]["fingerprint"], lines)
        self.assertFalse([line for line in lines if line.startswith("ID:")], lines)
        self.in_themes("share-direct-addresses")
        self.click("[data-share-dialog] [data-action='share-close']")

        # Connecting by ID: no server, and where to set one.
        self.open_tab("connect")
        self.click("[data-mode='id']")
        self.wait_for("[data-server-line]", "the server line")
        self.assertTrue(self.text("[data-server-line]").startswith(
            "No rendezvous server is set, and connecting by ID needs one"), self.text("[data-server-line]"))
        self.in_themes("connect-by-id-no-server")

        # About: no update server, nothing to check.
        self.open_tab("settings")
        self.click(".set-nav [data-nav='app-about']")
        self.wait_for("[data-update-status='no_server']", "About without an update server")
        self.assertEqual(self.text("[data-update-status='no_server']"),
                         "This build has no update server: updates are not checked.")
        self.assertTrue(self.js("return document.querySelector(\"[data-action='update-check']\").disabled;"))
        update = self.ui.invoke(self.d, "update_check_now")["value"]
        self.assertEqual((update["has_server"], update["phase"]), (False, "idle"), update)
        self.in_themes("about-no-update-server")

        self.ui.invoke(self.d, "app_host_stop")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
