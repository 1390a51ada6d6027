// The viewer stand-in driven the way the desktop application drives it, against real hosts on
// an Xvfb desktop, its own window on a second Xvfb: the host-key journal and its exits, the
// commands that reach the host (sound, displays, resolution, files) and the window, the PIN's
// refusals up to the lockout and a weak PIN protection, the host's user disconnecting it
// through the app-host's control lines, and a host found by its ID through the test
// rendezvous server and relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "../../zv-rendezvous/tests/test_server.hpp"
#include "e2e_rig.hpp"
#include "standin_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/testing/app_host_lock.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/relay_child.hpp"
#include "zv/testing/service_table.hpp"

namespace zv::standin::testing {
namespace {

using zv::e2e::Desktop;
using zv::e2e::Host;

// The viewer's own screen, bigger than its framed window (1280 x 720 by default).
constexpr std::uint32_t kViewerWidth = 1600, kViewerHeight = 900;

std::string journal_with(const std::string& key, const std::string& fingerprint) {
  return "# the viewer's journal\n[hosts]\n\"" + key + "\" = \"" + fingerprint + "\"\n";
}

// Another key than the host's: the same fingerprint with its last group changed.
std::string other_key(const std::string& fp) {
  std::string k = fp;
  k.back() = k.back() == '0' ? '1' : '0';
  return k;
}

std::string nlohmann_json_array(const std::vector<std::string>& paths) {
  return nlohmann::json(paths).dump();
}

std::string read_journal_text(const fs::path& home) {
  return zv::testing::read_or_empty(home / ".config" / "zv" / "known_hosts.toml");
}

class StandinDriven : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    viewer_x_ = zv::testing::Xvfb::start({.width = kViewerWidth, .height = kViewerHeight});
    ASSERT_TRUE(viewer_x_) << "the viewer's Xvfb did not start";
  }
  std::string viewer_display() const { return viewer_x_->display(); }
  fs::path home(const std::string& name) const { return dir_.path() / name; }
  // A stand-in against `host` with `more` arguments after --connect.
  std::unique_ptr<StandIn> view(const fs::path& home, const Host& host,
                                std::vector<std::string> more,
                                std::optional<std::string> pin = std::string(kE2ePin),
                                std::vector<std::string> env = {}) {
    std::vector<std::string> args{"--connect", host.child.listen()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<StandIn>(home, args, viewer_display(), std::move(pin), std::move(env));
  }

  zv::testing::TempDir dir_;
  std::optional<zv::testing::Xvfb> viewer_x_;
};

TEST_F(StandinDriven, TheJournalDecidesTheHostKeyAndAQuitEndsTheSession) {
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  const std::string fp = host.child.fingerprint();
  const std::string key = host.child.listen();

  // No journal, no key: the key is printed for the user to confirm, and the viewer leaves.
  {
    const auto h = home("new");
    auto v = view(h, host, {"--non-interactive", "--shell", "--present", "windowed"});
    EXPECT_EQ(v->finish(), 10) << v->story();
    ASSERT_GE(v->lines().size(), 3u) << v->story();
    EXPECT_EQ(v->lines()[0], "CONTRACT=2");
    EXPECT_EQ(v->lines()[1], "STATUS=connecting");
    EXPECT_TRUE(v->printed("FINGERPRINT=" + fp)) << v->story();
    EXPECT_EQ(v->lines().back(), "STATUS=closed");
    EXPECT_EQ(read_journal_text(h), "");
  }

  // The confirmed key: the whole session's lines, the key recorded, the window with the
  // host's picture, and "quit".
  const auto known = home("known");
  {
    auto v = view(known, host,
                  {"--fingerprint", fp, "--non-interactive", "--shell", "--present", "windowed",
                   "--csv", (known / "csv").string()});
    ASSERT_TRUE(v->wait_line("STATUS=connected", 30s)) << v->story() << host.child.output();
    EXPECT_TRUE(v->wait_line("SESSION width=320 height=240 ", 5s)) << v->story();
    const auto window = v->wait_match("^WINDOW .*state=shown", 10s);
    ASSERT_TRUE(window) << v->story();
    EXPECT_TRUE(v->wait_line("TELEMETRY window_ms=", 5s)) << v->story();
    EXPECT_TRUE(v->wait_line("DISPLAYS generation=", 1s)) << v->story();
    // The window: its id is an X window of this display that carries the viewer's pid.
    const std::string hwnd = item(*window, "hwnd");
    zv::testing::ChildProcess::Options opt;
    opt.env = {"DISPLAY=" + viewer_display()};
    opt.pipes = true;
    auto pid = zv::testing::ChildProcess::spawn(
        {"xdotool", "getwindowpid", std::to_string(std::stoull(hwnd, nullptr, 16))}, opt);
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->read_line(10s), std::to_string(v->pid()));
    // The PIN left no trace in the environment the system shows for the process.
    const std::string environ =
        zv::testing::read_file("/proc/" + std::to_string(v->pid()) + "/environ");
    EXPECT_EQ(environ.find(kE2ePin), std::string::npos);
    EXPECT_NE(environ.find("ZV_CLIENT_PIN="), std::string::npos) << "overwritten, not the block";
    // The picture: the framed window (1280 x 720, in the middle of the screen) shows the
    // host's clock scene scaled to fit.
    std::this_thread::sleep_for(1s);
    const fs::path png = fs::path(ZV_STANDIN_SCREENS) / "standin-window.png";
    const auto colours = save_screen(viewer_display(), png, {160, 90, 1280, 720});
    EXPECT_GT(colours, 4u) << "the window shows no picture: " << png;
    // The pointer at the window's top edge, moving, and the overlay key over it.
    ASSERT_EQ(viewer_x_->run({"xdotool", "mousemove", "800", "91"}), 0);
    EXPECT_TRUE(v->wait_line("UI edge", 5s)) << v->story();
    EXPECT_TRUE(v->wait_line("UI activity", 5s)) << v->story();
    ASSERT_EQ(viewer_x_->run({"xdotool", "key", "--window",
                              std::to_string(std::stoull(hwnd, nullptr, 16)), "F1"}),
              0);
    EXPECT_TRUE(v->wait_line("UI panel_toggle", 5s)) << v->story();
    // "window move": the window follows the pointer while its button is held.
    ASSERT_EQ(viewer_x_->run({"xdotool", "mousemove", "800", "400", "mousedown", "1"}), 0);
    ASSERT_TRUE(v->send("window move 800 400"));
    EXPECT_TRUE(v->wait_line("ACK window value=move", 5s)) << v->story();
    ASSERT_EQ(viewer_x_->run({"xdotool", "mousemove", "900", "450"}), 0);
    EXPECT_TRUE(v->wait_match("^WINDOW .*rect=260,140,1280,720 ", 5s)) << v->story();
    ASSERT_EQ(viewer_x_->run({"xdotool", "mouseup", "1", "mousemove", "950", "500"}), 0);
    // A malformed line is refused, not an end.
    ASSERT_TRUE(v->send("no such command"));
    EXPECT_TRUE(v->wait_line("NAK reason=unknown cmd=no", 5s)) << v->story();
    ASSERT_TRUE(v->send("window minimize"));
    EXPECT_TRUE(v->wait_line("ACK window value=minimize", 5s)) << v->story();
    EXPECT_TRUE(v->wait_match("^WINDOW .*state=minimized", 5s)) << v->story();
    ASSERT_TRUE(v->send("quit"));
    EXPECT_EQ(v->finish(), 0) << v->story();
    EXPECT_EQ(v->lines().back(), "STATUS=closed");
    EXPECT_EQ(v->error_line(), "") << v->story();
    const std::string journal = read_journal_text(known);
    EXPECT_NE(journal.find("\"" + key + "\" = \"" + fp + "\""), std::string::npos) << journal;
    // One CSV row per decoded frame.
    const auto rows = zv::testing::read_csv_rows(known / "csv" / "frames.csv");
    EXPECT_GT(rows.size(), 5u);
  }

