"""The window-test harness of Corvane: the real program under Xvfb, as an unprivileged user,
driven through WebKitWebDriver with the python WebDriver client.

    from corvane_ui import UiSession

    with UiSession("window") as ui:               # one Xvfb, folders of the test user
                                                   # (in setUpClass: enter it, then
                                                   #  cls.addClassCleanup(ui.__exit__, None, None, None))
        app = ui.start(env={"LANGUAGE": "de"}, driven=True)
        d = app.driver                             # a WebDriver session on the main window
        assert ui.invoke(d, "get_state") == ...    # window.__CORVANE__.invoke → {ok, value|error}
        ui.shot(d, "main")                         # PNG of the page (WebDriver)
        ui.shot_root("desktop")                    # PNG of the whole display (import -window root)
        app.terminate(); assert app.wait() == 0

Corvane refuses root. When the tests run as root (CI), every program the harness starts runs as
the system user `zv-uitest` (scripts/setup adds it) with a HOME, TMPDIR, XDG folders and
XDG_RUNTIME_DIR of its own, in a folder outside the checkout that this user can reach; the
programs are copied there (a build tree under /root is not readable by that user). Screens go
to $CORVANE_UI_SCREENS/<session name>/NN-<name>.png. A missing tool skips the test with a
message saying which.
"""

import contextlib
import ctypes
import ctypes.util
import os
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TEST_USER = "zv-uitest"
HERE = os.path.dirname(os.path.abspath(__file__))

# Whether this test holds the machine's own service folder (machine_service.py): its programs then
# find the service in /run/zv, as every program does without being told. Otherwise the test
# user's programs look into a run folder of the test's own and a service table that does not
# exist, so that a service the machine runs (a person's, another run's) is none of their business.
_machine_service_held = False


def hold_machine_service(held):
    global _machine_service_held
    _machine_service_held = held


def require_tools(*names):
    """Skips the calling test (or class) when a tool is missing."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise unittest.SkipTest("нет программ: " + ", ".join(missing))


def logs_named(folder, prefix):
    """The text of every file in `folder` whose name starts with `prefix`, in name order."""
    text = ""
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.startswith(prefix):
                with open(os.path.join(folder, name), errors="replace") as f:
                    text += f.read()
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=20.0, what="условие"):
    """Waits for `condition()` to be true (re-checked every 50 ms), at most `timeout` seconds.
    A condition that meets an element the page has just redrawn away counts as not yet true."""
    try:
        from selenium.common.exceptions import StaleElementReferenceException as stale
    except ImportError:
        stale = ()
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except stale:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("не дождались: " + what)
        time.sleep(0.05)


def stop_process(p, timeout=10):
    """Terminates `p` and waits for it; kills it when it outlives `timeout` seconds."""
    if p.poll() is None:
        p.terminate()
        with contextlib.suppress(subprocess.TimeoutExpired):
            p.wait(timeout=timeout)
    if p.poll() is None:
        p.kill()
        p.wait()


def children_named(pid, prefix):
    """The live children of process `pid` whose name (as the kernel keeps it, 15 bytes at most)
    starts with `prefix`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z" and name.startswith(prefix):
            found.append(int(entry))
    return found


