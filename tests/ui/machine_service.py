"""The machine's own service folder for the window tests: zv-service-manager serving /run/zv,
the folder every program finds without being told (Corvane as the test user ignores a
ZV_RUN_DIR it does not own), with a table and a data folder of the test's own under /run. While
a test holds it, its Corvane looks there (corvane_ui.py gives the others an empty folder of
their own); a supervisor or service of the machine's already there, or a user's app-mode host
(which a service started there would end), skips the test. The
twin of tests/support's MachineServiceTable (zv/testing/machine_service.hpp): one test on the
machine holds the folder at a time, by the same lock file, and ctest gives the tests that use it
the resource lock "machine_service".

    with MachineServiceTable() as machine:            # skips where it cannot hold /run/zv
        machine.start_manager({"ZV_AUTH_PIN": "482913"})
        machine.install(port)
        machine.add_session(2, ui.display, app.pid, ui.uid)
        machine.control("start")                      # zv-service-manager start ZV-Host
        machine.wait_state(4)                         # running

At the end the service and the supervisor are stopped and what appeared in /run/zv meanwhile is
removed (all of it when the folder was made here). The programs come from the environment:
ZV_HOST_BIN, ZV_SERVICE_MANAGER_BIN (set by tests/ui/CMakeLists.txt).
"""

import contextlib
import fcntl
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import corvane_ui
from corvane_ui import logs_named

RUN_DIR = "/run/zv"
LOCK = "/run/lock/zv-machine-service.lock"
APP_HOST_LOCK = "/run/lock/ZV-AppHost.lock"
SERVICE = "ZV-Host"


def _answers(path):
    """Whether a server answers at the Unix socket `path`."""
    with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        s.connect(path)
        return True
    return False


def remove_added(folder, before):
    """Removes what is in `folder` now but was not among the names `before` (links themselves,
    never what they point to)."""
    for name in set(os.listdir(folder)) - before:
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(OSError):
                os.unlink(path)


def flock_holder(path):
    """The process that holds the flock on `path`, from the kernel's table of locks (the file's
    lock itself is not touched); None when nobody holds it."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    # "1: FLOCK  ADVISORY  WRITE 4242 00:1a:123 0 EOF"; "1: -> FLOCK …" waits for it.
    file = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == file:
                return int(fields[4])
    return None


def _start_time(pid):
    """The start time of process `pid` in clock ticks since boot (/proc/<pid>/stat field 22)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[19])