  // A stale record: refused with both keys, and connected once the user agreed to replace it.
  {
    const auto h = home("stale");
    const std::string old = other_key(fp);
    fs::create_directories(h / ".config" / "zv");
    zv::testing::write_file(h / ".config" / "zv" / "known_hosts.toml", journal_with(key, old));
    auto refused = view(h, host, {"--non-interactive", "--shell"});
    EXPECT_EQ(refused->finish(), 14) << refused->story();
    EXPECT_TRUE(refused->printed("FINGERPRINT_CHANGED expected=" + old + " observed=" + fp))
        << refused->story();
    EXPECT_TRUE(refused->error_line().starts_with("Error: Отпечаток не совпадает"))
        << refused->story();
    EXPECT_NE(read_journal_text(h).find(old), std::string::npos);

    auto replaced = view(h, host,
                         {"--fingerprint", fp, "--non-interactive", "--replace-fingerprint", old,
                          "--shell", "--present", "borderless"});
    ASSERT_TRUE(replaced->wait_line("STATUS=connected", 30s)) << replaced->story();
    EXPECT_TRUE(replaced->wait_match("^WINDOW .*rect=0,0,1600,900 .*mode=borderless", 10s))
        << replaced->story();
    replaced->close_input();  // the application went away: the viewer leaves too
    EXPECT_EQ(replaced->finish(), 0) << replaced->story();
    const std::string journal = read_journal_text(h);
    EXPECT_NE(journal.find("# the viewer's journal"), std::string::npos) << journal;
    EXPECT_NE(journal.find(fp), std::string::npos) << journal;
    EXPECT_EQ(journal.find(old), std::string::npos) << journal;
  }

