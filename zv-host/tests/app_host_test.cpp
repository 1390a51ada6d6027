// The app-host mode's parts inside one process: the standard-input reader and the
// standard-output writer over real pipes, the control loop over its two queues and a real
// control hub, the service watcher, the close of the viewer sessions, the race of the
// pipeline against the session's end, and the configuration adjustments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_host/app_host.hpp"
#include "app_host/app_host_session.hpp"
#include "app_host/app_host_stdio.hpp"
#include "zv/control/frame.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/testing/files.hpp"

namespace zv::host::app_host {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ctl = zv::control;
using namespace std::chrono_literals;
using service_ctl::HostServiceState;

// Feeds `input` through a pipe to the reader and collects its messages.
std::vector<StdinLine> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  StdinQueue queue(1024);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      const ssize_t n =
          ::write(fds[1], input.data() + at, std::min<std::size_t>(4000, input.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  app_host_stdin_reader(fds[0], queue);
  writer.join();
  ::close(fds[0]);
  std::vector<StdinLine> out;
  while (auto m = queue.try_recv()) out.push_back(std::move(*m));
  return out;
}

std::string describe(const StdinLine& m) {
  if (const auto* t = std::get_if<StdinText>(&m))
    return "line:" + std::string(ctl::view_of(t->text));
  if (std::holds_alternative<StdinRejected>(m)) return "rejected";
  return "eof";
}

std::vector<std::string> described(const std::vector<StdinLine>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(describe(m));
  return out;
}

TEST(AppHostStdin, LinesAreCutAtTheLimitAndBadOnesRejectedWithoutStoppingTheChannel) {
  const std::string longest(65543, 'a');
  const std::string too_long(65544, 'b');
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"the longest line and the next",
       longest + "\nnext\n",
       {"line:" + longest, "line:next", "eof"}},
      {"one byte more is rejected, the next line is read",
       too_long + "\nnext\n",
       {"rejected", "line:next", "eof"}},
      {"far too long", std::string(300000, 'c') + "\nok\n", {"rejected", "line:ok", "eof"}},
      {"not UTF-8", "bad \xff\xfe\nok\n", {"rejected", "line:ok", "eof"}},
      {"an empty line", "\n", {"line:", "eof"}},
      {"a carriage return stays", "ZVCTL {}\r\n", {"line:ZVCTL {}\r", "eof"}},
      {"a partial last line is dropped", "one\ntwo", {"line:one", "eof"}},
      {"nothing at all", "", {"eof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = described(read_all(c.input));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].substr(0, 80), c.want[i].substr(0, 80)) << i;
    EXPECT_EQ(got, c.want);
  }
}

TEST(AppHostStdin, TheReaderEndsWhenTheControlLoopHasGone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StdinQueue queue(1);
  queue.close();
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  app_host_stdin_reader(fds[0], queue);  // returns instead of waiting for more input
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(AppHostStdout, EachLineGetsOneLineFeedAndAClosedReaderClosesTheQueue) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StdoutQueue queue(8);
  ASSERT_TRUE(queue.send(ctl::WipedString("ZVCTL {\"a\":1}")));
  ASSERT_TRUE(queue.send(ctl::WipedString("ZVCTL {\"b\":2}")));
  queue.close();
  app_host_stdout_writer(fds[1], queue);
  ::close(fds[1]);
  std::string got(100, '\0');
  const ssize_t n = ::read(fds[0], got.data(), got.size());
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, "ZVCTL {\"a\":1}\nZVCTL {\"b\":2}\n");
  ::close(fds[0]);

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  StdoutQueue open_queue(8);
  ASSERT_TRUE(open_queue.send(ctl::WipedString("ZVCTL {}")));
  app_host_stdout_writer(fds[1], open_queue);  // the write fails: the thread ends
  ::close(fds[1]);
  EXPECT_TRUE(open_queue.closed());
  EXPECT_FALSE(open_queue.try_send(ctl::WipedString("x")));
}

// The control loop on a run time, with a real hub; the test plays the desktop application.
class AppHostControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    hub_ = std::make_shared<service::ControlHub>();
    s_.hello = app_host_initial_state(7, 1);
    s_.hub = hub_;
    s_.stop = std::make_shared<StopFlag>();
    s_.service_state = [] { return HostServiceState::Absent; };
    s_.lines = std::make_shared<StdinQueue>(kStdinQueueSize);
    s_.out = std::make_shared<StdoutQueue>(kStdoutQueueSize);
  }
  void TearDown() override {
    s_.lines->close();
    if (done_.valid()) (void)done_.wait_for(10s);
  }
  void start() {
    done_ = asio::co_spawn(
        runtime::make_strand(*rt_),
        [this]() -> runtime::Task<AppHostStopReason> {
          co_return co_await run_app_host_control(s_);
        },
        asio::use_future);
  }
  void line(std::string text) {
    ASSERT_TRUE(s_.lines->send(StdinLine{StdinText{ctl::WipedString(text)}}));
  }
  std::string next(std::chrono::milliseconds limit = 5s) {
    auto got = s_.out->recv(limit);
    return got ? std::string(ctl::view_of(*got)) : std::string("(none)");
  }
  std::optional<AppHostStopReason> ended(std::chrono::milliseconds limit = 5s) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

  std::optional<runtime::Runtime> rt_;
  std::shared_ptr<service::ControlHub> hub_;
  AppHostSession s_;
  std::future<AppHostStopReason> done_;
};

