"""The session panel's window as a person meets it: a session of the viewer stand-in against a
real host opens the panel window over the viewer's window, the panel page (driven in a second
window of the WebDriver session) starts, slides it in and out and asks for more height, the
theme changes its bar, the viewer's window hiding hides it, and the session's end destroys it."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import test_session
from corvane_ui import UiSession, logs_named, require_tools, wait_until

PIN = test_session.PIN
# The viewer's window: 1200 × 700 in the middle of the 1600 × 1000 screen.
VIEWER = {"X": 200, "Y": 150, "WIDTH": 1200, "HEIGHT": 700}

# What the real panel page shows: the bar's class, the actions whose buttons (or slider) are
# hidden, the narrowing steps in force, whether anything is cut off, and the page's size.
BAR_STATE = """
    var panel = document.getElementById('panel');
    var bar = panel.querySelector('.top-panel, .panel-line');
    if (!bar) return null;
    var hidden = Array.prototype.filter.call(bar.querySelectorAll('[data-action]'), function (e) {
      return getComputedStyle(e).display === 'none';
    }).map(function (e) { return e.getAttribute('data-action'); }).sort();
    var gone = ['tp-state', 'tp-host', 'badge', 'tp-metrics'].filter(function (c) {
      var e = bar.querySelector('.' + c);
      return !e || getComputedStyle(e).display === 'none';
    });
    return {bar: bar.className, hidden: hidden, gone: gone,
            steps: CorvaPanel.FIT.filter(function (c) { return panel.classList.contains(c); }),
            clipped: CorvaPanel.clipped(panel), width: window.innerWidth,
            labels: Array.prototype.some.call(bar.querySelectorAll('.tp-label'), function (e) {
              return getComputedStyle(e).display !== 'none'; })};
"""
# Window width → the buttons the width rules hide at it (the measured steps may hide more).
WIDTH_RULES = [
    (900, []),
    (820, []),
    (560, ["monitor", "volume"]),
    (419, ["ctrl_cmd", "files", "monitor", "volume"]),
    (380, ["ctrl_cmd", "files", "monitor", "scale", "volume"]),
    (320, ["clipboard", "ctrl_cmd", "files", "monitor", "scale", "volume"]),
]
# The center of an element of the panel page, in the page's pixels, and whether it is disabled.
WHERE = """
    var e = document.querySelector(arguments[0]);
    if (!e) return null;
    var r = e.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), !!e.disabled,
            Math.round(r.width)];
"""


# A session state with two transfers and a notice, drawn by the panel's own functions once the
# live page has stopped: the progress bars get their widths and the bar narrows in the window.
FIXTURE_STATUS = {
    "state": "connected", "contract": 2, "path": "relay", "target": "office-pc.example", "text": "",
    "message_key": None, "scale": "fit", "volume": 40, "audio": True, "pointer_captured": False,
    "video": {"width": 1920, "height": 1080, "fps": 60, "codec": "hevc", "chroma": "yuv420",
              "local_cursor": False, "relative_pointer": True, "resolution_switch": True,
              "display_switch": True, "audio": True, "ctrl_as_cmd": None, "clipboard_sync": "on",
              "bitrate_cap": None, "client_cap": None, "files": "both", "encoder": "nvenc"},
    "telemetry": {"rtt_ms": 24.0, "rx_bps": 31000000, "fps": 60, "loss_ratio": 0.002,
                  "audio_output_error": None, "host_audio_missing": False},
    "host_display": {"display_id": 1, "native": {"width": 1920, "height": 1080, "rates": [60]},
                     "modes": [], "monitors": [
                         {"id": 1, "name": "DELL U2720Q", "width": 1920, "height": 1080,
                          "primary": True, "virtual_display": False},
                         {"id": 2, "name": "TV", "width": 1280, "height": 720, "primary": False,
                          "virtual_display": False}]},
    "files": [
        {"job": 3, "state": "sending", "source": None, "name": "holiday-photos.zip", "items": 1,
         "files_done": 0, "files_total": 1, "sent": 60000000, "acked": 40000000,
         "total": 100000000, "rate_bps": 12500000, "skipped": 0, "code": None},
        {"job": 4, "state": "paused", "source": None, "name": "report.pdf", "items": 3,
         "files_done": 1, "files_total": 3, "sent": 700, "acked": 700, "total": 1000,
         "rate_bps": None, "skipped": 0, "code": None},
    ],
}
DRAW_FIXTURE = """
    var panel = document.getElementById('panel');
    var s = arguments[0];
    document.documentElement.className = 'v-' + arguments[1];
    panel.innerHTML = CorvaPanel.render(arguments[1], s, true, arguments[2], {files: s.files});
    var bars = CorvaPanel.applyBars(panel);
    var level = CorvaPanel.fit(panel);
    var list = panel.querySelector('.tp-files');
    return {bars: bars, level: level, clipped: CorvaPanel.clipped(panel),
            extent: list ? Math.ceil(list.getBoundingClientRect().height) + 6 : 0,
            widths: Array.prototype.map.call(panel.querySelectorAll('.tp-fbar i[data-pct]'),
                                             function (i) { return i.style.width; })};
