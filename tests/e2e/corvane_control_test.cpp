// Corvane's control client against the real service: zv-host --service under zv-service-manager
// on the machine's own run folder /run/zv (MachineServiceTable), as root in this process and as a
// session's user through corvane-pipe-probe. The Hello's levels, a single call, the macOS host
// request, the pipe that is missing or served by a stranger, and the long-lived client through a
// viewer, its disconnect, the service's stop and its restart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/control/client.hpp"
#include "corvane/control/hello.hpp"
#include "corvane/control/mac_host.hpp"
#include "corvane_service_fixture.hpp"
#include "e2e_viewer.hpp"
#include "session_shell.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_corvane_control {
namespace {

namespace cc = corvane::control;
namespace ctl = zv::control;
namespace ss = zv::platform::service_state;
using zv::e2e::message_json;
using namespace std::chrono_literals;
using corvane::i18n::UiMessage;
using zv::testing::eventually;

constexpr const char* kTestUser = "zv-uitest";

class CorvaneService : public zv::e2e::CorvaneServiceFixture {
 protected:
  void SetUp() override {
    CorvaneServiceFixture::SetUp();
    port_ = zv::testing::free_udp_port();
  }

  // The supervisor with a PIN for viewers, and the host installed (not started).
  void install() {
    ASSERT_TRUE(machine_.start_manager(
        ZV_SERVICE_MANAGER_BIN,
        {"ZV_AUTH_PIN=" + std::string(kE2ePin), "ZV_VIDEO_FPS=" + std::to_string(kE2eFps),
         "ZV_NAT_PORT_MAPPING=false"}))
        << machine_.story();
    ASSERT_TRUE(machine_.install(ZV_HOST_BIN, port_)) << machine_.story();
  }
  void start_service() {
    const auto started = machine_.manager().start("ZV-Host");
    ASSERT_TRUE(started) << started.error().message() << "\n" << machine_.story();
    ASSERT_TRUE(machine_.state_is(ss::kRunning, 40s)) << machine_.story();
  }

  std::expected<ctl::AccessLevel, UiMessage> hello_as_root() {
    return run([]() -> zv::runtime::Task<std::expected<ctl::AccessLevel, UiMessage>> {
      auto pipe = co_await cc::open_control_pipe();
      if (!pipe) co_return std::unexpected(pipe.error());
      co_return co_await cc::control_hello(*pipe, *zv::runtime::steady_task_clock());
    }());
  }