def port_open(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
        return True
    return False


def listens_on(pid, port):
    """Whether process `pid` itself holds a TCP socket listening on `port`. A port that was free
    when picked may be taken by a program of another test before ours binds it; port_open() alone
    would then lead the test to the other test's program."""
    sockets = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    sockets.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            next(f, None)
            for line in f:
                fields = line.split()
                # local address "0100007F:1F90", state 0A = LISTEN, inode in the tenth column
                if (len(fields) > 9 and fields[3] == "0A" and fields[9] in sockets
                        and int(fields[1].rsplit(":", 1)[1], 16) == port):
                    return True
    return False


def wait_listening(proc, port, timeout, what):
    """Waits until `proc` listens on `port`: True; False when another program holds the port
    (ours cannot bind it: the caller starts again on another); raises when `proc` ends or the
    time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        if listens_on(proc.pid, port):
            return True
        if proc.poll() is not None:
            raise AssertionError(f"{what} завершился (код {proc.returncode})")
        if port_open(port):
            time.sleep(0.5)  # ours may have bound it between the two looks
            if not listens_on(proc.pid, port):
                return False
        if time.monotonic() > deadline:
            raise AssertionError("не дождались: " + what)
        time.sleep(0.05)


def driver_failed_itself(e):
    """Whether a WebDriver error is WebKitWebDriver's own failure rather than the page's answer:
    its plain error with no message, or a script result it could not read (what it answers when
    the web process goes away under a call)."""
    from selenium.common.exceptions import WebDriverException
    message = (e.msg or "").strip()
    return type(e) is WebDriverException and (not message or message == "Could not parse script result")


def case_failed(test):
    """In tearDown: whether the test case failed or raised (Python 3.11 resets the outcome's own
    flag before tearDown, so its result's lists are read)."""
    result = getattr(getattr(test, "_outcome", None), "result", None)
    return result is not None and any(t is test for t, _ in result.failures + result.errors)


def write_output_tail(test, app):
    sys.stderr.write(f"\n---- вывод Corvane ({test.id()}), конец ----\n"
                     f"{app.output()[-6000:]}\n---- конец вывода ----\n")


class CorvaneProcess:
    """One started Corvane (its pid is the program's own: the exit code is the program's)."""

    def __init__(self, ui, popen, log_path, inspector_port=None):
        self.ui = ui
        self.popen = popen
        self.log_path = log_path
        self.inspector_port = inspector_port
        self.driver = None
        self._driver_proc = None

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout=30):
        try:
            return self.popen.wait(timeout=timeout)
        finally:
            self._stop_driver()

    def terminate(self, sig=signal.SIGTERM):
        if self.running():
            os.kill(self.popen.pid, sig)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def _stop_driver(self):
        if self.driver is not None:
            from selenium.webdriver.remote.remote_connection import RemoteConnection

            RemoteConnection.set_timeout(10)  # a driver that no longer answers does not hold us
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        if self._driver_proc is not None:
            stop_process(self._driver_proc)
            self._driver_proc = None

    def kill(self):
        self._stop_driver()
        if self.running():
            self.popen.kill()
            self.popen.wait()


class UiSession:
    """One X display and one test user's folders for a test file."""

    def __init__(self, name, width=1600, height=1000):
        self.name = name
        self.width = width
        self.height = height
        self.processes = []
        self.children = []  # every program started, stopped at the end whatever happened
        self.shot_count = 0

    # ---- set-up ----
    def __enter__(self):
        require_tools("Xvfb", "xdotool", "xprop", "import")
        self.app_dir = os.environ.get("CORVANE_APP_DIR")
        if not self.app_dir or not os.path.exists(os.path.join(self.app_dir, "Corvane")):
            raise unittest.SkipTest("Corvane не собран (CORVANE_APP_DIR)")
        self.as_root = os.geteuid() == 0
        if self.as_root:
            try:
                pw = pwd.getpwnam(TEST_USER)
            except KeyError:
                raise unittest.SkipTest(f"нет пользователя {TEST_USER} (scripts/setup его добавляет)")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
        self.base = tempfile.mkdtemp(prefix="corvane-ui-", dir=self._reachable_tmp())
        self._closed = False
        os.chmod(self.base, 0o755)
        self.screens = os.path.join(os.environ.get("CORVANE_UI_SCREENS", os.path.join(self.base, "screens")),
                                    self.name)
        shutil.rmtree(self.screens, ignore_errors=True)
        os.makedirs(self.screens, exist_ok=True)
        self.bin = os.path.join(self.base, "bin")
        self.copy_program(self.app_dir, self.bin)
        self.suppressions = os.path.join(self.base, "lsan.supp")
        shutil.copy(os.path.join(HERE, "lsan.supp"), self.suppressions)
        os.chmod(self.suppressions, 0o644)
        self.ubsan_suppressions = os.path.join(self.base, "ubsan.supp")
        shutil.copy(os.path.join(HERE, "ubsan.supp"), self.ubsan_suppressions)
        os.chmod(self.ubsan_suppressions, 0o644)
        self.home = self.user_folder("home")
        self.folders = {
            "HOME": self.home,
            "TMPDIR": self.user_folder("tmp"),
            "XDG_RUNTIME_DIR": self.user_folder("run", 0o700),
            "XDG_DATA_HOME": self.user_folder("data"),
            "XDG_CONFIG_HOME": self.user_folder("config"),
            "XDG_CACHE_HOME": self.user_folder("cache"),
        }
        # The app-mode hosts of the test user take this lock instead of the machine's (a build the
        # tests drive hands it from Corvane to its host): they run beside another user's.
        self.app_host_lock = os.path.join(self.folders["XDG_RUNTIME_DIR"], "app-host.lock")
        self.service_run_dir = self.user_folder("service-run", 0o700)
        self._start_xvfb()
        return self

    def __exit__(self, *exc):
        if getattr(self, "_closed", True):
            return False
        self._closed = True
        for p in self.processes:
            p.kill()
        for child in self.children:
            stop_process(child, timeout=5)
        if getattr(self, "xvfb", None) is not None:
            stop_process(self.xvfb)
        shutil.rmtree(self.base, ignore_errors=True)
        return False

    @staticmethod
    def _reachable_tmp():
        # A folder every user may enter: /tmp unless it is root's alone here.
        for candidate in (os.environ.get("CORVANE_UI_TMP"), "/tmp", "/var/tmp", "/dev/shm"):
            if not candidate or not os.path.isdir(candidate):
                continue
            mode = os.stat(candidate).st_mode
            if mode & stat.S_IWOTH and mode & stat.S_IXOTH:
                return candidate
        raise unittest.SkipTest("нет общего временного каталога для пользователя тестов")

    def user_folder(self, name, mode=0o755):
        path = os.path.join(self.base, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        os.chown(path, self.uid, self.gid)
        return path

    def handover_dir(self):
        """The folder the test user's Corvane hands files to its elevated helper through: its
        runtime folder's "corvane" (the harness makes that folder the user's, mode 0700)."""
        return os.path.join(self.folders["XDG_RUNTIME_DIR"], "corvane")

    def write_user_file(self, folder, relative, content, mode=0o600):
        """Writes a file of the test user before a start, e.g.
        write_user_file("XDG_CONFIG_HOME", "zv/app.toml", text); returns its path."""
        path = os.path.join(self.folders[folder], relative)
        parent = os.path.dirname(path)
        os.makedirs(parent, exist_ok=True)
        walk = parent
        while walk != self.folders[folder] and walk.startswith(self.folders[folder]):
            os.chown(walk, self.uid, self.gid)
            walk = os.path.dirname(walk)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(path, mode)
        os.chown(path, self.uid, self.gid)
        return path

    @staticmethod
    def _place(src, dst):
        # A hard link where the file system allows it (the build's programs are large), else a
        # copy; either way a file the test user can read, at a path it can reach.
        src = os.path.realpath(src)
        try:
            os.link(src, dst)
        except OSError:
            shutil.copy2(src, dst)
        if os.stat(dst).st_mode & 0o005 != 0o005:
            if os.stat(dst).st_nlink > 1:  # never change the build's own file
                os.unlink(dst)
                shutil.copy2(src, dst)
            os.chmod(dst, 0o755)

    def copy_program(self, source_dir, target_dir):
        """Places Corvane and its binaries/ in `target_dir` (links resolved; a dangling one is
        left out)."""
        os.makedirs(os.path.join(target_dir, "binaries"), exist_ok=True)
        for root in (target_dir, os.path.join(target_dir, "binaries")):
            os.chmod(root, 0o755)
        self._place(os.path.join(source_dir, "Corvane"), os.path.join(target_dir, "Corvane"))
        binaries = os.path.join(source_dir, "binaries")
        if os.path.isdir(binaries):
            for entry in os.listdir(binaries):
                src = os.path.join(binaries, entry)
                if os.path.exists(src):
                    self._place(src, os.path.join(target_dir, "binaries", entry))

    def _start_xvfb(self):
        self.xvfb, self.display = self._xvfb(self.width, self.height)

    def start_display(self, width, height):
        """Another X server (a host's desktop, say), stopped with the session; its name."""
        proc, name = self._xvfb(width, height)
        self.children.append(proc)
        return name

    @staticmethod
    def _xvfb(width, height):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError("Xvfb не назвал номер дисплея")
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise AssertionError("Xvfb завершился")
            number += chunk
        os.close(read_fd)
        return xvfb, ":" + number.decode().strip()

    # ---- programs ----
    def env(self, extra=None):
        """The environment of a program of the test user on this display."""
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "DISPLAY": self.display,
            "LANG": "C.UTF-8",
            "USER": TEST_USER if self.as_root else pwd.getpwuid(os.getuid()).pw_name,
            # WebKit's own sandbox needs user namespaces that a test machine may not give.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0",
            "LSAN_OPTIONS": f"suppressions={self.suppressions}:print_suppressions=0",
            "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:suppressions={self.ubsan_suppressions}",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }
        env.update(self.folders)
        env["ZV_TEST_APP_HOST_LOCK"] = self.app_host_lock
        if not _machine_service_held:
            env["ZV_RUN_DIR"] = self.service_run_dir
            env["ZV_SERVICE_TABLE"] = os.path.join(self.base, "no-service-table")
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def popen(self, argv, env, log_name, as_user=True):
        log_path = os.path.join(self.base, log_name)
        log = open(log_path, "ab")
        kwargs = {}
        if as_user and self.as_root:
            kwargs = {"user": self.uid, "group": self.gid, "extra_groups": []}
        p = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=self.base,
                             start_new_session=True, **kwargs)
        log.close()
        self.children.append(p)
        return p, log_path

    def start_host(self, pin, identity=None, listen="127.0.0.1:0", scene="clock", env=None):
        """An interactive zv-host on a desktop of its own with the scene drawn on it (the test's
        peer, run by the test itself, not as the test user): (process, address, key). Another
        `identity` file gives another host key; the same one keeps it across restarts. `env`
        adds to the host's environment (its settings as ZV_* variables, a sound server). The
        process carries the path of the host's log as `log_path`."""
        program = os.environ.get("ZV_TEST_XSCENE")
        if not program or not os.path.exists(program):
            raise unittest.SkipTest("нет программы сцены (ZV_TEST_XSCENE)")
        display = self.start_display(640, 360)
        _, scene_log = self.popen([program, "--scene", scene], {"DISPLAY": display},
                                  f"scene-{display[1:]}.log", as_user=False)
        wait_until(lambda: "ready" in open(scene_log).read(), 20, "сцена нарисована")
        data = tempfile.mkdtemp(prefix="host-", dir=self.base)
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": display, "HOME": data, "XDG_DATA_HOME": "",
               "ZV_DATA_DIR": data + "/data",
               "ZV_AUTH_IDENTITY_PATH": identity or data + "/identity-host.key",
               "ZV_LOG_DIR": data + "/logs", "ZV_AUTH_PIN": pin, "ZV_VIDEO_FPS": "30",
               "ZV_NAT_PORT_MAPPING": "false", **(env or {})}
        host, log = self.popen([os.path.join(self.app_dir, "binaries", "zv-host"), "--listen",
                                listen], env, f"host-{os.path.basename(data)}.log", as_user=False)

        def said():
            with open(log, errors="replace") as f:
                text = f.read()
            address = re.search(r"zv-host слушает (\S+)", text)
            key = re.search(r"отпечаток ключа хоста: (\S+)", text)
            if host.poll() is not None:
                raise AssertionError("zv-host завершился: " + text[-3000:])
            return (address.group(1), key.group(1)) if address and key else None

        address, key = wait_until(said, 60, "адрес и ключ хоста")
        host.log_path = log  # what the host wrote: its connections and the PINs it refused
        return host, address, key

    def start(self, args=(), env=None, driven=False, as_root=False, program_dir=None):
        """Starts Corvane with `args`. `driven`: with WebKitWebDriver attached to its main window
        (app.driver). `as_root`: as the calling root user instead of the test user."""
        program = os.path.join(program_dir or self.bin, "Corvane")
        argv = [program] + list(args)
        extra = dict(env or {})
        if not driven:
            return self._start_app(argv, extra, None, as_root)
        require_tools("WebKitWebDriver")
        argv.insert(1, "--automation")
        for _ in range(3):
            port = free_port()
            extra["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
            app = self._start_app(argv, extra, port, as_root)
            try:
                owned = wait_listening(app.popen, port, 30, "порт инспектора Corvane")
            except AssertionError as e:
                raise AssertionError(f"{e}: {app.output()[-4000:]}") from None
            if owned:
                self.attach_driver(app)
                return app
            # Another test's program took the port: this start is of no use, start again.
            app.kill()
            self.processes.remove(app)
        raise AssertionError("порт инспектора Corvane каждый раз занят другой программой")

    def _start_app(self, argv, extra, port, as_root):
        index = len(self.processes)
        popen, log_path = self.popen(argv, self.env(extra), f"corvane-{index}.log", as_user=not as_root)
        app = CorvaneProcess(self, popen, log_path, port)
        self.processes.append(app)
        return app

    def attach_driver(self, app, timeout=30):
        """Starts WebKitWebDriver against the program's inspector and opens a session on the
        main window."""
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        if not app.running():
            raise AssertionError("Corvane завершился: " + app.output())
        app._driver_proc, driver_port = self.start_driver([f"--target=127.0.0.1:{app.inspector_port}"],
                                                          timeout)
        options = Options()
        options.set_capability("browserName", "Corvane")
        last = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                app.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}",
                                              options=options)
                break
            except Exception as e:  # the main window may not exist yet
                last = e
                time.sleep(0.2)
        if app.driver is None:
            raise AssertionError(f"сессия WebDriver не открылась: {last}")
        app.driver.set_script_timeout(30)
        wait_until(lambda: app.driver.execute_script("return document.readyState") == "complete",
                   timeout, "загрузка страницы")
        return app.driver

    def start_driver(self, args=(), timeout=30):
        """Starts WebKitWebDriver with `args` on a port it holds itself: (process, port)."""
        for _ in range(3):
            port = free_port()
            proc, _ = self.popen(["WebKitWebDriver", *args, f"--port={port}"], self.env(),
                                 f"webdriver-{port}.log")
            if wait_listening(proc, port, timeout, "WebKitWebDriver"):
                return proc, port
            stop_process(proc)
        raise AssertionError("порт WebKitWebDriver каждый раз занят другой программой")

    # ---- the page ----
    @staticmethod
    def call(driver, script, *args):
        """Runs an async script body whose last argument is the callback `done`."""
        return driver.execute_async_script(
            "var done = arguments[arguments.length - 1];\n" + script, *args)

    def invoke(self, driver, cmd, args=None):
        """invoke(cmd, args) in the page: {"ok": True, "value": …} or {"ok": False, "error": …}."""
        return self.call(driver, """
            window.__CORVANE__.invoke(arguments[0], arguments[1]).then(
              function (v) { done({ok: true, value: v}); },
              function (e) { done({ok: false, error: e}); });""", cmd, args)

    def post_raw(self, driver, message):
        """Posts `message` to the bridge's handler as it is, past the bridge."""
        return self.call(driver, """
            window.webkit.messageHandlers.corvane.postMessage(arguments[0]).then(
              function (r) { done({reply: r}); }, function (e) { done({failed: String(e)}); });""",
                         message)

    def listen(self, driver, event, target=None, store="__heard"):
        """Registers a listener that appends each delivery to window[store][event]."""
        return self.call(driver, """
            var store = window[arguments[2]] || (window[arguments[2]] = {});
            var list = store[arguments[0]] || (store[arguments[0]] = []);
            var options = arguments[1] === null ? undefined : {target: arguments[1]};
            window.__CORVANE__.listen(arguments[0], function (e) { list.push(e); }, options)
              .then(function (unlisten) { done(typeof unlisten); });""", event, target, store)

    @staticmethod
    def heard(driver, event, store="__heard"):
        return driver.execute_script(
            "var s = window[arguments[1]] || {}; return s[arguments[0]] || [];", event, store)

    def payloads(self, driver, event, store="__heard"):
        """The payloads of `event` heard so far, in order."""
        return [e["payload"] for e in self.heard(driver, event, store)]

    def wait_payload(self, driver, event, what, condition, start=0, timeout=40):
        """The first payload of `event` from the `start`th one heard on that meets `condition`,
        with its index."""
        def found():
            views = self.payloads(driver, event)
            for i in range(start, len(views)):
                if condition(views[i]):
                    return (i, views[i])
            return None
        return wait_until(found, timeout, what)

    # ---- screens and X ----
    def _next_shot(self, name):
        self.shot_count += 1
        return os.path.join(self.screens, f"{self.shot_count:02d}-{name}.png")

    # The pages draw without accelerated compositing, and there WebKitWebDriver's screenshot
    # waits for the page's next drawn frame, which a page where nothing changes never draws.
    # While a shot is taken, one pixel of the page changes from one transparent colour to
    # another every 40 ms: the page draws a frame that shows nothing new.
    FRAME_NUDGE_ON = """
        if (!window.__shotNudge) {
          var e = document.createElement('div');
          e.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;' +
              'pointer-events:none;background-color:rgba(0,0,0,0)';
          (document.body || document.documentElement).appendChild(e);
          var n = 0;
          window.__shotNudge = {el: e, timer: setInterval(function () {
            e.style.backgroundColor = (++n & 1) ? 'rgba(1,1,1,0)' : 'rgba(0,0,0,0)'; }, 40)};
        }"""
    FRAME_NUDGE_OFF = """
        var s = window.__shotNudge;
        if (s) { clearInterval(s.timer); s.el.remove(); delete window.__shotNudge; }"""

    def shot(self, driver, name):
        path = self._next_shot(name)
        driver.execute_script(self.FRAME_NUDGE_ON)
        try:
            driver.save_screenshot(path)
        finally:
            driver.execute_script(self.FRAME_NUDGE_OFF)
        return path

    def shot_root(self, name):
        path = self._next_shot(name)
        subprocess.run(["import", "-window", "root", path], env={"DISPLAY": self.display,
                                                                  "PATH": "/usr/bin:/bin"},
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def xtool(self, *argv, check=False):
        r = subprocess.run(list(argv), env={"DISPLAY": self.display, "PATH": "/usr/bin:/bin"},
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv}: {r.stderr}")
        return r.stdout

    def windows(self, name, visible_only=True):
        """X windows whose name matches `name` (a regular expression)."""
        argv = ["xdotool", "search"]
        if visible_only:
            argv.append("--onlyvisible")
        argv += ["--name", name]
        return [int(w) for w in self.xtool(*argv).split()]

    def wait_window(self, name, timeout=20, visible_only=True):
        return wait_until(lambda: self.windows(name, visible_only), timeout, f"окно {name}")[0]

    def colours(self, window):
        """How many distinct colours the window shows now."""
        out = self.xtool("import", "-window", str(window), "-format", "%k", "info:")
        return int(out.strip() or 0)

    def wait_painted(self, window, timeout=20):
        """Waits until the window shows more than its plain background (the page has painted)."""
        wait_until(lambda: self.colours(window) > 1, timeout, "отрисовка страницы")

    def xprop(self, window, *props):
        return self.xtool("xprop", "-id", str(window), *props)

    def geometry(self, window):
        out = self.xtool("xdotool", "getwindowgeometry", "--shell", str(window))
        return {k: int(v) for k, v in (line.split("=") for line in out.split() if "=" in line)
                if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def send_delete(self, window):
        """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
        xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.c_void_p]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]

        dpy = xlib.XOpenDisplay(self.display.encode())
        if not dpy:
            raise AssertionError("нет дисплея " + self.display)
        try:
            ev = ClientMessage()
            ev.type = 33  # ClientMessage
            ev.window = window
            ev.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            ev.data[1] = 0  # CurrentTime
            xlib.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
            xlib.XFlush(dpy)
        finally:
            xlib.XCloseDisplay(dpy)

    def app_log(self):
        """The application's own log files (zv-app.*) of the test user, concatenated."""
        return logs_named(os.path.join(self.folders["XDG_DATA_HOME"], "zv", "client-logs"), "zv-app.")


class WindowActions:
    """What a test does in the driven window `self.d`, as a person does it. An answer or an event
    of the program may redraw the window between finding an element and acting on it: every
    action then finds the element again and does the whole step once more."""

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def find(self, selector):
        return self.d.find_element("css selector", selector)

    def present(self, selector):
        return self.js("return !!document.querySelector(arguments[0]);", selector)

    def text(self, selector):
        """The element's text with its blanks folded, or None without the element."""
        return self.js("var e = document.querySelector(arguments[0]);"
                       " return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;", selector)

    def count(self, selector):
        return self.js("return document.querySelectorAll(arguments[0]).length;", selector)

    def wait_for(self, selector, what, timeout=60):
        wait_until(lambda: self.present(selector), timeout, what)

    def _again(self, what, step, timeout=10, driver_failures=False):
        """Runs `step` until it gets through without meeting a stale element. With
        `driver_failures` (a step that may run twice, such as replacing a field's text) also when
        WebKitWebDriver failed the call itself (driver_failed_itself()) and the page still answers:
        the driver is asked again, never past an answer of the page."""
        from selenium.common.exceptions import StaleElementReferenceException, WebDriverException

        def attempt():
            try:
                step()
                return True
            except StaleElementReferenceException:
                return False
            except WebDriverException as e:
                if not (driver_failures and driver_failed_itself(e)):
                    raise
                sys.stderr.write(f"corvane_ui: WebKitWebDriver не выполнил вызов ({what}): "
                                 f"{e.msg or 'ошибка без сообщения'}\n")
                try:
                    self.d.execute_script("return document.readyState")
                except WebDriverException as gone:
                    raise AssertionError(f"{what}: сеанс WebDriver потерян после ошибки драйвера "
                                         f"({gone.msg or 'без сообщения'}): веб-процесс Corvane "
                                         "завершился?") from e
                return False
        wait_until(attempt, timeout, what)

    def scroll_to(self, selector):
        """Scrolls the element to the middle of the view in one step of the page's own (no handle
        a redraw could make stale): the settings pages' bar stays at the bottom over what
        scrolls under it."""
        return self.js("var e = document.querySelector(arguments[0]);"
                       " if (e) e.scrollIntoView({block: 'center'}); return !!e;", selector)

    def center(self, selector):
        """The element scrolled to the middle of the view, for an action on it."""
        self.scroll_to(selector)
        return self.find(selector)

    def click(self, selector):
        self._again("нажатие " + selector, lambda: self.center(selector).click())

    def type_into(self, selector, text, leave=False):
        """Replaces a field's text from the keyboard: select all, delete, the text, and with
        `leave` a Tab out of it. The pointer stays where it was (a card that appears under it
        would count as pointed at)."""
        from selenium.webdriver.common.keys import Keys

        def step():
            el = self.center(selector)
            el.send_keys(Keys.CONTROL, "a")
            el.send_keys(Keys.BACKSPACE)
            if text:
                el.send_keys(text)
            if leave:
                el.send_keys(Keys.TAB)
        self._again("ввод в " + selector, step, 20, driver_failures=True)

    def press(self, selector, keys):
        """Sends keys to the element."""
        self._again("клавиши в " + selector, lambda: self.find(selector).send_keys(keys))

    def choose(self, selector, value):
        """Picks a select's option by its value."""
        from selenium.webdriver.support.ui import Select
        self._again("выбор в " + selector, lambda: Select(self.center(selector)).select_by_value(value), 20)


class DrivenWindowTest(WindowActions, unittest.TestCase):
    """A test class on one Xvfb with one driven Corvane (cls.app) and its WebDriver session
    (cls.d): SESSION names the folder of its screens, ENV adds to the program's environment, and
    prepare() writes the test user's files before the start. The program must end with 0."""

    SESSION = "window"
    ENV = {}

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession(cls.SESSION).__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        cls.prepare()
        cls.app = cls.ui.start(env=dict(cls.ENV), driven=True)
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        if cls.app.running():
            cls.app.terminate()
        code = cls.app.wait()
        assert code == 0, f"Corvane ended with {code}:\n{cls.app.output()[-6000:]}"

    def tearDown(self):
        # A test that failed leaves the end of the class's program output in the log: what the
        # window, its web process and the automation said around the failure, which the driver's
        # own error often does not.
        if case_failed(self):
            write_output_tail(self, self.app)

    # ---- what a test does in the window ----
    def open_page(self, query=""):
        """Loads the main page (with `query`, for example "?screen=3") and waits for its bar."""
        self.d.get("corvane://app/index.html" + query)
        wait_until(lambda: self.d.execute_script(
            "return document.readyState === 'complete' && !!document.querySelector('#app .app-bar')"),
            10, "окно нарисовано")

    def screen(self):
        """The name of the screen shown."""
        return self.d.execute_script(
            "var m = document.querySelector('main[data-screen]'); return m && m.getAttribute('data-screen');")

    def painted(self):
        """Waits two frames, so that a shot shows what was just drawn."""
        self.d.execute_async_script(
            "var done = arguments[0]; requestAnimationFrame(function () { requestAnimationFrame(done); });")

    def user_config(self, name):
        """The test user's $XDG_CONFIG_HOME/zv/`name` as read by tomllib ({} when missing)."""
        import tomllib
        path = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", name)
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return tomllib.load(f)


class HttpRemote:
    """`python3 -m http.server` on loopback: a remote the pages must never reach."""

    def __init__(self, directory):
        self.directory = directory

    def __enter__(self):
        for _ in range(3):
            self.port = free_port()
            self.log_path = os.path.join(self.directory, f"http-{self.port}.log")
            self.log = open(self.log_path, "wb")
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(self.port)],
                cwd=self.directory, stdout=subprocess.DEVNULL, stderr=self.log)
            try:
                if wait_listening(self.proc, self.port, 20, "http.server"):
                    return self
            except AssertionError:
                if self.proc.returncode is None:
                    raise
                # it could not bind a port another program took between the pick and its start
            stop_process(self.proc)
            self.log.close()
        raise AssertionError("порт http.server каждый раз занят другой программой")

    def requests(self):
        with open(self.log_path, errors="replace") as f:
            return [line for line in f if '"' in line]  # one line per request: "GET / HTTP/1.1"

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        return False
