"""This computer's role as a host, switched in the real window as a person does it and kept
current by Corvane on its own: the real zv-host --service under zv-service-manager on the
machine's own /run/zv (installed on demand, no PIN yet), the real app-mode host on the test
user's host.toml (a loopback port), and the elevation stand-in (tools/elevate-test) in pkexec's
place, running the real `Corvane --host-admin` helper as root, whose PIN window is typed into
with xdotool. Off → app through the PIN step; app → unattended through the confirmation and the
helper; unattended → off refused at the prompt, then accepted; then the service changed behind
Corvane's back, which the app-mode host follows within the 2-s check. Every screen is a PNG."""

import os
import re
import tomllib
import unittest

from corvane_ui import UiSession, wait_until
from elevation import ElevationStandIn
from notification_area import NotificationArea
from machine_service import MachineServiceTable
from test_app_host import process_gone
from test_host_screens import HostScreensBase
from test_host_status import free_udp_port

APP_PIN = "482913"
SERVICE_PIN = "615243"


class HostRoleSwitch(HostScreensBase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-role", width=1280, height=900).__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager({"ZV_NAT_PORT_MAPPING": "false"})
        cls.machine.install(free_udp_port())
        cls.app_port = free_udp_port()
        cls.host_toml = cls.ui.write_user_file(
            "XDG_DATA_HOME", "zv/host.toml",
            f'[host]\nlisten = "127.0.0.1:{cls.app_port}"\n\n[nat]\nport_mapping = false\n')
        cls.app_toml = os.path.join(cls.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml")

        cls.elevate = ElevationStandIn(cls.ui, cls.machine.data)
        # The tray item on a notification area of the test's own (its access items).
        cls.area = NotificationArea(cls.ui)

    def elevation_log(self):
        return self.elevate.log()

    def elevation(self, script):
        self.elevate.script(script)

    # ---- the page ----
    def roles(self):
        return self.ui.payloads(self.d, "host-role")

    def role_now(self):
        answer = self.ui.invoke(self.d, "host_role_status")
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def wait_role(self, what, condition, timeout=40):
        """The role's view once it meets `condition`."""
        def met():
            v = self.role_now()
            return v if condition(v) else None
        return wait_until(met, timeout, what)

    def app_host(self):
        return self.ui.invoke(self.d, "app_host_status")["value"]

    def app_host_pid(self):
        v = self.app_host()
        status = (v.get("host") or {}).get("status") or {}
        return status.get("service", {}).get("pid") if v["state"] == "running" else None

    def saved_mode(self):
        if not os.path.exists(self.app_toml):
            return None
        with open(self.app_toml, "rb") as f:
            return tomllib.load(f).get("app", {}).get("host_mode")

    def listen_on(self, port):
        """The app-mode host's listener in host.toml (read by the host at its next start)."""
        with open(self.host_toml) as f:
            text = f.read()
        with open(self.host_toml, "w") as f:
            f.write(re.sub(r'(?m)^listen = "127\.0\.0\.1:[0-9]+"$', f'listen = "127.0.0.1:{port}"', text, count=1))

    def helper_pin_window(self):
        found = wait_until(lambda: self.ui.windows("^PIN for unattended access$"), 60,
                           "the helper's PIN window")[0]
        self.ui.wait_painted(found)
        return found

    def xclick(self, window, x, y):
        self.ui.xtool("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1",
                      check=True)

    def xtype(self, window, x, y, text):
        self.xclick(window, x, y)
        self.ui.xtool("xdotool", "type", "--delay", "20", text, check=True)

    # ---- the person's runs ----
    def test_off_app_unattended_and_back(self):
        seen = self.area.items_seen()
        app = self.ui.start(driven=True, env={"LANGUAGE": "en", **self.elevate.env(),
                                              "DBUS_SESSION_BUS_ADDRESS": self.area.address})
        self.item = self.area.wait_item(seen)
        self.d = app.driver
        try:
            self.switches(app)
        except BaseException:
            print("Corvane:\n" + app.output()[-8000:] + "\nжурнал:\n" + self.ui.app_log()[-6000:] +
                  "\nстенд повышения:\n" + self.elevation_log()[-3000:])
            raise
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def switches(self, app):
        self.assertEqual(self.ui.listen(self.d, "host-role"), "function")
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)
        self.click("[data-tab='host']")

        # The service is installed and stopped, the app mode not chosen: off.
        self.wait_for("[data-host-role='off']", "role off")
        first = self.role_now()
        self.assertEqual((first["choice"], first["phase"], first["service_installed"]),
                         ("off", "off", True), first)
        self.assertTrue(first["app_allowed"] and first["unattended_allowed"], first)
        self.in_themes("role-off")

        # Off → app: one step, the PIN, saved and the host started.
        self.click("[data-host-role-set='app']")
        self.wait_for("[data-role-flow='pin']", "the PIN step")
        self.assertEqual(self.text("[data-action='app-host-pin']"), "Save PIN and turn on")
        self.scroll_to("[data-role-flow]")
        self.in_themes("role-app-pin-step")
        self.type_into("[data-app-pin='1']", APP_PIN)
        self.type_into("[data-app-pin='2']", APP_PIN)
        self.ui.shot(self.d, "role-app-pin-typed")
        self.click("[data-action='app-host-pin']")
        running = self.wait_role("app mode running", lambda v: v["phase"] == "app_running", 60)
        self.assertEqual(running["choice"], "app")
        self.assertEqual(self.saved_mode(), "app")
        with open(self.host_toml) as f:
            self.assertRegex(f.read(), r'pin_hash = "zv-pin-v1:')
        wait_until(self.app_host_pid, 40, "the app-mode host's process")
        self.wait_for("[data-host-role='app']", "the app role drawn")
        # The done step names the app-mode host's new ID once the host says it.
        self.wait_for("[data-role-flow='done']", "the done step")
        wait_until(lambda: (self.text("[data-role-flow-id]") or "")[:1].isdigit(), 40, "the new ID in the done step")
        self.scroll_to("[data-role-flow]")
        self.in_themes("role-app-done-step")
        self.click("[data-action='role-flow-close']")
        wait_until(lambda: self.q("[data-role-flow]") is None, 10, "the steps closed")
        self.in_themes("role-app-running")

        # The administrator actions of the host tab, refused at the prompt: "restart" takes the
        # app-mode host down before the prompt (the service it starts would meet it), "pin" never
        # does; a refused "settings" leaves no plan behind.
        self.elevation("decline")
        app_pid = self.app_host_pid()
        kept = self.ui.invoke(self.d, "host_admin", {"action": "pin"})
        self.assertEqual(kept, {"ok": True, "value": {"action": "pin", "cancelled": True,
                                                      "exit_code": None, "reason": None}})
        self.assertEqual(self.app_host_pid(), app_pid)
        plan = os.path.join(self.ui.handover_dir(), "corvane-host-plan.json")
        os.makedirs(os.path.dirname(plan), mode=0o700, exist_ok=True)
        with open(plan, "w") as f:
            f.write('{"version": 1, "set": {"video.fps": 30}, "unset": []}')
        for path, mode in ((os.path.dirname(plan), 0o700), (plan, 0o600)):
            os.chown(path, self.ui.uid, self.ui.gid)
            os.chmod(path, mode)
        settings = self.ui.invoke(self.d, "host_admin", {"action": "settings"})
        self.assertEqual(settings["value"], {"action": "settings", "cancelled": True,
                                             "exit_code": None, "reason": None}, settings)
        self.assertFalse(os.path.exists(plan))
        restart = self.ui.invoke(self.d, "host_admin", {"action": "restart"})
        self.assertEqual(restart["value"], {"action": "restart", "cancelled": True,
                                            "exit_code": None, "reason": None}, restart)
        self.assertTrue(process_gone(app_pid), "the app-mode host went before the prompt")
        # The app mode is still the choice: the 2-s check starts the host again.
        wait_until(lambda: self.app_host_pid() not in (None, app_pid), 20, "the app-mode host back")
        self.ui.shot(self.d, "role-app-after-admin-actions")
        self.elevation("allow")

        # One administrator window at a time: while the helper's PIN change is open, a restart
        # is refused and the app-mode host keeps running; Cancel ends the first with 6.
        app_pid = wait_until(self.app_host_pid, 20, "the app-mode host's process")
        first = self.ui.call(self.d, """
            window.__first_admin = null;
            window.__CORVANE__.invoke('host_admin', {action: 'pin'}).then(
              function (v) { window.__first_admin = {ok: true, value: v}; },
              function (e) { window.__first_admin = {ok: false, error: e}; });
            done(true);""")
        self.assertTrue(first)
        change = wait_until(lambda: self.ui.windows("^Change the ZV service PIN$"), 60,
                            "the helper's PIN change window")[0]
        self.ui.wait_painted(change)
        second = self.ui.invoke(self.d, "host_admin", {"action": "restart"})
        self.assertEqual(second, {"ok": False, "error": {"key": "err.admin_window_open"}})
        self.assertEqual(self.app_host_pid(), app_pid)
        self.ui.shot_root("role-admin-window-open")
        self.xclick(change, 270, 136)
        ended = wait_until(lambda: self.d.execute_script("return window.__first_admin;"), 30,
                           "the first action's answer")
        self.assertEqual(ended, {"ok": True, "value": {"action": "pin", "cancelled": False,
                                                       "exit_code": 6, "reason": None}})

        # App → unattended: the confirmation, then the helper as root asks for the service's
        # PIN in its own window; the app-mode host goes, the service runs.
        app_pid = self.app_host_pid()
        self.click("[data-host-role-set='unattended']")
        self.wait_for("[data-role-flow='confirm']", "the confirmation")
        self.scroll_to("[data-role-flow]")
        self.in_themes("role-unattended-confirm")
        self.click("[data-action='role-flow-continue']")
        pin = self.helper_pin_window()
        # While the helper asks, the page shows the switch in progress.
        self.assertIsNotNone(self.q("[data-role-flow='progress']"))
        self.scroll_to("[data-role-flow]")
        self.in_themes("role-unattended-progress")
        self.assertTrue(process_gone(app_pid), "the app-mode host is down before the prompt")
        self.xtype(pin, 100, 34, SERVICE_PIN)
        self.xtype(pin, 100, 84, SERVICE_PIN)
        self.ui.shot_root("role-helper-pin")
        self.xclick(pin, 90, 136)
        served = self.wait_role("the service serves",
                                lambda v: v["phase"] == "service_running", 90)
        self.assertEqual(served["choice"], "unattended")
        self.assertIsNone(served["message"], served)
        self.assertIsNone(self.saved_mode(), "the app mode is no longer chosen")
        self.assertEqual(self.app_host()["state"], "off")
        self.assertIn("--host-admin', 'unattended-on'", self.elevation_log())
        self.wait_for("[data-host-role='unattended']", "the unattended role drawn")
        self.wait_for("[data-hm-left='service'] [data-host-id]", "the service's ID in the left card")
        self.in_themes("role-unattended")

        # Unattended → off refused at the prompt: the service runs on, the page says why.
        self.elevation("decline")
        self.click("[data-host-role-set='off']")
        self.wait_for("[data-role-flow='confirm']", "the confirmation of off")
        self.scroll_to("[data-role-flow]")
        self.in_themes("role-off-confirm")
        self.click("[data-action='role-flow-continue']")
        cancelled = self.wait_role("the refusal", lambda v: v["message"] is not None, 60)
        self.assertEqual(cancelled["message"], {"key": "host.role.cancelled"})
        self.assertEqual(cancelled["phase"], "service_running")
        self.assertEqual(self.machine.status()[0], 4)
        self.in_themes("role-off-declined")

        # Accepted: the service goes back to on demand and stops; no connections.
        self.elevation("allow")
        self.click("[data-host-role-set='off']")
        self.wait_for("[data-role-flow='confirm']", "the confirmation of off")
        self.click("[data-action='role-flow-continue']")
        off = self.wait_role("off", lambda v: v["phase"] == "off" and v["message"] is None, 90)
        self.assertEqual(off["choice"], "off")
        self.machine.wait_state(1)
        self.wait_for("[data-host-role='off']", "the off role drawn")
        self.in_themes("role-off-again")

        # The app mode again (its PIN is kept: one click) while its host cannot listen, on a port
        # only root may take: the page shows the failure with Retry, which the 2-s check leaves
        # alone; on a port it may take, Retry clicked starts it.
        self.listen_on(1)
        self.click("[data-host-role-set='app']")
        failed = self.wait_role("the app-mode host failed", lambda v: v["phase"] == "app_error", 60)
        self.assertEqual(failed["choice"], "app")
        self.wait_for("[data-app-host='error'] [data-action='app-host-start']", "Retry drawn")
        self.assertFalse(self.js("return document.querySelector(\"[data-action='app-host-start']\").disabled;"))
        self.assertIsNone(self.q("[data-app-start-blocked]"))
        self.assertTrue(self.text("[data-app-host-message]"), "the host's reason is shown")
        # No step saying the mode is on beside the failure.
        wait_until(lambda: self.q("[data-role-flow]") is None, 10, "the done step gone")
        self.scroll_to("[data-action='app-host-start']")
        self.in_themes("role-app-failed")
        self.listen_on(self.app_port)
        self.click("[data-action='app-host-start']")
        self.wait_role("app mode running again", lambda v: v["phase"] == "app_running", 60)
        self.wait_for("[data-app-host='running']", "the app-mode host running after Retry")
        self.wait_for("[data-hm-left='app'] [data-host-id]", "the app-mode ID in the left card")
        self.scroll_to("[data-app-host='running']")
        self.in_themes("role-app-retried")

        # The service is started by the manager, behind Corvane's back: within the 2-s check
        # the app-mode host is stopped.
        app_pid = wait_until(self.app_host_pid, 40, "the app-mode host's process")
        self.machine.control("start")
        self.machine.wait_state(4)
        beside = self.wait_role("the service serves beside the app mode",
                                lambda v: v["phase"] in ("service_starting", "service_running"), 10)
        self.assertEqual(beside["choice"], "unattended")
        wait_until(lambda: process_gone(app_pid), 10, "the app-mode host stopped")
        self.ui.shot(self.d, "reconcile-service-started")
        # The on-demand service stopped: the app-mode host runs again on its own.
        self.machine.control("stop")
        self.machine.wait_state(1)
        back = self.wait_role("the app mode back", lambda v: v["phase"] == "app_running", 20)
        self.assertEqual(back["choice"], "app")
        self.assertNotEqual(wait_until(self.app_host_pid, 20, "a new app-mode host"), app_pid)
        self.ui.shot(self.d, "reconcile-app-again")

        # The pages heard every switch's "switching" (only changed views are sent; the test of
        # the role's logic counts them).
        views = self.roles()
        self.assertTrue(any(v["phase"] == "switching" for v in views), views)

        self.assertTrue(self.ui.invoke(self.d, "host_role_set", {"target": "off"})["ok"])

        # The tray's access items, clicked over its menu as a desktop does, take the same road as
        # the window's buttons: the app mode with its PIN kept is one switch, unattended access
        # asks first; the marks are the role's at each request (the click's own mark undone).
        access = "Access to this computer"
        self.item.click(self.item.find("While the app is open")[0])
        self.wait_role("app mode from the tray", lambda v: v["phase"] == "app_running", 60)
        self.wait_for("[data-host-role='app']", "the app role drawn")
        self.ui.shot(self.d, "tray-access-app")
        self.item.click(self.item.find("Unattended")[0])
        self.wait_for("[data-role-flow='confirm']", "the confirmation from the tray")
        wait_until(lambda: [a[3] for a in self.item.find(access)[4]] == [0, 1, 0], 20,
                   "the tray's mark on the app mode")
        self.scroll_to("[data-role-flow]")
        self.in_themes("tray-access-unattended-confirm")
        self.click("[data-action='role-flow-cancel']")
        wait_until(lambda: self.q("[data-role-flow]") is None, 10, "the steps closed")
        self.assertTrue(self.ui.invoke(self.d, "host_role_set", {"target": "off"})["ok"])

        # Unattended again (the service keeps its PIN: no window), then the app mode while
        # app.toml cannot be written: the service is off, the choice is not saved, and no app-mode
        # host runs; the view says so.
        on = self.ui.invoke(self.d, "host_role_set", {"target": "unattended"})
        self.assertTrue(on["ok"], on)
        self.wait_role("the service serves again", lambda v: v["phase"] == "service_running", 60)
        folder = os.path.dirname(self.app_toml)
        os.chmod(folder, 0o500)
        try:
            unsaved = self.ui.invoke(self.d, "host_role_set", {"target": "app"})
        finally:
            os.chmod(folder, 0o700)
        self.assertTrue(unsaved["ok"], unsaved)
        message = unsaved["value"]["message"]
        self.assertEqual(message["key"], "host.role.err.mode_not_saved", unsaved)
        self.assertTrue(message["args"]["detail"].startswith("app.toml: "), message)
        self.machine.wait_state(1)
        self.assertEqual(unsaved["value"]["choice"], "off")
        self.assertIsNone(self.saved_mode())
        self.assertEqual(self.app_host()["state"], "off")
        self.wait_for("[data-host-role='off']", "off after the unsaved choice")
        self.ui.shot(self.d, "role-app-mode-not-saved")

        refused = self.ui.invoke(self.d, "host_role_set", {"target": "Off"})
        self.assertEqual(refused, {"ok": False, "error": {"key": "err.unknown_host_state"}})
        unknown = self.ui.invoke(self.d, "host_admin", {"action": "install-open-h264"})
        self.assertEqual(unknown, {"ok": False, "error": {"key": "err.unknown_action"}})


if __name__ == "__main__":
    unittest.main()