  std::uint16_t port_ = 0;
  // What the client published (it is stopped before they go).
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<cc::View> views_;
};

// A shell as the root of a session: each line "WHAT ARG" runs the probe as the session's user,
// a child of the shell and so a process of the session.
struct SessionShell {
  std::optional<zv::testing::ChildProcess> shell;
  SessionShell(uid_t uid, gid_t gid)
      : shell(zv::e2e::spawn_session_shell(
            uid, gid,
            "while read what arg; do setpriv --reuid=\"$1\" --regid=\"$2\" --clear-groups -- "
            "\"$3\" $what $arg; done",
            {CORVANE_PIPE_PROBE_BIN})) {}
  pid_t pid() const { return shell ? shell->pid() : -1; }
  // The lines the probe printed for one command (it prints one or two).
  std::vector<std::string> ask(const std::string& command, std::size_t lines) {
    std::vector<std::string> out;
    if (!shell || !shell->write_line(command)) return out;
    while (out.size() < lines) {
      auto l = shell->read_line(30s);
      if (!l) break;
      out.push_back(*l);
    }
    return out;
  }
};

TEST_F(CorvaneService, RootIsT2TheSessionsUserT1AndOnlyRootMaySetThePin) {
  ZV_REQUIRE_VIEWER();
  const passwd* pw = ::getpwnam(kTestUser);
  if (!pw) GTEST_SKIP() << "no user " << kTestUser << " (scripts/setup adds it)";
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  SessionShell user(pw->pw_uid, pw->pw_gid);
  ASSERT_GT(user.pid(), 0);
  ASSERT_NO_FATAL_FAILURE(install());
  machine_.add_session(2, x->display(), user.pid(), pw->pw_uid);
  ASSERT_NO_FATAL_FAILURE(start_service());

  const auto level = hello_as_root();
  ASSERT_TRUE(level) << message_json(level.error()) << machine_.story();
  EXPECT_EQ(*level, ctl::AccessLevel::T2);
  const auto status = run([]() -> zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> {
    auto pipe = co_await cc::open_control_pipe();
    if (!pipe) co_return std::unexpected(pipe.error());
    auto clock = zv::runtime::steady_task_clock();
    if (auto l = co_await cc::control_hello(*pipe, *clock); !l)
      co_return std::unexpected(l.error());
    const ctl::Request get_status = ctl::GetStatus{2};
    co_return co_await cc::control_call(pipe->stream, get_status, *clock);
  }());
  ASSERT_TRUE(status) << message_json(status.error());
  const auto* s = std::get_if<ctl::Status>(&*status);
  ASSERT_TRUE(s) << ctl::reply_text(*status);
  EXPECT_EQ(s->id, 2u);
  EXPECT_EQ(s->report.mode, ctl::HostMode::Service);
  ASSERT_TRUE(s->report.service);
  const auto queried = machine_.manager().query("ZV-Host");
  ASSERT_TRUE(queried);
  EXPECT_EQ(s->report.service->pid, queried->pid);

  // The body of the page's mac_host_set_pin as root (t2): the service takes the new PIN, and a
  // viewer gets in with it while the old one is refused.
  // (the run's result must be default-constructible: an optional around it)
  const auto pin =
      run([]() -> zv::runtime::Task<std::optional<std::expected<UiMessage, UiMessage>>> {
        // (a temporary with a destructor in the operand of co_await is destroyed twice by this
        // g++)
        zv::control::WipedString new_pin("135790");
        co_return co_await cc::set_host_pin(*cc::control_pipe_opener(), std::move(new_pin),
                                            *zv::runtime::steady_task_clock());
      }());
  ASSERT_TRUE(pin && *pin) << (pin ? message_json(pin->error()) : std::string("no answer"));
  EXPECT_EQ(**pin, UiMessage::key("mac.pin_set"));
  ASSERT_TRUE(machine_.logged("PIN изменён через управляющий канал", 10s)) << machine_.story();
  const auto viewer_with = [this](const char* p) {
    zv::testing::ProbeChild viewer(
        kE2eViewer, {"--connect", "127.0.0.1:" + std::to_string(port_), "--seconds", "1"},
        {std::string("ZV_CLIENT_PIN=") + p});
    return viewer.finish(60s);
  };
  const auto with_new = viewer_with("135790");
  EXPECT_EQ(with_new.exit, static_cast<int>(zv::testing::ProbeExit::Ok)) << with_new.output();
  const auto with_old = viewer_with(kE2ePin);
  EXPECT_EQ(with_old.exit, static_cast<int>(zv::testing::ProbeExit::PinRefused))
      << with_old.output();

  const auto as_user = user.ask("status", 2);
  ASSERT_EQ(as_user.size(), 2u) << machine_.story();
  EXPECT_EQ(as_user[0], "level t1");
  EXPECT_EQ(as_user[1].rfind(R"(reply {"type":"Status","id":2,)", 0), 0u) << as_user[1];
  EXPECT_EQ(user.ask("set-pin 246802", 1),
            std::vector<std::string>{R"(error {"key":"mac.err.need_t2"})"});
  // The administrator helper's read as the session's user: t1 is not enough, and it asks
  // nothing after the Hello.
  const auto read = user.ask("t2-config", 1);
  ASSERT_EQ(read.size(), 1u) << machine_.story();
  EXPECT_EQ(read[0].rfind("error ", 0), 0u) << read[0];
  EXPECT_NE(read[0].find("T1"), std::string::npos) << read[0];
  // Nothing was sent: the service saw one SetPin, root's.
  const std::string log = machine_.service_log();
  EXPECT_EQ(zv::testing::count_of(log, "PIN изменён через управляющий канал"), 1u);
  EXPECT_EQ(log.find("SetPin"), std::string::npos) << log;
  EXPECT_EQ(log.find("GetConfig"), std::string::npos) << log;
}

TEST_F(CorvaneService, AMissingPipeFailsToVerifyAndAStrangerAtItsNameIsNotConfirmed) {
  ASSERT_TRUE(machine_.start_manager(ZV_SERVICE_MANAGER_BIN)) << machine_.story();
  const auto missing = hello_as_root();
  ASSERT_FALSE(missing);
  const auto& m = missing.error();
  EXPECT_EQ(m.key_or_text(), "ctl.verify_failed");
  ASSERT_EQ(m.args().size(), 1u);
  const auto& detail = std::get<std::string>(m.args()[0].value);
  EXPECT_TRUE(detail.ends_with("(os error 2)")) << detail;

  // The test serves the name itself: before the service exists, then while it is stopped.
  auto listener = zv::platform::create_pipe_listener(machine_.run_dir() / "ZV-control", {}, 4);
  ASSERT_TRUE(listener);
  const auto unknown = hello_as_root();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), cc::verify_failed_message("служба не установлена (os error 1060)"));

  ASSERT_TRUE(machine_.install(ZV_HOST_BIN, port_)) << machine_.story();
  const auto stranger = hello_as_root();
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(),
            UiMessage::key("ctl.not_confirmed", {{"pid", static_cast<std::int64_t>(::getpid())}}));
  // Both connections wait in the backlog; neither wrote a byte.
  for (int i = 0; i < 2; ++i) {
    zv::platform::UniqueFd accepted(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    char byte = 0;
    EXPECT_EQ(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), 0) << "the client sent something";
  }
}

