// The app-mode host's supervision without the real host: the pieces without I/O (the restart
// limiter on explicit times, what an exit means, what a reply does to the status, the child's
// environment and command, the view's JSON), then the manager over a shell-script child that
// answers its control lines as the test tells it: requests and their ends, the refresh that a
// HelloAck and a Lagged ask for, and a stop that a child ignores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "../core/thread_warnings.hpp"
#include "corvane/app_host/app_host.hpp"
#include "corvane/app_host/requests.hpp"
#include "zv/control/reply.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::app_host {
namespace {

namespace ctl = zv::control;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the pieces ----

TEST(AppHostPieces, TheLimiterGrantsThreeRestartsInFiveMinutes) {
  const Clock::time_point t0{};
  struct Step {
    Clock::duration at;
    bool granted;
  };
  // Three within the window, the fourth refused; each slot comes back 300 s after its grant,
  // not sooner; a time before the last grant counts as that time.
  const Step steps[] = {
      {0s, true},    {10s, true},  {20s, true},   {299s, false}, {300s, true},
      {305s, false}, {310s, true}, {309s, false}, {320s, true},  {321s, false},
  };
  RestartLimiter limiter;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    EXPECT_EQ(allow_restart(limiter, t0 + s.at), s.granted);
  }
  EXPECT_LE(limiter.granted.size(), 3u);
}

