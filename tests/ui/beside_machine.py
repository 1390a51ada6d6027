"""Runs tests of the suite beside what a person's machine may run at the same time, to show that
they pass there: first while another user's Corvane runs its app-mode host (the machine's
app-host lock /run/lock/ZV-AppHost.lock held, port 47990 taken), then while the real ZV-Host
service runs in the machine's own /run/zv under zv-service-manager (port 47989 taken). Not a test
of the suite: it changes the machine for a while (the lock, /etc/zv/services, /run/zv), so it is
run by hand, as root, when no other test run uses the machine, and it leaves the machine as it
found it.

    python3 tests/ui/beside_machine.py [--build build/dev] [--phase app-host|service|both]
                                       [--regex REGEX] [-- ctest options...]

The tests run by default are every test that starts an app-mode host, runs the service or drives
Corvane's window (REGEX below). Each phase prints what holds the machine, ctest's summary, and
ends with ctest's exit code; the script's own exit code is 0 only when every phase's run passed.
"""

import argparse
import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import corvane_ui  # noqa: E402
from corvane_ui import UiSession, wait_until  # noqa: E402
from machine_service import APP_HOST_LOCK, LOCK, RUN_DIR, flock_holder, remove_added  # noqa: E402

REGEX = ("^ui\\.|AppHost|AppModeHost|HostTomlForTheRealHost|HostSettingsOf|SessionWithAppHost|"
         "StandinDriven|ReadmeSteps|HostTexts|RunScript|Service|HostAdmin|CorvaneControl")
OTHER_USER = "nobody"
TABLE = "/etc/zv/services"
PIN = "482913"


def say(text):
    print(f"beside: {text}", flush=True)


