"""The outgoing viewer session through the real window: the session's status as the pages get
it."""

import json
import unittest

from corvane_ui import UiSession

IDLE = ('{"state":"idle","key":"","path":null,"mode":"address","target":"","text":"Не подключено",'
        '"message_key":"session.not_connected","message_args":{},"connected_ms":null,'
        '"stalled_ms":null,"exit":null,"exit_code":null,"user":false,"trust":null,"replace":null,'
        '"log":null,"contract":null,"video":null,"pointer_captured":null,"overlay":null,'
        '"audio":null,"scale":null,"volume":null,"resolution":null,"client_monitor":null,'
        '"host_display":null,"display_switch":null,"clip_files":null,"telemetry":null,'
        '"files":[],"fingerprint_changed":null}')


class SessionWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("session").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)

    def stop(self, app):
        app.terminate()
        code = app.wait()
        self.assertEqual(code, 0, app.output()[-6000:])

    def text_of(self, driver, cmd, args=None):
        """The answer of `cmd` as the page has it, written back as JSON text (the members keep
        the order they arrived in)."""
        return self.ui.call(driver, """
            window.__CORVANE__.invoke(arguments[0], arguments[1]).then(
              function (v) { done(JSON.stringify(v)); },
              function (e) { done('error: ' + JSON.stringify(e)); });""", cmd, args)

    def test_1_the_idle_status_before_any_session(self):
        app = self.ui.start(env={"LANGUAGE": "ru"}, driven=True)
        d = app.driver
        self.assertEqual(self.text_of(d, "session_status"), IDLE)
        self.assertEqual(json.loads(IDLE)["state"], "idle")
        self.ui.shot(d, "idle")
        self.stop(app)


if __name__ == "__main__":
    unittest.main()