TEST(AppHostPieces, WhatAnExitMeans) {
  using K = ExitOutcome::Kind;
  struct Case {
    std::optional<std::int32_t> code;
    K kind;
    const char* message;
  };
  const Case cases[] = {
      {0, K::self_stopped, R"({"key":"apphost.exit.self_stopped"})"},
      {20, K::refused, R"({"key":"apphost.exit.no_pin"})"},
      {21, K::refused, R"({"key":"apphost.exit.service_active"})"},
      {22, K::refused, R"({"key":"apphost.exit.already_running"})"},
      {1, K::crashed, R"({"key":"apphost.exit.crash","args":{"code":1}})"},
      {23, K::crashed, R"({"key":"apphost.exit.crash","args":{"code":23}})"},
      {-9, K::crashed, R"({"key":"apphost.exit.crash","args":{"code":-9}})"},
      {std::nullopt, K::crashed, R"({"key":"apphost.exit.crash_no_code"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "none");
    const ExitOutcome o = app_host_exit_outcome(c.code);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(i18n::message_json_text(o.message), c.message);
  }
}

TEST(AppHostPieces, RepliesOnTheStatus) {
  {
    // HelloAck: running and connected at t1 whether the host says t1 or t2; t0 stays t0.
    for (const auto& [given, kept] : {std::pair{ctl::AccessLevel::T1, ctl::AccessLevel::T1},
                                      std::pair{ctl::AccessLevel::T2, ctl::AccessLevel::T1},
                                      std::pair{ctl::AccessLevel::T0, ctl::AccessLevel::T0}}) {
      AppHostStatus st;
      st.state = AppHostState::starting;
      st.message = UiMessage::key("x");
      ctl::HelloAck hello;
      hello.level = given;
      EXPECT_EQ(apply_app_host_reply(st, hello), (ReplyEffect{true, true}));
      EXPECT_EQ(st.state, AppHostState::running);
      EXPECT_TRUE(st.host.connected);
      EXPECT_EQ(st.host.level, kept);
      EXPECT_EQ(st.message, std::nullopt);
    }
  }
  // Lagged asks for the whole status and changes nothing; an Error changes nothing, and one
  // that answers no request (id 0) is logged with its code.
  AppHostStatus st;
  st.state = AppHostState::running;
  const AppHostStatus before = st;
  EXPECT_EQ(apply_app_host_reply(st, ctl::Lagged{4}), (ReplyEffect{false, true}));
  testlog::ThreadWarnings warnings;
  EXPECT_EQ(apply_app_host_reply(st, ctl::control_error(0, ctl::ControlErrorCode::BadRequest, "x")),
            ReplyEffect{});
  EXPECT_EQ(apply_app_host_reply(st, ctl::control_error(5, ctl::ControlErrorCode::NotFound, "y")),
            ReplyEffect{});
  EXPECT_EQ(st.state, before.state);
  EXPECT_EQ(st.host, before.host);
  ASSERT_EQ(warnings.count(), 1u);
  EXPECT_NE(warnings.lines[0].find("хост отверг строку stdio-контракта"), std::string::npos);
  EXPECT_NE(warnings.lines[0].find("BadRequest"), std::string::npos) << warnings.lines[0];
}

TEST(AppHostPieces, TheChildsEnvironmentAndCommand) {
  const std::vector<std::string> env = {"PATH=/bin",    "ZV_DATA_DIR=/x", "zv_data_dir=/y",
                                        "Zv_LOG=debug", "ZVX=1",          "XZV_A=2",
                                        "ZV_",          "ZV_=3",          "HOME=/h"};
  EXPECT_EQ(app_host_environment(env),
            (std::vector<std::string>{"PATH=/bin", "ZVX=1", "XZV_A=2", "HOME=/h"}));
  // The tests' app-host lock, their hiding of the system's OpenH264 and their service folder and
  // table reach the host of a build they drive, and no other test switch does; a shipped build
  // hands on none of them.
  const std::vector<std::string> tests_env = {"ZV_TEST_APP_HOST_LOCK=/t/l",
                                              "ZV_TEST_ADAPTERS=/a",
                                              "zv_test_app_host_lock=/u",
                                              "ZV_TEST_HIDE_SYSTEM_OPENH264=1",
                                              "ZV_RUN_DIR=/t/run",
                                              "ZV_SERVICE_TABLE=/t/table",
                                              "zv_run_dir=/v",
                                              "PATH=/bin"};
  EXPECT_EQ(app_host_environment(tests_env),
            app_host_test_switches_built()
                ? (std::vector<std::string>{"ZV_TEST_APP_HOST_LOCK=/t/l",
                                            "ZV_TEST_HIDE_SYSTEM_OPENH264=1", "ZV_RUN_DIR=/t/run",
                                            "ZV_SERVICE_TABLE=/t/table", "PATH=/bin"})
                : (std::vector<std::string>{"PATH=/bin"}));

  zv::testing::TempDir dir;
  const fs::path toml = dir.path() / "host.toml";
  // No host beside the program, or a folder in its place.
  for (const bool folder : {false, true}) {
    if (folder) fs::create_directories(dir.path() / "binaries" / "zv-host");
    const auto missing = build_app_host_command(toml, dir.path(), env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(i18n::message_json_text(missing.error()),
              R"({"key":"apphost.no_host_exe","args":{"path":")" +
                  (dir.path() / "binaries" / "zv-host").string() + R"("}})");
  }
  fs::remove(dir.path() / "binaries" / "zv-host");
  zv::testing::write_file(dir.path() / "binaries" / "zv-host", "#!/bin/sh\n");
  const auto command = build_app_host_command(toml, dir.path(), env);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, dir.path() / "binaries" / "zv-host");
  EXPECT_EQ(command->args, (std::vector<std::string>{"--app-host", "--config", toml.string()}));
  EXPECT_EQ(command->cwd, dir.path() / "binaries");
  EXPECT_EQ(command->env, app_host_environment(env));
}

TEST(AppHostPieces, TheViewsJsonInItsOrder) {
  AppHostView v;
  EXPECT_EQ(view_json(v).substr(0, 76),
            R"({"state":"off","message":null,"exit_code":null,"restarts":0,"pin_set":false,)");
  v.state = AppHostState::restarting;
  v.message = UiMessage::key("apphost.exit.crash", {{"code", -9}});
  v.exit_code = -9;
  v.restarts = 2;
  v.pin_set = true;
  const std::string json = view_json(v);
  EXPECT_TRUE(json.starts_with(
      R"({"state":"restarting","message":{"key":"apphost.exit.crash","args":{"code":-9}},)"
      R"("exit_code":-9,"restarts":2,"pin_set":true,"host":{)"))
      << json;
  EXPECT_TRUE(json.ends_with("}}")) << json;
}

