"""The elevation stand-in of the window tests (tools/elevate-test): its broker as root, answering
the test user's Corvane in pkexec's place as an accepted, refused or failed prompt would, with the
helper it runs logged beside it.

    stand_in = ElevationStandIn(ui, machine.data)     # in setUpClass; ends with the session
    app = ui.start(driven=True, env=stand_in.env())
    stand_in.script("decline")                        # the next prompt is refused (126)
    stand_in.log()                                    # every request and its answer
"""

import os
import shutil

from corvane_ui import wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class ElevationStandIn:
    def __init__(self, ui, data_dir, extra_env=None):
        """The broker for `ui`'s session: its program, the test user, the service's data folder
        `data_dir`; `extra_env` goes to the broker, which hands on only what it knows."""
        self.dir = os.path.join(ui.base, "elevate")
        os.makedirs(self.dir, mode=0o755)
        self.tool = os.path.join(self.dir, "elevate-test")
        shutil.copy(os.path.join(ROOT, "tools", "elevate-test", "elevate-test"), self.tool)
        os.chmod(self.tool, 0o755)
        self.socket = os.path.join(self.dir, "broker.sock")
        self.script_path = os.path.join(self.dir, "script")
        broker_env = {k: v for k, v in ui.env().items()
                      if k in ("PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
        broker_env.update(extra_env or {})
        ui.popen([self.tool, "broker", "--socket", self.socket, "--program",
                  os.path.join(ui.bin, "Corvane"), "--uid", str(ui.uid),
                  "--data-dir", data_dir, "--script", self.script_path],
                 broker_env, "elevate-broker.log", as_user=False)
        wait_until(lambda: "ready" in self.log(), 20, "the elevation broker")

    def env(self):
        """What makes Corvane elevate through the stand-in."""
        return {"ZV_TEST_ELEVATE_WITH": self.tool, "ZV_TEST_ELEVATE_SOCKET": self.socket}

    def script(self, line):
        """What the broker does with the next requests: allow, decline, deny or "code N"."""
        with open(self.script_path, "w") as f:
            f.write(line + "\n")

    def log(self, name="elevate-test.log"):
        """The broker's log (every request and its answer), or another file beside it."""
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()