  // An older viewer refuses the desktop application's --shell.
  {
    auto v = view(home("old"), host, {"--fingerprint", fp, "--non-interactive", "--shell"},
                  std::string(kE2ePin), {"ZV_TEST_CLIENT_OLD=1"});
    EXPECT_EQ(v->finish(), 2) << v->story();
    const auto err = v->err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front(), "error: unexpected argument '--shell' found");
  }
}

// The knobs other tests set through the application's environment: the record of what the
// viewer was given, a script of commands, a hosted panel's calls, a flood line, an older
// contract, no window, a viewer that ignores "quit" or stops reading, and pipes held open
// after the exit.
TEST_F(StandinDriven, TestKnobsChangeTheViewerAsTheyPromise) {
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  const std::vector<std::string> pinned{"--fingerprint", host.child.fingerprint(),
                                        "--non-interactive", "--shell"};
  {
    const auto h = home("knobs");
    const fs::path record = h / "record.txt", script = h / "script.txt", panel = h / "panel.txt";
    fs::create_directories(h);
    zv::testing::write_file(script, "volume 30\nwait 100\nscale stretch\n");
    zv::testing::write_file(panel, "audio\nminimize\n");
    auto v =
        view(h, host, pinned, std::string(kE2ePin),
             {"ZV_TEST_CLIENT_RECORD=" + record.string(),
              "ZV_TEST_CLIENT_SCRIPT=" + script.string(), "ZV_TEST_CLIENT_PANEL=" + panel.string(),
              "ZV_TEST_CLIENT_FLOOD=5000", "ZV_TEST_CLIENT_CONTRACT=1", "ZV_TEST_CLIENT_WINDOW=0"});
    ASSERT_TRUE(v->send("ui_text files.drop_hint Перетащите файлы сюда"));
    ASSERT_TRUE(v->wait_line("STATUS=connected", 30s)) << v->story();
    EXPECT_EQ(v->lines()[0], "CONTRACT=1");
    EXPECT_EQ(v->lines()[1], std::string(5000, 'x'));
    EXPECT_TRUE(v->wait_line("ACK volume value=30", 5s)) << v->story();
    EXPECT_TRUE(v->wait_line("ACK scale value=stretch", 5s)) << v->story();
    // The hosted panel: ready first, then one call per action, each after the last answer.
    EXPECT_TRUE(v->wait_line("PANEL 1 panel_ready {}", 5s)) << v->story();
    EXPECT_FALSE(v->wait_line("PANEL 2 ", 500ms)) << "no call before the answer";
    ASSERT_TRUE(v->send(R"(panel reply 1 ok {"session":{}})"));
    EXPECT_TRUE(v->wait_line(R"(PANEL 2 panel_action {"action":"audio"})", 5s)) << v->story();
    ASSERT_TRUE(v->send("panel reply 2 ok true"));
    EXPECT_TRUE(v->wait_line(R"(PANEL 3 panel_action {"action":"minimize"})", 5s)) << v->story();
    ASSERT_TRUE(v->send("panel reply 3 ok false"));
    EXPECT_FALSE(v->printed("WINDOW ")) << v->story();
    ASSERT_TRUE(v->send("quit"));
    EXPECT_EQ(v->finish(), 0) << v->story();
    const std::string r = zv::testing::read_or_empty(record);
    EXPECT_NE(r.find(" argv [\"--connect\",\"" + host.child.listen() + "\","), std::string::npos)
        << r;
    EXPECT_NE(r.find(" pin present\n"), std::string::npos) << r;
    EXPECT_EQ(r.find(kE2ePin), std::string::npos) << r;
    EXPECT_TRUE(std::regex_search(
        r, std::regex("\\n[0-9]+ stdin ui_text files.drop_hint Перетащите файлы сюда\\n")))
        << r;
    EXPECT_NE(r.find(" script volume 30\n"), std::string::npos) << r;
    EXPECT_NE(r.find(" stdin panel reply 2 ok true\n"), std::string::npos) << r;
    EXPECT_NE(r.find(" stdin quit\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with(" exit 0\n")) << r;
  }
  // "quit" and the end of the input are ignored; a viewer that stops reading takes no command.
  {
    auto v = view(home("stubborn"), host, pinned, std::string(kE2ePin),
                  {"ZV_TEST_CLIENT_IGNORE_QUIT=1"});
    ASSERT_TRUE(v->wait_line("STATUS=connected", 30s)) << v->story();
    ASSERT_TRUE(v->send("quit"));
    v->close_input();
    EXPECT_FALSE(v->wait_line("STATUS=closed", 2s)) << v->story();
  }
  {
    // The same viewer key as the one before: its session replaces the one left behind.
    auto v = view(home("stubborn"), host, pinned, std::string(kE2ePin),
                  {"ZV_TEST_CLIENT_STOP_READING=1"});
    ASSERT_TRUE(v->wait_line("STATUS=connected", 30s)) << v->story();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(v->send("volume 10"));
    EXPECT_FALSE(v->wait_line("ACK volume", 1s)) << v->story();
  }
  // A child keeps standard output open after the viewer's own exit.
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::setenv("ZV_TEST_CLIENT_HOLD_PIPES", "1500", 1);
      ::execl(ZV_CLIENT_BIN, ZV_CLIENT_BIN, "--bogus", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const auto exited = std::chrono::steady_clock::now();
    pollfd p{fds[0], POLLIN, 0};
    char buf[64];
    while (::poll(&p, 1, 5000) > 0 && ::read(fds[0], buf, sizeof buf) > 0) {
    }
    EXPECT_GE(std::chrono::steady_clock::now() - exited, 1200ms);
    ::close(fds[0]);
  }
}

TEST_F(StandinDriven, CommandsReachTheHostAndItsAnswersComeBack) {
  zv::audio::testing::PulseDaemon daemon;
  std::optional<zv::testing::ChildProcess> player;
  const bool sound = zv::audio::testing::PulseDaemon::available() &&
                     zv::testing::have_program("sox") && daemon.start();
  if (sound) {
    const fs::path raw = daemon.dir() / "tone.raw";
    ASSERT_EQ(zv::testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e",
                                        "floating-point", "-t", "raw", raw.string(), "synth", "60",
                                        "sine", "1000", "vol", "0.25"}),
              0);
    player =
        daemon.play(raw, {"--format=float32le", "--rate=48000", "--channels=2", "--device=zvt"});
  }
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  auto v = view(home("commands"), host,
                {"--fingerprint", host.child.fingerprint(), "--non-interactive", "--shell",
                 "--present", "windowed"});
  ASSERT_TRUE(v->wait_line("STATUS=connected", 30s)) << v->story();

  // The host's sound arrives; after "audio toggle" the count of its datagrams stands still.
  if (sound) {
    ASSERT_TRUE(v->wait_match("^TELEMETRY .*host_audio=ok", 15s)) << v->story();
    ASSERT_TRUE(v->send("audio toggle"));
    ASSERT_TRUE(v->wait_line("ACK audio value=off", 5s)) << v->story();
    // The report of the second after the toggle may still count what was on its way; the
    // next two are a second apart.
    const std::size_t off = v->last_index();
    ASSERT_TRUE(v->wait_line("TELEMETRY ", 3s, off)) << v->story();
    const auto first = v->wait_line("TELEMETRY ", 3s, off);
    const auto second = v->wait_line("TELEMETRY ", 3s, off);
    ASSERT_TRUE(first && second) << v->story();
    EXPECT_EQ(item(*first, "audio_datagrams"), item(*second, "audio_datagrams")) << v->story();
    EXPECT_EQ(item(*second, "host_audio"), "");  // sound is off: nothing to miss
  } else {
    std::cout << "pulseaudio or sox missing: the sound commands are not checked\n";
  }

  // A display switch and a resolution request bring the host's answers.
  ASSERT_TRUE(v->send("display 1"));
  EXPECT_TRUE(v->wait_line("ACK display value=1", 5s)) << v->story();
  const auto display = v->wait_line("DISPLAY request_id=", 10s);
  ASSERT_TRUE(display) << v->story();
  EXPECT_EQ(item(*display, "result"), "ok") << *display;
  ASSERT_TRUE(v->send("resolution client"));
  EXPECT_TRUE(v->wait_line("ACK resolution value=client", 5s)) << v->story();
  const auto res = v->wait_line("RESOLUTION request_id=", 15s);
  ASSERT_TRUE(res) << v->story();
  // The mode in force afterwards: an Xvfb screen keeps its one mode.
  EXPECT_FALSE(item(*res, "mode").empty()) << *res;
  EXPECT_EQ(item(*res, "requested"), "1280x720") << *res;
  EXPECT_FALSE(item(*res, "result").empty()) << *res;
  // The viewer's own settings: acknowledged, and the session's facts follow.
  ASSERT_TRUE(v->send("volume 40"));
  EXPECT_TRUE(v->wait_line("ACK volume value=40", 5s)) << v->story();
  EXPECT_TRUE(v->wait_match("^SESSION .* volume=40 ", 5s)) << v->story();
  // The viewer's settings file changed by the application: the session's facts follow.
  fs::create_directories(home("commands") / ".config" / "zv");
  zv::testing::write_file(home("commands") / ".config" / "zv" / "client.toml",
                          "[client]\nscale = \"stretch\"\n");
  EXPECT_TRUE(v->wait_match("^SESSION .* scale=stretch ", 5s)) << v->story();
  ASSERT_TRUE(v->send("pointer relative"));
  EXPECT_TRUE(v->wait_line("POINTER mode=relative", 5s)) << v->story();
  // A job number nobody started.
  ASSERT_TRUE(v->send("files pause 99"));
  EXPECT_TRUE(v->wait_line("NAK reason=unknown_job cmd=files", 5s)) << v->story();
  ASSERT_TRUE(v->send("quit"));
  EXPECT_EQ(v->finish(), 0) << v->story();
}