// ---- the manager over a script child ----

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie runs nothing any more.
  const std::string stat = zv::testing::read_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string reply_line(const ctl::Reply& reply) {
  return "ZVCTL " + ctl::reply_text(reply);
}

class Views {
 public:
  void add(AppHostView v) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(v));
    cv_.notify_all();
  }
  bool wait_state(AppHostState s, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& v : all_)
        if (v.state == s) return true;
      return false;
    });
  }
  std::vector<AppHostView> all() {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AppHostView> all_;
};

// The child is /bin/sh with a script: it says HelloAck, then writes every line it reads to
// in.log and answers GetStatus and DisconnectClient as `answers` says ("error", "disconnected",
// "silent", "exit"), until it reads Quit.
class ScriptHost : public ::testing::Test {
 protected:
  void start_with(const std::string& answers, const std::string& after_hello = "",
                  std::chrono::milliseconds reply_timeout = 400ms) {
    ctl::HelloAck hello;
    hello.level = ctl::AccessLevel::T2;
    const std::string script = "printf '%s\\n' \"$HELLO\"\n" + after_hello +
                               R"(while IFS= read -r line; do
  printf '%s\n' "$line" >> "$DIR/in.log"
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  case "$ANSWERS$line" in exit*'"DisconnectClient"'*) exit 3 ;; esac
  case "$line" in
    *'"Quit"'*) exit 0 ;;
    *'"GetStatus"'*|*'"DisconnectClient"'*)
      case "$ANSWERS" in
        error) printf 'ZVCTL {"type":"Error","id":%s,"code":"not_found","message":"x"}\n' "$id" ;;
        disconnected) printf 'ZVCTL {"type":"Disconnected","id":%s,"session":7}\n' "$id" ;;
      esac ;;
  esac
done
)";
    AppHostTimings timings;
    timings.restart_delay = 50ms;
    timings.quit_wait = 300ms;
    timings.reply_timeout = reply_timeout;
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DIR=" + dir_.path().string(),
                                          "ANSWERS=" + answers, "HELLO=" + reply_line(hello)};
    host_ = std::make_unique<AppHost>(
        std::nullopt,
        [script, env, this] {
          return std::expected<AppHostCommand, UiMessage>(
              AppHostCommand{"/bin/sh", {"-c", script}, dir_.path(), env});
        },
        [this](AppHostView v) { views_.add(std::move(v)); }, timings);
    host_->start();
    ASSERT_TRUE(views_.wait_state(AppHostState::running, 10s));
  }
  void SetUp() override { ASSERT_TRUE(rt_); }
  void TearDown() override {
    if (host_) host_->shutdown();
    if (rt_) rt_->stop();
  }
  std::vector<std::string> input_lines() {
    std::vector<std::string> out;
    std::string all = zv::testing::read_or_empty(dir_.path() / "in.log");
    for (std::size_t at = 0; at < all.size();) {
      const auto nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  std::vector<std::uint32_t> status_ids() {
    std::vector<std::uint32_t> ids;
    const std::regex re(R"re("id":(\d+),"type":"GetStatus"|"type":"GetStatus","id":(\d+))re");
    for (const auto& l : input_lines()) {
      std::smatch m;
      if (std::regex_search(l, m, re))
        ids.push_back(static_cast<std::uint32_t>(std::stoul(m[1].matched ? m[1] : m[2])));
    }
    return ids;
  }

  zv::testing::TempDir dir_;
  Views views_;
  std::unique_ptr<AppHost> host_;
  std::expected<zv::runtime::Runtime, zv::runtime::RuntimeError> rt_ =
      zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
};

TEST_F(ScriptHost, RefreshesAndADisconnectAnswered) {
  start_with("disconnected");
  // The HelloAck itself asks for the status.
  ASSERT_TRUE(zv::testing::eventually([&] { return status_ids().size() == 1; }, 5s));
  auto first = zv::runtime::block_on(*rt_, app_host_refresh(*host_));
  auto second = zv::runtime::block_on(*rt_, app_host_refresh(*host_));
  ASSERT_TRUE(first) << i18n::message_json_text(first.error());
  ASSERT_TRUE(second);
  const auto ids = status_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[1]);
  auto after = zv::runtime::block_on(*rt_, app_host_disconnect(*host_, 7));
  ASSERT_TRUE(after) << i18n::message_json_text(after.error());
  EXPECT_EQ(after->state, AppHostState::running);
  EXPECT_EQ(waiting_requests(*host_), 0u);
  EXPECT_NE(input_lines().back().find(R"("session":7)"), std::string::npos);
}

