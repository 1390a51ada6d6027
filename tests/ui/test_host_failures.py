"""What fails around the app-mode host, told as a failure, in the real window: the real
`zv-host --app-host` on the test user's host.toml (a loopback port, no port mapping, no
rendezvous) started by the host role of the app mode, the real service installed under
zv-service-manager on the machine's own /run/zv, and the elevation stand-in (tools/elevate-test)
in pkexec's place. A listener that the restarted host cannot take after "Apply" is the page's
failure with the host's own reason; a refused prompt on the way to unattended access leaves the
app-mode host serving the probe viewer it had."""

import socket
import unittest

from corvane_ui import (UiSession, children_named, stop_process,
                        wait_until)
from elevation import ElevationStandIn
from machine_service import MachineServiceTable
from test_app_host import process_gone
from test_desktop_events import choose_app_mode, connected_viewer
from test_host_screens import HostScreensBase
from test_host_status import free_udp_port


class HostFailures(HostScreensBase):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("host-failures", width=1280, height=900).__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager({"ZV_NAT_PORT_MAPPING": "false"})
        cls.machine.install(free_udp_port())
        cls.port = free_udp_port()
        choose_app_mode(cls.ui, cls.port)
        cls.elevate = ElevationStandIn(cls.ui, cls.machine.data)

    def setUp(self):
        self.app = self.ui.start(driven=True, env={"LANGUAGE": "en", **self.elevate.env()})
        self.d = self.app.driver

    def tearDown(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is not None and any(t is self for t, _ in result.failures + result.errors):
            print(f"\n---- вывод Corvane ({self.id()}) ----\n{self.app.output()[-6000:]}\n"
                  f"---- журнал ----\n{self.ui.app_log()[-5000:]}\n"
                  f"---- стенд повышения ----\n{self.elevate.log()[-2000:]}")
        if self.app.running():
            self.app.terminate()
            self.app.wait(60)

    def app_host(self):
        """This Corvane's app-mode host process, once it runs."""
        def one():
            pids = children_named(self.app.pid, "zv-host")
            v = self.ui.invoke(self.d, "app_host_status")["value"]
            return pids[0] if pids and v["state"] == "running" else None
        return wait_until(one, 60, "хост режима приложения запущен")

    def test_a_host_that_does_not_come_back_after_apply_is_the_pages_failure(self):
        self.app_host()
        # Another program holds the port the listener is changed to.
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.bind(("127.0.0.1", 0))
        taken = held.getsockname()[1]
        try:
            # The settings of the app-mode host (a service is installed too: its own are shown
            # first).
            self.open_page("host-access")
            if self.q("[data-host-settings='app']") is None:
                self.click("[data-host-mode='app']")
                self.wait_for("[data-host-settings='app']", "настройки режима приложения")
            wait_until(lambda: self.text("[data-host-settings-message]") != "Loading settings...",
                       30, "настройки загружены")
            self.advanced(True)  # the listener is one of the advanced rows
            self.type_into("[data-host-setting='host.listen']", f"127.0.0.1:{taken}", leave=True)
            self.ui.shot(self.d, "listener-edited")
            self.click("[data-action='host-settings-apply']")
            message = wait_until(
                lambda: "did not come back" in self.text("[data-host-settings-message]") and
                self.text("[data-host-settings-message]"), 90, "отказ после перезапуска")
            self.assertIn("Address already in use", message)
            self.assertNotIn("Saved, the host has been restarted", message)
            self.scroll_to("[data-host-settings-message]")
            self.in_themes("restart-failed")
            self.assertEqual(self.ui.invoke(self.d, "app_host_status")["value"]["state"], "error")
        finally:
            held.close()

    def test_a_declined_prompt_leaves_the_app_mode_hosts_viewer_connected(self):
        host = self.app_host()
        viewer, out = connected_viewer(self.port)
        try:
            self.click("[data-tab='host']")
            self.wait_for("[data-clients] tr[data-client]", "зритель в таблице", 30)
            self.ui.shot(self.d, "viewer-connected")
            # On to unattended access; the prompt is refused.
            self.elevate.script("decline")
            self.click("[data-host-role-set='unattended']")
            self.wait_for("[data-role-flow='confirm']", "подтверждение")
            self.scroll_to("[data-role-flow]")
            self.ui.shot(self.d, "unattended-confirm")
            self.click("[data-action='role-flow-continue']")

            def refused():
                v = self.ui.invoke(self.d, "host_role_status")["value"]
                return v if v["message"] is not None else None
            view = wait_until(refused, 60, "отказ в приглашении")
            self.assertEqual(view["message"], {"key": "host.role.cancelled"})
            self.assertEqual(view["choice"], "app")
            self.assertIn("script=decline", self.elevate.log())
            # The host and its viewer as they were.
            self.assertFalse(process_gone(host))
            self.assertEqual(children_named(self.app.pid, "zv-host"), [host])
            self.assertIsNone(viewer.poll(), "".join(out.lines[-20:]))
            self.assertFalse(any(l.startswith("закрыто:") for l in out.lines),
                             "".join(out.lines[-20:]))
            self.wait_for("[data-clients] tr[data-client]", "зритель по-прежнему в таблице", 10)
            self.scroll_to("[data-role-flow]")
            self.in_themes("declined-viewer-still-connected")
        finally:
            stop_process(viewer)


if __name__ == "__main__":
    unittest.main()