"""


def start_two_monitor_host(test):
    """A host whose desktop is split into two monitors side by side (RandR monitors on its X
    server, as two screens show there): its address and key."""
    ui = test.ui
    plain = ui.start_display

    def split(width, height):
        name = plain(width, height)
        half = width // 2
        for monitor in (["L", f"{half}/85x{height}/95+0+0", "screen"],
                        ["R", f"{half}/85x{height}/95+{half}+0", "none"]):
            subprocess.run(["xrandr", "--display", name, "--setmonitor"] + monitor, check=True,
                           env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.DEVNULL)
        return name
    ui.start_display = split
    try:
        return test.start_host()
    finally:
        del ui.start_display


def start_tone(ui):
    """A sound server of the test's own (a null sink playing a 1 kHz tone), for a host to
    capture: the environment that points a program at it, or None without pulseaudio or sox."""
    if not all(shutil.which(t) for t in ("pulseaudio", "pacat", "pactl", "sox")):
        return None
    base = tempfile.mkdtemp(prefix="pulse-", dir=ui.base)
    run = os.path.join(base, "run")
    os.makedirs(os.path.join(run, "pulse"), mode=0o700)
    os.makedirs(os.path.join(base, "home"))
    socket = os.path.join(run, "pulse", "native")
    env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": run, "HOME": os.path.join(base, "home"),
           "PULSE_SERVER": "unix:" + socket}
    ui.popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
              "--system=no", "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket}",
              "-L", "module-null-sink sink_name=zvt"], env, "pulseaudio.log", as_user=False)
    wait_until(lambda: os.path.exists(socket) and subprocess.run(
        ["pactl", "info"], env=env, capture_output=True).returncode == 0, 20, "звуковой сервер")
    raw = os.path.join(base, "tone.raw")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point",
                    "-t", "raw", raw, "synth", "120", "sine", "1000", "vol", "0.25"], check=True)
    ui.popen(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
              "--channels=2", "--device=zvt", raw], env, "pacat.log", as_user=False)
    return {"PULSE_SERVER": "unix:" + socket, "XDG_RUNTIME_DIR": run}


def ordered_keys_sorted(text):
    """Whether every object of the JSON text lists its keys in byte order (read keeping them)."""
    bad = []

    def hook(pairs):
        keys = [k for k, _ in pairs]
        if keys != sorted(keys, key=lambda k: k.encode()):
            bad.append(keys)
        return dict(pairs)
    json.loads(text, object_pairs_hook=hook)
    return bad


def start_with_windowed_viewer(test, width, height, autohide=False, env=None, monitors=1,
                               host_env=None):
    """A host (with one or two monitors), a viewer window of `width` × `height` in client.toml,
    the panel's auto-hide in app.toml, and a driven Corvane: the host's address and key, the
    application."""
    address, key = (start_two_monitor_host(test) if monitors == 2 else
                    test.start_host(host_env))
    test.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml",
                            f'[client]\npresent = "windowed"\nwindow_width = {width}\n'
                            f'window_height = {height}\n')
    test.ui.write_user_file("XDG_CONFIG_HOME", "zv/app.toml",
                            f'[app]\noverlay_autohide = {"true" if autohide else "false"}\n')
    app = test.ui.start(env=dict({"LANGUAGE": "ru"}, **(env or {})), driven=True)
    test.addCleanup(app.kill)
    return address, key, app
class PanelWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("panel").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)

    # The host of the session tests, on a desktop of its own.
    start_host = test_session.SessionWindowTest.start_host
    journal = test_session.SessionWindowTest.journal

    def panel_windows(self):
        """The X windows of the panel (role "panel"), mapped or not."""
        found = []
        for w in self.ui.windows("^Corvane$", visible_only=False):
            if 'WM_WINDOW_ROLE(STRING) = "panel"' in self.ui.xprop(w, "WM_WINDOW_ROLE"):
                found.append(w)
        return found

    def mapped(self, window):
        return "Map State: IsViewable" in self.ui.xtool("xwininfo", "-id", str(window))

    def wait_geometry(self, window, expected, what):
        def matches():
            g = self.ui.geometry(window)
            return g if all(g[k] == v for k, v in expected.items()) else None
        try:
            return wait_until(matches, 15, what)
        except AssertionError:
            raise AssertionError(f"{what}: {self.ui.geometry(window)} вместо {expected}")

    def parts_give_way_as_the_viewer_narrows(self, d, viewer, panel, panel_page, main, theme):
        """The panel is as wide as the viewer's window below 1400 px; the real bar gives up its
        parts as it narrows: nothing is cut off, the width rules' buttons are hidden, and
        moving, full screen and quit always stay."""
        d.switch_to.window(panel_page)
        for width, rule in WIDTH_RULES:
            self.ui.xtool("xdotool", "windowsize", str(viewer), str(width), "700", check=True)
            self.wait_geometry(panel, {"WIDTH": width, "X": 200}, f"панель шириной {width}")
            state = wait_until(lambda: (lambda st: st if st and st["width"] == width and
                                        not st["clipped"] else None)(d.execute_script(BAR_STATE)),
                               10, f"панель шириной {width} без обрезки")
            for action in rule:
                self.assertIn(action, state["hidden"], f"{theme} {width}: {state}")
            for key in ("fullscreen", "quit", "move"):
                self.assertNotIn(key, state["hidden"], f"{theme} {width}: {state}")
            if width <= 820:
                self.assertIn("tp-metrics", state["gone"], f"{theme} {width}: {state}")
            if width <= 560:
                self.assertFalse(state["labels"], f"{theme} {width}: {state}")
            self.ui.wait_painted(viewer, 10)
            self.ui.shot_root(f"panel-{theme}-width-{width}")
        self.ui.xtool("xdotool", "windowsize", str(viewer), "1200", "700", check=True)
        self.wait_geometry(panel, {"WIDTH": 1200}, "панель снова 1200")
        d.switch_to.window(main)

    def fixture_states_in_the_window(self, d, viewer, panel, panel_page, main):
        """The live page stopped (as at its unload), the panel's functions draw two transfers
        and a notice in each theme: bars by percent get their widths through the style object,
        the list height goes to the program, and the bar narrows with the window."""
        d.switch_to.window(panel_page)
        d.execute_script("window.dispatchEvent(new Event('unload'));")
        wait_until(lambda: not self.mapped(panel), 10, "панель скрыта при выгрузке страницы")
        self.ui.invoke(d, "panel_visible", {"visible": True})
        notice = "Хост не поддерживает 2560×1440 - оставлено 1920×1080"
        for theme, bar in (("a", 64), ("b", 64), ("c", 40)):
            d.switch_to.window(main)
            self.ui.invoke(d, "set_theme", {"theme": theme})
            d.switch_to.window(panel_page)
            for width in (900, 560, 320):
                self.ui.xtool("xdotool", "windowsize", str(viewer), str(width), "700", check=True)
                self.wait_geometry(panel, {"WIDTH": width}, f"панель шириной {width}")
                wait_until(lambda: d.execute_script("return window.innerWidth") == width, 10,
                           f"страница шириной {width}")
                drawn = d.execute_script(DRAW_FIXTURE, FIXTURE_STATUS, theme, notice)
                self.assertEqual((drawn["bars"], drawn["widths"]), (2, ["40%", "70%"]), drawn)
                self.assertFalse(drawn["clipped"], f"{theme} {width}: {drawn}")
                self.ui.invoke(d, "panel_extent", {"height": drawn["extent"]})
                self.wait_geometry(panel, {"WIDTH": width, "HEIGHT": bar + drawn["extent"]},
                                   f"тема {theme}, {width}: список под полосой")
                wait_until(lambda: self.mapped(panel), 10, "панель показана")
                self.ui.wait_painted(viewer, 10)
                self.ui.shot_root(f"fixture-{theme}-{width}-level-{drawn['level']}")
        self.ui.xtool("xdotool", "windowsize", str(viewer), "1200", "700", check=True)
        self.wait_geometry(panel, {"WIDTH": 1200}, "панель снова 1200")
        d.switch_to.window(main)
        self.ui.invoke(d, "set_theme", {"theme": "a"})

    @staticmethod
    def list_extent(d):
        """What the panel page asks below its bar: the list area's height rounded up plus the
        6 px gap, 0 without one."""
        return d.execute_script("var l = document.querySelector('.tp-files');"
                                "return l ? Math.ceil(l.getBoundingClientRect().height) + 6 : 0;")

    def log_lines(self, message):
        return [line for line in self.ui.app_log().splitlines() if message in line]

    def test_the_panel_over_the_viewers_window(self):
        address, key, app = start_with_windowed_viewer(self, 1200, 700)
        d = app.driver
        main = d.current_window_handle
        self.assertEqual(self.panel_windows(), [], "no panel before a session")
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        viewer = self.ui.wait_window("^zv-client$", 60)
        self.wait_geometry(viewer, VIEWER, "окно клиента")

        # One panel window: 32-bit deep (transparent), undecorated, kept above, without a
        # taskbar entry; the page reveals it at the session's start, so it slides in to 16 px
        # below the viewer window's top, centred, as wide as that window.
        panel = wait_until(self.panel_windows, 30, "окно панели")
        self.assertEqual(len(panel), 1)
        panel = panel[0]
        # The main window carries the application's icon in its sizes up to 64 × 64, the panel
        # none.
        mains = [w for w in self.ui.windows("^Corvane$") if w != panel]
        icon = self.ui.xtool("xprop", "-id", str(mains[0]), "-notype", "32c", "_NET_WM_ICON")
        self.assertRegex(icon, r"_NET_WM_ICON = 16, 16,", icon[:200])
        self.assertRegex(icon, r"[ ,]64, 64, ", icon[:200])
        self.assertIn("not found", self.ui.xprop(panel, "_NET_WM_ICON"))
        info = self.ui.xtool("xwininfo", "-id", str(panel))
        self.assertIn("Depth: 32", info)
        # Its height: the bar and the list area the page reports (a host without sound has a
        # line there).
        shown = {"X": 200, "Y": 166, "WIDTH": 1200}
        self.wait_geometry(panel, shown, "панель выдвинута")
        wait_until(lambda: self.mapped(panel), 10, "панель показана")
        props = self.ui.xprop(panel, "_NET_WM_STATE", "_MOTIF_WM_HINTS", "WM_HINTS")
        self.assertIn("_NET_WM_STATE_ABOVE", props)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", props)
        # The decorations word of the Motif hints is 0: no frame, no title bar.
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
        self.assertIsNotNone(motif, props)
        self.assertEqual([int(v, 0) for v in motif.group(1).split(",")][2], 0)
        self.assertRegex(props, r"Client accepts input or input focus: False")

        # The panel page in the driver's second window, with its bar drawn.
        d.switch_to.new_window("window")
        panel_page = d.current_window_handle
        self.assertEqual(d.execute_script("return location.pathname"), "/panel.html")
        wait_until(lambda: d.execute_script(BAR_STATE), 20, "полоса панели")
        self.ui.wait_painted(viewer, 30)
        wait_until(lambda: self.ui.colours(panel) > 1, 10, "панель нарисована")
        self.ui.shot_root("panel-shown")
        started = self.ui.call(d, """
            window.__CORVANE__.invoke('panel_ready', {}).then(
              function (v) { done(JSON.stringify(v)); },
              function (e) { done('error: ' + JSON.stringify(e)); });""")
        start = json.loads(started)
        self.assertEqual(list(start), ["session", "theme", "i18n", "enabled", "autohide", "delay",
                                       "pending", "update"])
        self.assertEqual((start["theme"], start["enabled"], start["autohide"], start["delay"]),
                         ("a", True, False, 3000))
        self.assertEqual(start["pending"], [], "the page's own call took the queue")
        self.assertIsNone(start["update"])
        self.assertEqual(start["session"]["state"], "connected")
        own = self.list_extent(d)
        self.wait_geometry(panel, dict(shown, HEIGHT=64 + own), "панель с высотой страницы")

        # More height below the bar, then back; a string is refused by the argument decoding.
        self.assertEqual(self.ui.invoke(d, "panel_extent", {"height": 100}), {"ok": True, "value": None})
        self.wait_geometry(panel, dict(shown, HEIGHT=164), "панель выше на 100")
        self.ui.shot_root("panel-extent-100")
        refused = self.ui.invoke(d, "panel_extent", {"height": "100"})
        self.assertFalse(refused["ok"])
        self.assertIn("invalid args `height`", refused["error"])
        self.ui.invoke(d, "panel_extent", {"height": own})
        self.wait_geometry(panel, dict(shown, HEIGHT=64 + own), "панель снова своей высоты")

        # Slid out: just above the viewer window, then unmapped; and in again.
        self.ui.invoke(d, "panel_visible", {"visible": False})
        wait_until(lambda: not self.mapped(panel), 10, "панель скрыта")
        self.ui.shot_root("panel-hidden")
        self.ui.invoke(d, "panel_visible", {"visible": True})
        self.wait_geometry(panel, shown, "панель выдвинута снова")
        wait_until(lambda: self.mapped(panel), 10, "панель показана снова")

        # Theme c from the main window: the 40 px bar at once, the list area below it.
        for theme, bar in (("c", 40), ("a", 64)):
            d.switch_to.window(main)
            self.assertEqual(self.ui.invoke(d, "set_theme", {"theme": theme})["value"], theme)
            d.switch_to.window(panel_page)
            wait_until(lambda: self.ui.geometry(panel)["HEIGHT"] == bar + self.list_extent(d), 15,
                       f"панель темы {theme}: {self.ui.geometry(panel)}")
            self.ui.shot_root(f"panel-theme-{theme}")
        d.switch_to.window(main)

        self.parts_give_way_as_the_viewer_narrows(d, viewer, panel, panel_page, main, "a")
        self.fixture_states_in_the_window(d, viewer, panel, panel_page, main)

        # The viewer's window hidden (a minimize without a window manager unmaps it): the panel
        # goes at once, without a slide; back with the window.
        slides = len(self.log_lines("панель: видимость"))
        self.ui.xtool("xdotool", "windowunmap", str(viewer), check=True)
        wait_until(lambda: not self.mapped(panel), 10, "панель скрыта со свёрнутым клиентом")
        # Unmapped where it was shown: no slide moved it out first (a hidden window keeps its
        # place on the screen until it is shown again).
        self.assertEqual(self.ui.geometry(panel)["Y"], 166)
        wait_until(lambda: len(self.log_lines("панель: видимость")) > slides, 10, "решение в логе")
        decision = self.log_lines("панель: видимость")[-1]
        self.assertRegex(decision, r"want=false")
        self.assertRegex(decision, r"eligible=false")
        self.ui.xtool("xdotool", "windowmap", str(viewer), check=True)
        self.wait_geometry(panel, shown, "панель вернулась с клиентом")
        wait_until(lambda: self.mapped(panel), 10, "панель показана с клиентом")

        # The session's end destroys the window.
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        wait_until(lambda: not self.panel_windows(), 30, "окно панели уничтожено")
        wait_until(lambda: self.log_lines("панель: закрыта"), 10, "лог закрытия панели")
        self.assertRegex(self.log_lines("панель: закрыта")[0], r"queued_ms=\d+.*destroy_ms=\d+")
        self.ui.shot_root("panel-closed")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])



    # ---- the live panel, driven as a person does ----

    app_toml = test_session.SessionWindowTest.app_toml

    def stdin_lines(self, record):
        """The standard-input lines the viewer stand-in got, in order."""
        if not os.path.exists(record):
            return []
        with open(record, errors="replace") as f:
            return [line.rstrip("\n").split(" ", 2)[2] for line in f
                    if line.split(" ", 2)[1:2] == ["stdin"]]

    def pointer_to(self, d, panel, selector):
        """The pointer onto an element of the panel page (the X server's pointer, where a person
        puts it). → the element's center in the page, whether it is disabled, its width."""
        where = wait_until(lambda: d.execute_script(WHERE, selector), 10, f"элемент {selector}")
        g = self.ui.geometry(panel)
        self.ui.xtool("xdotool", "mousemove", "--sync", str(g["X"] + where[0]),
                      str(g["Y"] + where[1]), check=True)
        return where

    def click_in_panel(self, d, panel, selector):
        where = self.pointer_to(d, panel, selector)
        self.ui.xtool("xdotool", "click", "1", check=True)
        return where

    def sends(self, record, line, what, start):
        """Waits for `line` among the stand-in's standard-input lines from the `start`th on."""
        try:
            wait_until(lambda: line in self.stdin_lines(record)[start:], 15, what)
        except AssertionError:
            raise AssertionError(f"{what}: «{line}» не пришла; пришли {self.stdin_lines(record)[start:]}")

    def enabled(self, d, action):
        where = d.execute_script(WHERE, f'[data-action="{action}"]')
        return where is not None and not where[2]

    def bar_text(self, d, selector):
        return d.execute_script("var e = document.querySelector(arguments[0]);"
                                "return e ? e.textContent : null;", selector)

    def connect_with_the_pointer_away(self, d, address, key):
        """A session to the host with the pointer away from the viewer's top edge: the viewer's
        window, where client.toml puts it, and the panel's window."""
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
        self.assertTrue(self.ui.invoke(d, "connect", {"request": {
            "address": address, "pin": PIN, "fingerprint": key}})["ok"])
        viewer = self.ui.wait_window("^zv-client$", 60)
        self.wait_geometry(viewer, VIEWER, "окно клиента")
        return viewer, wait_until(self.panel_windows, 30, "окно панели")[0]

    def test_the_live_panel_follows_the_session_and_its_buttons_reach_the_viewer(self):
        record = os.path.join(self.ui.folders["TMPDIR"], "panel-viewer-record.txt")
        address, key, app = start_with_windowed_viewer(self, 1200, 700, autohide=True,
                                                       env={"ZV_TEST_CLIENT_RECORD": record},
                                                       monitors=2)
        d = app.driver
        main = d.current_window_handle
        viewer, panel = self.connect_with_the_pointer_away(d, address, key)
        # Its height depends on the list area (a host without sound has a line there).
        shown = {"X": 200, "Y": 166, "WIDTH": 1200}
        d.switch_to.new_window("window")
        page = d.current_window_handle

        # In at the start, the session live on it; out after the delay with the pointer away.
        wait_until(lambda: self.mapped(panel), 15, "панель выдвинута в начале")
        wait_until(lambda: self.bar_text(d, ".tp-state") == "Подключено", 30, "«Подключено»")
        wait_until(lambda: self.bar_text(d, ".tp-metric .v") not in (None, "-"), 20, "RTT на полосе")
        self.ui.wait_painted(viewer, 30)
        self.ui.shot_root("live-a-connected")
        self.ui.shot(d, "live-a-connected-page")
        wait_until(lambda: not self.mapped(panel), 15, "панель ушла после задержки")
        self.ui.shot_root("live-hidden-after-the-delay")

        # F1 in the viewer's window (its panel_toggle line) brings it back; after it left again,
        # the pointer at the very top of the viewer's window (its edge line) too.
        self.ui.xtool("xdotool", "key", "--window", str(viewer), "F1", check=True)
        wait_until(lambda: self.mapped(panel), 15, "панель вернулась по F1")
        self.wait_geometry(panel, shown, "панель выдвинута по F1")
        self.ui.shot_root("live-back-by-f1")
        wait_until(lambda: not self.mapped(panel), 15, "панель снова ушла")
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "150", check=True)
        wait_until(lambda: self.mapped(panel), 15, "панель вернулась от верхнего края")
        self.wait_geometry(panel, shown, "панель выдвинута от края")

        # The clock button: the panel stays, and app.toml keeps it for the next session.
        self.click_in_panel(d, panel, '[data-action="clock"]')
        wait_until(lambda: self.app_toml().get("app", {}).get("overlay_autohide") is False, 15,
                   "app.toml: overlay_autohide = false")
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
        wait_until(lambda: d.execute_script(WHERE, '[data-action="clock"]') is not None and
                   d.execute_script("return document.querySelector('[data-action=\"clock\"]')"
                                    ".getAttribute('aria-pressed')") == "false", 10, "часы отжаты")

        # Buttons reach the viewer as lines on its standard input.
        buttons = [("scale", "scale one_to_one"), ("capture", "pointer relative"),
                   ("capture", "pointer release"), ("cursor", "local_cursor on"),
                   ("audio", "audio toggle"), ("audio", "audio toggle"),
                   ("clipboard", "clipboard_sync off"),
                   ("clipboard", "clipboard_sync on")]
        skipped = []
        for action, line in buttons:
            if not self.enabled(d, action):
                skipped.append(action)
                continue
            before = len(self.stdin_lines(record))
            self.click_in_panel(d, panel, f'[data-action="{action}"]')
            self.sends(record, line, f"кнопка {action}", before)
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
        self.ui.shot_root("live-after-the-buttons")
        self.assertTrue(self.mapped(panel), "autohide off: the panel stays after 3 s and more")

        # The volume slider dragged to 55: each step goes, then the level is saved.
        if d.execute_script(WHERE, ".tp-volume") is not None:
            # Enabled again once the session reports the sound back on.
            wait_until(lambda: d.execute_script(WHERE, ".tp-volume")[2] is False, 10,
                       "ползунок громкости доступен")
            where = self.pointer_to(d, panel, ".tp-volume")
            g = self.ui.geometry(panel)
            left = g["X"] + where[0] - where[3] // 2
            before = len(self.stdin_lines(record))
            self.ui.xtool("xdotool", "mousedown", "1", check=True)
            # Along the track from 30 % to where 55 should be, then a pixel at a time towards
            # 55. The page takes a move a little after the X server has it: each reading waits
            # until two in a row agree.
            def slider():
                return d.execute_script("return document.querySelector('.tp-volume').value")

            def settled():
                last = slider()
                while True:
                    time.sleep(0.15)
                    now = slider()
                    if now == last:
                        return now
                    last = now

            def move(x):
                self.ui.xtool("xdotool", "mousemove", "--sync", str(x), str(g["Y"] + where[1]),
                              check=True)

            aim = round(left + where[3] * 0.55)
            for x in range(round(left + where[3] * 0.3), aim, 4):
                move(x)
            x, value = aim, None
            for _ in range(40):
                move(x)
                value = settled()
                if value == "55":
                    break
                x += 1 if int(value) < 55 else -1
            self.ui.xtool("xdotool", "mouseup", "1", check=True)
            self.assertEqual(value, "55")
            self.sends(record, "volume 55", "громкость при перетаскивании", before)
            client_toml = os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "client.toml")

            def stored_volume():
                with open(client_toml, "rb") as f:
                    return test_session.tomllib.load(f).get("audio", {}).get("volume")
            wait_until(lambda: stored_volume() == 55, 15, "client.toml: [audio] volume = 55")
            wait_until(lambda: any("volume 55 save" in line for line in self.log_lines("панель: нажатие")),
                       10, "«volume 55 save» в логе")
            self.ui.shot_root(f"live-volume-{value}")
        else:
            skipped.append("volume")

        # The resolution menu: the list area opens below the bar and the window grows by its
        # height plus the gap; a size picked goes to the viewer.
        if self.enabled(d, "resolution"):
            self.click_in_panel(d, panel, '[data-action="resolution"]')
            extent = wait_until(lambda: d.execute_script(
                "var l = document.querySelector('.tp-files');"
                "return l ? Math.ceil(l.getBoundingClientRect().height) + 6 : null;"), 10, "меню")
            self.wait_geometry(panel, dict(shown, HEIGHT=64 + min(extent, 320)), "панель с меню")
            self.ui.shot_root("live-a-resolution-menu")
            value = d.execute_script("var p = document.querySelector('.tp-rlist .tp-pick:not(.on)');"
                                     "return p ? p.getAttribute('data-res') : null;")
            before = len(self.stdin_lines(record))
            self.click_in_panel(d, panel, f'.tp-rlist [data-res="{value}"]')
            self.sends(record, f"resolution {value}", "выбор разрешения", before)
            self.wait_geometry(panel, dict(shown, HEIGHT=64 + d.execute_script(
                "var l = document.querySelector('.tp-files');"
                "return l ? Math.ceil(l.getBoundingClientRect().height) + 6 : 0;")),
                "меню закрыто, панель без него")
        else:
            skipped.append("resolution")
        # The monitor menu: the host's two monitors; the other one picked goes to the viewer.
        wait_until(lambda: self.enabled(d, "monitor"), 15, "кнопка монитора доступна")
        self.click_in_panel(d, panel, '[data-action="monitor"]')
        wait_until(lambda: d.execute_script(WHERE, ".tp-mmenu"), 10, "меню мониторов")
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
        self.ui.shot_root("live-a-monitor-menu")
        other = d.execute_script("return document.querySelector('.tp-mmenu .tp-pick:not(.on)')"
                                 ".getAttribute('data-display')")
        before = len(self.stdin_lines(record))
        self.click_in_panel(d, panel, f'.tp-mmenu [data-display="{other}"]')
        self.sends(record, f"display {other}", "выбор монитора", before)
        wait_until(lambda: d.execute_script(WHERE, ".tp-mmenu") is None, 10, "меню мониторов закрыто")

        # Files: the file menu, then the system dialog.
        if self.enabled(d, "files"):
            self.click_in_panel(d, panel, '[data-action="files"]')
            wait_until(lambda: d.execute_script(WHERE, ".tp-fmenu"), 10, "меню файлов")
            self.ui.shot_root("live-a-files-menu")
            self.click_in_panel(d, panel, '[data-action="files_pick_files"]')
            dialog = self.ui.wait_window("^Выберите файлы для отправки на хост$", 20)
            self.ui.shot_root("live-file-dialog")
            # No window manager here: the dialog is given the keyboard directly.
            self.ui.xtool("xdotool", "windowfocus", "--sync", str(dialog), check=True)
            self.ui.xtool("xdotool", "key", "Escape", check=True)
            wait_until(lambda: not self.ui.windows("^Выберите файлы"), 20, "диалог закрыт")
        else:
            skipped.append("files")

        # A button held while telemetry arrives each second: the bar is not replaced under the
        # pointer; the click arrives on release, and one redraw follows it.
        self.ui.listen(d, "session-telemetry")
        self.pointer_to(d, panel, '[data-action="scale"]')
        before = len(self.stdin_lines(record))
        self.ui.xtool("xdotool", "mousedown", "1", check=True)
        reports = len(self.ui.payloads(d, "session-telemetry"))
        # Marked once held: a redraw from now on would put a new bar in its place.
        d.execute_script("document.querySelector('.top-panel').__held = true;")
        # Held 1.3 s, through a telemetry report (within the 1.5 s the page waits for a release
        # it may not see).
        deadline = time.monotonic() + 1.3
        while time.monotonic() < deadline:
            self.assertTrue(d.execute_script("var b = document.querySelector('.top-panel');"
                                             "return !!(b && b.__held);"), "replaced while held")
            time.sleep(0.1)
        self.assertGreater(len(self.ui.payloads(d, "session-telemetry")), reports)
        self.ui.xtool("xdotool", "mouseup", "1", check=True)
        self.sends(record, "scale stretch", "нажатие после удержания", before)
        wait_until(lambda: d.execute_script("var b = document.querySelector('.top-panel');"
                                            "return !(b && b.__held);"), 10, "перерисовка после")

        # The language switched in the main window changes both windows at once; the panel
        # gets its own reduced bundle.
        for lang, connected, aria in (("en", "Connected", "Session panel"),
                                      ("de", "Verbunden", "Sitzungsleiste"),
                                      ("ru", "Подключено", "Панель сеанса")):
            d.switch_to.window(main)
            self.assertEqual(self.ui.invoke(d, "set_language", {"language": lang})["ok"], True)
            wait_until(lambda: d.execute_script("return document.documentElement.lang") == lang,
                       10, f"главное окно на {lang}")
            self.ui.shot(d, f"main-window-{lang}")
            d.switch_to.window(page)
            wait_until(lambda: self.bar_text(d, ".tp-state") == connected, 10, f"панель на {lang}")
            # The path badge speaks the panel's language too.
            with open(os.path.join(os.path.dirname(__file__), "..", "..", "ui", "i18n", lang + ".json"),
                      encoding="utf-8") as f:
                catalogue = json.load(f)
            self.assertIn(self.bar_text(d, ".tp-left .badge"),
                          (catalogue["session.path.direct"], catalogue["session.path.relay"]), lang)
            self.assertEqual(d.execute_script(
                "return document.getElementById('panel').getAttribute('aria-label')"), aria)
            self.assertEqual(d.execute_script("return document.documentElement.lang"), lang)
            self.ui.shot(d, f"panel-page-{lang}")
            self.ui.shot_root(f"live-language-{lang}")

        # Themes b and c: the connected bar, a menu, and the bar narrowing with the window.
        for theme in ("b", "c", "a"):
            d.switch_to.window(main)
            self.ui.invoke(d, "set_theme", {"theme": theme})
            d.switch_to.window(page)
            wait_until(lambda: d.execute_script("return document.documentElement.className")
                       == "v-" + theme, 10, f"тема {theme}")
            self.ui.wait_painted(viewer, 10)
            self.ui.shot_root(f"live-{theme}-connected")
            if self.enabled(d, "resolution") and theme != "a":
                self.click_in_panel(d, panel, '[data-action="resolution"]')
                wait_until(lambda: d.execute_script(WHERE, ".tp-rmenu"), 10, "меню разрешения")
                self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
                self.ui.shot_root(f"live-{theme}-resolution-menu")
                self.click_in_panel(d, panel, '[data-action="resolution"]')
                wait_until(lambda: d.execute_script(WHERE, ".tp-rmenu") is None, 10, "меню закрыто")
            if theme != "a":
                self.parts_give_way_as_the_viewer_narrows(d, viewer, panel, page, page, theme)

        # Full screen and back (the panel follows the viewer's window, at most 1400 px wide),
        # minimize, and quit, which ends the session.
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
        for action, line, width in (("fullscreen", "window toggle", 1400),
                                    ("fullscreen", "window toggle", 1200),
                                    ("minimize", "window minimize", None)):
            before = len(self.stdin_lines(record))
            self.click_in_panel(d, panel, f'[data-action="{action}"]')
            self.sends(record, line, f"кнопка {action}", before)
            if width:
                self.wait_geometry(panel, {"WIDTH": width}, f"панель шириной {width}")
                wait_until(lambda: self.mapped(panel), 15, "панель видна")
                self.ui.shot_root(f"live-after-{action}-{width}")
        wait_until(lambda: not self.mapped(panel), 15, "панель ушла со свёрнутым клиентом")
        self.ui.xtool("xdotool", "windowmap", str(viewer), check=True)
        wait_until(lambda: self.mapped(panel), 15, "панель снова видна")
        self.wait_geometry(panel, shown, "панель на месте")
        before = len(self.stdin_lines(record))
        self.click_in_panel(d, panel, '[data-action="quit"]')
        self.sends(record, "quit", "кнопка quit", before)
        wait_until(lambda: not self.panel_windows(), 30, "окно панели уничтожено")
        self.ui.shot_root("live-session-ended")
        print(f"не проверено на этом хосте (кнопка недоступна): {skipped}")
        d.switch_to.window(main)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    # What the panel page heard of the pointer and when its bar was replaced, in the page's own
    # milliseconds (listening in the capture phase, so the leaves of the parts inside count too).
    PROBE = """
        var p = window.__probe = {events: [], redraws: []};
        var panel = document.getElementById('panel');
        ['pointerdown', 'pointerup', 'pointercancel', 'pointerleave', 'pointerover',
         'click'].forEach(function (k) {
          panel.addEventListener(k, function () {
            p.events.push([k, Math.round(performance.now())]);
          }, true);
        });
        new MutationObserver(function () { p.redraws.push(Math.round(performance.now())); })
          .observe(panel, {childList: true});
    """
    PAGE_NOW = "return Math.round(performance.now())"

    def extent_calls(self):
        """The heights the panel page sent the program below its bar, one per call, in order."""
        return [int(float(re.search(r"height=([0-9.]+)", line).group(1)))
                for line in self.log_lines("панель: высота под полосой")]

    def panel_signature(self, panel):
        """A digest of the panel window's pixels as the X server shows them."""
        return self.ui.xtool("import", "-window", str(panel), "-format", "%#", "info:").strip()

    def shot_repainted(self, panel, before, name):
        """The screen once the panel window shows something other than `before` and the same
        twice in a row (WebKit paints a moment after the page changed)."""
        seen = [before]

        def settled():
            now = self.panel_signature(panel)
            last, seen[0] = seen[0], now
            return now != before and now == last
        wait_until(settled, 10, f"панель перерисована: {name}")
        self.ui.shot_root(name)

    def language(self, d, main, page, lang):
        """The application's language switched in the main window; the panel page's bar follows
        unless a held button defers it. → the panel page's time just before the switch."""
        d.switch_to.window(page)
        at = d.execute_script(self.PAGE_NOW)
        d.switch_to.window(main)
        self.assertTrue(self.ui.invoke(d, "set_language", {"language": lang})["ok"])
        d.switch_to.window(page)
        wait_until(lambda: d.execute_script("return document.documentElement.lang") == lang, 10,
                   f"панель на {lang}")
        return at

    def test_a_press_released_off_the_panel_a_notice_line_and_the_clipboard_button(self):
        record = os.path.join(self.ui.folders["TMPDIR"], "proof-viewer-record.txt")
        # A host that shares its clipboard both ways: the session offers the viewer the switch.
        address, key, app = start_with_windowed_viewer(
            self, 1200, 700, env={"ZV_TEST_CLIENT_RECORD": record,
                                  "ZV_LOG": "info,corvane_lib::panel=debug"},
            host_env={"ZV_CLIPBOARD_DIRECTION": "both"})
        d = app.driver
        main = d.current_window_handle
        viewer, panel = self.connect_with_the_pointer_away(d, address, key)
        wait_until(lambda: self.mapped(panel), 15, "панель показана")
        d.switch_to.new_window("window")
        page = d.current_window_handle
        wait_until(lambda: self.bar_text(d, ".tp-state") == "Подключено", 30, "«Подключено»")
        self.ui.wait_painted(viewer, 30)
        self.ui.wait_painted(panel, 10)
        self.ui.shot_root("proof-connected")
        d.execute_script(self.PROBE)

        def probe():
            return d.execute_script("return window.__probe")

        def since(kind, start):
            return [t for k, t in probe()["events"] if k == kind and t >= start]

        # 1a. A button pressed on the panel and the pointer taken off the window with it held:
        # WebKit reports the leave at once (the X server keeps sending the grabbed pointer's
        # motion to the panel), and the page takes the leave for the release. A change that
        # comes while the button is still held off the window is drawn at once, well before the
        # 1.5 s guard; the release over the viewer's window reaches the page as nothing at all,
        # so no click and no line for the viewer.
        # A try whose change came too late to tell the leave from the guard is made again.
        words = {"en": "Connected", "ru": "Подключено"}
        lang = "ru"
        before = len(self.stdin_lines(record))
        for attempt in range(3):
            self.pointer_to(d, panel, '[data-action="scale"]')
            start = d.execute_script(self.PAGE_NOW)
            self.ui.xtool("xdotool", "mousedown", "1", check=True)
            down = wait_until(lambda: since("pointerdown", start), 10, "нажатие услышано")[0]
            g = self.ui.geometry(panel)
            self.ui.xtool("xdotool", "mousemove", "--sync", "700",
                          str(g["Y"] + g["HEIGHT"] + 200), check=True)
            left = wait_until(lambda: since("pointerleave", down), 10, "уход с панели услышан")[0]
            painted = self.panel_signature(panel)
            lang = "en" if lang == "ru" else "ru"
            changed = self.language(d, main, page, lang)
            wait_until(lambda: self.bar_text(d, ".tp-state") == words[lang], 10,
                       f"полоса на {lang}")
            if changed - down < 1000:
                break
            self.ui.xtool("xdotool", "mouseup", "1", check=True)
        redraws = [t for t in probe()["redraws"] if t >= changed]
        self.assertTrue(redraws, probe())
        self.assertLess(redraws[0], down + 1500,
                        f"ушла через {left - down} мс, смена через {changed - down} мс: {probe()}")
        self.shot_repainted(panel, painted, "proof-held-off-the-window-redrawn")
        self.ui.xtool("xdotool", "mouseup", "1", check=True)
        self.ui.shot_root("proof-released-off-the-window")
        # The release went to the panel window (the X server's grab) and to the page as nothing:
        # once the pointer is back over the panel (heard after whatever the release gave), still
        # no release and no click.
        self.pointer_to(d, panel, '[data-action="scale"]')
        mark = wait_until(lambda: since("pointerover", down), 10, "указатель снова на панели")[-1]
        self.assertEqual((since("pointerup", down), since("click", down)), ([], []), probe())
        self.assertFalse([l for l in self.stdin_lines(record)[before:] if l.startswith("scale")],
                         self.stdin_lines(record)[before:])

        # 1b. Held where it was pressed: a change waits under the pointer until the 1.5 s guard
        # runs out, and is drawn then, with the button still down.
        self.ui.xtool("xdotool", "mousedown", "1", check=True)
        down = wait_until(lambda: since("pointerdown", mark), 10, "второе нажатие услышано")[0]
        stale, lang = words[lang], "en" if lang == "ru" else "ru"
        changed = self.language(d, main, page, lang)
        self.assertLess(changed, down + 1000, "the change came too late to be deferred")
        self.assertEqual(self.bar_text(d, ".tp-state"), stale, "redrawn under the pointer")
        painted = self.panel_signature(panel)
        self.ui.shot_root("proof-held-on-the-button-stale")
        wait_until(lambda: self.bar_text(d, ".tp-state") == words[lang], 10, f"полоса на {lang}")
        redraws = [t for t in probe()["redraws"] if t >= changed]
        self.assertGreaterEqual(redraws[0], down + 1500, probe())
        self.assertLess(redraws[0], down + 1500 + 1000, probe())
        self.assertEqual(since("pointerup", down), [], "redrawn by the guard, still held")
        self.shot_repainted(panel, painted, "proof-held-on-the-button-after-the-guard")
        self.ui.xtool("xdotool", "mouseup", "1", check=True)
        wait_until(lambda: since("pointerup", down), 10, "отпускание на панели услышано")
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)
        if lang != "ru":
            self.language(d, main, page, "ru")
        wait_until(lambda: self.bar_text(d, ".tp-state") == "Подключено", 10, "полоса на ru")

        # 2. The list area's height goes to the program once per change: the bar redrawn by the
        # telemetry of each second sends nothing, a notice line one call of the list's new
        # height, and its going one back.
        self.ui.listen(d, "session-telemetry")
        wait_until(lambda: self.ui.payloads(d, "session-telemetry"), 15, "отчёт телеметрии")
        calls = len(self.extent_calls())
        wait_until(lambda: len(self.ui.payloads(d, "session-telemetry")) >= 3, 15,
                   "ещё два отчёта телеметрии")
        self.assertEqual(self.extent_calls()[calls:], [])
        # A second file dialog is refused while one is open: the panel shows its notice.
        self.assertEqual(self.ui.invoke(d, "panel_action", {"action": "files pick_files"}),
                         {"ok": True, "value": True})
        title = "^Выберите файлы для отправки на хост$"
        dialog = self.ui.wait_window(title, 20)
        # Out of the way of the panel's file menu, below it over the stream.
        self.ui.xtool("xdotool", "windowmove", "--sync", str(dialog), "250", "450", check=True)
        self.ui.shot_root("proof-file-dialog-open")
        base = self.list_extent(d)
        notices = "return document.querySelectorAll('.tp-files .tp-notice').length"
        lines = d.execute_script(notices)
        self.click_in_panel(d, panel, '[data-action="files"]')
        wait_until(lambda: d.execute_script(WHERE, ".tp-fmenu"), 10, "меню файлов")
        wait_until(lambda: self.extent_calls()[-1:] == [self.list_extent(d)], 10,
                   "высота меню у программы")
        calls = len(self.extent_calls())
        self.click_in_panel(d, panel, '[data-action="files_pick_files"]')
        wait_until(lambda: d.execute_script(notices) == lines + 1, 10, "строка уведомления")
        grown = self.list_extent(d)
        self.assertGreater(grown, base)
        # The menu's closing gives the height back, then the notice line takes its own.
        wait_until(lambda: self.extent_calls()[calls:] == [base, grown], 10,
                   f"высоты {[base, grown]}: {self.extent_calls()[calls:]}")
        self.wait_geometry(panel, {"HEIGHT": 64 + grown}, "панель со строкой уведомления")
        self.ui.shot_root("proof-notice-line")
        wait_until(lambda: d.execute_script(notices) == lines, 15, "уведомление ушло")
        wait_until(lambda: self.extent_calls()[calls:] == [base, grown, base], 10,
                   f"высоты {[base, grown, base]}: {self.extent_calls()[calls:]}")
        self.wait_geometry(panel, {"HEIGHT": 64 + base}, "панель без уведомления")
        self.ui.shot_root("proof-notice-gone")
        self.ui.xtool("xdotool", "windowfocus", "--sync", str(dialog), check=True)
        self.ui.xtool("xdotool", "key", "Escape", check=True)
        wait_until(lambda: not self.ui.windows(title), 20, "диалог закрыт")

        # 3. The clipboard switch, offered because the host shares its clipboard: each click
        # reaches the viewer as its line, and the button follows the state the viewer reports.
        for line, pressed in (("clipboard_sync off", "false"), ("clipboard_sync on", "true")):
            wait_until(lambda: self.enabled(d, "clipboard"), 15, "кнопка буфера обмена доступна")
            before = len(self.stdin_lines(record))
            self.click_in_panel(d, panel, '[data-action="clipboard"]')
            self.sends(record, line, "кнопка буфера обмена", before)
            wait_until(lambda: d.execute_script(
                "return document.querySelector('[data-action=\"clipboard\"]')"
                ".getAttribute('aria-pressed')") == pressed, 10, f"буфер обмена: {line}")
            self.ui.shot_root(f"proof-{line.replace(' ', '-')}")
        self.ui.xtool("xdotool", "mousemove", "--sync", "700", "700", check=True)

        d.switch_to.window(main)
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def viewer_telemetry(self):
        """The TELEMETRY lines the viewers printed, as Corvane's viewer logs keep them."""
        folder = os.path.join(self.ui.folders["XDG_DATA_HOME"], "zv", "client-logs")
        return [line.split(" ", 2)[2] for line in logs_named(folder, "zv-client-").splitlines()
                if " TELEMETRY " in line]

    def test_a_panel_page_in_the_viewer_is_served_through_its_standard_streams(self):
        # The stand-in plays a viewer that shows the panel page itself: it calls panel_ready,
        # waits while the host's tone plays, then presses "audio" and makes a malformed call.
        tone = start_tone(self.ui)
        record = os.path.join(self.ui.folders["TMPDIR"], "hosted-record.txt")
        calls = os.path.join(self.ui.folders["TMPDIR"], "hosted-calls.txt")
        with open(calls, "w") as f:
            f.write('wait 4000\naudio\n{"action":5}\n')
        os.chown(calls, self.ui.uid, self.ui.gid)
        address, key, app = start_with_windowed_viewer(
            self, 1200, 700, env={"ZV_TEST_CLIENT_PANEL": calls, "ZV_TEST_CLIENT_RECORD": record,
                                  "ZV_LOG": "info,corvane_lib::panel=debug"}, host_env=tone)
        d = app.driver
        main = d.current_window_handle

        # The init object the main window's page started from: its keys in byte order, the
        # bundle under `i18n`.
        init = d.execute_script("return JSON.stringify(window.__CORVANE_INIT__)")
        self.assertEqual(ordered_keys_sorted(init), [])
        init = json.loads(init)
        self.assertEqual(list(init), ["build", "i18n", "lang", "language", "platform", "recent",
                                      "rendezvous_default", "role", "show_advanced", "theme"])
        self.assertEqual((init["language"], init["lang"], init["i18n"]["lang"]), ("auto", "ru", "ru"))

        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        viewer = self.ui.wait_window("^zv-client$", 60)

        def stdin():
            if not os.path.exists(record):
                return []
            with open(record, errors="replace") as f:
                return [line.rstrip("\n").split(" ", 2)[2] for line in f
                        if line.split(" ", 2)[1:2] == ["stdin"]]

        def replied(prefix):
            return wait_until(lambda: next((l for l in stdin() if l.startswith(prefix)), None), 40,
                              prefix)

        # The page's start: the whole initial state, every object's keys sorted, the session
        # connected.
        first = replied("panel reply 1 ok ")
        text = first[len("panel reply 1 ok "):]
        self.assertEqual(ordered_keys_sorted(text), [])
        hosted = json.loads(text)
        self.assertEqual(list(hosted), ["autohide", "delay", "enabled", "i18n", "pending",
                                        "session", "theme", "update"])
        self.assertEqual(hosted["session"]["state"], "connected")
        self.assertEqual(list(hosted["session"])[:3], ["audio", "client_monitor", "clip_files"])
        wait_until(lambda: self.log_lines("панель в клиенте: страница готова"), 10, "страница готова")

        # While it waits the host's tone arrives at the viewer.
        def datagrams():
            return [int(m.group(1)) for m in (re.search(r"audio_datagrams=(\d+)", t)
                                              for t in self.viewer_telemetry()) if m]
        if tone:
            wait_until(lambda: len(datagrams()) >= 2 and datagrams()[-1] > datagrams()[-2], 20,
                       "звук хоста у клиента")

        # "audio": the viewer's command first, then the answer; the host's sound stops.
        replied("panel reply 2 ")
        lines = stdin()
        self.assertIn("audio toggle", lines)
        self.assertLess(lines.index("audio toggle"), lines.index("panel reply 2 ok true"))
        if tone:
            # The report of the second after the toggle may still count what was on its way.
            seen = len(datagrams())
            wait_until(lambda: len(datagrams()) >= seen + 3, 20, "отчёты после выключения звука")
            after = datagrams()[seen + 1:]
            self.assertEqual(len(set(after)), 1, after)
        # A malformed call gets the error, on one line.
        self.assertEqual(replied("panel reply 3 "), 'panel reply 3 err "unknown panel call"')

        # The viewer's UI kinds now go back to it.
        self.ui.xtool("xdotool", "mousemove", "--window", str(viewer), "400", "300", check=True)
        self.ui.xtool("xdotool", "mousemove", "--window", str(viewer), "400", "1", check=True)
        wait_until(lambda: 'panel emit panel-ui "edge"' in stdin(), 20, "событие края у клиента")
        self.ui.shot_root("hosted-panel-session")

        # The panel window's own answer in the same session has the same values in its own
        # order; only what runs on (the times, the text with the elapsed time, the telemetry)
        # and the sound switched off since differ.
        panel = wait_until(self.panel_windows, 30, "окно панели")
        d.switch_to.new_window("window")
        own = json.loads(self.ui.call(d, """
            window.__CORVANE__.invoke('panel_ready', {}).then(
              function (v) { done(JSON.stringify(v)); },
              function (e) { done('error: ' + JSON.stringify(e)); });"""))
        self.assertEqual(list(own), ["session", "theme", "i18n", "enabled", "autohide", "delay",
                                     "pending", "update"])
        self.assertIs(own["session"]["audio"], False, "the sound switched off by the call")
        for answer in (own, hosted):
            for live in ("connected_ms", "stalled_ms", "text", "message_args", "telemetry",
                         "audio"):
                answer["session"].pop(live)
            answer["pending"] = []
        differ = sorted({k for k in own | hosted if own.get(k) != hosted.get(k)} |
                        {"session." + k for k in own["session"] | hosted["session"]
                         if own["session"].get(k) != hosted["session"].get(k)})
        self.assertEqual(differ, [], [(k, own.get(k.split(".")[-1]) if "." not in k else
                                       own["session"].get(k[8:]), hosted.get(k) if "." not in k
                                       else hosted["session"].get(k[8:])) for k in differ])
        self.ui.shot_root("hosted-panel-window-answer")
        d.switch_to.window(main)
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        wait_until(lambda: not self.panel_windows(), 30, "окно панели уничтожено")
        self.assertNotIn(panel[0], self.panel_windows())
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_a_viewer_of_contract_1_gets_no_panel_lines(self):
        # An older viewer's tagged lines reach no page: its panel calls stay unanswered and
        # nothing is written to it for them.
        record = os.path.join(self.ui.folders["TMPDIR"], "contract1-record.txt")
        calls = os.path.join(self.ui.folders["TMPDIR"], "contract1-calls.txt")
        with open(calls, "w") as f:
            f.write("audio\n")
        os.chown(calls, self.ui.uid, self.ui.gid)
        address, key, app = start_with_windowed_viewer(
            self, 1000, 600, env={"ZV_TEST_CLIENT_PANEL": calls, "ZV_TEST_CLIENT_RECORD": record,
                                  "ZV_TEST_CLIENT_CONTRACT": "1"})
        d = app.driver
        before = len(self.log_lines("панель в клиенте"))
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)

        def recorded():
            if not os.path.exists(record):
                return ""
            with open(record, errors="replace") as f:
                return f.read()
        # The stand-in waits for each answer in vain, then makes the next call.
        wait_until(lambda: "panel-no-reply 2" in recorded(), 40, "вызовы без ответа")
        self.assertIn("panel-no-reply 1", recorded())
        self.assertNotIn("stdin panel ", recorded())
        self.assertNotIn("stdin audio", recorded())
        self.assertEqual(self.log_lines("панель в клиенте")[before:], [],
                         "nothing reached the panel")
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


    def test_the_panel_windows_sound_and_move_buttons_reach_the_viewer(self):
        tone = start_tone(self.ui)
        if not tone:
            self.skipTest("нет pulseaudio или sox: звук хоста не проверить")
        record = os.path.join(self.ui.folders["TMPDIR"], "buttons-record.txt")
        address, key, app = start_with_windowed_viewer(
            self, 1200, 700, env={"ZV_TEST_CLIENT_RECORD": record}, host_env=tone)
        d = app.driver
        main = d.current_window_handle
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        viewer = self.ui.wait_window("^zv-client$", 60)
        self.wait_geometry(viewer, VIEWER, "окно клиента")
        panel = wait_until(self.panel_windows, 30, "окно панели")[0]
        shown = {"X": 200, "Y": 166, "WIDTH": 1200, "HEIGHT": 64}
        self.wait_geometry(panel, shown, "панель выдвинута")
        d.switch_to.new_window("window")
        wait_until(lambda: d.execute_script(BAR_STATE), 20, "полоса панели")
        self.ui.wait_painted(viewer, 30)

        def stdin():
            if not os.path.exists(record):
                return []
            with open(record, errors="replace") as f:
                return [line.rstrip("\n").split(" ", 2)[2] for line in f
                        if line.split(" ", 2)[1:2] == ["stdin"]]

        def datagrams():
            return [int(m.group(1)) for m in (re.search(r"audio_datagrams=(\d+)", t)
                                              for t in self.viewer_telemetry()) if m]

        # The host's tone plays at the viewer; "audio" from the panel silences it there.
        wait_until(lambda: len(datagrams()) >= 2 and datagrams()[-1] > datagrams()[-2], 30,
                   "звук хоста у клиента")
        self.ui.shot_root("panel-audio-on")
        self.assertEqual(self.ui.invoke(d, "panel_action", {"action": "audio"}),
                         {"ok": True, "value": True})
        wait_until(lambda: "audio toggle" in stdin(), 10, "audio toggle у клиента")
        seen = len(datagrams())
        wait_until(lambda: len(datagrams()) >= seen + 3, 20, "отчёты после выключения звука")
        after = datagrams()[seen + 1:]
        self.assertEqual(len(set(after)), 1, after)
        self.ui.shot_root("panel-audio-off")

        # "move" with the button held over the panel: the viewer's window follows the pointer and
        # the panel with it; let go, the panel takes its place over the viewer's window again.
        self.ui.xtool("xdotool", "mousemove", "700", "190", check=True)
        self.ui.xtool("xdotool", "mousedown", "1", check=True)
        try:
            self.assertEqual(self.ui.invoke(d, "panel_action", {"action": "move"}),
                             {"ok": True, "value": True})
            wait_until(lambda: "window move 700 190" in stdin(), 10, "window move у клиента")
            for x, y in ((750, 220), (800, 250), (850, 290)):
                self.ui.xtool("xdotool", "mousemove", str(x), str(y), check=True)
            self.wait_geometry(viewer, {"X": 350, "Y": 250}, "окно клиента перетащено")
            self.wait_geometry(panel, {"X": 350, "Y": 266}, "панель едет с окном клиента")
            self.ui.shot_root("panel-during-drag")
        finally:
            self.ui.xtool("xdotool", "mouseup", "1", check=True)
        self.wait_geometry(panel, dict(shown, X=350, Y=266), "панель на своём месте над клиентом")
        wait_until(lambda: self.log_lines("панель: нажатие") and any(
            'action="move"' in l or "action=move" in l for l in self.log_lines("панель: нажатие")),
            10, "нажатие move в логе")
        self.ui.shot_root("panel-after-drag")
        d.switch_to.window(main)
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        wait_until(lambda: not self.panel_windows(), 30, "окно панели уничтожено")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_the_stream_window_without_a_viewer_window_is_not_shown(self):
        address, key, app = start_with_windowed_viewer(
            self, 1000, 600, env={"ZV_TEST_CLIENT_WINDOW": "0"})
        d = app.driver
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        wait_until(lambda: self.ui.invoke(d, "session_status")["value"]["state"] == "connected",
                   60, "подключено")
        self.assertEqual(self.ui.windows("^zv-client$", visible_only=False), [])
        self.assertEqual(self.ui.invoke(d, "show_stream_window"), {"ok": True, "value": False})
        self.ui.shot(d, "stream-window-none")
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


