"""The real administrator prompt for the window tests: Debian's pkexec asking the real polkitd,
on the machine's system bus (one the test starts when the machine runs none), with Corvane's
polkit action where polkitd reads actions (/usr/share/polkit-1/actions), naming the test's copy
of the program, and a rule file that answers exactly that action for the test user. Everything
is put back at the end: the rule removed, an action that was there before restored (else
removed), the bus and polkitd stopped when the test started them.

    with RealPolkit(ui, program) as polkit:     # root only; under the machine-service lock
        polkit.answer("yes")                    # the test user may, without a password
        polkit.answer("auth")                   # an administrator's password is asked for
        agent = polkit.agent(corvane_pid)       # polkit's text agent for that process, on a pty
        agent.wait_prompt(); agent.decline()    # the prompt comes and is refused
"""

import contextlib
import os
import pty
import select
import shutil
import signal
import subprocess
import unittest

from corvane_ui import wait_until
from machine_service import _answers

ACTION = "org.zv.corvane.host-admin"
ACTION_FILE = f"/usr/share/polkit-1/actions/{ACTION}.policy"
RULE_FILE = "/etc/polkit-1/rules.d/10-zv-uitest.rules"
BUS_SOCKET = "/run/dbus/system_bus_socket"
POLKITD = "/usr/lib/polkit-1/polkitd"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEMPLATE = os.path.join(ROOT, "corvane", "packaging", f"{ACTION}.policy.in")

# The rule: the test user's answer for this action alone, and root as the administrator a prompt
# asks for.
RULE = """// Written by a window test of Corvane, removed when it ends.
polkit.addAdminRule(function (action, subject) {
  if (action.id == "%(action)s") return ["unix-user:root"];
});
polkit.addRule(function (action, subject) {
  if (action.id == "%(action)s" && subject.user == "%(user)s") return polkit.Result.%(result)s;
});
"""
RESULTS = {"yes": "YES", "auth": "AUTH_ADMIN", "no": "NO"}


def _stop(p):
    if p is not None and p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class TextAgent:
    """polkit's text agent (pkttyagent) registered for one process, on a terminal of the test's:
    what it shows is read from the terminal, and the test answers in it as a person would."""

    def __init__(self, pid, log_path):
        self.log_path = log_path
        self.output = b""
        registered, notify = os.pipe()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.close(registered)
            os.set_inheritable(notify, True)
            os.execv("/usr/bin/pkttyagent",
                     ["pkttyagent", "--notify-fd", str(notify), "--process", str(pid)])
        os.close(notify)
        # It closes its end once it is registered; one that fails ends, which closes it too.
        try:
            ready, _, _ = select.select([registered], [], [], 30)
            if not ready:
                raise AssertionError("pkttyagent did not register:\n" + self.read())
        finally:
            os.close(registered)
        ended, _ = os.waitpid(self.pid, os.WNOHANG)
        if ended:
            raise AssertionError("pkttyagent ended:\n" + self.read())

    def read(self, timeout=0.2):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            with contextlib.suppress(OSError):
                self.output += os.read(self.fd, 4096)
        with open(self.log_path, "wb") as f:
            f.write(self.output)
        return self.output.decode(errors="replace")

    def wait_prompt(self, timeout=60):
        """Waits for the agent to ask for the administrator's password; what it showed."""
        return wait_until(lambda: "assword" in self.read() and self.read(0), timeout,
                          "the administrator prompt of polkit's text agent")

    def decline(self):
        """Refuses the prompt as a person does at a terminal: Ctrl+C."""
        os.write(self.fd, b"\x03")

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.pid, signal.SIGTERM)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(self.pid, 0)
        os.close(self.fd)


class RealPolkit:
    def __init__(self, ui, program):
        self.ui = ui
        self.program = program
        self.bus = None
        self.polkitd = None
        self.saved_action = None
        self.agents = []
        self.log_path = os.path.join(ui.base, "polkitd.log")

    def __enter__(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("правила polkit и его действия принадлежат root")
        pkexec = shutil.which("pkexec")
        if not pkexec or not os.stat(pkexec).st_mode & 0o4000:
            raise unittest.SkipTest("нет pkexec с битом setuid")
        for tool in (POLKITD, "/usr/bin/pkttyagent", "/usr/bin/pkcheck"):
            if not os.path.exists(tool):
                raise unittest.SkipTest(f"нет {tool}")
        if not shutil.which("dbus-daemon"):
            raise unittest.SkipTest("нет dbus-daemon")
        if os.path.exists(RULE_FILE):
            raise unittest.SkipTest(f"{RULE_FILE} уже есть: его написал другой тест")
        try:
            if os.path.exists(ACTION_FILE):
                with open(ACTION_FILE, "rb") as f:
                    self.saved_action = f.read()
            with open(TEMPLATE) as f:
                policy = f.read().replace("@CORVANE_INSTALLED_PROGRAM@", self.program)
            with open(ACTION_FILE, "w") as f:
                f.write(policy)
            self._write_rule("yes")
            if not _answers(BUS_SOCKET):
                self.bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_until(lambda: _answers(BUS_SOCKET), 20, "the system bus")
            if not self._polkitd_runs():
                with open(self.log_path, "ab") as log:
                    self.polkitd = subprocess.Popen([POLKITD, "--no-debug"], stdout=log,
                                                    stderr=subprocess.STDOUT)
                wait_until(self._polkitd_runs, 20, "polkitd on the system bus")
            self.answer("yes")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for agent in self.agents:
            agent.close()
        self.agents = []
        with contextlib.suppress(FileNotFoundError):
            os.unlink(RULE_FILE)
        if self.saved_action is not None:
            with open(ACTION_FILE, "wb") as f:
                f.write(self.saved_action)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(ACTION_FILE)
        _stop(self.polkitd)
        self.polkitd = None
        if self.bus is not None:
            _stop(self.bus)
            self.bus = None
            # The bus leaves its socket behind; it was not there before.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(BUS_SOCKET)
        return False

    def _polkitd_runs(self):
        r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.PolicyKit1"],
                           capture_output=True, text=True, timeout=10)
        return r.returncode == 0 and "boolean true" in r.stdout

    def _write_rule(self, answer):
        with open(RULE_FILE, "w") as f:
            f.write(RULE % {"action": ACTION, "user": "zv-uitest", "result": RESULTS[answer]})

    def answer(self, answer):
        """What polkitd answers the test user for the action: "yes", "auth" or "no"; returns
        once polkitd answers so (it reads rule files again when they change)."""
        self._write_rule(answer)
        want = {"yes": 0, "auth": 2, "no": 1}[answer]
        probe = subprocess.Popen(["sleep", "120"], user=self.ui.uid, group=self.ui.gid,
                                 extra_groups=[])
        try:
            def answered():
                r = subprocess.run(["pkcheck", "--action-id", ACTION, "--process", str(probe.pid)],
                                   capture_output=True, text=True, timeout=20)
                return r.returncode == want
            wait_until(answered, 30, f"polkitd answering {answer!r}")
        finally:
            probe.kill()
            probe.wait()

    def agent(self, pid):
        """polkit's text agent for process `pid`, registered before this returns."""
        agent = TextAgent(pid, os.path.join(self.ui.base, f"agent-{len(self.agents)}.log"))
        self.agents.append(agent)
        return agent

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()