TEST_F(StandinDriven, SentFilesLandInTheHostUsersDownloads) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host runs as a throwaway user, which needs root";
  zv::testing::TempDir base;
  ::chmod(base.path().c_str(), 0755);
  zv::e2e::ThrowawayUser user(base.path());
  ASSERT_TRUE(user.made) << "useradd failed";
  fs::create_directories(user.home / "Downloads");
  zv::e2e::chown_tree(user.home, user.uid, user.gid);
  const fs::path src = dir_.path() / "send" / "Q3 report.pdf";
  fs::create_directories(src.parent_path());
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
  zv::testing::write_file(src, content);

  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display());
  zv::e2e::chown_tree(host.dir.path(), user.uid, user.gid);
  host.child.set_prefix({"setpriv", "--reuid=" + std::to_string(user.uid),
                         "--regid=" + std::to_string(user.gid), "--init-groups", "--"});
  ASSERT_TRUE(host.start()) << host.child.output();
  const fs::path picked = dir_.path() / "send" / "picked.txt";
  zv::testing::write_file(picked, "из диалога");
  auto v = view(home("files"), host,
                {"--fingerprint", host.child.fingerprint(), "--non-interactive", "--shell"},
                std::string(kE2ePin), {"ZV_TEST_CLIENT_PICK=" + picked.string()});
  ASSERT_TRUE(v->wait_line("STATUS=connected", 30s)) << v->story() << host.child.output();
  ASSERT_TRUE(v->send("send_files " + nlohmann_json_array({src.string()})));
  const auto ack = v->wait_line("ACK send_files value=", 5s);
  ASSERT_TRUE(ack) << v->story();
  const auto done = v->wait_match("^FILES .*state=done", 30s);
  ASSERT_TRUE(done) << v->story() << host.child.output();
  EXPECT_EQ(item(*done, "name"), "Q3%20report.pdf");
  EXPECT_EQ(item(*done, "acked"), std::to_string(content.size()));
  EXPECT_TRUE(v->printed("FILES job=" + item(*ack, "value") + " state=sending")) << v->story();
  EXPECT_EQ(zv::testing::read_or_empty(user.home / "Downloads" / "Corvane" / "Q3 report.pdf"),
            content);
  // What the file dialog picked goes the same way.
  ASSERT_TRUE(v->send("send_files pick"));
  ASSERT_TRUE(v->wait_line("ACK send_files value=", 5s)) << v->story();
  EXPECT_TRUE(v->wait_match("^FILES .*state=done source=picker name=picked.txt", 30s))
      << v->story();
  EXPECT_EQ(zv::testing::read_or_empty(user.home / "Downloads" / "Corvane" / "picked.txt"),
            "из диалога");
  ASSERT_TRUE(v->send("quit"));
  EXPECT_EQ(v->finish(), 0) << v->story();
}

