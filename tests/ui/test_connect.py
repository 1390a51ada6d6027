"""The connect screen as a person uses it, in the real window against a real host and the viewer
stand-in: the form typed and sent with Enter, the new-host question, the session card from
connecting to its outcome with both timers counting in place, "Show the stream window",
Disconnect, "Connect again" and "Open the log"; a favourite named and given a PIN that a later
connect uses from the store; a wrong PIN, a changed host key blocking the host until it is
forgotten, a host that is down, and the finished card counting down and pausing under the
pointer; Connect with the viewer program missing beside Corvane or there but not runnable. A PNG
of every screen visited, in the three themes where the layout differs."""

import contextlib
import os
import re
import shutil
import signal
import tomllib
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from corvane_ui import DrivenWindowTest, free_port, stop_process, wait_until

PIN = "482913"
RECORDER = """#!/bin/sh
# Stands in for the desktop's xdg-open: writes how it was called, one argument a line.
printf '%s\\n' "$#" "$@" > "{out}"
"""


def viewers_of(pid):
    """The pids of the live viewer programs whose parent is `pid` (the page's own WebKit
    processes are its children too)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z" and stat[stat.find("(") + 1:stat.rfind(")")] == "zv-client":
            found.append(int(entry))
    return found


def thread_names(pid):
    """The names of the process's threads (cut to 15 bytes by the system)."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names


