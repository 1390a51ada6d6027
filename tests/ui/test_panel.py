"""The session panel's window as a person meets it: a session of the viewer stand-in against a
real host opens the panel window over the viewer's window, the panel page (driven in a second
window of the WebDriver session) starts, slides it in and out and asks for more height, the
theme changes its bar, the viewer's window hiding hides it, and the session's end destroys it."""

import json
import os
import re
import unittest

import test_session
from corvane_ui import UiSession, require_tools, wait_until

PIN = test_session.PIN
# The viewer's window: 1200 × 700 in the middle of the 1600 × 1000 screen.
VIEWER = {"X": 200, "Y": 150, "WIDTH": 1200, "HEIGHT": 700}

# A plain bar in the panel's colours, where the panel's own page will draw its bar.
LABEL_BAR = """
            var bar = document.createElement('div');
            bar.textContent = 'Corvane: панель сеанса';
            bar.style.background = getComputedStyle(document.documentElement)
                .getPropertyValue('--panel-bg') || '#111317';
            bar.style.color = '#e8eaf0';
            bar.style.height = '100%';
            bar.style.boxSizing = 'border-box';
            bar.style.padding = '20px';
            bar.style.border = '2px solid #4f8cff';
            document.getElementById('panel').appendChild(bar);
            document.getElementById('panel').style.height = '100vh';"""

# A bar with the panel's class names: the parts the width rules give up, by name.
FIXTURE_BAR = """
    var panel = document.getElementById('panel');
    panel.textContent = '';
    function part(parent, tag, cls, name, action) {
      var e = document.createElement(tag);
      e.className = cls;
      e.dataset.part = name;
      if (action) e.dataset.action = action;
      if (tag !== 'input') e.textContent = name;
      parent.appendChild(e);
      return e;
    }
    var bar = part(panel, 'div', 'top-panel', 'bar');
    bar.textContent = '';
    var left = part(bar, 'div', 'tp-sec tp-left', 'left');
    left.textContent = '';
    part(left, 'span', 'tp-state', 'state');
    part(left, 'span', 'tp-host', 'host');
    part(left, 'span', 'badge', 'badge');
    part(bar, 'div', 'tp-metrics', 'metrics');
    var actions = part(bar, 'div', 'tp-sec tp-actions', 'actions');
    actions.textContent = '';
    ['monitor', 'ctrl_cmd', 'files', 'scale', 'clipboard', 'move', 'fullscreen', 'quit']
      .forEach(function (a) {
        var b = part(actions, 'button', 'tp-btn', a, a);
        b.textContent = '';
        var icon = document.createElement('span');
        icon.className = 'tp-ic';
        icon.textContent = a.charAt(0).toUpperCase();
        b.appendChild(icon);
        part(b, 'span', 'tp-label', 'label-' + a);
      });
    var volume = part(actions, 'input', 'tp-volume', 'volume');
    volume.type = 'range';
"""
HIDDEN_PARTS = """
    return Array.prototype.filter.call(document.querySelectorAll('[data-part]'), function (e) {
      return getComputedStyle(e).display === 'none';
    }).map(function (e) { return e.dataset.part; }).sort();
"""
LABELS = sorted("label-" + a for a in ("monitor", "ctrl_cmd", "files", "scale", "clipboard",
                                       "move", "fullscreen", "quit"))
NARROW = sorted(["metrics", "state", "host", "badge", "monitor", "volume"] + LABELS)
# Window width → the parts hidden at it.
WIDTHS = [
    (900, []),
    (820, ["metrics"]),
    (560, NARROW),
    (419, sorted(NARROW + ["ctrl_cmd", "files"])),
    (399, sorted(NARROW + ["ctrl_cmd", "files", "scale"])),
    (380, sorted(NARROW + ["ctrl_cmd", "files", "scale"])),
    (359, sorted(NARROW + ["ctrl_cmd", "files", "scale", "clipboard"])),
    (320, sorted(NARROW + ["ctrl_cmd", "files", "scale", "clipboard"])),
]