TEST_F(StandinDriven, WrongPinsUntilTheLockoutAndAWeakPinProtection) {
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  {
    Host host(desk.display());
    ASSERT_TRUE(host.start()) << host.child.output();
    const auto h = home("pin");
    // Every wrong PIN is refused as such, until the host stops taking attempts from here.
    int refused = 0;
    std::string last;
    for (int i = 0; i < 8 && refused == 0; ++i) {
      auto v = view(h, host, {"--fingerprint", host.child.fingerprint(), "--non-interactive"},
                    std::string("000000"));
      const auto code = v->finish(60s);
      if (code == 16) {
        refused = i;
        last = v->error_line();
        break;
      }
      ASSERT_EQ(code, 11) << v->story();
      EXPECT_EQ(v->error_line(), "Error: Неверный PIN") << v->story();
    }
    ASSERT_EQ(refused, 5) << "five wrong PINs, then the lockout";
    EXPECT_TRUE(std::regex_match(
        last, std::regex("Error: Слишком частые подключения с этого адреса\\. Подождите [0-9]+ с "
                         "и повторите\\.")))
        << last;
  }
  // A host whose PIN record asks for a cheap derivation gets no PIN proof.
  {
    auto record =
        zv::identity::hash_pin_record(std::string_view(kE2ePin), zv::identity::PinParams{8, 1, 1});
    ASSERT_TRUE(record);
    zv::testing::TempDir weak_dir;
    zv::testing::HostChild weak(
        ZV_HOST_BIN, weak_dir.path(),
        {"DISPLAY=" + desk.display(), "ZV_VIDEO_FPS=" + std::to_string(kE2eFps),
         "ZV_NAT_PORT_MAPPING=false",
         "ZV_AUTH_PIN_HASH=" + std::string(zv::identity::format_pin_record(*record).view())});
    weak.set_prefix({"env", "-u", "ZV_AUTH_PIN"});
    weak.read_logs_too();
    ASSERT_TRUE(weak.start({"--listen", "127.0.0.1:0"})) << weak.output();
    StandIn v(home("weak"), {"--connect", weak.listen(), "--fingerprint", weak.fingerprint()},
              viewer_display(), std::string(kE2ePin));
    EXPECT_EQ(v.finish(60s), 13) << v.story() << weak.output();
    EXPECT_EQ(v.error_line(), "Error: Хост запросил слабую защиту PIN - PIN не отправлен")
        << v.story();
    weak.stop(SIGINT, 20s);
  }
}