// The long-lived client as the application runs it, as root.
TEST_F(CorvaneService, TheClientFollowsTheServiceThroughAViewerAStopAndARestart) {
  ZV_REQUIRE_VIEWER();
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  ASSERT_NO_FATAL_FAILURE(install());
  machine_.add_session(2, x->display(), x->pid());
  ASSERT_NO_FATAL_FAILURE(start_service());

  // The first view from the `from`th published one on that `want`s.
  std::size_t from = 0;
  const auto wait_view = [&](const std::function<bool(const cc::View&)>& want,
                             std::chrono::seconds limit) -> std::optional<cc::View> {
    std::unique_lock lock(mutex_);
    std::size_t seen = from;
    std::optional<cc::View> found;
    changed_.wait_for(lock, limit, [&] {
      for (; seen < views_.size(); ++seen)
        if (want(views_[seen])) {
          found = views_[seen];
          return true;
        }
      return false;
    });
    return found;
  };
  client_ = cc::spawn_control_client(rt_->context().get_executor(), cc::control_pipe_opener(),
                                     {.on_view =
                                          [this](cc::View v) {
                                            std::lock_guard lock(mutex_);
                                            views_.push_back(std::move(v));
                                            changed_.notify_all();
                                          },
                                      .on_event = {}},
                                     {});
  const auto hello = wait_view([](const cc::View& v) { return v.connected; }, 30s);
  ASSERT_TRUE(hello) << machine_.story();
  EXPECT_EQ(hello->level, ctl::AccessLevel::T2);
  EXPECT_FALSE(hello->status);
  EXPECT_EQ(hello->generation, 1u);
  const auto first = wait_view([](const cc::View& v) { return v.status.has_value(); }, 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status->mode, ctl::HostMode::Service);

  zv::testing::ProbeChild viewer(
      kE2eViewer, {"--connect", "127.0.0.1:" + std::to_string(port_), "--seconds", "60"},
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto listed =
      wait_view([](const cc::View& v) { return v.status && v.status->clients.size() == 1; }, 40s);
  ASSERT_TRUE(listed) << "viewer:\n" << viewer.finish(1s).output() << machine_.story();
  const std::uint64_t session = listed->status->clients[0].session;

  const auto dropped =
      run(cc::request_service(*client_, cc::ServiceJob::disconnect_client(session)));
  ASSERT_TRUE(dropped) << message_json(dropped.error());
  EXPECT_FALSE(*dropped);
  const auto ended = viewer.finish(30s);
  EXPECT_EQ(ended.exit, static_cast<int>(zv::testing::ProbeExit::ClosedByHost)) << ended.output();
  EXPECT_EQ(ended.figure("код_закрытия"), 67) << ended.output();
  EXPECT_TRUE(wait_view(
      [](const cc::View& v) { return v.status && v.status->clients.empty() && v.generation == 1; },
      20s));

  {
    std::lock_guard lock(mutex_);
    from = views_.size();
  }
  ASSERT_TRUE(machine_.manager().stop("ZV-Host"));
  const auto broken = wait_view([](const cc::View& v) { return v.error.has_value(); }, 30s);
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken->error, UiMessage::text("ошибка ввода-вывода кадра"));
  EXPECT_EQ(broken->generation, 0u);
  const auto missing = wait_view(
      [](const cc::View& v) { return v.error && v.error->key_or_text() == "ctl.verify_failed"; },
      30s);
  ASSERT_TRUE(missing);

  // The manager takes a start once the stopped service's process has ended.
  ASSERT_TRUE(eventually([&] { return machine_.manager().start("ZV-Host").has_value(); }, 30s))
      << machine_.story();
  ASSERT_TRUE(machine_.state_is(ss::kRunning, 40s)) << machine_.story();
  const auto again =
      wait_view([](const cc::View& v) { return v.connected && v.generation == 2; }, 40s);
  ASSERT_TRUE(again) << machine_.story();
}

}  // namespace
}  // namespace e2e_corvane_control

namespace corvane::i18n {
inline void PrintTo(const UiMessage& m, std::ostream* os) {
  *os << message_json_text(m);
}
}  // namespace corvane::i18n
