#!/usr/bin/env python3
"""Corvane as a person meets it, against a bare WebKitGTK window and a native GTK client, on a
display of its own (Xvfb), each program as the unprivileged test user of the window tests with a
fresh HOME and XDG folders every start (tests/ui/corvane_ui.py starts them).

    corvane-bench [--runs N] [--long-minutes M] [--parts startup,screens,connect,idle,session]

Parts (all by default; arguments that Google Benchmark programs take are ignored):
  startup   N rounds; in each round, one after another, the shipped Corvane, the bare window
            with Corvane's web engine settings ("bare"), the bare window with the engine's
            defaults ("bare-defaults") and Debian's remmina when it is installed: exec → window
            mapped, exec → first painted screen (the window shows more than a few colours, read
            from the X server), PSS of the program's whole process tree 8 s after that paint.
            Medians, and Corvane's ratios to the bare window and to remmina.
  screens   N times the drivable copy of Corvane (WebKitWebDriver): PSS 8 s after the connect
            screen painted, then after every main screen was opened and left (tabs, every
            settings page with the advanced ones) and 8 s back on the connect screen.
  connect   a real zv-host on loopback with a desktop of its own, the viewer stand-in beside
            Corvane: Connect clicked → the viewer's window shows the host's picture, N times
            (the host key trusted once before), and PSS of Corvane's processes while the
            session and its panel run, against the same Corvane before the session.
  idle      M minutes on the host screen with the app-mode host running (its status every 2 s):
            PSS every minute, and how much the application's log grew.
  session   M minutes of a session with its panel: PSS every minute.
With --baseline DIR (the app folder of another build: its Corvane and binaries/) the start-up
part starts that build too in every round, as "baseline", for figures before and after a change
taken in the same run.
The long parts report the growth from minute 5 to the end and the largest value after minute
5. The app-mode host takes a lock and ports of the whole machine: run as root, the idle part
runs in mount and network namespaces of its own (its own /run/lock, /run/zv, /etc/zv and
loopback), so that it meets no other program's host or service and no other program meets it.

At the end a table of the figures and the targets checked against them.
"""

import argparse
import contextlib
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ui"))

import corvane_ui  # noqa: E402
from corvane_ui import UiSession, wait_until, stop_process  # noqa: E402

PIN = "482913"
IDLE_S = 8.0
MIB = 1024.0

# The main screens a person opens: the bar's tabs and every settings page (the advanced ones
# shown); each is left for the next one, and the tour ends back on the connect screen.
TABS = (("host", "host-main"), ("settings", "client-screen"))
SETTINGS_PAGES = ("client-screen", "client-input", "client-sound", "client-quality", "host-access",
                  "host-video", "host-sound", "host-network", "host-security", "app-launch",
                  "app-logs", "app-about")


def say(text=""):
    print(text, flush=True)


# ---- processes and memory ----

def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rfind(")") + 2:].split()[1])