class PanelWindowOrderTest(unittest.TestCase):
    """Under a window manager (openbox): the panel stays directly above the viewer's window
    whatever the user brings to the front."""

    @classmethod
    def setUpClass(cls):
        cls.ui = UiSession("panel-order").__enter__()
        cls.addClassCleanup(cls.ui.__exit__, None, None, None)
        require_tools("openbox", "xterm", "wmctrl")
        cls.ui.popen(["openbox", "--sm-disable"], {"DISPLAY": cls.ui.display, "HOME": cls.ui.base,
                                                    "PATH": "/usr/bin:/bin"}, "openbox.log",
                     as_user=False)
        wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in cls.ui.xtool(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 20, "openbox запущен")

    start_host = test_session.SessionWindowTest.start_host
    journal = test_session.SessionWindowTest.journal
    panel_windows = PanelWindowTest.panel_windows
    mapped = PanelWindowTest.mapped
    log_lines = PanelWindowTest.log_lines

    def stacking(self):
        """The managed windows, bottom first."""
        out = self.ui.xtool("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

    def kept_above(self, window):
        return "_NET_WM_STATE_ABOVE" in self.ui.xprop(window, "_NET_WM_STATE")

    def directly_above(self, lower, upper):
        order = self.stacking()
        return lower in order and upper in order and order.index(upper) == order.index(lower) + 1

    def window_states(self, viewer, panel):
        """What the window manager and the application say of both windows, for a failure."""
        out = []
        for name, w in (("клиент", viewer), ("панель", panel)):
            out.append(f"{name} {hex(w)}: " + self.ui.xtool("xwininfo", "-id", str(w)).replace(
                "\n", " ")[:400] + " " + self.ui.xprop(w, "WM_STATE", "_NET_WM_STATE", "WM_HINTS"))
        out.append(f"стопка {[hex(w) for w in self.stacking()]}")
        out += [line for line in self.ui.app_log().splitlines() if "панель" in line][-30:]
        return "\n".join(out)

    def session_with_the_panel_shown(self):
        """A session of a 1000 × 600 viewer window with the panel shown over it: the
        application, its driver (on the main window), the viewer's and the panel's windows."""
        address, key, app = start_with_windowed_viewer(self, 1000, 600)
        d = app.driver
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        viewer = self.ui.wait_window("^zv-client$", 60)
        panel = wait_until(self.panel_windows, 30, "окно панели")[0]
        wait_until(lambda: self.mapped(panel), 15, "панель показана")
        self.ui.wait_painted(viewer, 30)
        return app, d, viewer, panel

    def test_files_picked_in_the_panels_dialog_go_to_the_host(self):
        address, key, app = start_with_windowed_viewer(self, 1000, 600)
        d = app.driver
        picked = os.path.join(self.ui.folders["TMPDIR"], "picked.txt")
        with open(picked, "w") as f:
            f.write("p" * 5000)
        os.chown(picked, self.ui.uid, self.ui.gid)
        main = d.current_window_handle
        self.ui.listen(d, "session-files")
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        self.ui.wait_window("^zv-client$", 60)
        wait_until(self.panel_windows, 30, "окно панели")
        d.switch_to.new_window("window")
        self.ui.listen(d, "panel-notice")

        def pick():
            return self.ui.invoke(d, "panel_action", {"action": "files pick_files"})

        # The chooser opens with its title in the application's language; a second one does not
        # while it is open. Cancelled, it sends nothing and shows no notice.
        self.assertEqual(pick(), {"ok": True, "value": True})
        title = "^Выберите файлы для отправки на хост$"
        dialog = self.ui.wait_window(title, 20)
        self.assertEqual(pick(), {"ok": True, "value": False})
        self.ui.shot_root("file-dialog-open")
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(dialog), check=True)
        self.ui.xtool("xdotool", "key", "Escape", check=True)
        wait_until(lambda: not self.ui.windows(title), 20, "диалог закрыт")
        wait_until(lambda: self.log_lines("files:") == [] and
                   pick() == {"ok": True, "value": True}, 20, "диалог снова открыт")

        # A file named in the chooser goes to the host as one line and arrives there.
        shots = []

        def name_in_the_dialog(path, shot):
            # The location field takes the path typed over what it holds; keys sent before the
            # chooser listens are lost, so a try that leaves it open is made again.
            dialog = self.ui.wait_window(title, 20)
            self.ui.xtool("xdotool", "windowactivate", "--sync", str(dialog), check=True)
            self.ui.xtool("xdotool", "key", "--delay", "100", "ctrl+l", "ctrl+a", check=True)
            self.ui.xtool("xdotool", "type", "--delay", "20", path, check=True)
            if shot not in shots:
                shots.append(shot)
                self.ui.shot_root(shot)
            self.ui.xtool("xdotool", "key", "Return", check=True)
            try:
                wait_until(lambda: not self.ui.windows(title), 5, "диалог закрыт выбором")
                return True
            except AssertionError:
                return False

        wait_until(lambda: name_in_the_dialog(picked, "file-dialog-path-typed"), 40,
                   "файл назван в диалоге")
        wait_until(lambda: self.log_lines("files: выбрано в диалоге"), 10, "выбор записан")
        self.assertIn("count=1 folders=false", self.log_lines("files: выбрано в диалоге")[0])
        self.assertEqual(self.ui.payloads(d, "panel-notice"), [])

        # A folder chosen in the folder chooser goes the same way, marked as folders.
        folder = os.path.join(self.ui.folders["TMPDIR"], "picked-folder")
        os.makedirs(folder)
        with open(os.path.join(folder, "inside.txt"), "w") as f:
            f.write("i" * 100)
        for path in (folder, os.path.join(folder, "inside.txt")):
            os.chown(path, self.ui.uid, self.ui.gid)
        self.assertEqual(self.ui.invoke(d, "panel_action", {"action": "files pick_folder"}),
                         {"ok": True, "value": True})
        wait_until(lambda: name_in_the_dialog(folder, "folder-dialog-path-typed"), 40,
                   "папка названа в диалоге")
        wait_until(lambda: len(self.log_lines("files: выбрано в диалоге")) == 2, 10,
                   "выбор папки записан")
        self.assertIn("count=1 folders=true", self.log_lines("files: выбрано в диалоге")[1])
        self.assertEqual(self.ui.payloads(d, "panel-notice"), [])
        d.switch_to.window(main)
        wait_until(lambda: any(f["name"] == "picked.txt" for p in self.ui.payloads(d, "session-files")
                               for f in p), 60, "файл у хоста")

        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_more_files_than_a_send_takes_show_the_not_sent_notice(self):
        # 1001 files chosen at once in the panel's dialog: more than one send takes, so nothing
        # goes to the host and the panel shows its notice.
        address, key, app = start_with_windowed_viewer(self, 1000, 600)
        d = app.driver
        main = d.current_window_handle
        many = os.path.join(self.ui.folders["TMPDIR"], "many")
        os.makedirs(many)
        for i in range(1001):
            # Names without a common start: the location field completes nothing in the folder.
            with open(os.path.join(many, f"{i:04}.txt"), "w") as f:
                f.write("x")
        for name in [""] + os.listdir(many):
            os.chown(os.path.join(many, name), self.ui.uid, self.ui.gid)
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        self.ui.wait_window("^zv-client$", 60)
        wait_until(self.panel_windows, 30, "окно панели")
        d.switch_to.new_window("window")
        self.ui.listen(d, "panel-notice")
        self.assertEqual(self.ui.invoke(d, "panel_action", {"action": "files pick_files"}),
                         {"ok": True, "value": True})
        title = "^Выберите файлы для отправки на хост$"
        dialog = self.ui.wait_window(title, 20)

        def every_file_of_the_folder():
            # The folder's path: the first Return takes the field's completion of its slash,
            # the second opens the folder; then every file of its list.
            self.ui.xtool("xdotool", "windowactivate", "--sync", str(dialog), check=True)
            self.ui.xtool("xdotool", "key", "--delay", "100", "ctrl+l", "ctrl+a", check=True)
            self.ui.xtool("xdotool", "type", "--delay", "20", many, check=True)
            self.ui.xtool("xdotool", "sleep", "0.5", "key", "Return", "sleep", "1", "key",
                          "Return", "sleep", "1", check=True)
            if not self.ui.windows(title):
                return False
            self.ui.shot_root("file-dialog-in-the-folder")
            g = self.ui.geometry(dialog)
            self.ui.xtool("xdotool", "mousemove", str(g["X"] + g["WIDTH"] * 2 // 3),
                          str(g["Y"] + g["HEIGHT"] // 2), "click", "1", check=True)
            self.ui.xtool("xdotool", "key", "--delay", "300", "ctrl+a", check=True)
            self.ui.shot_root("file-dialog-1001-chosen")
            self.ui.xtool("xdotool", "key", "Return", check=True)
            try:
                wait_until(lambda: not self.ui.windows(title), 5, "диалог закрыт выбором")
                return True
            except AssertionError:
                return False
        wait_until(every_file_of_the_folder, 30, "1001 файл выбран")
        wait_until(lambda: self.log_lines("files: выбрано в диалоге"), 10, "выбор записан")
        self.assertIn("count=1001 folders=false", self.log_lines("files: выбрано в диалоге")[-1])
        wait_until(lambda: self.ui.payloads(d, "panel-notice") == ["panel.files.not_sent"], 10,
                   "уведомление панели")
        self.ui.shot_root("after-1001-picks")
        d.switch_to.window(main)
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_an_always_on_top_window_over_the_viewer_ends_the_panels_band_once(self):
        app, d, viewer, panel = self.session_with_the_panel_shown()

        # Another program's window kept above everything (wmctrl), brought up over the stream
        # while the panel is kept above too: the panel gives that band up once, and stays
        # directly over the viewer.
        xterm, _ = self.ui.popen(["xterm", "-geometry", "60x15+350+300", "-title", "always-on-top"],
                                 {"DISPLAY": self.ui.display, "PATH": "/usr/bin:/bin"},
                                 "xterm-above.log", as_user=False)
        other = self.ui.wait_window("^always-on-top$", 20)
        self.ui.xtool("wmctrl", "-i", "-r", hex(other), "-b", "add,above", check=True)
        wait_until(lambda: self.kept_above(other), 10, "xterm поверх всех")
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(viewer), check=True)
        wait_until(lambda: self.kept_above(panel), 10, "панель над всеми, пока клиент активен")
        before = len(self.log_lines("панель: порядок окон"))
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(other), check=True)
        try:
            wait_until(lambda: not self.kept_above(panel) and self.directly_above(viewer, panel),
                       10, "панель прямо над клиентом без «поверх всех»")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.window_states(viewer, panel)}")
        # The re-checks at once, after 50 and after 250 ms have run by now: the panel only gives
        # the band up. A check that reads the window manager's state before it has carried out
        # the first request asks the same again; nothing else may follow.
        time.sleep(1)
        steps = self.log_lines("панель: порядок окон")[before:]
        self.assertTrue(steps)
        for step in steps:
            self.assertRegex(step, r'step="NoTopmost" front=false', steps)
        self.assertTrue(self.directly_above(viewer, panel))
        self.ui.shot_root("always-on-top-over-the-viewer")
        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        wait_until(lambda: not self.panel_windows(), 30, "окно панели уничтожено")
        xterm.terminate()
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])

    def test_the_panel_stays_directly_above_the_viewer(self):
        app, d, viewer, panel = self.session_with_the_panel_shown()

        # Another program's ordinary window brought up over the stream: the panel leaves the
        # kept-above band and sits between the two.
        xterm, _ = self.ui.popen(["xterm", "-geometry", "80x20+300+250", "-title", "other-program"],
                                 {"DISPLAY": self.ui.display, "PATH": "/usr/bin:/bin"}, "xterm.log",
                                 as_user=False)
        other = self.ui.wait_window("^other-program$", 20)
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(viewer), check=True)
        wait_until(lambda: self.kept_above(panel), 10, "панель над всеми, пока клиент активен")
        before = len(self.log_lines("панель: порядок окон"))
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(other), check=True)
        try:
            wait_until(lambda: self.directly_above(viewer, panel) and
                       self.directly_above(panel, other), 10, "порядок клиент, панель, xterm")
        except AssertionError:
            raise AssertionError(f"стопка {[hex(w) for w in self.stacking()]}: клиент {hex(viewer)}, "
                                 f"панель {hex(panel)}, xterm {hex(other)}; "
                                 f"{self.log_lines('панель: порядок окон')}")
        self.assertFalse(self.kept_above(panel))
        # The decisions at once, after 50 and 250 ms: at most three that change something. Which
        # one comes depends on whether the window manager has raised the xterm when the first
        # check reads the stacking: "After" the xterm, or the kept-above state dropped while the
        # panel is still directly over the viewer; either leaves the band and nothing else.
        steps = self.log_lines("панель: порядок окон")[before:]
        self.assertTrue(steps)
        self.assertLessEqual(len(steps), 3, steps)
        for line in steps:
            self.assertRegex(line, r'step="(After\(\d+\)|NoTopmost)" front=false')
        self.ui.shot_root("xterm-over-the-viewer-panel-between")

        # The viewer brought forward: the panel is kept above again, over both.
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(viewer), check=True)
        wait_until(lambda: self.kept_above(panel), 10, "панель снова над всеми")
        order = self.stacking()
        self.assertGreater(order.index(panel), order.index(viewer))
        self.ui.shot_root("viewer-brought-forward")

        # "Show the stream window" on a minimized viewer: restored and active again. The window
        # manager iconifies the panel with the viewer's window it belongs to, and the panel hides.
        self.ui.xtool("xdotool", "windowminimize", "--sync", str(viewer), check=True)
        self.assertEqual(self.ui.invoke(d, "show_stream_window"), {"ok": True, "value": True})
        try:
            wait_until(lambda: self.mapped(viewer), 20, "клиент развёрнут")
            wait_until(lambda: self.ui.xtool("xdotool", "getactivewindow").strip() == str(viewer),
                       10, "клиент активен")
            # The panel comes back over it as an ordinary window: mapped iconic it would take
            # the viewer's window down with it again.
            wait_until(lambda: self.mapped(panel), 20, "панель снова показана")
            self.assertTrue(self.mapped(viewer))
            self.assertIn("Initial state is Normal State", self.ui.xprop(panel, "WM_HINTS"))
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.window_states(viewer, panel)}")
        self.ui.shot_root("stream-window-shown")

        # One thread keeps the order for the whole process.
        pid = app.pid
        tasks = os.listdir(f"/proc/{pid}/task")
        names = []
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        self.assertEqual(names.count("corvane-panel-z"), 1, names)

        self.assertEqual(self.ui.invoke(d, "disconnect")["value"], True)
        wait_until(lambda: not self.panel_windows(), 30, "окно панели уничтожено")
        xterm.terminate()
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])


if __name__ == "__main__":
    unittest.main()
