"""The administrator prompt through the real pkexec and the real polkitd (tests/ui/polkit.py),
against the real service (zv-host --service under zv-service-manager on the machine's /run/zv):
"Change the service PIN" on the host's "Access and PIN" page raises the prompt, which polkit
answers for this action and the test user alone; pkexec starts the helper as root with the
user's display, and the helper's PIN window opens on the test's display; the new PIN typed there
lets the viewer stand-in in, the old one no longer. A prompt refused in polkit's text agent reads
"Cancelled". The windows carry the application's name and icon as the desktop reads them. Every
screen visited is saved as a PNG, the desktop's too."""

import os
import re

from corvane_ui import UiSession
from machine_service import MachineServiceTable
from polkit import ACTION, RealPolkit
from test_host_screens import HostScreensBase
from test_host_settings import PIN, ServicePageSteps, StandInViewer, store_pin
from test_host_status import free_udp_port


class RealAdministratorPrompt(HostScreensBase, ServicePageSteps):
    @classmethod
    def setUpClass(cls):
        cls.machine = MachineServiceTable().__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.ui = UiSession("pkexec").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.machine.start_manager({"ZV_NAT_PORT_MAPPING": "false"})
        cls.config = os.path.join(cls.machine.data, "config.toml")
        store_pin(cls.ui, cls.config, PIN, owner=False)
        cls.port = free_udp_port()
        cls.machine.install(cls.port)
        cls.polkit = RealPolkit(cls.ui, os.path.join(cls.ui.bin, "Corvane")).__enter__()
        cls.addClassCleanup(cls.polkit.__exit__, None, None, None)

    def elevation_log(self):
        return "polkitd:\n" + self.polkit.log()

    def icons(self, window):
        """The sizes of the icons the window gives the window manager (_NET_WM_ICON), as xprop
        draws them ("Icon (16 x 16):")."""
        text = self.ui.xprop(window, "_NET_WM_ICON")
        return [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", text)]

    def test_the_service_pin_through_the_real_prompt(self):
        app = self.ui.start(driven=True, env={"LANGUAGE": "en"})
        self.addCleanup(app.kill)
        self.machine.add_session(2, self.ui.display, app.pid, self.ui.uid)
        self.d = app.driver
        if self.machine.status()[0] != 4:
            self.machine.control("start")
            self.machine.wait_state(4)
        self.wait_t1(self.d)
        viewer = StandInViewer(self.ui, self.port)
        code, out = viewer.attempt(PIN)
        self.assertEqual(code, viewer.ADMITTED, out[-3000:])

        # The main window as the desktop names it: "Corvane", its class the launcher's
        # StartupWMClass, and the application's icon from 16 to 64 pixels.
        main = self.ui.wait_window("^Corvane$")
        self.assertIn('"corvane", "Corvane"', self.ui.xprop(main, "WM_CLASS"))
        self.assertLessEqual({(16, 16), (32, 32), (64, 64)}, set(self.icons(main)))

        # "Change the service PIN": pkexec asks polkitd, which says yes for this user; the helper
        # runs as root and opens its window on this display.
        self.open_loaded("host-access")
        self.scroll_to("[data-group='pin']")
        self.ui.shot(self.d, "pin-group")
        self.click("[data-action='host-pin']")
        window = self.helper_window("Change the ZV service PIN")
        self.ui.shot_root("helper-pin-window")
        self.assertIn('"corvane", "Corvane"', self.ui.xprop(window, "WM_CLASS"))
        self.assertIn((16, 16), self.icons(window))
        self.new_service_pin(window, viewer, "helper-pin")

        # The prompt refused: polkit asks for an administrator's password in its text agent,
        # which the person leaves with Ctrl+C; nothing runs, nothing changes.
        self.polkit.answer("auth")
        agent = self.polkit.agent(app.pid)
        changed = self.config_text()
        self.click("[data-action='host-pin']")
        shown = agent.wait_prompt()
        self.assertIn(ACTION, shown)
        self.ui.shot_root("prompt-asked")
        agent.decline()
        self.wait_message("Cancelled: the administrator prompt was declined", 60, "the refusal")
        self.ui.shot(self.d, "prompt-declined")
        self.assertEqual(self.config_text(), changed)
        self.assertFalse(self.ui.windows("^Change the ZV service PIN$"))

        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])
