// The service as its control pipe shows and changes it: a service started without a PIN
// refuses viewers until a PIN is set over the pipe, a newer PIN replaces the older one for new
// viewers only, the host user disconnects a viewer; a configuration change that needs a
// restart restarts the service in its own process; start arguments replace the image path's
// command line; subscribers hear the agent go and come back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e_rig.hpp"
#include "service_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/testing/probe_child.hpp"

namespace zv::e2e {
namespace {

using zv::testing::ProbeExit;
namespace ss = zv::platform::service_state;

// The first value of `"key":` in `text` (a number or a quoted text, without its quotes).
std::optional<std::string> json_value(const std::string& text, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + R"(":"?([^",}]*))");
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str();
}

bool has(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

class ServiceControl : public ServiceRig {
 protected:
  fs::path pipe() const { return table_.run() / "ZV-control"; }
  // Session 2 on the console, its root the X server, or `root` of user `uid`.
  void console_desktop(const SessionProbe* root = nullptr, uid_t uid = 0) {
    ASSERT_EQ(desk_.start(320, 240, {"--scene", "clock"}), "");
    if (root)
      add_session(2, desk_.display(), root->pid(), uid);
    else
      add_session(2, *desk_.x);
  }
  zv::testing::ProbeChild viewer(std::vector<std::string> more, const std::string& pin,
                                 std::uint16_t port = 0) {
    std::vector<std::string> a{"--connect", "127.0.0.1:" + std::to_string(port != 0 ? port : port_),
                               "--no-audio", "--key-file", key_.string()};
    a.insert(a.end(), more.begin(), more.end());
    return zv::testing::ProbeChild(kE2eViewer, std::move(a), {"ZV_CLIENT_PIN=" + pin});
  }
  // A data folder made before the service: root's, with `name` holding `text`.
  void prepare_data(const std::string& name, const std::string& text) {
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    zv::testing::write_file(data_ / name, text);
    ::chmod((data_ / name).c_str(), 0600);
  }

  Desktop desk_;
  fs::path key_ = table_.root() / "viewer.key";
};

// No PIN, config.toml gone and its backup without one: the service restores the file, says so
// in order, and refuses viewers. A PIN set over the pipe lets the next viewer in; a newer PIN,
// set while that viewer streams, leaves it alone but is the only one new viewers get in with;
// the host's administrator disconnects the viewer, and so does the user at the console.
TEST_F(ServiceControl, APinSetOverThePipeLetsViewersInAndANewerOneReplacesIt) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::have_program("setpriv")) GTEST_SKIP() << "setpriv missing (util-linux)";
  zv::e2e::ThrowawayUser user(table_.root());
  if (!user.made) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  // The service goes before the user does, however the test ends: its clipboard helper runs
  // as that user, and a user with processes is not removed.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } stop_first{[this] {
    if (mgr_ && mgr_->stop("ZV-Host")) (void)state_is(ss::kStopped, 30s);
  }};
  SessionProbe at_console(user.uid, user.gid, pipe());
  ASSERT_GT(at_console.pid(), 0);
  ASSERT_NO_FATAL_FAILURE(console_desktop(&at_console, user.uid));
  prepare_data("config.toml.bak", "[video]\nfps = 30\n");
  ASSERT_NO_FATAL_FAILURE(serve({}, {}, false));
  ASSERT_TRUE(logged("хост слушает", 30s)) << story();
  {
    const std::string log = service_log(data_);
    const auto restored = log.find("config.toml не было — восстановлен из config.toml.bak");
    const auto starts = log.find("служба ZV стартует");
    const auto no_pin =
        log.find("PIN не настроен (auth.pin_hash пуст): зрители получают отказ, пока PIN не задан");
    ASSERT_NE(restored, std::string::npos) << log;
    ASSERT_NE(starts, std::string::npos) << log;
    ASSERT_NE(no_pin, std::string::npos) << log;
    EXPECT_LT(restored, starts) << log;
    EXPECT_LT(starts, no_pin) << log;
    EXPECT_TRUE(has(log, "`zv-host --set-pin --config " + (data_ / "config.toml").string() + "`"))
        << log;
  }
  {
    auto refused = viewer({"--seconds", "2"}, "000000");
    EXPECT_EQ(refused.finish(30s).exit, static_cast<int>(ProbeExit::NoPin)) << story();
  }

  // Everything the pipe publishes meanwhile.
  auto events = spawn_root_probe(pipe(), {}, true, 90);
  ASSERT_TRUE(events);
  std::string heard;
  ASSERT_TRUE(read_until(*events, R"("type":"Subscribed")", 10s, heard)) << heard;

  EXPECT_TRUE(has(root_probe(pipe(), {R"({"type":"SetPin","id":3,"pin":"482913"})"}),
                  R"({"type":"PinSet","id":3})"))
      << story();
  EXPECT_TRUE(read_until(*events, R"("keys":["auth.pin_hash"])", 10s, heard)) << heard;
  EXPECT_TRUE(has(root_probe(pipe()), R"("pin_set":true)"));
  {
    auto first = viewer({"--seconds", "2"}, "482913");
    const auto run = first.finish(60s);
    EXPECT_EQ(run.exit, 0) << run.output() << story();
  }

  // A newer PIN while a viewer streams: it stays; the same viewer's key with the old PIN is
  // refused now.
  auto streaming = viewer({"--seconds", "40"}, "482913");
  ASSERT_TRUE(streaming.wait_for_line("сессия: активна", 30s)) << story();
  EXPECT_TRUE(has(root_probe(pipe(), {R"({"type":"SetPin","id":4,"pin":"731905"})"}),
                  R"({"type":"PinSet","id":4})"));
  {
    auto old_pin = viewer({"--seconds", "2"}, "482913");
    EXPECT_EQ(old_pin.finish(60s).exit, static_cast<int>(ProbeExit::PinRefused)) << story();
  }

  // The host user ends the session.
  const auto status = root_probe(pipe());
  const auto session = json_value(status.substr(status.find(R"("clients":[)")), "session");
  ASSERT_TRUE(session) << status;
  EXPECT_TRUE(
      has(root_probe(pipe(), {R"({"type":"DisconnectClient","id":5,"session":)" + *session + "}"}),
          R"("type":"Disconnected","id":5)"))
      << story();
  const auto run = streaming.finish(30s);
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::ClosedByHost)) << run.output();
  EXPECT_TRUE(read_until(*events, R"("type":"ClientDisconnected")", 10s, heard)) << heard;

  // The user of session 2, at the console (t1), ends the next one.
  auto next = viewer({"--seconds", "40"}, "731905");
  ASSERT_TRUE(next.wait_for_line("сессия: активна", 30s)) << story();
  const auto listed = root_probe(pipe());
  const auto next_session = json_value(listed.substr(listed.find(R"("clients":[)")), "session");
  ASSERT_TRUE(next_session) << listed;
  EXPECT_NE(next_session, session) << listed;
  EXPECT_TRUE(
      has(at_console.run(R"({"type":"DisconnectClient","id":6,"session":)" + *next_session + "}"),
          R"("type":"Disconnected","id":6)"))
      << story();
  EXPECT_EQ(next.finish(30s).exit, static_cast<int>(ProbeExit::ClosedByHost)) << story();
}