TEST_F(StandinDriven, TheHostsUserDisconnectsThroughTheControlLines) {
  zv::testing::ServiceTableRoot table;
  if (table.root().empty()) GTEST_SKIP() << "needs root for the service table under /run";
  ASSERT_TRUE(table.start_manager(ZV_SERVICE_MANAGER_BIN, {"ZV_RUN_DIR=" + table.run().string()}))
      << table.manager_text();
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  const fs::path data = dir_.path() / "app-host";
  fs::create_directories(data / "home");
  const std::uint16_t port = zv::testing::free_udp_port();
  auto record = zv::identity::hash_pin_record(std::string_view(kE2ePin), zv::identity::PinParams{});
  ASSERT_TRUE(record);
  zv::testing::write_file(
      data / "host.toml",
      "[host]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n[auth]\npin_hash = \"" +
          std::string(zv::identity::format_pin_record(*record).view()) + "\"\n");
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  // A service folder and an app-host lock of the test's own.
  opt.env = {"ZV_RUN_DIR=" + table.run().string(),
             zv::testing::app_host_lock_env(data),
             "ZV_DATA_DIR=" + (data / "data").string(),
             "HOME=" + (data / "home").string(),
             "XDG_DATA_HOME=",
             "ZV_AUTH_IDENTITY_PATH=" + (data / "identity-host.key").string(),
             "ZV_LOG_DIR=" + (data / "logs").string(),
             "ZV_LOG_STDERR=false",
             "ZV_VIDEO_FPS=" + std::to_string(kE2eFps),
             "ZV_NAT_PORT_MAPPING=false",
             "DISPLAY=" + x->display()};
  auto app = zv::testing::ChildProcess::spawn(
      {ZV_HOST_BIN, "--app-host", "--config", (data / "host.toml").string()}, opt);
  ASSERT_TRUE(app);
  std::vector<std::string> seen;
  const auto until = [&](const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto l = app->read_line(500ms);
      if (!l) continue;
      seen.push_back(*l);
      if (l->starts_with(prefix)) return *l;
    }
    return std::string();
  };
  ASSERT_FALSE(until("ZVCTL {\"type\":\"HelloAck\"", 60s).empty());
  ASSERT_TRUE(app->write_line(R"(ZVCTL {"type":"GetStatus","id":1})"));
  const std::string status = until(R"(ZVCTL {"type":"Status","id":1,)", 20s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("\"fingerprint\":\"([^\"]+)\""))) << status;
  const std::string fp = m[1];

  StandIn v(home("disconnected"),
            {"--connect", "127.0.0.1:" + std::to_string(port), "--fingerprint", fp,
             "--non-interactive", "--shell"},
            viewer_display(), std::string(kE2ePin));
  const std::string connected = until(R"(ZVCTL {"type":"ClientConnected")", 30s);
  ASSERT_TRUE(std::regex_search(connected, m, std::regex("\"session\":([0-9]+)"))) << connected;
  ASSERT_TRUE(v.wait_line("STATUS=connected", 30s)) << v.story();
  ASSERT_TRUE(
      app->write_line(R"(ZVCTL {"type":"DisconnectClient","id":2,"session":)" + m[1].str() + "}"));
  EXPECT_EQ(v.finish(30s), 13) << v.story();
  EXPECT_EQ(v.error_line(), "Error: DISCONNECTED_BY_HOST") << v.story();
  EXPECT_EQ(v.lines().back(), "STATUS=closed");
  (void)app->write_line(R"(ZVCTL {"type":"Quit","id":3})");
  (void)app->wait(30s);
}