TEST_F(AppHostControl, HelloAckFirstThenTheContractOfTheStdioChannel) {
  start();
  EXPECT_EQ(
      next(),
      R"(ZVCTL {"type":"HelloAck","id":0,"proto":1,"service_version":"0.4.33","level":"t1","caller_session":7,"console_session":1,"mode":"app"})");
  line(R"(ZVCTL {"type":"GetStatus","id":5})");
  const std::string status = next();
  EXPECT_TRUE(status.starts_with(R"(ZVCTL {"type":"Status","id":5,)")) << status;
  for (const auto& [request, id] : std::vector<std::pair<std::string, int>>{
           {R"({"type":"Hello","id":3,"proto":1,"client":"Corvane"})", 3},
           {R"({"type":"Subscribe","id":4})", 4},
           {R"({"type":"GetConfig","id":6})", 6}}) {
    SCOPED_TRACE(request);
    line("ZVCTL " + request);
    EXPECT_EQ(next(), R"(ZVCTL {"type":"Error","id":)" + std::to_string(id) +
                          R"(,"code":"denied","message":"недостаточно прав"})");
  }
  // Level t2 is refused while decoding; the PIN is not acted on.
  line(R"(ZVCTL {"type":"SetPin","id":8,"pin":"246810"})");
  const std::string denied = next();
  EXPECT_NE(denied.find(R"("code":"denied")"), std::string::npos) << denied;
  EXPECT_EQ(denied.find("246810"), std::string::npos);
  // No prefix, or a lower-case one: no answer at all; the next request is answered.
  line("hello there");
  line(R"(zvctl {"type":"GetStatus","id":9})");
  ASSERT_TRUE(s_.lines->send(StdinLine{StdinRejected{}}));
  EXPECT_EQ(next(),
            R"(ZVCTL {"type":"Error","id":0,"code":"bad_request","message":"неверный запрос"})");
  for (const auto* quit : {R"({"type":"Quit","id":0})", R"({"type":"Quit","id":-1})",
                           R"({"type":"Quit","id":4294967296})", R"({"type":"Quit"})"}) {
    SCOPED_TRACE(quit);
    line(std::string("ZVCTL ") + quit);
    const std::string got = next();
    EXPECT_NE(got.find(R"("id":0,"code":"bad_request")"), std::string::npos) << got;
  }
  line(R"(ZVCTL {"type":"DisconnectClient","id":11,"session":99})");
  EXPECT_EQ(next(),
            R"(ZVCTL {"type":"Error","id":11,"code":"not_found","message":"сессия не найдена"})");
  line(R"(ZVCTL {"type":"Quit","id":12})");
  EXPECT_EQ(ended(), AppHostStopReason::Quit);
  EXPECT_EQ(next(200ms), "(none)") << "Quit is not answered";
}

TEST_F(AppHostControl, HubEventsAreForwardedUnaskedAndDisconnectWaitsThenForces) {
  start();
  ASSERT_TRUE(next().starts_with("ZVCTL {\"type\":\"HelloAck\""));
  std::atomic<int> hooked{0};
  auto reg = hub_->registry().register_session("ZV1-TEST", false, std::nullopt, [&] { ++hooked; });
  hub_->registry().mark_session_active(reg.id);
  const std::string connected = next();
  EXPECT_TRUE(connected.starts_with(R"(ZVCTL {"type":"ClientConnected")")) << connected;
  // The session ignores the request: after 2 s it is forced closed, then Disconnected.
  const auto asked = std::chrono::steady_clock::now();
  line(R"(ZVCTL {"type":"DisconnectClient","id":21,"session":)" + std::to_string(reg.id) + "}");
  EXPECT_EQ(next(10s),
            R"(ZVCTL {"type":"Disconnected","id":21,"session":)" + std::to_string(reg.id) + "}");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);
  EXPECT_EQ(hooked.load(), 1);
  hub_->registry().unregister_session(reg.id, 1);
  EXPECT_TRUE(next().starts_with(R"(ZVCTL {"type":"ClientDisconnected")"));

  // A session that ends when asked: the answer comes without the wait.
  auto second = hub_->registry().register_session("ZV1-TEST2", false, std::nullopt, [] {});
  hub_->registry().mark_session_active(second.id);
  ASSERT_TRUE(next().starts_with(R"(ZVCTL {"type":"ClientConnected")"));
  std::thread ender([&] {
    if (second.handle.channel().recv(5s)) hub_->registry().unregister_session(second.id, 1);
  });
  const auto asked_again = std::chrono::steady_clock::now();
  line(R"(ZVCTL {"type":"DisconnectClient","id":22,"session":)" + std::to_string(second.id) + "}");
  std::string a = next(), b = next();
  ender.join();
  if (a.find("Disconnected\"") == std::string::npos ||
      a.find("ClientDisconnected") != std::string::npos)
    std::swap(a, b);
  EXPECT_EQ(a,
            R"(ZVCTL {"type":"Disconnected","id":22,"session":)" + std::to_string(second.id) + "}");
  EXPECT_TRUE(b.starts_with(R"(ZVCTL {"type":"ClientDisconnected")")) << b;
  EXPECT_LT(std::chrono::steady_clock::now() - asked_again, 1900ms);
}

