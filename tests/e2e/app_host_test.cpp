// The app-host mode end to end, the way the desktop application runs it: zv-host --app-host
// as a child with pipes on its standard input and output, driven by "ZVCTL " lines, on an
// Xvfb desktop with a private PulseAudio daemon playing a tone, the probe viewer as its
// viewer, and a file-backed service table whose "ZV-Host" entry the tests start and stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app_host_rig.hpp"
#include "e2e_viewer.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_app_host {

TEST_F(AppHost, StartRefusalsCarryTheirExitCodesAndOneLine) {
  ASSERT_FALSE(pin_record().empty());
  // A service configuration, also named relatively from inside the service's folder.
  zv::testing::write_file(data_ / "config.toml", "[auth]\npin_hash = \"" + pin_record() + "\"\n");
  {
    const auto [code, err] = refused({"--app-host", "--config", (data_ / "config.toml").string()});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, std::string(kPrefix) + "конфиг службы (" + data_.string() +
                       ") режиму приложения не подходит — нужен host.toml пользователя\n");
  }
  // Without a PIN record (a plain PIN does not count), even with the service running: NO_PIN.
  service_entry(false);
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(service_becomes(zv::platform::service_state::kRunning));
  write_config("  ");
  {
    const auto [code, err] = refused();
    EXPECT_EQ(code, 20) << err;
    EXPECT_EQ(err, std::string(kPrefix) +
                       "NO_PIN: в конфиге режима приложения нет [auth] pin_hash — без PIN хост не "
                       "стартует\n");
  }
  write_config(pin_record());
  {
    const auto [code, err] = refused();
    EXPECT_EQ(code, 21) << err;
    EXPECT_EQ(err, std::string(kPrefix) +
                       "SERVICE_ACTIVE: служба ZV-Host уже принимает подключения (Running)\n");
  }
}

TEST_F(AppHost, AStartingOrUnreadableServiceRefusesTheStartToo) {
  service_entry(true);
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(service_becomes(zv::platform::service_state::kStartPending));
  {
    const auto [code, err] = refused();
    EXPECT_EQ(code, 21) << err;
    EXPECT_TRUE(err.ends_with("(StartPending)\n")) << err;
  }
  // The service's state cannot be read: refused as well. Without its supervisor (a run folder
  // where none answers) the table is read as it is, and this one cannot be looked into.
  {
    fs::create_directories(dir_.path() / "no-run");
    zv::testing::write_file(dir_.path() / "plain", "");
    const auto [code, err] =
        refused({}, {"ZV_RUN_DIR=" + (dir_.path() / "no-run").string(),
                     "ZV_SERVICE_TABLE=" + (dir_.path() / "plain" / "table").string()});
    EXPECT_EQ(code, 21) << err;
    EXPECT_NE(err.find("не прочитано из таблицы служб"), std::string::npos) << err;
  }
  ::kill(-static_cast<pid_t>(mgr_->query("ZV-Host")->pid), SIGKILL);
}