class MachineServiceTable:
    def __init__(self, wait=240):
        self.wait = wait
        self.manager = None
        self.sessions = []
        self._lock_fd = None
        self.zv_host = os.environ.get("ZV_HOST_BIN", "")
        self.manager_bin = os.environ.get("ZV_SERVICE_MANAGER_BIN", "")

    def __enter__(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("папка службы /run/zv принадлежит root: тесты запускаются от root")
        if os.path.isdir("/run/systemd/system"):
            raise unittest.SkipTest("машиной управляет systemd: службу держит его таблица")
        if not (os.path.exists(self.zv_host) and os.path.exists(self.manager_bin)):
            raise unittest.SkipTest("не собраны zv-host и zv-service-manager (ZV_HOST_BIN, "
                                    "ZV_SERVICE_MANAGER_BIN)")
        self._lock_fd = os.open(LOCK, os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
        deadline = time.monotonic() + self.wait
        while True:
            try:
                fcntl.flock(self._lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    self._release()
                    raise unittest.SkipTest(f"папку службы держит другой тест ({LOCK})")
                time.sleep(0.2)
        for name in ("ZV-service-manager", "ZV-control"):
            if _answers(os.path.join(RUN_DIR, name)):
                self._release()
                raise unittest.SkipTest(f"в {RUN_DIR}/{name} отвечает чужой супервизор или служба")
        # A user's app-mode host watches the service there, and ends when one starts.
        holder = flock_holder(APP_HOST_LOCK)
        if holder is not None:
            self._release()
            raise unittest.SkipTest(f"{APP_HOST_LOCK} держит хост режима приложения этой машины "
                                    f"(процесс {holder}): служба в {RUN_DIR} его бы завершила")
        self.made_run_dir = not os.path.exists(RUN_DIR)
        os.makedirs(RUN_DIR, mode=0o755, exist_ok=True)
        os.chmod(RUN_DIR, 0o755)
        self.before = set(os.listdir(RUN_DIR))
        self.root = tempfile.mkdtemp(prefix="zv-mst-", dir="/run")
        os.chmod(self.root, 0o755)
        self.table = os.path.join(self.root, "table")
        self.data = os.path.join(self.root, "data")
        for d in (self.table, self.data):
            os.makedirs(d, mode=0o755)
        self.manager_log = os.path.join(self.root, "manager.log")
        corvane_ui.hold_machine_service(True)
        return self

    def __exit__(self, *exc):
        if self._lock_fd is None:
            return False
        with contextlib.suppress(Exception):
            self.control("stop")
        if self.manager is not None:
            self.manager.terminate()
            try:
                self.manager.wait(20)
            except subprocess.TimeoutExpired:
                self.manager.kill()
                self.manager.wait()
        for f in self.sessions:
            with contextlib.suppress(OSError):
                os.unlink(f)
        if self.made_run_dir:
            shutil.rmtree(RUN_DIR, ignore_errors=True)
        else:
            remove_added(RUN_DIR, self.before)
        shutil.rmtree(self.root, ignore_errors=True)
        self._release()
        return False

    def _release(self):
        if self._lock_fd is not None:
            corvane_ui.hold_machine_service(False)
            os.close(self._lock_fd)
            self._lock_fd = None

    # ---- the supervisor and the service ----
    def start_manager(self, env=None, timeout=20):
        """The supervisor on /run/zv; `env` is the service's environment besides its data folder."""
        environ = {"PATH": "/usr/bin:/bin", "ZV_DATA_DIR": self.data}
        environ.update(env or {})
        with open(self.manager_log, "ab") as log:
            self.manager = subprocess.Popen(
                [self.manager_bin, "--table", self.table, "--run-dir", RUN_DIR],
                env=environ, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + timeout
        while "готов" not in self.manager_text():
            if time.monotonic() > deadline or self.manager.poll() is not None:
                raise AssertionError("zv-service-manager не готов:\n" + self.manager_text())
            time.sleep(0.05)

    def install(self, port):
        """The host registered as the service ZV-Host, started by hand, listening on `port`."""
        r = subprocess.run([self.zv_host, "--install", "--port", str(port), "--start-type", "demand"],
                           env={"PATH": "/usr/bin:/bin", "ZV_DATA_DIR": self.data},
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"zv-host --install: {r.returncode}\n{r.stdout}{r.stderr}")

    def control(self, op):
        """`zv-service-manager start|stop|query ZV-Host` as an administrator runs it; its output."""
        r = subprocess.run([self.manager_bin, op, SERVICE], env={"PATH": "/usr/bin:/bin"},
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"zv-service-manager {op}: {r.stderr}")
        return r.stdout

    def status(self):
        """The service's state and process as the manager reports them."""
        fields = dict(part.split("=", 1) for part in self.control("query").split())
        return int(fields["state"]), int(fields["pid"])

    def wait_state(self, state, timeout=40):
        deadline = time.monotonic() + timeout
        while self.status()[0] != state:
            if time.monotonic() > deadline:
                raise AssertionError(f"служба не в состоянии {state}:\n" + self.story())
            time.sleep(0.1)

    def restart_when_stopped(self, timeout=30):
        """Starts the stopped service again, once the manager takes the start (its process has
        ended)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.control("start")
                return
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    # ---- sessions ----
    def add_session(self, session_id, display, root_pid, uid, console=True):
        """The record of a session (root-owned, as the service believes only those): on the
        console or not, of user `uid`, its desktop `display`, its root process `root_pid`."""
        folder = os.path.join(RUN_DIR, "sessions")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        os.chmod(folder, 0o755)
        record = {"id": session_id, "uid": uid, "display": display, "xauthority": "",
                  "runtime_dir": "", "console": console, "locked": False,
                  "root_pid": root_pid, "start_time": _start_time(root_pid)}
        path = os.path.join(folder, f"{session_id}.json")
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
        if path not in self.sessions:
            self.sessions.append(path)

    # ---- what happened ----
    def manager_text(self):
        with contextlib.suppress(OSError), open(self.manager_log, errors="replace") as f:
            return f.read()
        return ""

    def service_log(self):
        return logs_named(os.path.join(self.data, "logs"), "zv-service")

    def story(self):
        return "manager:\n" + self.manager_text() + "\nservice:\n" + self.service_log()[-6000:]