TEST_F(AppHostControl, TheEndsOfTheLoop) {
  // End of input.
  start();
  ASSERT_TRUE(next().starts_with("ZVCTL {\"type\":\"HelloAck\""));
  ASSERT_TRUE(s_.lines->send(StdinLine{StdinEof{}}));
  EXPECT_EQ(ended(), AppHostStopReason::StdinEof);
  // The stop flag, seen at a tick.
  s_.lines = std::make_shared<StdinQueue>(kStdinQueueSize);
  start();
  ASSERT_TRUE(next().starts_with("ZVCTL {\"type\":\"HelloAck\""));
  s_.stop->set();
  EXPECT_EQ(ended(), AppHostStopReason::Stopped);
  // Standard output gone: the first reply that cannot be queued ends the loop.
  s_.stop = std::make_shared<StopFlag>();
  s_.lines = std::make_shared<StdinQueue>(kStdinQueueSize);
  start();
  ASSERT_TRUE(next().starts_with("ZVCTL {\"type\":\"HelloAck\""));
  s_.out->close();
  line(R"(ZVCTL {"type":"GetStatus","id":1})");
  EXPECT_EQ(ended(), AppHostStopReason::StdoutClosed);
}

TEST_F(AppHostControl, TheServiceWatcherEndsOnlyForAStartingOrRunningService) {
  std::atomic<int> calls{0};
  std::atomic<HostServiceState> state{HostServiceState::Unknown};
  s_.service_period = 20ms;
  s_.service_state = [&] {
    ++calls;
    return state.load();
  };
  auto watch = asio::co_spawn(
      runtime::make_strand(*rt_),
      [this]() -> runtime::Task<AppHostStopReason> {
        co_return co_await run_app_host_service_watch(s_);
      },
      asio::use_future);
  // Unknown, Absent, Stopped, StopPending and Other keep it running.
  for (auto st : {HostServiceState::Unknown, HostServiceState::Absent, HostServiceState::Stopped,
                  HostServiceState::StopPending, HostServiceState::Other}) {
    state = st;
    const int before = calls.load();
    while (calls.load() < before + 2) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.wait_for(0s), std::future_status::timeout);
  }
  state = HostServiceState::StartPending;
  ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(watch.get(), AppHostStopReason::ServiceStarted);
}

TEST_F(AppHostControl, TheSessionClosesEveryViewerWithinOneSharedSecond) {
  std::vector<std::uint64_t> ids;
  std::atomic<int> forced{0};
  for (int i = 0; i < 3; ++i) {
    auto reg = hub_->registry().register_session("ZV1-X", false, std::nullopt, [&] { ++forced; });
    hub_->registry().mark_session_active(reg.id);
    ids.push_back(reg.id);
  }
  const auto from = std::chrono::steady_clock::now();
  auto closed = asio::co_spawn(
      runtime::make_strand(*rt_),
      [this]() -> runtime::Task<std::size_t> {
        co_return co_await close_viewer_sessions(*hub_, kViewerCloseWait);
      },
      asio::use_future);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed.get(), 3u);
  EXPECT_EQ(forced.load(), 3);
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms) << "one deadline for all, not one second each";
  for (auto id : ids) hub_->registry().unregister_session(id, 1);

  // The whole session after Quit: the log's reason, the close, the stop flag.
  auto whole =
      asio::co_spawn(runtime::make_strand(*rt_), run_app_host_session(s_), asio::use_future);
  ASSERT_TRUE(next().starts_with("ZVCTL {\"type\":\"HelloAck\""));
  line(R"(ZVCTL {"type":"Quit","id":1})");
  ASSERT_EQ(whole.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(whole.get(), AppHostStopReason::Quit);
  EXPECT_TRUE(s_.stop->is_set());
}