TEST_F(DrivenAppHost, ServesAViewerReportsItDisconnectsItAndQuits) {
  zv::audio::testing::PulseDaemon daemon;
  std::optional<ChildProcess> player;
  if (zv::audio::testing::PulseDaemon::available() && zv::testing::have_program("sox") &&
      daemon.start()) {
    const fs::path raw = daemon.dir() / "tone.raw";
    if (zv::testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e",
                                  "floating-point", "-t", "raw", raw.string(), "synth", "60",
                                  "sine", "1000", "vol", "0.25118864"}) == 0)
      player =
          daemon.play(raw, {"--format=float32le", "--rate=48000", "--channels=2", "--device=zvt"});
  }
  start();
  // The first line, unasked: this process's session, level t1, mode app.
  const auto own = zv::platform::system_session_table()->session_of_process(
      static_cast<std::uint32_t>(host_->pid()));
  const std::string golden_head =
      R"(ZVCTL {"type":"HelloAck","id":0,"proto":1,"service_version":"0.4.33","level":"t1","caller_session":)" +
      std::to_string(own ? *own : 0) + R"(,"console_session":)";
  ASSERT_TRUE(hello_.starts_with(golden_head)) << hello_ << "\n" << logs();
  EXPECT_TRUE(hello_.ends_with(R"(,"mode":"app"})")) << hello_;

  send(R"({"type":"GetStatus","id":1})");
  const std::string status = until(R"(ZVCTL {"type":"Status","id":1,)");
  const auto fingerprint = field(status, "fingerprint");
  ASSERT_TRUE(fingerprint) << story();
  // The in-process pipeline's encoder, before any viewer (its notice may come a moment after
  // the first status: asked again then).
  std::string idle = status;
  for (int id = 10; id < 40 && idle.find(R"("backend":"openh264")") == std::string::npos; ++id) {
    std::this_thread::sleep_for(200ms);
    send(R"({"type":"GetStatus","id":)" + std::to_string(id) + "}");
    idle = until(R"(ZVCTL {"type":"Status","id":)" + std::to_string(id) + ",");
  }
  EXPECT_NE(idle.find(R"("encoder":{"backend":"openh264","codec":"h264")"), std::string::npos)
      << idle;
  // The identity is the user's own key, the agent this process's own session.
  {
    auto key = zv::identity::load_or_create_identity(dir_.path() / "identity-host.key");
    ASSERT_TRUE(key);
    std::string id = zv::identity::format_device_id(zv::identity::derive_device_id(**key));
    std::erase(id, ' ');
    EXPECT_NE(status.find(R"("identity":{"device_id":")" + id + R"(","fingerprint":")" +
                          zv::identity::format_spki_fingerprint((*key)->fingerprint()) + '"'),
              std::string::npos)
        << status;
    if (own) {
      EXPECT_NE(
          status.find(R"("agent":{"session":)" + std::to_string(*own) + R"(,"state":"running"})"),
          std::string::npos)
          << status;
    }
  }
  // What the channel does not carry is refused.
  send(R"({"type":"SetPin","id":40,"pin":"111111"})");
  EXPECT_NE(until(R"(ZVCTL {"type":"Error","id":40,)").find(R"("code":"denied")"),
            std::string::npos)
      << story();
  send(R"({"type":"SetConfig","id":41,"base_revision":"","set":{"host.listen":"0.0.0.0:1"},)"
       R"("unset":[]})");
  EXPECT_NE(until(R"(ZVCTL {"type":"Error","id":41,)").find(R"("code":"denied")"),
            std::string::npos)
      << story();

  zv::testing::ProbeChild viewer(kE2eViewer,
                                 {"--connect", "127.0.0.1:" + std::to_string(port_),
                                  "--fingerprint", *fingerprint, "--seconds", "40"},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const std::string connected = until(R"(ZVCTL {"type":"ClientConnected")", 30s);
  ASSERT_NE(connected, "(none)") << story();
  const auto session = field(connected, "session");
  ASSERT_TRUE(session) << connected;
  // The encoder's change reached the application as an event.
  EXPECT_TRUE(std::any_of(seen_.begin(), seen_.end(),
                          [](const std::string& l) {
                            return l.starts_with(R"(ZVCTL {"type":"EncoderChanged")");
                          }) ||
              until(R"(ZVCTL {"type":"EncoderChanged")", 5s) != "(none)")
      << story();
  send(R"({"type":"GetStatus","id":2})");
  const std::string listed = until(R"(ZVCTL {"type":"Status","id":2,)");
  EXPECT_NE(listed.find("\"session\":" + *session), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("backend":"openh264")"), std::string::npos) << listed;

  // A second app-host is refused while this one runs (another user's meets the same lock:
  // the single-instance test of the lock itself).
  {
    const auto [code, err] = refused();
    EXPECT_EQ(code, 22) << err;
    EXPECT_EQ(err, std::string(kPrefix) +
                       "ALREADY_RUNNING: режим приложения уже запущен на этой машине\n");
  }

  // Let the viewer decode and hear a while, then end its session from here.
  std::this_thread::sleep_for(3s);
  send(R"({"type":"DisconnectClient","id":3,"session":)" + *session + "}");
  EXPECT_EQ(until(R"(ZVCTL {"type":"Disconnected")"),
            R"(ZVCTL {"type":"Disconnected","id":3,"session":)" + *session + "}")
      << story();
  const auto run = viewer.finish(30s);
  EXPECT_EQ(run.exit, static_cast<int>(zv::testing::ProbeExit::ClosedByHost)) << run.output();
  bool closed_67 = false;
  for (const auto& l : run.lines) closed_67 = closed_67 || l.starts_with("закрыто: code=67");
  EXPECT_TRUE(closed_67) << run.output();
  EXPECT_GT(run.figure("декодировано"), 10) << run.output();
  if (player) {
    static const std::regex hz(R"(freq_hz=([0-9.]+))");
    std::smatch m;
    std::optional<double> freq;
    for (const auto& l : run.lines)
      if (l.starts_with("звук: ") && std::regex_search(l, m, hz)) freq = std::stod(m[1].str());
    ASSERT_TRUE(freq) << run.output();
    EXPECT_NEAR(*freq, 1000.0, 2.0) << run.output();
  }

  // Quit: no answer, exit 0 within the 1 s + 1 s + 200 ms of the wind-down.
  const auto from = Clock::now();
  send(R"({"type":"Quit","id":4})");
  const auto [code, took] = end_from(from);
  EXPECT_EQ(code, 0) << story();
  EXPECT_LT(took, 6s) << story();
  EXPECT_NE(logs().find("reason=\"quit\""), std::string::npos) << story();
}

// A sound server that froze before the viewer asked for sound: the capture's open hangs in
// it, and Quit still ends the run with 0 in the wind-down's time.
TEST_F(DrivenAppHost, AFrozenSoundServerDoesNotHoldQuit) {
  zv::audio::testing::PulseDaemon daemon;
  if (!zv::audio::testing::PulseDaemon::available() || !daemon.start())
    GTEST_SKIP() << "PulseAudio is not available (Debian pulseaudio, pulseaudio-utils)";
  start();
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  send(R"({"type":"GetStatus","id":1})");
  const auto fingerprint = field(until(R"(ZVCTL {"type":"Status","id":1,)"), "fingerprint");
  ASSERT_TRUE(fingerprint) << story();
  daemon.pause();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 {"--connect", "127.0.0.1:" + std::to_string(port_),
                                  "--fingerprint", *fingerprint, "--seconds", "30"},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_NE(until(R"(ZVCTL {"type":"ClientConnected")", 30s), "(none)") << story();
  ASSERT_TRUE(zv::testing::eventually(
      [&] { return logs().find("audio: режим сессии on=true") != std::string::npos; }, 10s))
      << story();
  // The open hangs in the frozen sound server (the capture says so after 5 s); Quit comes
  // while it does.
  ASSERT_TRUE(zv::testing::eventually(
      [&] { return logs().find("открытие устройства идёт дольше 5 с") != std::string::npos; }, 15s))
      << story();
  const auto from = Clock::now();
  send(R"({"type":"Quit","id":2})");
  const auto [code, took] = end_from(from);
  daemon.resume();
  EXPECT_EQ(code, 0) << story();
  EXPECT_LT(took, 3s) << story();
  EXPECT_NE(logs().find("открытие устройства ещё идёт"), std::string::npos) << story();
}

TEST_F(DrivenAppHost, CtrlCAndTheEndOfInputEndTheRunNormally) {
  start();
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  auto from = Clock::now();
  ::kill(host_->pid(), SIGINT);
  auto [code, took] = end_from(from);
  EXPECT_EQ(code, 0) << story();
  EXPECT_LT(took, 6s);
  EXPECT_NE(logs().find("reason=\"stopped\""), std::string::npos) << story();

  start();
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  // Bad input first: each answered, the channel goes on. The host's own events (its listener's
  // ListenChanged once it is up) may come before an answer.
  const std::string refused =
      R"(ZVCTL {"type":"Error","id":0,"code":"bad_request","message":"неверный запрос"})";
  send(R"({"type":"Quit","id":0})");
  EXPECT_EQ(until(R"(ZVCTL {"type":"Error")"), refused) << story();
  ASSERT_TRUE(host_->write_line(std::string(70000, 'x')));
  EXPECT_EQ(until(R"(ZVCTL {"type":"Error")"), refused) << story();
  from = Clock::now();
  host_->close_input();
  std::tie(code, took) = end_from(from);
  EXPECT_EQ(code, 0) << story();
  EXPECT_LT(took, 6s);
  EXPECT_NE(logs().find("reason=\"stdin_eof\""), std::string::npos) << story();
}

TEST_F(DrivenAppHost, AServiceThatStartsEndsTheAppHost) {
  service_entry(false);
  start();
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  const auto from = Clock::now();
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  // The service itself runs (its state is what the app-host watches).
  EXPECT_TRUE(service_becomes(zv::platform::service_state::kRunning))
      << table_.manager_text() << "\n"
      << [&] {
           auto q = mgr_->query("ZV-Host");
           return q ? std::to_string(q->state) : q.error().message();
         }();
  const auto [code, took] = end_from(from);
  EXPECT_EQ(code, 0) << story();
  EXPECT_LT(took, 8s) << story();
  EXPECT_NE(logs().find("reason=\"service_started\""), std::string::npos) << story();
}

}  // namespace e2e_app_host
