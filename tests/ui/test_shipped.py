"""A Corvane built without ZV_UI_AUTOMATION (as the release preset builds it) cannot be driven:
the driver's --automation is an ordinary argument to it and it opens no inspector."""

import os
import unittest

from corvane_ui import UiSession, free_port, listens_on, require_tools, stop_process


class ShippedBuildTest(unittest.TestCase):
    def test_webdriver_cannot_drive_it(self):
        require_tools("WebKitWebDriver")
        shipped = os.environ.get("CORVANE_SHIPPED_DIR")
        if not shipped or not os.path.exists(os.path.join(shipped, "Corvane")):
            self.skipTest("Corvane без автоматизации не собран (CORVANE_SHIPPED_DIR)")
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        from selenium.webdriver.webkitgtk.options import Options

        with UiSession("shipped") as ui:
            program_dir = os.path.join(ui.base, "shipped")
            ui.copy_program(shipped, program_dir)
            port = free_port()
            app = ui.start(["--automation"], env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"},
                           program_dir=program_dir)
            window = ui.wait_window("^Corvane$", 30)  # it runs, its window shown
            ui.wait_painted(window)
            ui.shot_root("shipped-window")
            self.assertFalse(listens_on(app.pid, port))
            driver, driver_port = ui.start_driver([f"--target=127.0.0.1:{port}"])
            try:
                options = Options()
                options.set_capability("browserName", "Corvane")
                # The driver finds no browser at the target; a session never opens (it fails, or
                # the request runs out of time).
                RemoteConnection.set_timeout(10)
                with self.assertRaises(Exception):
                    webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}",
                                     options=options).quit()
            finally:
                stop_process(driver)
            app.terminate()
            self.assertEqual(app.wait(), 0, app.output()[-4000:])


if __name__ == "__main__":
    unittest.main()