class ConnectScreenTest(DrivenWindowTest):
    SESSION = "connect"

    @classmethod
    def prepare(cls):
        # The rendezvous server of the tests, for connecting by ID, and where the relay of the
        # tests is built, that relay for the sessions it brokers.
        cls.rendezvous = None
        cls.relay = None
        program = os.environ.get("ZV_RENDEZVOUS_TEST_BIN")
        relay = os.environ.get("ZV_RELAY_TEST_BIN")
        if program and os.path.exists(program):
            argv = [program, "--listen", "127.0.0.1:0"]
            if relay and os.path.exists(relay):
                key = os.path.join(cls.ui.base, "relay.key")
                with open(key, "wb") as f:
                    f.write(os.urandom(32))
                _, relay_log = cls.ui.popen([relay, "-key-file", key, "-unbound-ms", "120000"],
                                            {"PATH": "/usr/bin:/bin"}, "relay.log", as_user=False)
                bound = wait_until(lambda: re.search(r"listening udp=(\S+) quic=(\S+)", open(relay_log).read()), 20,
                                   "ретранслятор")
                udp, quic = bound.groups()
                cls.relay = udp if quic == "none" else udp + "/" + quic.rsplit(":", 1)[1]
                argv += ["--relay", cls.relay, "--relay-key-file", key]
            server, cls.rendezvous_log = cls.ui.popen(argv, {"PATH": "/usr/bin:/bin"}, "rendezvous.log", as_user=False)
            cls.rendezvous = wait_until(lambda: re.search(r"listening (\S+)", open(cls.rendezvous_log).read()), 20,
                                        "сервер подключения").group(1)
        # The viewer settings ask for a window and name that server; a recording xdg-open for
        # "Open the log".
        cls.ui.write_user_file("XDG_CONFIG_HOME", "zv/client.toml",
                               '[client]\npresent = "windowed"\n' +
                               ('[rendezvous]\nserver = "%s"\n' % cls.rendezvous if cls.rendezvous else ""))
        cls.opened = os.path.join(cls.ui.folders["TMPDIR"], "xdg-open-args.txt")
        stub = cls.ui.user_folder("stub-bin")
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write(RECORDER.format(out=cls.opened))
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        cls.ENV = {"LANGUAGE": "en", "PATH": stub + ":/usr/local/bin:/usr/bin:/bin"}
        cls.identity = os.path.join(cls.ui.base, "host-identity.key")
        cls.host, cls.address, cls.key = cls.ui.start_host(PIN, identity=cls.identity)

    # ---- helpers ----
    def theme(self, letter):
        self.assertTrue(self.ui.invoke(self.d, "set_theme", {"theme": letter})["ok"])
        wait_until(lambda: self.js("return !!document.querySelector('main.v-' + arguments[0])", letter), 10,
                   "тема " + letter)

    def shot3(self, name):
        """The screen in the three themes, back in a."""
        for letter in ("a", "b", "c"):
            self.theme(letter)
            self.ui.shot(self.d, f"{name}-{letter}")
        self.theme("a")

    def row(self, key):
        return f"[data-action='pick'][data-key='{key}']"

    def app_toml(self):
        with open(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml"), "rb") as f:
            return tomllib.load(f)

    def state(self):
        return self.js("var c = document.querySelector('[data-session-card]'); return c && c.getAttribute('data-state');")

    def disconnect(self):
        self.click("[data-session-card] [data-action='disconnect']")
        self.wait_for("[data-session-card][data-state='closed']", "сеанс закрыт", 30)

    def counts_in_place(self, selector):
        """The text of `selector` changes while the element stays (a redraw, as the host list
        read again on connecting, starts the watch anew)."""
        wait_until(lambda: self.js("""
            var now = document.querySelector(arguments[0]);
            if (!window.__held || !window.__held.isConnected || window.__held !== now) {
              window.__held = now; window.__was = now && now.textContent; return false; }
            return now.textContent !== window.__was;""", selector), 10, "счёт на месте " + selector)

    def connect_trusting(self, address):
        """Connects by address with the PIN (Enter in its field), trusting the new host's key."""
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", address)
        self.type_into("[data-pin]", PIN)
        self.press("[data-pin]", Keys.ENTER)
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
        self.click("[data-action='trust-accept']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено")

    def upper(self, a, b):
        """Which of the two top-level windows lies higher (xwininfo lists the root's children
        from the top down)."""
        out = self.ui.xtool("xwininfo", "-root", "-children")
        order = [int(w, 16) for w in re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M)]
        known = [w for w in order if w in (a, b)]
        return known[0] if len(known) == 2 else None

    def dismiss(self):
        self.click("[data-session-card] [data-action='session-dismiss']")
        wait_until(lambda: not self.present("[data-session-card]"), 10, "карточка закрыта")

    def start_from(self, program, name, **env):
        """Another Corvane, from the copy in `program`, beside the class's one (an instance folder
        of its own), driven as self.d in this test; waits for its connect screen."""
        app = self.ui.start(driven=True, program_dir=program,
                            env=dict(self.ENV, XDG_RUNTIME_DIR=self.ui.user_folder(name + "-run", 0o700), **env))
        self.addCleanup(app.kill)
        self.d = app.driver
        self.wait_for("[data-connect-screen]", "экран подключения", 20)
        return app

    def send_by_address(self, address):
        """Fills the form by address with the PIN and presses its Connect."""
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", address)
        self.type_into("[data-pin]", PIN)
        self.click("[data-connect-form] [data-action='connect']")

    # ---- tests ----
    def test_1_idle(self):
        self.wait_for("[data-connect-screen]", "экран подключения", 20)
        self.assertEqual(self.text("[data-status]"), "Not connected")
        self.assertEqual(self.text("[data-hosts-empty]"), "No known hosts yet: a host appears here after the first connection.")
        self.shot3("idle")

    def test_2_by_address_a_new_host_to_its_disconnect(self):
        self.click("[data-mode='address']")
        self.type_into("[data-field='address']", self.address)
        self.type_into("[data-pin]", PIN)
        self.assertEqual(self.js("return document.querySelectorAll('[data-pin-dots] i.f').length"), 6)
        self.press("[data-pin]", Keys.ENTER)
        # A host never seen before: the new-host question over the screen.
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
        self.assertEqual(self.text("[data-trust-dialog] [data-fp]"), self.key)
        self.ui.shot(self.d, "new-host-question")
        self.click("[data-action='trust-accept']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено")
        self.assertIn("PIN entered", self.text("[data-form-collapsed]"))
        self.assertFalse(self.present("[data-connect-form]"))
        self.assertIn(self.address, self.text("[data-session-card] .sess-head"))
        # The connected time counts in the element the card drew.
        self.counts_in_place("[data-timer]")
        self.shot3("connected-by-address")
        self.ui.shot_root("connected-desktop")
        # "Show the stream window": the viewer's window, under the main window that has the
        # focus (as after working in it), comes to the top with the focus.
        viewer = self.ui.wait_window("^zv-client$", 60)
        main = self.ui.wait_window("^Corvane$", 20)
        self.ui.xtool("xdotool", "windowraise", str(main), check=True)
        self.ui.xtool("xdotool", "windowfocus", "--sync", str(main), check=True)
        wait_until(lambda: self.upper(main, viewer) == main, 10, "главное окно над окном потока")
        self.ui.shot_root("stream-window-under-the-main-window")
        self.click("[data-action='show-stream']")
        try:
            wait_until(lambda: self.ui.xtool("xdotool", "getwindowfocus").strip() == str(viewer), 10,
                       "фокус у окна потока")
            wait_until(lambda: self.upper(main, viewer) == viewer, 10, "окно потока наверху")
        except AssertionError as e:
            raise AssertionError(f"{e}: {self.text('[data-session-card]')}") from None
        self.assertIsNone(self.ui.call(self.d, "setTimeout(function () { done(null); }, 300);"))
        self.assertNotIn("not found", self.text("[data-session-card]"))
        self.assertEqual(self.ui.invoke(self.d, "show_stream_window"), {"ok": True, "value": True})
        self.ui.shot_root("show-stream-window")
        self.ui.shot(self.d, "show-stream-window-card")

        self.disconnect()
        self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "clean")
        self.assertNotIn("(code", self.text("[data-exit]"))
        self.assertEqual(self.text("[data-session-card] [data-action='connect']"), "Connect again")
        self.assertEqual(self.text("[data-status]"), "")
        self.assertTrue(self.present(self.row(self.address) + " [data-host-changed]") is False)
        self.shot3("closed-clean")
        self.click("[data-action='open-logs']")
        wait_until(lambda: os.path.exists(self.opened), 10, "вызов xdg-open")
        with open(self.opened) as f:
            self.assertTrue(f.read().startswith("1\n"))
        self.dismiss()

    def test_3_a_favourite_with_a_saved_pin(self):
        self.wait_for(self.row(self.address), "строка хоста")
        self.click(self.row(self.address) + " [data-action='fav-toggle']")
        self.wait_for(self.row(self.address) + ".fav [data-action='fav-edit']", "избранное")
        self.click(self.row(self.address) + " [data-action='fav-edit']")
        self.wait_for("[data-fav-dialog]", "диалог избранного")
        self.type_into("[data-fav-name]", "Office <img src=x onerror=alert(1)>")
        self.type_into("[data-fav-pin]", PIN)
        self.ui.shot(self.d, "favourite-dialog")
        self.click("[data-action='fav-save']")
        wait_until(lambda: not self.present("[data-fav-dialog]"), 20, "диалог закрыт")
        fav = self.app_toml()["favorites"][0]
        self.assertEqual(fav["name"], "Office <img src=x onerror=alert(1)>"[:40])
        self.assertTrue(fav["pin_store"].startswith("dpapi:"), fav)
        with open(os.path.join(self.ui.folders["XDG_CONFIG_HOME"], "zv", "app.toml")) as f:
            self.assertNotIn(PIN, f.read(), "app.toml holds only the protected text")
        self.assertTrue(self.present(self.row(self.address) + " [data-pin-saved]"))
        self.assertEqual(self.text(self.row(self.address) + " .host-name"), fav["name"])
        self.assertFalse(self.present(".host-name img"))
        self.click(self.row(self.address))
        # The PIN typed earlier goes: an empty field means the stored PIN.
        self.press("[data-pin]", Keys.BACKSPACE * 6)
        wait_until(lambda: self.js("return document.querySelector('[data-pin]').value") == "", 10, "поле PIN пусто")
        self.assertEqual(self.js("return document.querySelectorAll('[data-pin-dots] i.f').length"), 0)
        self.assertEqual(self.js("return document.querySelector('[data-pin]').placeholder"), "saved")
        self.assertTrue(self.present("[data-pin][data-pin-from-store]"))
        self.shot3("favourite-pin-saved")
        # Connect with the field empty: the stored PIN lets the viewer in.
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено с сохранённым PIN")
        self.assertIn("(the form is unavailable during a session)", self.text("[data-form-collapsed]"))
        self.ui.shot(self.d, "connected-with-the-saved-pin")
        self.disconnect()
        self.dismiss()

    def test_4_a_wrong_pin(self):
        self.click("[data-action='pin-eye']")
        self.click(self.row(self.address))
        self.type_into("[data-pin]", "000000")
        self.assertEqual(self.js("return document.querySelector('[data-pin]').type"), "text")
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-exit='bad_pin']", "неверный PIN")
        self.assertRegex(self.text("[data-exit]"), r"\(code \d+\)")
        self.shot3("closed-bad-pin")
        self.dismiss()

    def test_5_a_changed_key_blocks_the_host_until_it_is_forgotten(self):
        # Another host with another identity on the same address.
        stop_process(self.host)
        other, address, key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "other.key"),
                                                 listen=self.address)
        self.addCleanup(stop_process, other)
        self.assertEqual(address, self.address)
        self.assertNotEqual(key, self.key)
        self.click(self.row(self.address))
        self.type_into("[data-pin]", PIN)
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-fp-changed]", "предупреждение о смене ключа")
        self.wait_for(self.row(self.address) + " [data-host-changed]", "строка помечена")
        self.assertTrue(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
        self.assertEqual(self.js("return document.querySelectorAll('[data-fp-changed]').length"), 1,
                         "the finished card does not repeat the warning")
        self.shot3("changed-key-blocked")
        # Forgetting the host (its favourite, name and saved PIN with it) asks first.
        self.click(self.row(self.address) + " [data-action='forget']")
        self.wait_for("[data-confirm-dialog][data-confirm='forget-host']", "вопрос о забывании")
        self.click("[data-confirm-dialog] [data-action='confirm-ok']")
        wait_until(lambda: not self.present(self.row(self.address)), 10, "хост забыт")
        # The host is no longer blocked: the warning leaves the form for the finished card.
        self.assertFalse(self.present("[data-connect-form] [data-fp-changed]"))
        self.assertFalse(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
        self.assertTrue(self.present("[data-session-card] [data-fp-changed]"))
        self.ui.shot(self.d, "changed-key-forgotten")
        stop_process(other)
        self.dismiss()

    def test_6_a_host_that_is_down_and_the_countdown_of_its_card(self):
        # By address nothing answers: the network outcome.
        self.type_into("[data-field='address']", self.address)
        self.type_into("[data-pin]", PIN)
        self.press("[data-pin]", Keys.ENTER)
        wait_until(lambda: self.state() == "closed", 90, "сеанс закрыт")
        self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "network")
        self.ui.shot(self.d, "closed-network")
        self.dismiss()
        # By ID the rendezvous server says the host is not online.
        if not self.rendezvous:
            self.skipTest("нет сервера подключения (ZV_RENDEZVOUS_TEST_BIN)")
        self.click("[data-mode='id']")
        self.assertIn(self.rendezvous, self.text("[data-server-line]"))
        self.type_into("[data-field='id']", "123456789")
        self.type_into("[data-pin]", PIN)
        self.press("[data-field='id']", Keys.ENTER)
        self.wait_for("[data-exit='host_offline']", "хост не в сети", 60)
        self.assertRegex(self.text("[data-exit]"), r"\(code \d+\)")
        self.ui.shot(self.d, "closed-host-offline")
        count = lambda: int(self.text("[data-autoclose-count]"))  # noqa: E731
        first = count()
        self.assertLessEqual(first, 60)
        wait_until(lambda: count() < first, 5, "обратный отсчёт")
        # Pointing at the card holds the count; leaving resumes it from the same second.
        ActionChains(self.d).move_to_element(self.find("[data-session-card]")).perform()
        held = count()
        self.assertIsNone(self.ui.call(self.d, "setTimeout(function () { done(null); }, 2500);"))
        self.assertIn(count(), (held, held - 1))
        held = count()
        ActionChains(self.d).move_to_element(self.find(".conn-side")).perform()
        wait_until(lambda: count() == held - 1, 5, "отсчёт продолжился")
        self.ui.shot(self.d, "countdown-resumed")
        self.dismiss()

    def test_7_a_paused_host_stalls_the_session_and_one_that_ends_closes_it(self):
        host, address, key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "third.key"))
        self.addCleanup(stop_process, host)
        self.connect_trusting(address)
        # Paused: nothing comes from the host; the card says so and counts the stalled time.
        os.kill(host.pid, signal.SIGSTOP)
        try:
            self.wait_for("[data-session-card][data-state='stalled']", "сеанс замер", 60)
            self.assertIn("Nothing is received from the host", self.text("[data-stalled-note]"))
            self.counts_in_place("[data-stalled]")
            self.ui.shot(self.d, "stalled")
        finally:
            os.kill(host.pid, signal.SIGCONT)
        self.wait_for("[data-session-card][data-state='connected']", "сеанс ожил", 60)
        # The host program ends: the viewer reports the host's close in its own words, with its code.
        stop_process(host)
        wait_until(lambda: self.state() == "closed", 60, "сеанс закрыт")
        self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "other")
        self.assertIn("host shutdown", self.text("[data-exit]"))
        self.assertRegex(self.text("[data-exit]"), r"\(code \d+\)")
        self.assertTrue(self.present("[data-session-card] .sess-head .dot.err"))
        self.ui.shot(self.d, "closed-host-ended")
        self.dismiss()

    def test_8_a_given_key_that_differs_from_the_recorded_one_is_asked_about(self):
        # A host the journal knows by its first key; then another key on its address, and that
        # key given with the connect: the question over the screen.
        first_key = os.path.join(self.ui.base, "fourth.key")
        host, address, key = self.ui.start_host(PIN, identity=first_key)
        self.connect_trusting(address)
        self.disconnect()
        self.dismiss()
        stop_process(host)
        other, same, new_key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "fifth.key"),
                                                  listen=address)
        self.addCleanup(stop_process, other)
        self.assertEqual(same, address)
        self.assertNotEqual(new_key, key)

        def ask():
            self.click(self.row(address))
            if not self.present("[data-field='fingerprint']"):
                self.click("[data-action='fp-open']")
            self.type_into("[data-field='fingerprint']", new_key)
            self.type_into("[data-pin]", PIN)
            self.click("[data-connect-form] [data-action='connect']")
            self.wait_for("[data-replace-dialog]", "вопрос о замене ключа", 30)

        # Escape keeps the recorded key, and so does Enter on the default button.
        ask()
        self.ui.shot(self.d, "replace-question")
        self.assertTrue(self.js("return document.activeElement && document.activeElement.hasAttribute('data-replace-default')"))
        self.press("[data-replace-default]", Keys.ESCAPE)
        wait_until(lambda: not self.present("[data-replace-dialog]"), 10, "вопрос закрыт")
        self.assertFalse(self.present("[data-session-card][data-state='connected']"))
        ask()
        self.press("[data-replace-default]", Keys.ENTER)
        wait_until(lambda: not self.present("[data-replace-dialog]"), 10, "вопрос закрыт")
        self.assertFalse(self.present("[data-session-card][data-state='connected']"))
        # The danger button replaces it and connects with the new key.
        ask()
        self.click("[data-replace-dialog] [data-action='replace-accept']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено с новым ключом")
        self.ui.shot(self.d, "replace-accepted-connected")
        self.disconnect()
        self.ui.shot(self.d, "replace-accepted-closed")
        self.dismiss()
        # The journal holds the new key: the same connect again asks nothing.
        self.click(self.row(address))
        self.type_into("[data-pin]", PIN)
        self.click("[data-connect-form] [data-action='connect']")
        self.wait_for("[data-session-card][data-state='connected']", "подключено без вопроса")
        self.assertFalse(self.present("[data-replace-dialog]"))
        self.disconnect()
        self.dismiss()
        stop_process(other)

    def test_9b_connect_without_a_viewer_program_that_starts(self):
        # A person's installation that lost its viewer program, or has one that cannot be run: a
        # second Corvane (its own instance folder) from a copy of the program beside it.
        cases = [
            # name, the mode of the file at binaries/zv-client (None: no file), the session's state after
            ("viewer-absent", None, "idle"),
            ("viewer-not-executable", 0o644, "closed"),
        ]
        address = "127.0.0.1:%d" % free_port()
        for name, mode, after in cases:
            with self.subTest(name):
                program = os.path.join(self.ui.base, name)
                self.ui.copy_program(self.ui.app_dir, program)
                viewer = os.path.join(program, "binaries", "zv-client")
                os.unlink(viewer)  # the copy may be a link to the build's own file
                if mode is not None:
                    shutil.copyfile(os.path.join(self.ui.app_dir, "binaries", "zv-client"), viewer)
                    os.chmod(viewer, mode)
                app = self.start_from(program, name)
                self.send_by_address(address)
                if mode is None:
                    # Nothing can start: the form says why where its status stands, and no card.
                    wait_until(lambda: self.text("[data-status]") != "Not connected", 20, "ответ на подключение")
                    self.assertEqual(self.text("[data-status]"),
                                     "The viewer program zv-client was not found next to Corvane")
                    self.assertTrue(self.present("[data-connect-screen] .conn-status.err"))
                    self.assertFalse(self.present("[data-session-card]"))
                else:
                    # The start itself failed: the finished card names the system's reason.
                    self.wait_for("[data-session-card] [data-exit='spawn']", "карточка неудачного запуска", 20)
                    self.assertIn("Could not start zv-client: Permission denied", self.text("[data-session-card]"))
                    self.assertIn("must lie next to Corvane", self.text("[data-session-card]"))
                    # "Connect again" meets the same: one card, still nothing running.
                    self.click("[data-session-card] [data-action='connect']")
                    self.wait_for("[data-session-card] [data-exit='spawn']", "карточка после повтора", 20)
                    self.assertEqual(self.count("[data-session-card]"), 1)
                # The form keeps what was typed and stays usable; the session is not running.
                self.assertTrue(self.present("[data-connect-form]"))
                self.assertEqual(self.js("return document.querySelector('[data-field=address]').value"), address)
                self.assertFalse(self.js("return document.querySelector('[data-connect-form] [data-action=connect]').disabled"))
                self.assertEqual(self.ui.invoke(self.d, "session_status")["value"]["state"], after)
                self.assertEqual(viewers_of(app.pid), [], "no viewer process is left")
                threads = thread_names(app.pid)
                self.assertFalse([t for t in threads if t.startswith(("zv-client-shell", "corvane-session"))], threads)
                self.shot3(name)
                app.terminate()
                self.assertEqual(app.wait(60), 0, app.output()[-6000:])
        del self.d

    def test_9c_the_new_host_question_accepted_after_the_viewer_program_went(self):
        # The question comes from the viewer's first run; the program is gone when the person
        # accepts: nothing starts and the person is told why, with the question still there.
        program = os.path.join(self.ui.base, "viewer-gone")
        self.ui.copy_program(self.ui.app_dir, program)
        host, address, key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "gone.key"))
        self.addCleanup(stop_process, host)
        app = self.start_from(program, "viewer-gone", XDG_DATA_HOME=self.ui.user_folder("viewer-gone-data"))
        self.send_by_address(address)
        self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
        wait_until(lambda: viewers_of(app.pid) == [], 20, "первый запуск программы просмотра закончился")
        os.unlink(os.path.join(program, "binaries", "zv-client"))
        self.click("[data-action='trust-accept']")
        self.wait_for("[data-trust-dialog] [data-trust-error]", "причина в вопросе", 20)
        self.assertEqual(self.text("[data-trust-error]"), "The viewer program zv-client was not found next to Corvane")
        self.assertEqual(self.ui.invoke(self.d, "session_status")["value"]["trust"], key)
        self.assertEqual(viewers_of(app.pid), [])
        self.shot3("question-accepted-viewer-gone")
        # Declining needs no viewer program: the question goes, and its reason with it.
        self.click("[data-action='trust-cancel']")
        wait_until(lambda: not self.present("[data-trust-dialog]"), 20, "вопрос закрыт")
        self.assertFalse(self.present("[data-trust-error]"))
        self.ui.shot(self.d, "question-declined-viewer-gone")
        app.terminate()
        self.assertEqual(app.wait(60), 0, app.output()[-6000:])
        del self.d

    def test_9_by_id_through_the_rendezvous_server_and_its_relay(self):
        if not self.rendezvous or not self.relay:
            self.skipTest("нет сервера подключения или ретранслятора (ZV_RENDEZVOUS_TEST_BIN, ZV_RELAY_TEST_BIN)")
        host, _, key = self.ui.start_host(PIN, identity=os.path.join(self.ui.base, "by-id.key"), env={
            "ZV_RENDEZVOUS_ENABLED": "true", "ZV_RENDEZVOUS_SERVER": self.rendezvous})

        def registered():
            with open(self.rendezvous_log, errors="replace") as f:
                found = re.findall(r"request kind=register device_id=([0-9]{9})", f.read())
            return found[-1] if found else None
        device = wait_until(registered, 60, "хост записан на сервере подключения")
        try:
            self.click("[data-mode='id']")
            self.type_into("[data-field='id']", device)
            self.type_into("[data-pin]", PIN)
            self.press("[data-pin]", Keys.ENTER)
            self.wait_for("[data-trust-dialog]", "вопрос о новом хосте")
            self.assertEqual(self.text("[data-trust-dialog] [data-fp]"), key)
            self.click("[data-action='trust-accept']")
            self.wait_for("[data-session-card][data-state='connected']", "подключено по ID", 90)
            self.assertIn("via relay", self.text("[data-session-card] .sess-head"))
            self.assertIn(device, self.text("[data-session-card] .sess-head"))
            self.shot3("connected-by-id")
            self.disconnect()
            self.assertEqual(self.js("return document.querySelector('[data-exit]').getAttribute('data-exit')"), "clean")
            # The host is known by its ID now, with the key the question showed.
            self.assertTrue(self.present(self.row("id:" + device)), self.text("[data-hosts]"))
            self.shot3("closed-by-id")
            self.dismiss()
        finally:
            stop_process(host)


if __name__ == "__main__":
    unittest.main()