def start_with_windowed_viewer(test, width, height):
    """A host, a viewer window of `width` × `height` in client.toml, and a driven Corvane: the
    host's address and key, the application."""
    address, key = test.start_host()
    test.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml",
                            f'[client]\npresent = "windowed"\nwindow_width = {width}\n'
                            f'window_height = {height}\n')
    app = test.ui.start(env={"LANGUAGE": "ru"}, driven=True)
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

    def parts_give_way_as_the_viewer_narrows(self, d, viewer, panel, panel_page, main):
        """The panel is as wide as the viewer's window below 1400 px; its width rules hide
        exactly their parts at each width, and moving, full screen and quit always stay."""
        d.switch_to.window(panel_page)
        d.execute_script(FIXTURE_BAR)
        for width, hidden in WIDTHS:
            self.ui.xtool("xdotool", "windowsize", str(viewer), str(width), "700", check=True)
            self.wait_geometry(panel, {"WIDTH": width, "X": 200}, f"панель шириной {width}")
            wait_until(lambda: d.execute_script("return window.innerWidth") == width, 10,
                       f"страница панели шириной {width}")
            self.assertEqual(d.execute_script(HIDDEN_PARTS), hidden, f"ширина {width}")
            self.ui.wait_painted(viewer, 10)
            self.ui.shot_root(f"panel-width-{width}")
        self.ui.xtool("xdotool", "windowsize", str(viewer), "1200", "700", check=True)
        self.wait_geometry(panel, {"WIDTH": 1200}, "панель снова 1200")
        d.switch_to.window(main)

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
        # taskbar entry; the page's stand-in script asks to be shown, so it slides in to 16 px
        # below the viewer window's top, centred, as wide as that window.
        panel = wait_until(self.panel_windows, 30, "окно панели")
        self.assertEqual(len(panel), 1)
        panel = panel[0]
        # The main window carries the application's 64 × 64 icon, the panel none.
        mains = [w for w in self.ui.windows("^Corvane$") if w != panel]
        icon = self.ui.xtool("xprop", "-id", str(mains[0]), "-notype", "32c", "_NET_WM_ICON")
        self.assertRegex(icon, r"_NET_WM_ICON = 64, 64,", icon[:200])
        self.assertIn("not found", self.ui.xprop(panel, "_NET_WM_ICON"))
        info = self.ui.xtool("xwininfo", "-id", str(panel))
        self.assertIn("Depth: 32", info)
        shown = {"X": 200, "Y": 166, "WIDTH": 1200, "HEIGHT": 64}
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

        # The panel page in the driver's second window. Its bar comes with the panel's own
        # page; until then a fixture bar in the panel's colours shows where the window is.
        d.switch_to.new_window("window")
        panel_page = d.current_window_handle
        self.assertEqual(d.execute_script("return location.pathname"), "/panel.html")
        d.execute_script(LABEL_BAR)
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
                         ("a", True, True, 3000))
        self.assertEqual(start["pending"], [], "the page's own call took the queue")
        self.assertIsNone(start["update"])
        self.assertEqual(start["session"]["state"], "connected")

        # More height below the bar, then back; a string is refused by the argument decoding.
        self.assertEqual(self.ui.invoke(d, "panel_extent", {"height": 100}), {"ok": True, "value": None})
        self.wait_geometry(panel, dict(shown, HEIGHT=164), "панель выше на 100")
        self.ui.shot_root("panel-extent-100")
        refused = self.ui.invoke(d, "panel_extent", {"height": "100"})
        self.assertFalse(refused["ok"])
        self.assertIn("invalid args `height`", refused["error"])
        self.ui.invoke(d, "panel_extent", {"height": 0})
        self.wait_geometry(panel, shown, "панель снова 64")

        # Slid out: just above the viewer window, then unmapped; and in again.
        self.ui.invoke(d, "panel_visible", {"visible": False})
        wait_until(lambda: not self.mapped(panel), 10, "панель скрыта")
        self.ui.shot_root("panel-hidden")
        self.ui.invoke(d, "panel_visible", {"visible": True})
        self.wait_geometry(panel, shown, "панель выдвинута снова")
        wait_until(lambda: self.mapped(panel), 10, "панель показана снова")

        # Theme c from the main window: the 40 px bar at once.
        d.switch_to.window(main)
        self.assertEqual(self.ui.invoke(d, "set_theme", {"theme": "c"})["value"], "c")
        self.wait_geometry(panel, dict(shown, HEIGHT=40), "панель темы c")
        self.ui.shot_root("panel-theme-c")
        self.ui.invoke(d, "set_theme", {"theme": "a"})
        self.wait_geometry(panel, shown, "панель темы a")

        self.parts_give_way_as_the_viewer_narrows(d, viewer, panel, panel_page, main)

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


if __name__ == "__main__":
    unittest.main()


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

    def test_the_panel_stays_directly_above_the_viewer(self):
        address, key, app = start_with_windowed_viewer(self, 1000, 600)
        d = app.driver
        answer = self.ui.invoke(d, "connect", {"request": {"address": address, "pin": PIN,
                                                           "fingerprint": key}})
        self.assertTrue(answer["ok"], answer)
        viewer = self.ui.wait_window("^zv-client$", 60)
        panel = wait_until(self.panel_windows, 30, "окно панели")[0]
        wait_until(lambda: self.mapped(panel), 15, "панель показана")
        self.ui.wait_painted(viewer, 30)
        main = d.current_window_handle
        d.switch_to.new_window("window")
        d.execute_script(LABEL_BAR)
        d.switch_to.window(main)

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
        # The decisions at once, after 50 and 250 ms: at most three that change something.
        steps = self.log_lines("панель: порядок окон")[before:]
        self.assertLessEqual(len(steps), 3, steps)
        self.assertTrue(any('step="After(' in line for line in steps), steps)
        self.ui.shot_root("xterm-over-the-viewer-panel-between")

        # The viewer brought forward: the panel is kept above again, over both.
        self.ui.xtool("xdotool", "windowactivate", "--sync", str(viewer), check=True)
        wait_until(lambda: self.kept_above(panel), 10, "панель снова над всеми")
        order = self.stacking()
        self.assertGreater(order.index(panel), order.index(viewer))
        self.ui.shot_root("viewer-brought-forward")

        # "Show the stream window" on a minimized viewer: restored and active again.
        self.ui.xtool("xdotool", "windowminimize", "--sync", str(viewer), check=True)
        self.assertEqual(self.ui.invoke(d, "show_stream_window"), {"ok": True, "value": True})
        wait_until(lambda: self.mapped(viewer), 20, "клиент развёрнут")
        wait_until(lambda: self.ui.xtool("xdotool", "getactivewindow").strip() == str(viewer), 10,
                   "клиент активен")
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