def process_tree(root):
    """`root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError, ValueError, IndexError):
                children.setdefault(parent_of(int(entry)), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def rollup_kib(pid):
    """PSS and its anonymous and shared-memory part, KiB, of one process."""
    out = {"Pss": 0, "Pss_Anon": 0, "Pss_Shmem": 0}
    with contextlib.suppress(OSError), open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in out:
                out[key] = int(line.split()[1])
    return out


def name_of(pid):
    with contextlib.suppress(OSError), open(f"/proc/{pid}/comm") as f:
        return f.read().strip()
    return "?"


def exe_of(pid):
    with contextlib.suppress(OSError):
        return os.readlink(f"/proc/{pid}/exe")
    return ""


class Footprint:
    """PSS of a process tree, split into the program's own processes and the programs of
    binaries/ it started (the host and the viewer, which are not the application's). `anon` is
    the part of the program's PSS in anonymous and shared memory: what the program itself
    allocates, unlike the pages of the libraries, whose share changes with every other program
    on the machine that maps them."""

    def __init__(self, root, binaries=None):
        self.own, self.own_anon, self.children, self.parts = 0, 0, 0, []
        for pid in process_tree(root):
            r = rollup_kib(pid)
            child = binaries is not None and os.path.dirname(exe_of(pid)) == binaries
            if child:
                self.children += r["Pss"]
            else:
                self.own += r["Pss"]
                self.own_anon += r["Pss_Anon"] + r["Pss_Shmem"]
            self.parts.append((name_of(pid), r["Pss"], r["Pss_Anon"] + r["Pss_Shmem"], child))

    @property
    def mib(self):
        return self.own / MIB

    @property
    def anon_mib(self):
        return self.own_anon / MIB

    def breakdown(self):
        # Each process's PSS / its anonymous part, MiB.
        return ", ".join(f"{n}{' (child)' if c else ''} {k / MIB:.1f}/{a / MIB:.1f}"
                         for n, k, a, c in self.parts if k)


# ---- the programs under the X watcher ----

class LineReader:
    """The report lines of a corvane-bench-xwatch process, read as they come."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = b""
        self.last = None

    def expect(self, words, timeout):
        """The fields after the first of `words` on the next line that starts with one."""
        words = (words,) if isinstance(words, str) else words
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                parts = line.decode(errors="replace").split()
                if parts and parts[0] in words:
                    self.last = parts[0]
                    return parts[1:]
                if parts and parts[0] in ("ended", "unpainted", "unmapped"):
                    raise RuntimeError(f"наблюдатель X: {' '.join(parts)} (ожидалось {'/'.join(words)})")
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"нет строки {'/'.join(words)} от наблюдателя X")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError(f"наблюдатель X завершился до {'/'.join(words)}")
                self.buffer += chunk


class Watched:
    """A program started under corvane-bench-xwatch as the test user: its pid and the times of
    its first window's map and paint (milliseconds from just before its exec)."""

    def __init__(self, ui, argv, env, log_name):
        log = open(os.path.join(ui.base, log_name), "ab")
        kwargs = {}
        if ui.as_root:
            kwargs = {"user": ui.uid, "group": ui.gid, "extra_groups": []}
        self.proc = subprocess.Popen([os.environ["CORVANE_BENCH_XWATCH"], "--"] + argv, env=env,
                                     stdout=subprocess.PIPE, stderr=log, cwd=ui.base,
                                     start_new_session=True, **kwargs)
        log.close()
        try:
            reader = LineReader(self.proc)
            self.pid = int(reader.expect("pid", 30)[0])
            self.mapped = float(reader.expect("mapped", 60)[0])
            self.painted = float(reader.expect("painted", 60)[0])
        except Exception:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=15)
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()