runtime::Task<PipelineResult> never_ending_pipeline(std::shared_ptr<runtime::Channel<bool>> never) {
  (void)co_await never->async_receive();
  co_return RunSummary{};
}

runtime::Task<AppHostStopReason> session_after(std::chrono::milliseconds d) {
  co_await runtime::timer(d);
  co_return AppHostStopReason::Quit;
}

TEST(AppHostBody, APipelineThatDoesNotStopIsReportedAfterTheGrace) {
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
  ASSERT_TRUE(rt);
  auto never = std::make_shared<runtime::Channel<bool>>(1);
  const auto from = std::chrono::steady_clock::now();
  auto body = app_host_runtime_body(*rt, never_ending_pipeline(never), session_after(100ms), 300ms);
  EXPECT_TRUE(std::holds_alternative<PipelineTimedOut>(body));
  EXPECT_GE(std::chrono::steady_clock::now() - from, 400ms);
  never->close();
}

TEST(AppHostBodyDeathTest, AHungPipelineEndsTheProcessWithOneAndItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
        if (!rt) std::_Exit(9);
        auto never = std::make_shared<runtime::Channel<bool>>(1);
        auto body =
            app_host_runtime_body(*rt, never_ending_pipeline(never), session_after(10ms), 100ms);
        if (std::holds_alternative<PipelineTimedOut>(body)) exit_pipeline_hung();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "zv-host --app-host: конвейер не остановился за 1 с");
}

TEST(AppHostBody, APipelineThatEndsDecidesWithItsResult) {
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
  ASSERT_TRUE(rt);
  auto never = std::make_shared<runtime::Channel<bool>>(1);
  auto ends = [](std::shared_ptr<runtime::Channel<bool>> ch) -> runtime::Task<PipelineResult> {
    (void)co_await ch->async_receive();
    co_return std::unexpected(HostError::internal("x"));
  };
  std::thread closer([never] {
    std::this_thread::sleep_for(100ms);
    never->close();
  });
  auto body = app_host_runtime_body(*rt, ends(never), session_after(50ms), 5s);
  closer.join();
  ASSERT_TRUE(std::holds_alternative<PipelineResult>(body));
  EXPECT_FALSE(std::get<PipelineResult>(body));
}

TEST(AppHostConfig, TheServicePortMovesAndThePlainPinGoes) {
  struct Case {
    app::SocketAddress in;
    std::uint16_t port;
  };
  app::SocketAddress v6_any;
  v6_any.v6 = true;
  v6_any.port = 47989;
  const std::vector<Case> cases{{app::SocketAddress::ipv4(0, 0, 0, 0, 47989), 47990},
                                {v6_any, 47990},
                                {app::SocketAddress::ipv4(127, 0, 0, 1, 5000), 5000},
                                {app::SocketAddress::ipv4(0, 0, 0, 0, 47990), 47990}};
  for (const auto& c : cases) {
    app::ResolvedConfig config;
    config.host.listen = c.in;
    config.auth.pin = "123456";
    adjust_app_host_config(config);
    EXPECT_EQ(config.host.listen.port, c.port);
    EXPECT_EQ(config.host.listen.v6, c.in.v6);
    EXPECT_EQ(config.host.listen.addr, c.in.addr);
    EXPECT_EQ(config.auth.pin, "");
  }
  EXPECT_EQ(fmt_app_host_exit(RefusalServiceActive{HostServiceState::StartPending}),
            "SERVICE_ACTIVE: служба ZV-Host уже принимает подключения (StartPending)");
  EXPECT_EQ(refusal_exit_code(RefusalServiceActive{HostServiceState::Unknown}), 21);
  EXPECT_EQ(refusal_exit_code(RefusalNoPin{}), 20);
  EXPECT_EQ(refusal_exit_code(RefusalAlreadyRunning{}), 22);
}

}  // namespace
}  // namespace zv::host::app_host

namespace zv::host::app_host {
namespace {

TEST_F(AppHostControl, AServiceThatStartsEndsTheWholeSession) {
  std::atomic<bool> running{false};
  s_.service_period = 50ms;
  s_.service_state = [&] { return running ? HostServiceState::Running : HostServiceState::Absent; };
  auto whole =
      asio::co_spawn(runtime::make_strand(*rt_), run_app_host_session(s_), asio::use_future);
  ASSERT_TRUE(next().starts_with("ZVCTL {\"type\":\"HelloAck\""));
  running = true;
  ASSERT_EQ(whole.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(whole.get(), AppHostStopReason::ServiceStarted);
  EXPECT_TRUE(s_.stop->is_set());
}

}  // namespace
}  // namespace zv::host::app_host