// An encoder back end that cannot start (NVENC without its runtime): the agent reports it and
// is restarted, and the service warns once, repeating it only at debug level, between
// sessions and across a viewer's session alike; the viewer is closed by the host.
TEST_F(ServiceControl, AnEncoderThatCannotStartIsWarnedOnceAndClosesTheViewer) {
  ZV_REQUIRE_VIEWER();
  ASSERT_NO_FATAL_FAILURE(console_desktop());
  prepare_data("config.toml", "[host]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                                  "\"\n[encoder]\nbackend = \"nvenc\"\n");
  ASSERT_NO_FATAL_FAILURE(
      serve({"LD_LIBRARY_PATH=" + table_.root().string()}, {"--log-filter", "debug"}));
  ASSERT_TRUE(logged("энкодер снова не поднялся", 60s)) << story();
  const auto count = [&](std::string_view what) {
    const std::string log = service_log(data_);
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("агент: ни один бэкенд энкодера не поднялся"), 1u) << story();
  EXPECT_EQ(count("энкодер агента недоступен вне сессии"), 0u) << story();

  zv::testing::ProbeChild viewer(kE2eViewer, viewer_args({"--seconds", "3"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::ClosedByHost)) << run.output() << story();
  // ENCODER_UNAVAILABLE: the host has no video for it, not a codec it cannot decode
  EXPECT_EQ(run.figure("код_закрытия"), 51) << run.output() << story();
  EXPECT_EQ(count("агент: ни один бэкенд энкодера не поднялся"), 1u) << story();
}

// Started with arguments, the service runs on them alone (the image path's --listen is not
// used, the debug filter is); a listen change over the pipe restarts it in its own process on
// the new address, while a frame rate change applies live.
TEST_F(ServiceControl, StartArgumentsReplaceTheCommandLineAndAListenChangeRestartsInProcess) {
  ZV_REQUIRE_VIEWER();
  ASSERT_NO_FATAL_FAILURE(console_desktop());
  const std::uint16_t first = free_udp_port(), second = free_udp_port();
  prepare_data("config.toml",
               "[host]\nlisten = \"127.0.0.1:" + std::to_string(first) + "\"\n[video]\nfps = 30\n");
  fps_from_env_ = false;  // the file's frame rate, which the pipe changes
  ASSERT_NO_FATAL_FAILURE(serve({}, {"--log-filter", "debug"}));
  ASSERT_TRUE(logged("хост слушает", 30s)) << story();
  {
    const std::string log = service_log(data_);
    EXPECT_TRUE(has(log, "listen=\"127.0.0.1:" + std::to_string(first) + "\"")) << log;
    EXPECT_FALSE(has(log, "listen=\"0.0.0.0:" + std::to_string(port_))) << log;
    EXPECT_TRUE(has(log, "DEBUG")) << "the start argument's filter";
  }
  const auto before = root_probe(pipe());
  const auto started = json_value(before, "started_unix");
  ASSERT_TRUE(started) << before;

  // The frame rate alone: live, no restart.
  auto config = root_probe(pipe(), {R"({"type":"GetConfig","id":6})"});
  auto revision = json_value(config, "revision");
  ASSERT_TRUE(revision) << config;
  const auto fps = root_probe(pipe(), {R"({"type":"SetConfig","id":7,"base_revision":")" +
                                       *revision + R"(","set":{"video.fps":24},"unset":[]})"});
  EXPECT_TRUE(has(fps, R"("applied_live":["video.fps"],"restart_required":[])")) << fps;

  // The listen address: a restart, once, in the same process.
  config = root_probe(pipe(), {R"({"type":"GetConfig","id":8})"});
  revision = json_value(config, "revision");
  ASSERT_TRUE(revision) << config;
  const std::string moved = "127.0.0.1:" + std::to_string(second);
  const auto listen =
      root_probe(pipe(), {R"({"type":"SetConfig","id":9,"base_revision":")" + *revision +
                          R"(","set":{"host.listen":")" + moved + R"("},"unset":[]})"});
  EXPECT_TRUE(has(listen, R"("restart_required":["host.listen"])")) << listen;
  std::string after;
  EXPECT_TRUE(eventually(
      [&] {
        after = root_probe(pipe());
        return has(after, "\"listen\":\"" + moved + "\"");
      },
      15s))
      << after << story();
  const auto restarted = json_value(after, "started_unix");
  ASSERT_TRUE(restarted) << after;
  EXPECT_GT(std::stoull(*restarted), std::stoull(*started));
  EXPECT_TRUE(has(root_probe(pipe(), {R"({"type":"GetConfig","id":10})"}),
                  "\"host.listen\":\"" + moved + "\""));
  EXPECT_TRUE(state_is(ss::kRunning, 1s)) << "it stayed RUNNING";
  auto there = viewer({"--seconds", "2"}, kE2ePin, second);
  const auto run = there.finish(60s);
  EXPECT_EQ(run.exit, 0) << run.output() << story();
}