TEST_F(ScriptHost, AnErrorAnswerIsAFailureOfTheDisconnectOnly) {
  start_with("error");
  EXPECT_TRUE(zv::runtime::block_on(*rt_, app_host_refresh(*host_)));
  const auto refused = zv::runtime::block_on(*rt_, app_host_disconnect(*host_, 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(i18n::message_json_text(refused.error()),
            R"({"key":"apphost.host_error","args":{"code":"NotFound"}})");
}

TEST_F(ScriptHost, SilenceIsNoAnswerAndLeavesNothingWaiting) {
  start_with("silent");
  const auto t0 = Clock::now();
  const auto got = zv::runtime::block_on(*rt_, app_host_refresh(*host_));
  EXPECT_GE(Clock::now() - t0, 350ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UiMessage::key("apphost.no_answer"));
  EXPECT_EQ(waiting_requests(*host_), 0u);
  EXPECT_EQ(host_->view().state, AppHostState::running);
}

TEST_F(ScriptHost, AChildThatEndsDuringTheWaitFinishesItAtOnce) {
  // The child ends when it reads the disconnect: the wait ends then, not at the time limit.
  start_with("exit", "", 10s);
  const auto t0 = Clock::now();
  auto got = zv::runtime::block_on(*rt_, app_host_disconnect(*host_, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UiMessage::key("apphost.finished"));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(waiting_requests(*host_), 0u);
}

TEST_F(ScriptHost, LaggedAsksForTheWholeStatusAgainWithAFreshId) {
  start_with("silent", "printf '%s\\n' 'ZVCTL {\"type\":\"Lagged\",\"dropped\":5}'\n");
  ASSERT_TRUE(zv::testing::eventually([&] { return status_ids().size() == 2; }, 5s));
  const auto ids = status_ids();
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(waiting_requests(*host_), 0u) << "a refresh of its own waits for nothing";
}

TEST_F(ScriptHost, RequestsNeedARunningChild) {
  start_with("disconnected");
  host_->stop();
  const auto got = zv::runtime::block_on(*rt_, app_host_refresh(*host_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UiMessage::key("apphost.not_running"));
}

TEST_F(ScriptHost, AStopThatTheChildIgnoresEndsItsWholeGroup) {
  // The child ignores its input and leaves a grandchild behind in its process group.
  start_with("silent", "sleep 600 & echo $! > \"$DIR/grandchild\"\nexec sleep 600\n");
  ASSERT_TRUE(zv::testing::eventually(
      [&] { return !zv::testing::read_or_empty(dir_.path() / "grandchild").empty(); }, 5s));
  const pid_t grandchild =
      static_cast<pid_t>(std::stol(zv::testing::read_or_empty(dir_.path() / "grandchild")));
  const auto t0 = Clock::now();
  host_->stop();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 250ms) << "the Quit wait comes first";
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(zv::testing::eventually([&] { return process_gone(grandchild); }, 5s));
  EXPECT_EQ(views_.all().back().state, AppHostState::off);
}

}  // namespace
}  // namespace corvane::app_host