class NextWindow:
    """corvane-bench-xwatch --next on the display: from each go(), the next top-level window's
    map and its first picture."""

    def __init__(self, ui):
        self.proc = subprocess.Popen(
            [os.environ["CORVANE_BENCH_XWATCH"], "--next", "--timeout-ms", "30000"],
            env={"DISPLAY": ui.display, "PATH": "/usr/bin:/bin"}, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = LineReader(self.proc)

    def go(self):
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def times(self):
        """(window mapped, first picture), milliseconds from the go()."""
        mapped = float(self.reader.expect("mapped", 60)[0])
        return mapped, float(self.reader.expect("painted", 60)[0])

    def close(self):
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        stop_process(self.proc)
        self.proc.stdout.close()


# ---- the bench ----

class Bench:
    def __init__(self, args):
        self.args = args
        self.figures = {}  # name → list of values
        self.notes = []
        self.ui = UiSession("corvane-bench", width=1600, height=1000).__enter__()
        self.round = 0
        self.app_binaries = os.path.join(self.ui.bin, "binaries")
        # The drivable copy with the same programs beside it.
        self.driven_dir = os.path.join(self.ui.base, "bin-driven")
        os.makedirs(os.path.join(self.driven_dir, "binaries"), exist_ok=True)
        for d in (self.driven_dir, os.path.join(self.driven_dir, "binaries")):
            os.chmod(d, 0o755)
        self.ui._place(os.environ["CORVANE_BENCH_DRIVEN"], os.path.join(self.driven_dir, "Corvane"))
        for entry in os.listdir(self.app_binaries):
            self.ui._place(os.path.join(self.app_binaries, entry),
                           os.path.join(self.driven_dir, "binaries", entry))
        self.driven_binaries = os.path.join(self.driven_dir, "binaries")
        self.baseline_dir = None
        if args.baseline:
            self.baseline_dir = os.path.join(self.ui.base, "bin-baseline")
            self.ui.copy_program(args.baseline, self.baseline_dir)

    def close(self):
        self.ui.__exit__(None, None, None)

    def merge(self, figures):
        for name, values in figures.items():
            self.figures.setdefault(name, []).extend(values)

    def add(self, name, value):
        self.figures.setdefault(name, []).append(value)

    def median(self, name):
        values = self.figures.get(name)
        return statistics.median(values) if values else None

    def fresh_user(self, tag):
        """A new HOME, TMPDIR and XDG folders for the next start (nothing from an earlier one)."""
        self.round += 1
        base = f"runs/{self.round:03d}-{tag}"
        os.makedirs(os.path.join(self.ui.base, base), exist_ok=True)
        os.chmod(os.path.join(self.ui.base, "runs"), 0o755)
        os.chmod(os.path.join(self.ui.base, base), 0o755)
        ui = self.ui
        ui.home = ui.user_folder(base + "/home")
        ui.folders = {
            "HOME": ui.home,
            "TMPDIR": ui.user_folder(base + "/tmp"),
            "XDG_RUNTIME_DIR": ui.user_folder(base + "/run", 0o700),
            "XDG_DATA_HOME": ui.user_folder(base + "/data"),
            "XDG_CONFIG_HOME": ui.user_folder(base + "/config"),
            "XDG_CACHE_HOME": ui.user_folder(base + "/cache"),
        }

    def environment(self):
        # The sanitizers' settings of the harness mean nothing to an optimised build.
        return self.ui.env({"ASAN_OPTIONS": None, "LSAN_OPTIONS": None, "UBSAN_OPTIONS": None})

    # ---- start-up ----
    def contenders(self):
        out = [("corvane", [os.path.join(self.ui.bin, "Corvane")], self.app_binaries),
               ("baseline", [os.path.join(self.baseline_dir or "", "Corvane")],
                os.path.join(self.baseline_dir or "", "binaries")),
               ("bare", [os.environ["CORVANE_BENCH_BARE"]], None),
               ("bare-defaults", [os.environ["CORVANE_BENCH_BARE"], "--defaults"], None)]
        remmina = shutil.which("remmina")
        if remmina:
            out.append(("remmina", [remmina], None))
        elif "remmina" not in self.notes:
            self.notes.append("remmina")
        chosen = self.args.programs.split(",") if self.args.programs else None
        return [c for c in out if (chosen is None or c[0] in chosen)
                and (c[0] != "baseline" or self.baseline_dir)]

    def part_startup(self):
        say(f"== start-up: {self.args.runs} rounds, {IDLE_S:.0f} s idle")
        for n in range(1, self.args.runs + 1):
            for name, argv, binaries in self.contenders():
                self.fresh_user(name)
                w = Watched(self.ui, argv, self.environment(), f"{self.round:03d}-{name}.log")
                try:
                    time.sleep(IDLE_S)
                    fp = Footprint(w.pid, binaries)
                finally:
                    w.stop()
                self.add(f"{name}/mapped_ms", w.mapped)
                self.add(f"{name}/painted_ms", w.painted)
                self.add(f"{name}/idle_mib", fp.mib)
                self.add(f"{name}/idle_anon_mib", fp.anon_mib)
                say(f"  {n} {name:14} mapped {w.mapped:7.1f} ms  painted {w.painted:7.1f} ms  "
                    f"PSS {fp.mib:6.1f} MiB (anonymous {fp.anon_mib:5.1f})  ({fp.breakdown()})")

    # ---- the drivable Corvane ----
    def start_driven(self, env=None):
        app = self.ui.start(driven=True, program_dir=self.driven_dir,
                            env=dict({"ASAN_OPTIONS": None, "LSAN_OPTIONS": None,
                                      "UBSAN_OPTIONS": None}, **(env or {})))
        actions = corvane_ui.WindowActions()
        actions.d = app.driver
        actions.wait_for("[data-connect-screen]", "экран подключения", 30)
        return app, actions

    def stop_driven(self, app):
        app.terminate()
        with contextlib.suppress(Exception):
            app.wait(30)
        app.kill()

    def screen(self, w):
        return w.js("var m = document.querySelector('main[data-screen]'); return m && m.getAttribute('data-screen');")

    def tour(self, w):
        """Every main screen opened and left, back on the connect screen."""
        for tab, home in TABS:
            w.click(f"[data-tab='{tab}']")
            wait_until(lambda: self.screen(w) == home, 10, home)
        if not w.find("[data-advanced-toggle]").is_selected():
            w.click("[data-advanced-toggle]")
        wait_until(lambda: w.present("[data-nav='host-network']"), 10, "расширенные настройки")
        for page in SETTINGS_PAGES:
            w.click(f".set-nav [data-nav='{page}']")
            wait_until(lambda: self.screen(w) == page, 10, page)
        w.click("[data-tab='connect']")
        wait_until(lambda: self.screen(w) == "connect", 10, "connect")

    def part_screens(self):
        say(f"== screens: {self.args.runs} runs of the drivable Corvane")
        for n in range(1, self.args.runs + 1):
            self.fresh_user("screens")
            app, w = self.start_driven()
            try:
                time.sleep(IDLE_S)
                idle = Footprint(app.pid, self.driven_binaries)
                self.tour(w)
                time.sleep(IDLE_S)
                after = Footprint(app.pid, self.driven_binaries)
                if n == 1:
                    self.ui.shot(app.driver, "after-tour")
            finally:
                self.stop_driven(app)
            self.add("driven/idle_mib", idle.mib)
            self.add("driven/screens_mib", after.mib)
            self.add("driven/screens_anon_mib", after.anon_mib)
            say(f"  {n} idle {idle.mib:6.1f} MiB  after the screens {after.mib:6.1f} MiB "
                f"(anonymous {idle.anon_mib:5.1f} → {after.anon_mib:5.1f})  ({after.breakdown()})")

    # ---- a session ----
    def connect_form(self, w, address):
        w.click("[data-mode='address']")
        w.type_into("[data-field='address']", address)
        w.type_into("[data-pin]", PIN)

    def session_card(self, w, state):
        w.wait_for(f"[data-session-card][data-state='{state}']", "сеанс " + state, 60)

    def end_session(self, w):
        w.click("[data-session-card] [data-action='disconnect']")
        self.session_card(w, "closed")
        w.click("[data-session-card] [data-action='session-dismiss']")
        wait_until(lambda: not w.present("[data-session-card]"), 20, "карточка закрыта")

    def start_session_world(self):
        """A host on a desktop of its own with a picture on it, a fresh user whose viewer opens a
        window, and the drivable Corvane: (app, actions, address)."""
        self.fresh_user("session")
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml",
                                '[client]\npresent = "windowed"\nwindow_width = 1200\nwindow_height = 700\n')
        _, address, _ = self.ui.start_host(PIN, scene="picture")
        app, w = self.start_driven({"LANGUAGE": "en"})
        return app, w, address

    def part_connect(self):
        say(f"== connect: {self.args.runs} clicks on Connect → the first picture in the viewer")
        app, w, address = self.start_session_world()
        watch = NextWindow(self.ui)
        try:
            time.sleep(IDLE_S)
            before = Footprint(app.pid, self.driven_binaries)
            # The host key is trusted once, as a person does on a first connection.
            self.connect_form(w, address)
            w.click("[data-connect-form] [data-action='connect']")
            w.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
            w.click("[data-action='trust-accept']")
            self.session_card(w, "connected")
            self.end_session(w)
            for n in range(1, self.args.runs + 1):
                self.connect_form(w, address)
                button = w.center("[data-connect-form] [data-action='connect']")
                watch.go()
                button.click()
                mapped, picture = watch.times()
                self.session_card(w, "connected")
                time.sleep(IDLE_S)
                during = Footprint(app.pid, self.driven_binaries)
                if n == 1:
                    self.ui.shot_root("session-with-panel")
                self.end_session(w)
                self.add("connect/window_ms", mapped)
                self.add("connect/picture_ms", picture)
                self.add("session/panel_mib", during.mib)
                self.add("session/panel_anon_mib", during.anon_mib)
                say(f"  {n} viewer window {mapped:7.1f} ms  first picture {picture:7.1f} ms  "
                    f"PSS with the session and panel {during.mib:6.1f} MiB ({during.breakdown()})")
            self.add("session/before_mib", before.mib)
            self.add("session/before_anon_mib", before.anon_mib)
            say(f"  before the session {before.mib:6.1f} MiB ({before.breakdown()})")
        finally:
            watch.close()
            self.stop_driven(app)

    # ---- the long runs ----
    def meet(self, name, step):
        """With the other long part beside this one (--pair-dir), waits for it to reach the same
        step. A PSS counts a shared library's pages split among the processes that map them, so
        the other part's Corvane starting or ending moves this one's by tens of MiB: both take
        their first sample once both run and stop only once both took their last."""
        if not self.args.pair_dir:
            return
        other = {"idle": "session", "session": "idle"}[name]
        with open(os.path.join(self.args.pair_dir, f"{name}.{step}"), "w"):
            pass
        mark = os.path.join(self.args.pair_dir, f"{other}.{step}")
        try:
            wait_until(lambda: os.path.exists(mark), 600, f"часть {other}, шаг {step}")
        except AssertionError:
            say(f"  {name}: часть {other} не дошла до шага {step} за 10 мин, иду дальше")

    def sample(self, name, app, minutes, binaries):
        values, anon = [], []
        self.meet(name, "start")
        for minute in range(minutes + 1):
            if minute:
                time.sleep(60)
            if not app.running():
                raise RuntimeError("Corvane завершился: " + app.output()[-3000:])
            fp = Footprint(app.pid, binaries)
            values.append(fp.mib)
            anon.append(fp.anon_mib)
            say(f"  {name} {minute:3d} min  PSS {fp.mib:6.1f} MiB  anonymous {fp.anon_mib:6.1f} MiB  "
                f"({fp.breakdown()})")
        self.meet(name, "end")
        self.figures[f"{name}/samples"] = values
        self.figures[f"{name}/anon_samples"] = anon
        if minutes >= 5:
            self.add(f"{name}/growth_mib", values[-1] - values[5])
            self.add(f"{name}/max_growth_mib", max(values[5:]) - values[5])
            self.add(f"{name}/anon_growth_mib", anon[-1] - anon[5])
            self.add(f"{name}/anon_max_growth_mib", max(anon[5:]) - anon[5])

    def part_idle(self):
        minutes = self.args.long_minutes
        say(f"== idle: {minutes} min on the host screen with the app-mode host running")
        self.fresh_user("idle")
        port = corvane_ui.free_port()
        path = self.ui.write_user_file(
            "XDG_DATA_HOME", "zv/host.toml",
            f'[host]\nlisten = "127.0.0.1:{port}"\n\n[nat]\nport_mapping = false\n')
        r = subprocess.run([os.path.join(self.app_binaries, "zv-host"), "--set-pin", "--pin-stdin",
                            "--config", path], input=PIN + "\n", env={"PATH": "/usr/bin:/bin"},
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"zv-host --set-pin: {r.returncode} {r.stdout}{r.stderr}")
        os.chown(path, self.ui.uid, self.ui.gid)
        self.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml", '[app]\nhost_mode = "app"\n')
        app, w = self.start_driven()
        try:
            w.click("[data-tab='host']")
            wait_until(lambda: self.screen(w) == "host-main", 10, "host-main")
            started = self.ui.invoke(app.driver, "app_host_status")
            if not (started.get("ok") and started["value"]["state"] in ("starting", "running")):
                started = self.ui.invoke(app.driver, "app_host_start")
                if not started.get("ok"):
                    raise RuntimeError(f"app_host_start: {started}")
            wait_until(lambda: self.ui.invoke(app.driver, "app_host_status")["value"]["state"] == "running",
                       60, "хост в режиме приложения запущен")
            self.ui.shot(app.driver, "idle-host-screen")
            # The application's log over the same stretch: what an idle program writes there
            # stays on the user's disk.
            log_before = len(self.ui.app_log().encode())
            self.sample("idle", app, minutes, self.driven_binaries)
            log_growth = (len(self.ui.app_log().encode()) - log_before) / 1000.0
            say(f"  idle log growth {log_growth:.1f} kB over {minutes} min")
            self.add("idle/log_growth_kb", log_growth)
            self.ui.shot(app.driver, "idle-host-screen-end")
        finally:
            self.stop_driven(app)

    def part_session(self):
        minutes = self.args.long_minutes
        say(f"== session: {minutes} min of a session with its panel")
        app, w, address = self.start_session_world()
        try:
            self.connect_form(w, address)
            w.click("[data-connect-form] [data-action='connect']")
            w.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
            w.click("[data-action='trust-accept']")
            self.session_card(w, "connected")
            self.sample("session", app, minutes, self.driven_binaries)
            self.ui.shot_root("session-end")
            self.end_session(w)
        finally:
            self.stop_driven(app)

    # ---- the report ----
    def ratio(self, a, b):
        x, y = self.median(a), self.median(b)
        return None if x is None or y in (None, 0) else x / y

    def report(self):
        say()
        say("== medians")
        for name in sorted(self.figures):
            if name.endswith("samples"):
                continue
            values = self.figures[name]
            say(f"  {name:28} {statistics.median(values):9.1f}   ({', '.join(f'{v:.1f}' for v in values)})")
        checks = [
            ("painted ≤ 1.1 × bare", self.ratio("corvane/painted_ms", "bare/painted_ms"), 1.1),
            ("painted ≤ 1.6 × remmina", self.ratio("corvane/painted_ms", "remmina/painted_ms"), 1.6),
            ("mapped ≤ 1.0 × remmina", self.ratio("corvane/mapped_ms", "remmina/mapped_ms"), 1.0),
            ("idle PSS ≤ 1.15 × bare", self.ratio("corvane/idle_mib", "bare/idle_mib"), 1.15),
            ("idle PSS ≤ 150 MiB", self.median("corvane/idle_mib"), 150),
            ("after the screens ≤ 170 MiB", self.median("driven/screens_mib"), 170),
            ("session with the panel ≤ 200 MiB", self.median("session/panel_mib"), 200),
            ("idle growth after 5 min ≤ 10 MiB", self.median("idle/growth_mib"), 10),
            ("session growth after 5 min ≤ 10 MiB", self.median("session/growth_mib"), 10),
            ("idle log growth ≤ 50 kB", self.median("idle/log_growth_kb"), 50),
            ("Connect → first picture ≤ 400 ms", self.median("connect/picture_ms"), 400),
        ]
        say()
        say("== against the targets")
        failed = 0
        for what, value, limit in checks:
            if value is None:
                say(f"  {what:40} not measured")
                continue
            ok = value <= limit
            failed += not ok
            say(f"  {what:40} {value:8.2f}  {'yes' if ok else 'NO'}")
        for name in ("baseline", "bare", "bare-defaults", "remmina"):
            for kind in ("painted_ms", "mapped_ms", "idle_mib", "idle_anon_mib"):
                r = self.ratio(f"corvane/{kind}", f"{name}/{kind}")
                if r is not None:
                    say(f"  ratio corvane/{name} {kind:12} {r:6.2f}")
        if "remmina" in self.notes:
            say("  remmina is not installed: no ratios to the native client")
        return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=int(os.environ.get("CORVANE_BENCH_RUNS", "5")))
    parser.add_argument("--long-minutes", type=int,
                        default=int(os.environ.get("CORVANE_BENCH_LONG_MINUTES", "30")))
    parser.add_argument("--parts", default=os.environ.get("CORVANE_BENCH_PARTS",
                                                          "startup,screens,connect,idle,session"))
    parser.add_argument("--programs", help="the start-up part's programs (corvane,baseline,bare,bare-defaults,remmina)")
    parser.add_argument("--baseline", help="another build's app folder, started beside corvane")
    parser.add_argument("--figures-out", help=argparse.SUPPRESS)
    parser.add_argument("--pair-dir", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()  # scripts/bench hands every program its own flags
    # Ended from outside, the bench still stops what it started (its programs lead sessions of
    # their own and would outlive it).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    parts = [p for p in args.parts.split(",") if p]
    for needed in ("CORVANE_BENCH_XWATCH", "CORVANE_BENCH_BARE", "CORVANE_BENCH_DRIVEN"):
        if not os.path.exists(os.environ.get(needed, "")):
            say(f"corvane-bench: нет {needed}")
            return 1
    try:
        bench = Bench(args)
    except corvane_ui.unittest.SkipTest as e:
        say(f"corvane-bench: пропущено: {e}")
        return 0
    isolated = None
    try:
        for part in parts:
            if part == "idle" and os.geteuid() == 0 and args.figures_out is None:
                # Beside the session part when both are asked for (both are long and count
                # memory, not time), in namespaces of its own.
                paired = "session" in parts[parts.index(part):]
                if paired:
                    args.pair_dir = os.path.join(bench.ui.base, "long-parts")
                    os.makedirs(args.pair_dir, exist_ok=True)
                isolated = start_isolated(args, bench.ui.base)
                if not paired:
                    bench.merge(finish_isolated(*isolated))
                    isolated = None
                continue
            getattr(bench, "part_" + part)()
        if isolated:
            bench.merge(finish_isolated(*isolated))
            isolated = None
        if args.figures_out:
            with open(args.figures_out, "w") as f:
                json.dump(bench.figures, f)
            return 0
        failed = bench.report()
    finally:
        if isolated:
            stop_process(isolated[0])
        bench.close()
    return 1 if failed else 0


def start_isolated(args, base):
    """The idle part as a bench of its own in mount and network namespaces of its own: its own
    /run/lock, /run/zv and /etc/zv (the app-mode host's lock, the machine's service folder and
    its service table, where an installed service would stop the app-mode host) and its own
    loopback. Its lines go to our output; its figures to a file: (process, file)."""
    figures = os.path.join(base, "idle-figures.json")
    script = ("set -e; mount -t tmpfs -o mode=1777 tmpfs /run/lock; "
              "mkdir -p /run/zv /etc/zv; mount -t tmpfs -o mode=0755 tmpfs /run/zv; "
              "mount -t tmpfs -o mode=0755 tmpfs /etc/zv; "
              "ip link set lo up; exec \"$@\"")
    argv = ["unshare", "--mount", "--propagation", "private", "--net", "sh", "-c", script, "sh",
            sys.executable, os.path.abspath(__file__), "--parts", "idle", "--runs", str(args.runs),
            "--long-minutes", str(args.long_minutes), "--figures-out", figures]
    if args.pair_dir:
        argv += ["--pair-dir", args.pair_dir]
    return subprocess.Popen(argv), figures


def finish_isolated(proc, figures):
    if proc.wait() != 0 or not os.path.exists(figures):
        raise RuntimeError(f"часть idle завершилась с кодом {proc.returncode}")
    with open(figures) as f:
        return json.load(f)


if __name__ == "__main__":
    sys.exit(main())
