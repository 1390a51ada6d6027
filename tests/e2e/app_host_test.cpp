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

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app_host_rig.hpp"
#include "e2e_viewer.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_app_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::optional<std::string> field(const std::string& line, const std::string& name) {
  const std::regex re("\"" + name + "\":(\"[^\"]*\"|[0-9]+|null)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  std::string v = m[1].str();
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

TEST_F(AppHost, StartRefusalsCarryTheirExitCodesAndOneLine) {
  ASSERT_FALSE(pin_record().empty());
  // A service configuration, also named relatively from inside the service's folder.
  zv::testing::write_file(data_ / "config.toml", "[auth]\npin_hash = \"" + pin_record() + "\"\n");
  {
    const auto [code, err] = refused({"--app-host", "--config", (data_ / "config.toml").string()});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, std::string(kPrefix) +
                       "конфиг службы (%ProgramData%\\ZV) режиму приложения не подходит — нужен "
                       "host.toml пользователя\n");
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
  // The service's state cannot be read: refused as well.
  {
    // A run folder where no supervisor answers.
    fs::create_directories(dir_.path() / "no-run");
    const auto [code, err] = refused({}, {"ZV_RUN_DIR=" + (dir_.path() / "no-run").string()});
    EXPECT_EQ(code, 21) << err;
    EXPECT_NE(err.find("не прочитано из SCM"), std::string::npos) << err;
  }
  ::kill(-static_cast<pid_t>(mgr_->query("ZV-Host")->pid), SIGKILL);
}

// The app-host on a desktop with sound, its standard streams in the test's hands.
class DrivenAppHost : public AppHostOnDesktop {
 protected:
  void start() {
    auto c = spawn_app_host();
    ASSERT_TRUE(c);
    host_ = std::move(*c);
    hello_ = next(60s);
  }
  std::string next(std::chrono::milliseconds limit = 10s) {
    auto l = host_->read_line(limit);
    return l ? *l : std::string("(none)");
  }
  // Lines until one starting with `prefix` (the events between are kept in `seen_`).
  std::string until(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::string l =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (l == "(none)") break;
      seen_.push_back(l);
      if (l.starts_with(prefix)) return l;
    }
    return "(none)";
  }
  void send(const std::string& json) { ASSERT_TRUE(host_->write_line("ZVCTL " + json)); }
  // The exit status and how long the end took from `from`.
  std::pair<std::optional<int>, Clock::duration> end_from(Clock::time_point from) {
    auto code = host_->wait(30s);
    return {code, Clock::now() - from};
  }
  std::string story() const {
    std::string s = "lines:\n";
    for (const auto& l : seen_) s += l + "\n";
    return s + "log:\n" + logs();
  }

  std::optional<ChildProcess> host_;
  std::string hello_;
  std::vector<std::string> seen_;
};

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

  zv::testing::ProbeChild viewer(kE2eViewer,
                                 {"--connect", "127.0.0.1:" + std::to_string(port_),
                                  "--fingerprint", *fingerprint, "--seconds", "40"},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const std::string connected = until(R"(ZVCTL {"type":"ClientConnected")", 30s);
  ASSERT_NE(connected, "(none)") << story();
  const auto session = field(connected, "session");
  ASSERT_TRUE(session) << connected;
  send(R"({"type":"GetStatus","id":2})");
  const std::string listed = until(R"(ZVCTL {"type":"Status","id":2,)");
  EXPECT_NE(listed.find("\"session\":" + *session), std::string::npos) << listed;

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
  // Bad input first: each answered, the channel goes on.
  send(R"({"type":"Quit","id":0})");
  EXPECT_EQ(next(),
            R"(ZVCTL {"type":"Error","id":0,"code":"bad_request","message":"неверный запрос"})");
  ASSERT_TRUE(host_->write_line(std::string(70000, 'x')));
  EXPECT_EQ(next(),
            R"(ZVCTL {"type":"Error","id":0,"code":"bad_request","message":"неверный запрос"})");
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
