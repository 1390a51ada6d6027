"""The tray's access marks as a desktop panel shows them (the notification area of the tray's
test, tests/ui/notification_area.py) while this computer's host role changes in the real window,
from the tray, and from the tray's "Off" while a viewer is connected, which asks first. The real
app-mode host on the test user's host.toml, the machine's own service folder without a service
(machine_service.py), the probe viewer as the connected viewer."""

import unittest

from corvane_ui import UiSession, WindowActions, wait_until
from machine_service import MachineServiceTable
from notification_area import NotificationArea
from test_host_status import PIN, free_udp_port, start_viewer


class TrayAccessMarksTest(unittest.TestCase):
    ACCESS = "Access to this computer"

    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("tray-access").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager()
        cls.port = free_udp_port()
        cls.ui.write_user_file("XDG_DATA_HOME", "zv/host.toml",
                               f'[host]\nlisten = "127.0.0.1:{cls.port}"\n\n[nat]\nport_mapping = false\n')
        cls.area = NotificationArea(cls.ui)

    def marks(self):
        return [a[3] for a in self.item.find(self.ACCESS)[4]]

    def wait_marks(self, want, what):
        wait_until(lambda: self.marks() == want, 30, what + f": {self.marks()}")

    def role(self):
        return self.ui.invoke(self.d, "host_role_status")["value"]

    def wait_phase(self, phase, what):
        wait_until(lambda: self.role()["phase"] == phase, 60, what)

    def test_the_marks_follow_the_role_from_the_window_and_from_the_tray(self):
        seen = self.area.items_seen()
        app = self.ui.start(driven=True, env={"LANGUAGE": "en", "DBUS_SESSION_BUS_ADDRESS": self.area.address})
        self.addCleanup(app.kill)
        self.item = self.area.wait_item(seen)
        self.d = d = app.driver
        page = WindowActions()
        page.d = d
        self.wait_marks([1, 0, 0], "off at the start")

        # Switched in the window, with the PIN step: the tray ticks "While the app is open".
        page.click("[data-tab='host']")
        page.click("[data-host-role-set='app']")
        page.wait_for("[data-role-flow='pin']", "the PIN step")
        page.type_into("[data-app-pin='1']", PIN)
        page.type_into("[data-app-pin='2']", PIN)
        page.click("[data-action='app-host-pin']")
        self.wait_phase("app_running", "app mode running")
        self.wait_marks([0, 1, 0], "the app mode's mark after the window's switch")
        self.ui.shot(d, "app-mode-from-the-window")

        # "Off" from the tray, no viewer: the switch at once, and the mark on "Off", not on the
        # mode just left.
        self.item.click(self.item.find("Off")[0])
        self.wait_phase("off", "off from the tray")
        self.wait_marks([1, 0, 0], "the off mark after the tray's switch")
        self.ui.shot(d, "off-from-the-tray")

        # The app mode from the tray, a viewer connected, then "Off" from the tray: asked first.
        self.item.click(self.item.find("While the app is open")[0])
        self.wait_phase("app_running", "app mode from the tray")
        self.wait_marks([0, 1, 0], "the app mode's mark after the tray's switch")
        viewer = start_viewer(self.port, seconds=120)
        self.addCleanup(lambda: viewer.poll() is None and viewer.kill())
        wait_until(lambda: len((((self.ui.invoke(d, "app_host_status")["value"].get("host") or {})
                                 .get("status") or {}).get("clients") or [])) == 1, 60, "the viewer listed")
        self.item.click(self.item.find("Off")[0])
        page.wait_for("[data-role-flow='confirm'] [data-role-clients]", "the question before off")
        self.assertIn("Clients connected to this computer: 1", page.text("[data-role-clients]"))
        self.assertEqual(self.role()["phase"], "app_running")
        self.wait_marks([0, 1, 0], "the mark stays on the app mode while asked")
        page.scroll_to("[data-role-flow]")
        self.ui.shot(d, "off-asks-with-a-viewer")
        page.click("[data-action='role-flow-cancel']")
        wait_until(lambda: not page.present("[data-role-flow]"), 10, "the question closed")
        self.assertEqual(self.role()["phase"], "app_running")
        self.assertIsNone(viewer.poll(), "the viewer stays")
        # Asked again and confirmed: off, the viewer dropped.
        self.item.click(self.item.find("Off")[0])
        page.wait_for("[data-role-flow='confirm']", "the question before off")
        page.click("[data-action='role-flow-continue']")
        self.wait_phase("off", "off after the confirmation")
        self.wait_marks([1, 0, 0], "the off mark after the confirmation")
        viewer.communicate(timeout=60)
        self.ui.shot(d, "off-confirmed")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