// A restart whose start fails (the new address is not this machine's) ends the service as a
// failed start does.
TEST_F(ServiceControl, ARestartThatCannotStartEndsAsAFailedStart) {
  ASSERT_NO_FATAL_FAILURE(console_desktop());
  prepare_data("config.toml",
               "[host]\nlisten = \"127.0.0.1:" + std::to_string(free_udp_port()) + "\"\n");
  // Start arguments, so that the file's listen address is not overridden by the image path's.
  ASSERT_NO_FATAL_FAILURE(serve({}, {"--log-filter", "info"}));
  ASSERT_TRUE(logged("хост слушает", 30s)) << story();
  const auto config = root_probe(pipe(), {R"({"type":"GetConfig","id":1})"});
  const auto revision = json_value(config, "revision");
  ASSERT_TRUE(revision) << config;
  const auto listen =
      root_probe(pipe(), {R"({"type":"SetConfig","id":2,"base_revision":")" + *revision +
                          R"(","set":{"host.listen":"192.0.2.1:4000"},"unset":[]})"});
  EXPECT_TRUE(has(listen, R"("restart_required":["host.listen"])")) << listen;
  ASSERT_TRUE(state_is(ss::kStopped, 20s)) << story();
  const auto status = mgr_->query("ZV-Host");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 1066u) << story();
  EXPECT_EQ(status->specific_exit_code, 1u) << story();
  EXPECT_TRUE(logged("служба остановлена с ошибкой", 1s)) << story();
}

// The agent killed: subscribers hear it go (no agent), then come back in session 2.
TEST_F(ServiceControl, SubscribersHearTheAgentGoAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(console_desktop());
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(eventually([&] { return has(root_probe(pipe()), R"("agent":{"session":2)"); }, 30s))
      << story();
  auto events = spawn_root_probe(pipe(), {}, true, 60);
  ASSERT_TRUE(events);
  std::string heard;
  ASSERT_TRUE(read_until(*events, R"("type":"Subscribed")", 10s, heard)) << heard;
  const auto agent = agent_process();
  ASSERT_TRUE(agent) << story();
  ASSERT_EQ(::kill(*agent, SIGKILL), 0);
  EXPECT_TRUE(read_until(
      *events, R"({"type":"AgentChanged","agent":{"session":null,"state":"none"}})", 20s, heard))
      << heard << story();
  EXPECT_TRUE(read_until(
      *events, R"({"type":"AgentChanged","agent":{"session":2,"state":"running"}})", 40s, heard))
      << heard << story();
}

}  // namespace
}  // namespace zv::e2e