def udp_port_taken(port):
    """Whether a socket of the machine's own network namespace is bound to UDP `port`."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                local = line.split()[1]
                if int(local.rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def run_ctest(build, regex, extra):
    cores = os.cpu_count() or 2
    cores_file = os.path.join(build, "test-cores.json")
    with open(cores_file, "w") as f:
        json.dump({"version": {"major": 1, "minor": 0},
                   "local": [{"cores": [{"id": "0", "slots": cores}],
                              "waits": [{"id": "0", "slots": cores}]}]}, f)
    argv = ["ctest", "--test-dir", build, "--output-on-failure", "-j", "6",
            "--resource-spec-file", cores_file, "-R", regex, *extra]
    say("ctest " + " ".join(argv[1:]))
    return subprocess.run(argv).returncode


@contextlib.contextmanager
def another_users_app_host(build):
    """Corvane of OTHER_USER with its app-mode host running, on the machine's own lock and folders
    (none of the tests' settings), its host on the default port 47990."""
    lock_existed = os.path.exists(APP_HOST_LOCK)
    os.environ.setdefault("CORVANE_APP_DIR", os.path.join(build, "app"))
    os.environ.setdefault("CORVANE_UI_SCREENS", os.path.join(build, "ui-screens"))
    corvane_ui.TEST_USER = OTHER_USER
    ui = UiSession("beside-another-user").__enter__()
    try:
        machine = {"ZV_TEST_APP_HOST_LOCK": None, "ZV_RUN_DIR": None, "ZV_SERVICE_TABLE": None}
        app = ui.start(driven=True, env=dict(machine, ZV_TEST_ROLE_POLL="off"))
        d = app.driver
        stored = ui.invoke(d, "app_host_set_pin", {"pin": PIN})
        if not stored["ok"]:
            raise AssertionError(f"app_host_set_pin: {stored}")
        # As a person leaves it, but without asking the network's gateway for a mapping.
        path = os.path.join(ui.folders["XDG_DATA_HOME"], "zv", "host.toml")
        with open(path, "a") as f:
            f.write("\n[nat]\nport_mapping = false\n")
        started = ui.invoke(d, "app_host_start")
        if not started["ok"]:
            raise AssertionError(f"app_host_start: {started}")

        def running():
            v = ui.invoke(d, "app_host_status")["value"]
            if v["state"] == "error":
                raise AssertionError(f"the app-mode host did not start: {v}")
            status = v["host"]["status"]
            return status["service"]["pid"] if v["state"] == "running" and status else None
        pid = wait_until(running, 60, "the other user's app-mode host running")
        holder = flock_holder(APP_HOST_LOCK)
        if holder != pid:
            raise AssertionError(f"{APP_HOST_LOCK} is held by {holder}, not by the host {pid}")
        wait_until(lambda: udp_port_taken(47990), 20, "port 47990 taken")
        say(f"{OTHER_USER}'s Corvane (process {app.pid}) runs its app-mode host (process {pid}):"
            f" it holds {APP_HOST_LOCK} and UDP 47990")
        yield
        still = flock_holder(APP_HOST_LOCK)
        say(f"after the run {APP_HOST_LOCK} is held by process {still}"
            + (" (the same host)" if still == pid else " (the host did not last the run)"))
        if still != pid:
            raise AssertionError("the other user's app-mode host ended during the run")
        ui.invoke(d, "app_host_stop")
        app.terminate()
        app.wait(60)
    finally:
        ui.__exit__(None, None, None)
        if not lock_existed:
            with contextlib.suppress(OSError):
                os.unlink(APP_HOST_LOCK)


@contextlib.contextmanager
def a_real_service(build):
    """The host as the machine's service ZV-Host, as the README's steps make it: the supervisor on
    the machine's table and run folder, the service listening on the default port 47989; its data
    in a folder of its own."""
    host = os.path.join(build, "zv-host", "zv-host")
    manager_bin = os.path.join(build, "zv-platform", "zv-service-manager")
    # A test of another run that holds the machine's service folder ends first (its own
    # supervisor answers there until it does); the folder is this phase's while its service
    # starts. Once it runs, the tests that want the folder see it answered and skip.
    lock_fd = os.open(LOCK, os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
    if flock_holder(LOCK) is not None:
        say(f"{RUN_DIR} is held by a test (process {flock_holder(LOCK)}): waiting for it")
    fcntl.flock(lock_fd, fcntl.LOCK_EX)
    made = [d for d in ("/etc/zv", TABLE, RUN_DIR) if not os.path.exists(d)]
    before_table = set(os.listdir(TABLE)) if os.path.isdir(TABLE) else set()
    before_run = set(os.listdir(RUN_DIR)) if os.path.isdir(RUN_DIR) else set()
    for d in (TABLE, RUN_DIR):
        os.makedirs(d, mode=0o755, exist_ok=True)
    data = tempfile.mkdtemp(prefix="zv-beside-", dir="/run")
    os.chmod(data, 0o755)
    env = {"PATH": "/usr/bin:/bin", "ZV_DATA_DIR": data}
    manager_log = open(os.path.join(data, "manager.log"), "ab")
    manager = subprocess.Popen([manager_bin], env=env, stdout=subprocess.DEVNULL, stderr=manager_log)
    try:
        wait_until(lambda: os.path.exists(os.path.join(RUN_DIR, "ZV-service-manager")), 20,
                   "the supervisor's pipe")

        def run(*argv, stdin=None):
            r = subprocess.run(argv, env=env, input=stdin, capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                raise AssertionError(f"{' '.join(argv)}: {r.returncode}\n{r.stdout}{r.stderr}")
            return r.stdout
        run(host, "--set-pin", "--pin-stdin", "--config", os.path.join(data, "config.toml"),
            stdin=PIN + "\n")
        run(host, "--install", "--start-type", "demand")
        run(manager_bin, "start", "ZV-Host")

        def state():
            fields = dict(p.split("=", 1) for p in run(manager_bin, "query", "ZV-Host").split())
            return fields if fields.get("state") == "4" else None
        fields = wait_until(state, 60, "ZV-Host running")
        wait_until(lambda: udp_port_taken(47989), 30, "port 47989 taken")
        os.close(lock_fd)
        lock_fd = None
        say(f"the service ZV-Host runs (process {fields.get('pid')}) under zv-service-manager "
            f"(process {manager.pid}) in {RUN_DIR}: it answers at {RUN_DIR}/ZV-control and holds "
            "UDP 47989")
        yield
        fields = state()
        say("after the run ZV-Host " + ("still runs" if fields else "no longer runs"))
        if not fields:
            raise AssertionError("the service ended during the run")
    finally:
        with contextlib.suppress(Exception):
            subprocess.run([manager_bin, "stop", "ZV-Host"], env=env, capture_output=True, timeout=60)
        with contextlib.suppress(Exception):
            subprocess.run([host, "--uninstall"], env=env, capture_output=True, timeout=60)
        manager.terminate()
        try:
            manager.wait(20)
        except subprocess.TimeoutExpired:
            manager.kill()
            manager.wait()
        manager_log.close()
        shutil.rmtree(data, ignore_errors=True)
        # What the run added goes; what was there before stays.
        for folder, before in ((TABLE, before_table), (RUN_DIR, before_run)):
            if os.path.isdir(folder):
                remove_added(folder, before)
        for d in reversed(made):
            with contextlib.suppress(OSError):
                os.rmdir(d)
        if lock_fd is not None:
            os.close(lock_fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--phase", choices=("app-host", "service", "both"), default="both")
    parser.add_argument("--regex", default=REGEX)
    parser.add_argument("ctest", nargs="*")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("beside: run as root (the service and the other user's Corvane need it)")
    build = os.path.abspath(args.build)
    phases = {"app-host": another_users_app_host, "service": a_real_service}
    results = {}
    for name in (("app-host", "service") if args.phase == "both" else (args.phase,)):
        say(f"---- {name} ----")
        with phases[name](build):
            results[name] = run_ctest(build, args.regex, args.ctest)
        say(f"{name}: ctest ended with {results[name]}")
    say("results: " + ", ".join(f"{k} {v}" for k, v in results.items()))
    sys.exit(0 if all(v == 0 for v in results.values()) else 1)


if __name__ == "__main__":
    main()