TEST_F(StandinDriven, AHostFoundByItsIdThroughTheRendezvousServerAndTheRelay) {
  if (std::string(ZV_RELAY_TEST_BIN).empty() || !fs::exists(ZV_RELAY_TEST_BIN))
    GTEST_SKIP() << "zv-relay-test is not built (no Go here)";
  ASSERT_GE(sodium_init(), 0);
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  zv::testing::RelayChild relay(ZV_RELAY_TEST_BIN, {"-unbound-ms", "120000"});
  ASSERT_TRUE(relay.ok) << "zv-relay-test did not start";
  zv::rendezvous::TestServer server(
      {"--relay", relay.rendezvous_knob(), "--relay-key-file", relay.key_file.string()});
  ASSERT_FALSE(server.address().empty());
  Host host(desk.display(), kE2ePin,
            {"ZV_RENDEZVOUS_ENABLED=true", "ZV_RENDEZVOUS_SERVER=" + server.address()});
  ASSERT_TRUE(host.start()) << host.child.output();
  std::string id;
  for (int i = 0; i < 20 && id.empty(); ++i) {
    const auto l = server.next_line();
    std::smatch m;
    if (std::regex_search(l, m, std::regex("request kind=register device_id=([0-9]+)"))) id = m[1];
  }
  ASSERT_EQ(id.size(), 9u) << host.child.output();
  const std::string fp = host.child.fingerprint();

  const auto h = home("by-id");
  {
    StandIn v(h,
              {"--server", server.address(), "--id", id, "--fingerprint", fp, "--non-interactive",
               "--shell"},
              viewer_display(), std::string(kE2ePin));
    ASSERT_TRUE(v.wait_line("STATUS=relay", 15s)) << v.story();
    ASSERT_TRUE(v.wait_line("STATUS=connected", 30s)) << v.story() << host.child.output();
    EXPECT_TRUE(v.wait_line("SESSION width=320 ", 5s)) << v.story();
    ASSERT_TRUE(v.send("quit"));
    EXPECT_EQ(v.finish(), 0) << v.story();
  }
  EXPECT_NE(read_journal_text(h).find("\"id:" + id + "\" = \"" + fp + "\""), std::string::npos)
      << read_journal_text(h);
  // An ID nobody registered.
  {
    StandIn v(h, {"--server", server.address(), "--id", "100000001", "--non-interactive"},
              viewer_display(), std::string(kE2ePin));
    EXPECT_EQ(v.finish(), 12) << v.story();
  }
  // No server answers there.
  {
    const auto start = std::chrono::steady_clock::now();
    StandIn v(h,
              {"--server", "127.0.0.1:" + std::to_string(zv::testing::free_udp_port()), "--id", id,
               "--non-interactive"},
              viewer_display(), std::string(kE2ePin));
    EXPECT_EQ(v.finish(), 15) << v.story();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(v.error_line().starts_with("Error: Сервер подключения")) << v.story();
  }
}

}  // namespace
}  // namespace zv::standin::testing
