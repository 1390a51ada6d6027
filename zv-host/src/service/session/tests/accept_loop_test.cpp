// The accept loop end to end on loopback: viewers made of the session state machine's viewer
// role (with the PIN responder) connect over real QUIC, and the host serves them one at a time.

#include "service/session/accept_loop.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "loopback.hpp"
#include "service/control/framing.hpp"
#include "service/session/control_stand_in.hpp"
#include "service/session/encoder_wait.hpp"
#include "test_viewer.hpp"
#include "zv/base/clock.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/session/pin_responder.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using testing::announcement;
using testing::bind_loopback;
using testing::Clock;
using testing::eventually;
using testing::fresh_identity;
using testing::Viewer;
using testing::viewer_key;
namespace quic = transport::quic;
using SteadyClock = std::chrono::steady_clock;

// Handed to hash_pin_record by start(), so the cost of these values is paid again by each test
// that runs a host with a PIN.
constexpr identity::PinParams kCheap{256, 1, 1};

// Counts whatever readdir returns, "." and ".." included, so a folder with three files gives 5;
// for /proc/self/fd the descriptor opened by opendir itself is counted as well. The extras are the
// same on each call, so only a comparison of two results means something. A folder that cannot be
// opened gives 0.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Runs one accept loop on a real runtime and keeps the test's ends of everything the loop was
// given. A test sets the optional members first, then calls start(), talks to the loop through
// Viewer objects, hub and log, and collects the result through stop() or done. The loop's print
// callback holds a pointer to the fixture, so the loop has to finish before the fixture goes;
// TearDown sees to that.
class AcceptLoop : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, because the log below is built on it and the loop runs
  // on its workers. A runtime that fails to start is not handled: the result is dereferenced at
  // once.
  runtime::Runtime rt =
      *runtime::Runtime::start({.name = "zv-accept-test", .workers = 2, .blocking = 2});
  // Tests synchronise on the host's log lines through wait_for and count, so the Russian texts
  // they look for must stay equal to what the host writes; a reworded message fails tests here.
  zv::testing::WorkerLog log{rt, 2, "zv_host=debug"};
  std::shared_ptr<ControlHub> hub = std::make_shared<ControlHub>();
  // The flag says that the host is stopping, and closing the wake channel rouses a loop that is
  // blocked. Some tests set only the flag, to check that the loop or a session finds it without
  // being woken.
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Channel<bool>> wake = std::make_shared<runtime::Channel<bool>>(1);
  // Carries the address that was really bound from the loop to start(). One slot is enough, since
  // start() takes a single message from it.
  std::shared_ptr<runtime::Channel<ListenInfo>> ready =
      std::make_shared<runtime::Channel<ListenInfo>>(1);
  // Filled by print_line on a runtime worker while the test thread reads it, so both sides take
  // printed_mutex.
  std::vector<std::string> printed;
  std::mutex printed_mutex;
  // Valid from start() until somebody calls get(). TearDown relies on this to tell a loop that
  // still has to be stopped from one whose result the test has already taken.
  std::future<std::expected<SessionSummary, SessionError>> done;
  sockaddr_storage host{};
  // This member and the two after it are copied into the loop's inputs by start(), so a test that
  // wants a media factory, per-session metrics or agent notices must set them before that call.
  SessionMediaFactory media;
  bool per_session_metrics = false;
  std::shared_ptr<control::AgentNotices> notices;

  // Starts the loop and returns once it listens, with its address in host. Without a PIN the loop
  // gets no auth state at all, and without run_limit it runs until it is stopped or fails.
  void start(std::optional<std::string_view> pin, app::ResolvedConfig settings = {},
             std::optional<std::chrono::nanoseconds> run_limit = std::nullopt) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. This
    // and the port mapping setting overwrite whatever the test passed in settings.
    settings.host.listen = app::SocketAddress::ipv4(127, 0, 0, 1, 0);
    settings.nat.port_mapping = false;
    AcceptLoopInputs in;
    in.settings = settings;
    identity::Seed seed;
    // Bytes 1, 2, 3 and so on: a fixed seed gives the host the same identity in each run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(i + 1);
    in.identity = std::make_shared<identity::DeviceIdentity>("host.key", seed);
    if (pin) in.auth = session::new_auth_state(*identity::hash_pin_record(*pin, kCheap));
    in.hub = hub;
    in.shutdown = shutdown;
    in.shutdown_wake = wake;
    in.run_limit = run_limit;
    in.ready = ready;
    in.host = announcement("host", true);
    in.media = media;
    in.per_session_metrics = per_session_metrics;
    in.notices = notices;
    in.print_line = [this](std::string_view l) {
      std::lock_guard lock(printed_mutex);
      printed.emplace_back(l);
    };
    // The strand keeps the steps of the loop's coroutine from running at the same time on the two
    // workers. use_future makes the loop's return value, or an exception from it, available to the
    // test thread through done.
    done = boost::asio::co_spawn(runtime::make_strand(rt), run_accept_loop(std::move(in)),
                                 boost::asio::use_future);
    auto info = ready->recv(5000ms);
    // An ASSERT in a helper leaves only the helper: the test body goes on after a failed start(),
    // with the failure recorded and host still zeroed.
    ASSERT_TRUE(info) << log.dump();
    host = info->listen;
  }
  // Ends the loop the orderly way and hands over its result. The flag is stored before the channel
  // is closed, so a loop woken by the close already finds it set. The five-second wait only
  // records a failure; get() then blocks until the loop has returned. It takes the result, so it
  // may be called once per start().
  std::expected<SessionSummary, SessionError> stop() {
    shutdown->store(true);
    wake->close();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << log.dump();
    return done.get();
  }
  // Skips tests that have already taken the result, and the ones that never called start(), where
  // done has no state and get() must not be called.
  void TearDown() override {
    if (done.valid()) (void)stop();
  }
};

TEST(ViewerAddress, AWildcardListenerNamesAnAddressAViewerCanReach) {
  const auto a = [](std::string_view ip, std::uint16_t port) {
    return quic::make_address(ip, port);
  };
  const std::vector<sockaddr_storage> own = {a("192.0.2.7", 47989), a("198.51.100.3", 47989)};
  struct Case {
    const char* what;
    sockaddr_storage listening;
    std::vector<sockaddr_storage> own;
    std::string want;
  };
  const Case cases[] = {
      {"a given address as it is", a("127.0.0.1", 47989), own, "127.0.0.1:47989"},
      {"0.0.0.0: the machine's first address", a("0.0.0.0", 47989), own, "192.0.2.7:47989"},
      {"0.0.0.0 without addresses: loopback", a("0.0.0.0", 47989), {}, "127.0.0.1:47989"},
      {":: without addresses: loopback", a("::", 5000), {}, "[::1]:5000"},
      {":: the machine's first address", a("::", 47989), own, "192.0.2.7:47989"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_address(c.listening, c.own), c.want) << c.what;
}

// What the status report gives to tell a person: never loopback nor 0.0.0.0; a wildcard listener
// gives the machine's addresses it answers on.
TEST(ViewerAddress, TheReachableAddressesOfAListener) {
  const auto a = [](std::string_view ip, std::uint16_t port) {
    return quic::make_address(ip, port);
  };
  const std::vector<sockaddr_storage> own = {a("192.0.2.7", 47990), a("127.0.0.1", 47990),
                                             a("fd00::2", 47990), a("198.51.100.3", 47990),
                                             a("192.0.2.7", 47990)};
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    sockaddr_storage listening;
    std::vector<sockaddr_storage> own;
    V want;
  };
  const Case cases[] = {
      {"a given address", a("192.0.2.9", 47990), own, V{"192.0.2.9:47990"}},
      {"loopback: nothing to give anyone", a("127.0.0.1", 47990), own, V{}},
      {"IPv6 loopback", a("::1", 47990), own, V{}},
      {"0.0.0.0: the IPv4 ones, each once", a("0.0.0.0", 47990), own,
       V{"192.0.2.7:47990", "198.51.100.3:47990"}},
      {"::: both families", a("::", 47990), own,
       V{"192.0.2.7:47990", "[fd00::2]:47990", "198.51.100.3:47990"}},
      {"0.0.0.0 on a machine without addresses", a("0.0.0.0", 47990), {}, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(reachable_addresses(c.listening, c.own), c.want) << c.what;
}

// Walks through the normal life of the host: the printed lines, a session that the viewer ends, a
// second one that the host user ends, and the summary. It also pins the numbering of sessions,
// which starts at 1 and goes up by one.
TEST_F(AcceptLoop, ListensAndServesARightPinToActiveThenTheNextSession) {
  start("2468");
  {
    std::lock_guard lock(printed_mutex);
    // No wait is needed: the loop prints these lines before it reports itself ready, and start()
    // returns only after that report.
    ASSERT_EQ(printed.size(), 3u);
    const std::string listen = quic::address_text(host);
    EXPECT_NE(listen.find("127.0.0.1:"), std::string::npos);
    EXPECT_EQ(printed[0], "zv-host слушает " + listen);
    EXPECT_EQ(hub->listen_address(), listen) << "the status report's listen address";
    EXPECT_TRUE(printed[1].starts_with("отпечаток ключа хоста: ZV1-"));
    EXPECT_TRUE(
        printed[2].starts_with("клиент: zv-client --connect " + listen + " --fingerprint "));
  }
  EXPECT_NE(log.wait_for("хост слушает").find("pin=true"), std::string::npos);

  // Subscribed before the viewer connects, so that its events cannot be missed, and after start(),
  // so that the listener's own ListenChanged is not the first event received.
  auto events = hub->events().subscribe();
  {
    Viewer v(host, "2468");
    v.start();
    ASSERT_TRUE(v.active()) << log.dump();
    auto listed = hub->registry().active_sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].session, 1u);
    EXPECT_EQ(listed[0].path, zv::control::ClientPath::Direct);
    EXPECT_EQ(listed[0].peer_ip, "127.0.0.1");
    EXPECT_EQ(listed[0].client_fingerprint,
              transport::format_spki_fingerprint(v.identity().fingerprint));
    v.leave();
  }
  auto connected = events->recv(5000ms);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(std::holds_alternative<zv::control::ClientConnected>(*connected));
  auto gone = events->recv(5000ms);
  ASSERT_TRUE(gone) << log.dump();
  EXPECT_EQ(std::get<zv::control::ClientDisconnected>(*gone).session, 1u);
  // A viewer that goes away by itself is reported to subscribers as Timeout, not as an error.
  EXPECT_EQ(std::get<zv::control::ClientDisconnected>(*gone).reason,
            zv::control::DisconnectReason::Timeout);

  // The host user's disconnect ends the next session with 67.
  Viewer second(host, "2468");
  second.start();
  ASSERT_TRUE(second.active()) << log.dump();
  const auto id = hub->registry().active_sessions().at(0).session;
  EXPECT_EQ(id, 2u);
  // On success this gives a channel that tells of the session's end. The check further down
  // accepts either that channel being closed or a registry that is already empty, since the two
  // are seen at separate moments.
  auto stopped = hub->registry().request_session_stop(id);
  ASSERT_TRUE(stopped);
  auto close = second.closed();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 67u) << log.dump();
  ASSERT_TRUE((*stopped)->recv(5000ms).status == runtime::RecvStatus::closed ||
              hub->registry().active_sessions().empty());
  EXPECT_TRUE(eventually([&] { return hub->registry().active_sessions().empty(); }));
  auto summary = stop();
  ASSERT_TRUE(summary);
  // Both sessions count, no matter which side ended them.
  EXPECT_EQ(summary->sessions, 2u);
}

TEST_F(AcceptLoop, RendezvousWithoutAServerIsReportedAndDirectViewersAreServed) {
  app::ResolvedConfig settings;
  settings.rendezvous.enabled = true;
  // Only a separator: rendezvous is switched on and the setting is not empty, yet it names no
  // server. The text is repeated as it stands in the printed line and in the log.
  settings.rendezvous.server = ",";
  // Subscribed before start() here, because the ListenChanged event checked below is sent while
  // the loop starts up.
  auto events = hub->events().subscribe();
  start("2468", settings);
  // The id viewers reach the host by, logged and printed with the command line that uses it
  // (the id's groups joined: digits only).
  EXPECT_NE(log.wait_for("rendezvous включён").find("device_id="), std::string::npos);
  // The fourth line, with the host's id, may come after the loop has reported itself ready, so
  // unlike the first three it has to be waited for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(printed_mutex);
    return printed.size() == 4;
  }));
  {
    std::lock_guard lock(printed_mutex);
    const std::string& line = printed[3];
    ASSERT_TRUE(line.starts_with("ID хоста: ")) << line;
    EXPECT_NE(line.find(" (rendezvous ,); клиент: zv-client --server \",\" --id "),
              std::string::npos)
        << line;
    // The marker " --id " is six characters long, so adding 6 lands on the first digit. The id
    // then runs to the next space, the one before --fingerprint.
    const auto id_at = line.find(" --id ") + 6;
    const auto id = line.substr(id_at, line.find(' ', id_at) - id_at);
    EXPECT_EQ(id.size(), 9u) << line;
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_NE(line.find(" --fingerprint ZV1-"), std::string::npos) << line;
  }
  EXPECT_NE(log.wait_for("rendezvous: не задан ни один сервер встречи").find("server=\",\""),
            std::string::npos);
  // The record is set just after the line is logged.
  EXPECT_TRUE(
      eventually([&] { return hub->rendezvous().snapshot().state == RendezvousState::Error; }));
  const auto record = hub->rendezvous().snapshot();
  EXPECT_EQ(record.state, RendezvousState::Error);
  EXPECT_EQ(record.error, RendezvousFailure::ConnectFailed);
  // The listener's addresses come first, then the record.
  auto listened = events->recv(5000ms);
  ASSERT_TRUE(listened);
  EXPECT_TRUE(std::holds_alternative<::zv::control::ListenChanged>(*listened));
  auto changed = events->recv(5000ms);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(std::holds_alternative<RendezvousChanged>(*changed));
  // The closed channel of relayed connections is no failure of the loop.
  Viewer v(host, "2468");
  v.start();
  ASSERT_TRUE(v.active()) << log.dump();
  v.leave();
  auto summary = stop();
  ASSERT_TRUE(summary) << log.dump();
  EXPECT_EQ(summary->sessions, 1u);
}

// The GPU clock floor comes first: a worker that cannot start ends the loop with Io before the
// endpoint listens.
TEST_F(AcceptLoop, AFloorThatCannotStartEndsTheLoopBeforeItListens) {
  // The inputs are built by hand because start() insists on a loop that gets as far as listening.
  // The result goes to a local future, so done stays without state and TearDown does nothing.
  AcceptLoopInputs in;
  in.settings.host.listen = app::SocketAddress::ipv4(127, 0, 0, 1, 0);
  identity::Seed seed{};
  in.identity = std::make_shared<identity::DeviceIdentity>("host.key", seed);
  in.hub = hub;
  in.shutdown = shutdown;
  in.ready = ready;
  in.print_line = [this](std::string_view l) {
    std::lock_guard lock(printed_mutex);
    printed.emplace_back(l);
  };
  GpuFloorSetup floor;
  floor.config = GpuFloorConfig{};
  // Takes the place of the function that starts the floor and fails at once with an ordinary
  // system error, which the loop is expected to turn into its own Io error.
  floor.start = [](GpuFloorStartConfig, GpuFloorDeps) {
    return std::expected<GpuFloorHandle, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)));
  };
  in.gpu_floor = std::move(floor);
  auto ended = boost::asio::co_spawn(runtime::make_strand(rt), run_accept_loop(std::move(in)),
                                     boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SessionError::Kind::Io);
  EXPECT_NE(result.error().display().find("прогрев GPU"), std::string::npos);
  EXPECT_EQ(log.count("хост слушает"), 0u);
  // Nothing in ready, no "listening" log line and no printed line: three separate signs that the
  // loop gave up before the endpoint was opened.
  EXPECT_FALSE(ready->try_recv());
  std::lock_guard lock(printed_mutex);
  EXPECT_TRUE(printed.empty());
}

// A wrong PIN costs the viewer at least half a second before it learns the result. It gets an
// AuthResult with a code other than 0 and then a close with 32, and the session never shows up
// among the active ones.
TEST_F(AcceptLoop, AWrongPinIsAnsweredAfterTheLimitersDelayAndClosed) {
  start("2468");
  Viewer v(host, "1111");
  // Taken before the handshake starts, so the measured time can only be longer than the limiter's
  // own delay and the lower bound below holds on a slow machine.
  const auto began = SteadyClock::now();
  v.start();
  auto close = v.closed(8000ms);
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 32u) << log.dump();
  EXPECT_GE(SteadyClock::now() - began, 500ms);
  auto result = v.auth_result();
  ASSERT_TRUE(result);
  EXPECT_NE(result->code, 0u);
  EXPECT_TRUE(hub->registry().active_sessions().empty());
}

// Shows the two stages of turning viewers away. While the current session is not active yet, two
// more connections may wait and the next one is refused; once it is active, the waiting ones are
// refused as well.
TEST_F(AcceptLoop, OtherViewersWaitUntilTheSessionIsActiveThenAreBusy) {
  start("2468");
  // The first viewer connects but has not opened its Control stream: the session is not active.
  Viewer first(host, "2468");
  ASSERT_FALSE(log.wait_for("клиент подключился").empty());
  Viewer second(host, "2468"), third(host, "2468");
  // Both must be seen waiting before the fourth connects. Otherwise the fourth could take one of
  // the two places, and a different viewer would be told "busy".
  EXPECT_TRUE(eventually([&] { return log.count("подключение ждёт конца текущей сессии") == 2; }))
      << log.dump();
  Viewer fourth(host, "2468");
  // Refused although no session is active yet, because the two waiting places are taken.
  auto busy = fourth.closed();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, 0u);
  EXPECT_EQ(busy->reason, "busy");

  // Once the session is active the waiting ones are told "busy" too, within a check.
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();
  const auto activated = SteadyClock::now();
  auto w2 = second.closed(), w3 = third.closed();
  ASSERT_TRUE(w2 && w3);
  EXPECT_EQ(w2->reason, "busy");
  EXPECT_EQ(w3->reason, "busy");
  EXPECT_LT(SteadyClock::now() - activated, 1000ms);
  EXPECT_EQ(log.count("ждавшее соединение закрыто"), 2u);
}

TEST_F(AcceptLoop, ShutdownClosesWaitingViewersWith64) {
  start("2468");
  Viewer first(host, "2468");
  ASSERT_FALSE(log.wait_for("клиент подключился").empty());
  Viewer waiting(host, "2468");
  ASSERT_FALSE(log.wait_for("подключение ждёт конца текущей сессии").empty());
  // The wake channel stays open here, so nothing rouses the loop: it has to read the flag by
  // itself when the session ends.
  shutdown->store(true);
  // The live session ends (its viewer leaves), then the loop stops and the waiting viewer
  // learns why.
  first.leave();
  auto close = waiting.closed();
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 64u);
  EXPECT_EQ(close->reason, "host shutdown");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// The same two steps as stop(), but taken apart, so that the viewer's close can be looked at
// before the loop's result. The viewer gets 64 with the reason, and its session still counts in
// the summary.
TEST_F(AcceptLoop, StoppingDuringASessionTellsTheViewerAndEndsTheLoop) {
  start("2468");
  Viewer v(host, "2468");
  v.start();
  ASSERT_TRUE(v.active()) << log.dump();
  shutdown->store(true);
  wake->close();
  auto close = v.closed();
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 64u);
  EXPECT_EQ(close->reason, "host shutdown");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << log.dump();
  auto summary = done.get();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->sessions, 1u);
}

TEST_F(AcceptLoop, TheRunLimitEndsTheLoopWhileIdle) {
  // Taken before start(), so the time spent on starting can only add to the 300 ms that are
  // checked.
  const auto began = SteadyClock::now();
  // Nobody sets the shutdown flag in this test: the limit alone must end the loop, and as a
  // success with a summary, not as an error.
  start("2468", {}, std::chrono::milliseconds(300));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_GE(SteadyClock::now() - began, 300ms);
  auto summary = done.get();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->sessions, 0u);
}

// A host without a PIN still listens and accepts the connection, so that it can say why it
// refuses. The viewer gets code 37 twice, in an error message on the control stream and as the
// close code.
TEST_F(AcceptLoop, WithoutAPinTheViewerIsToldAndNothingIsRegistered) {
  start(std::nullopt);
  EXPECT_FALSE(log.wait_for("подключения отклоняются").empty());
  Viewer v(host, std::nullopt);
  v.start();
  auto close = v.closed(8000ms);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 37u);
  // The message and the close reach the viewer's state separately, so the message gets a moment of
  // its own to appear.
  EXPECT_TRUE(eventually([&] { return v.peer_error().has_value(); }, 1000ms));
  ASSERT_TRUE(v.peer_error());
  EXPECT_EQ(v.peer_error()->code, 37u);
  EXPECT_TRUE(hub->registry().active_sessions().empty());
}

TEST_F(AcceptLoop, NoPinModeAdmitsALoopbackPeer) {
  app::ResolvedConfig settings;
  settings.auth.allow_no_pin = true;
  start(std::nullopt, settings);
  Viewer v(host, std::nullopt);
  v.start();
  ASSERT_TRUE(v.active()) << log.dump();
  EXPECT_FALSE(log.wait_for("сессия без PIN (allow_no_pin)").empty());
}

TEST(NoPinPeers, OnlyThisMachineAndTheLocalNetwork) {
  const std::pair<const char*, bool> rows[] = {
      {"127.0.0.1", true},       {"10.1.2.3", true},        {"172.16.0.1", true},
      {"172.31.255.1", true},    {"172.32.0.1", false},     {"192.168.1.9", true},
      {"169.254.3.4", true},     {"8.8.8.8", false},        {"::1", true},
      {"fe80::1", true},         {"fd00::5", true},         {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true}, {"::ffff:1.1.1.1", false},
  };
  for (const auto& [text, allowed] : rows)
    EXPECT_EQ(no_pin_peer_allowed(*session::IpAddress::parse(text)), allowed) << text;
}

TEST_F(AcceptLoop, FiftySessionsInARowLeaveNothingBehind) {
  start("2468");
  {
    // One session is run before anything is counted, so that threads and descriptors which the
    // first session creates once and the process keeps are part of the baseline and do not look
    // like a leak.
    Viewer warm(host, "2468");
    warm.start();
    ASSERT_TRUE(warm.active());
    warm.leave();
  }
  ASSERT_TRUE(eventually([&] { return hub->registry().active_sessions().empty(); }));
  ASSERT_TRUE(eventually([&] { return log.count("сессия завершена") == 1; }));
  // The baseline is taken only after the registry is empty and the end of the session is logged;
  // counted earlier, it could include parts of the session still shutting down and hide a leak.
  const std::size_t threads = count_entries("/proc/self/task");
  const std::size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) {
    Viewer v(host, "2468");
    v.start();
    ASSERT_TRUE(v.active()) << i << log.dump();
    v.leave();
    // The expected count is i + 2: the warm-up session plus sessions 0 to i, so 2 after the first
    // round. Waiting for it keeps the sessions strictly one after another, as the next viewer
    // would otherwise meet a session that is still ending.
    ASSERT_TRUE(eventually([&] { return log.count("сессия завершена") == std::size_t(i) + 2; }))
        << i;
  }
  // Threads and descriptors may be released a little after the log line, so the counts get time to
  // fall. Fewer than the baseline is fine too; only growth fails the test.
  EXPECT_TRUE(eventually([&] {
    return count_entries("/proc/self/task") <= threads && count_entries("/proc/self/fd") <= fds;
  })) << "threads "
      << threads << " -> " << count_entries("/proc/self/task") << ", fds " << fds << " -> "
      << count_entries("/proc/self/fd");
  EXPECT_TRUE(eventually([&] { return hub->registry().active_sessions().empty(); }));
}

// A media run that keeps a log of its life: started with the session's context, its
// services used by the control stream, stopped once after the session ended.
struct AcceptLoopRecordingRun final : SessionMediaRun {
  AcceptLoopRecordingRun(SessionMediaContext& c, std::shared_ptr<std::vector<std::string>> log)
      : services_({&c.control, c.activated, c.agent_commands}), log_(std::move(log)) {
    log_->push_back("start " + std::to_string(c.session_id));
  }
  control::ControlServices& services() override { return services_; }
  // Only records the call. Since each call adds an entry, a run stopped twice would show as two
  // "stop" entries.
  runtime::Task<void> stop() override {
    log_->push_back("stop");
    co_return;
  }
  VideoSenderControlStandIn services_;
  // Shared with the test, because the run belongs to the loop and is gone by the time the test
  // reads the entries.
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST_F(AcceptLoop, TheMediaFactoryRunsEachSessionAndIsStoppedAtItsEnd) {
  auto life = std::make_shared<std::vector<std::string>>();
  media =
      [life](
          SessionMediaContext& c) -> std::expected<std::unique_ptr<SessionMediaRun>, SessionError> {
    return std::make_unique<AcceptLoopRecordingRun>(c, life);
  };
  start("2468");
  {
    Viewer v(host, "2468");
    v.start();
    ASSERT_TRUE(v.active()) << log.dump();
    EXPECT_EQ(hub->registry().active_sessions().size(), 1u);
    v.leave();
  }
  ASSERT_TRUE(eventually([&] { return log.count("сессия завершена") == 1; })) << log.dump();
  (void)stop();
  // Read without a lock: the loop has returned by now and its result was taken through the future,
  // so no worker still writes. The whole list is compared, which also rules out a second start or
  // stop.
  EXPECT_EQ(*life, (std::vector<std::string>{"start 1", "stop"}));
}

// An error that ends serving: the loop returns it at once, without the 250 ms and the close
// of its own (80 with the text) — the viewer learns of the end only as the endpoint goes —
// and the registry does not keep the session.
TEST_F(AcceptLoop, AFatalSessionErrorEndsTheLoopWithoutAClose) {
  // The run fails after marking the session active, so the registry has an active entry to
  // let go of.
  media =
      [](SessionMediaContext& c) -> std::expected<std::unique_ptr<SessionMediaRun>, SessionError> {
    c.activated();
    // The Io kind is what makes this fatal for the whole loop; the lost transport in the next test
    // ends only its own session.
    return std::unexpected(SessionError{SessionError::Kind::Io, std::nullopt, 0, "disk gone"});
  };
  start("2468");
  auto events = hub->events().subscribe();
  Viewer first(host, "2468");
  ASSERT_FALSE(log.wait_for("клиент подключился").empty());
  Viewer waiting(host, "2468");
  ASSERT_FALSE(log.wait_for("подключение ждёт конца текущей сессии").empty());
  first.start();
  auto close = first.closed();
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 0u);
  EXPECT_NE(close->reason, "bye");
  // The waiting viewer goes with the endpoint too, unless the loop's check of waiting
  // connections saw the run's short activation first and told it "busy" then; never with
  // 64 "host shutdown".
  auto other = waiting.closed();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->code, 0u);
  EXPECT_NE(other->reason, "host shutdown");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SessionError::Kind::Io);
  EXPECT_TRUE(hub->registry().active_sessions().empty());
  // Although the run failed at once, subscribers still see the pair in order: connected, because
  // the run marked the session active, then disconnected with Error as the reason.
  auto connected = events->recv(1000ms);
  ASSERT_TRUE(connected && std::holds_alternative<zv::control::ClientConnected>(*connected));
  auto gone = events->recv(1000ms);
  ASSERT_TRUE(gone && std::holds_alternative<zv::control::ClientDisconnected>(*gone));
  EXPECT_EQ(std::get<zv::control::ClientDisconnected>(*gone).reason,
            zv::control::DisconnectReason::Error);
}

// A session lost through its transport (a closed endpoint is graded as losing this
// connection, not the host): "сессия оборвалась" with severity 1, close 80, and the next
// viewer is served.
TEST_F(AcceptLoop, ASessionLostThroughItsTransportIsNotTheEndOfServing) {
  // Counts the calls of the factory, so that only the first session fails. It is atomic and shared
  // because the factory runs on the runtime's workers and is copied into the loop's inputs.
  auto runs = std::make_shared<std::atomic<int>>(0);
  media =
      [runs](
          SessionMediaContext& c) -> std::expected<std::unique_ptr<SessionMediaRun>, SessionError> {
    if (runs->fetch_add(1) == 0) {
      c.activated();
      // The run is never created, yet the session is already active, so the loop has to close the
      // connection itself; the viewer sees that as code 80.
      return std::unexpected(SessionError{
          SessionError::Kind::Transport, transport::TransportError::endpoint_closed(), 0, {}});
    }
    return std::make_unique<AcceptLoopRecordingRun>(c,
                                                    std::make_shared<std::vector<std::string>>());
  };
  start("2468");
  {
    Viewer first(host, "2468");
    first.start();
    auto close = first.closed();
    ASSERT_TRUE(close) << log.dump();
    EXPECT_EQ(close->code, 80u);
  }
  EXPECT_NE(log.wait_for("сессия оборвалась").find("severity=1"), std::string::npos) << log.dump();
  Viewer second(host, "2468");
  second.start();
  ASSERT_TRUE(second.active()) << log.dump();
  second.leave();
  // The count is 1 after two sessions because the lost one is logged with "сессия оборвалась"
  // instead. The summary below still counts both.
  ASSERT_TRUE(eventually([&] { return log.count("сессия завершена") == 1; })) << log.dump();
  auto summary = stop();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->sessions, 2u);
}

// An error that leaves the endpoint's credential unusable ends serving (severity 2).
TEST_F(AcceptLoop, ATransportErrorOfGradeTwoEndsServing) {
  media =
      [](SessionMediaContext& c) -> std::expected<std::unique_ptr<SessionMediaRun>, SessionError> {
    c.activated();
    // The same kind of session error as in the test before; the transport error inside it makes
    // the difference and raises the severity from 1 to 2. With 2 the loop returns the error and
    // does not wait for another viewer.
    return std::unexpected(
        SessionError{SessionError::Kind::Transport,
                     transport::TransportError::wrap(transport::TransportError::Kind::CertGen,
                                                     {"GnutlsError", -1, "no key"}),
                     0,
                     {}});
  };
  start("2468");
  Viewer first(host, "2468");
  first.start();
  auto close = first.closed();
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 0u);  // the endpoint's end, not a close of the loop's
  EXPECT_NE(log.wait_for("сессия оборвалась").find("severity=2"), std::string::npos) << log.dump();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SessionError::Kind::Transport);
}

// ---- a second connection with the live session's key ----

TEST_F(AcceptLoop, TheSameKeyWithTheRightPinReplacesTheSessionWith66) {
  // A viewer that reconnects with its own key, say after losing its network, need not wait for the
  // old session to end. The newcomer proves the PIN first, then the old session is closed with 66
  // and the new one takes its place, counted as a session of its own.
  start("2468");
  const auto key = viewer_key(7);
  Viewer first(host, "2468", key);
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();
  // The same key makes the host treat this viewer as the one it already serves; with any other key
  // it would be told "busy".
  Viewer again(host, "2468", key);
  again.start();
  auto replaced = first.closed(8000ms);
  ASSERT_TRUE(replaced) << log.dump();
  EXPECT_EQ(replaced->code, 66u);
  EXPECT_EQ(replaced->reason, "session replaced");
  ASSERT_TRUE(again.active(8000ms)) << log.dump();
  EXPECT_EQ(log.count("подключение тем же ключом: проверка PIN до вытеснения сессии"), 1u);
  EXPECT_EQ(log.count("сессия вытеснена новым подключением того же ключа"), 1u);
  EXPECT_TRUE(eventually([&] { return hub->registry().active_sessions().size() == 1; }));
  auto summary = stop();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->sessions, 2u);
}

// The counterpart of the replacement above: knowing the live session's key is not enough. The
// newcomer fails the PIN check and gets 32 like any wrong PIN, while the session it meant to
// replace stays active.
TEST_F(AcceptLoop, TheSameKeyWithAWrongPinLeavesTheLiveSessionAlone) {
  start("2468");
  const auto key = viewer_key(9);
  Viewer first(host, "2468", key);
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();
  Viewer wrong(host, "1357", key);
  wrong.start();
  auto close = wrong.closed(8000ms);
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 32u) << log.dump();
  auto result = wrong.auth_result();
  ASSERT_TRUE(result);
  EXPECT_NE(result->code, 0u);
  EXPECT_FALSE(log.wait_for("PIN неверный — живая сессия не тронута").empty());
  // The live session goes on as it was.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.state(), session::SessionState::ClientActive);
  EXPECT_FALSE(first.closed(10ms));
  EXPECT_EQ(log.count("сессия вытеснена"), 0u);
  EXPECT_EQ(hub->registry().active_sessions().size(), 1u);
}

TEST_F(AcceptLoop, TheSameKeyOutsideTheHandshakeRulesIsClosed) {
  start("2468");
  const auto key = viewer_key(11);
  Viewer first(host, "2468", key);
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();

  // A message that belongs after AuthResult.
  Viewer early(host, "2468", key);
  // Opens the stream without start(), so the viewer's own handshake does not run and the bytes
  // sent next are the first that the host reads on it.
  early.open_control();
  early.send_raw(*proto::encode_control_envelope(proto::ControlMessage(proto::DisplayList{})));
  auto flow = early.closed(8000ms);
  ASSERT_TRUE(flow) << log.dump();
  EXPECT_EQ(flow->code, 22u);
  EXPECT_EQ(flow->reason, "message before AuthResult");

  // More than 8192 bytes that never make a message.
  Viewer flood(host, "2468", key);
  flood.open_control();
  proto::Hello big;
  // The name alone is longer than the limit, so the encoded message is certain to be longer than
  // the cut made below.
  big.client_name = std::string(9000, 'x');
  auto frame = *proto::encode_control_envelope(proto::ControlMessage(big));
  // Cut to one byte over the limit. The start of the message still announces the full length, so
  // the host keeps waiting for the rest and must give up on the size of its buffer, not on a
  // message it could not read.
  frame.resize(kPreauthBufferLimit + 1);
  flood.send_raw(frame);
  auto overflow = flood.closed(8000ms);
  ASSERT_TRUE(overflow) << log.dump();
  EXPECT_EQ(overflow->code, 21u);
  EXPECT_EQ(overflow->reason, "control buffer overflow");

  EXPECT_EQ(first.state(), session::SessionState::ClientActive);
  EXPECT_EQ(hub->registry().active_sessions().size(), 1u);
}

TEST_F(AcceptLoop, TheSameKeyWithoutAControlStreamIsClosedAfterFiveSeconds) {
  start("2468");
  const auto key = viewer_key(13);
  Viewer first(host, "2468", key);
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();
  const auto began = SteadyClock::now();
  // Connects and never calls start(), so it has the live key but opens no control stream and the
  // PIN check has nothing to read.
  Viewer silent(host, "2468", key);
  auto close = silent.closed(15000ms);
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 0u);
  EXPECT_EQ(close->reason, "no control stream");
  // Half a second below the five seconds of the rule, to leave room for the difference between the
  // test's clock reading and the host's start of the wait.
  EXPECT_GE(SteadyClock::now() - began, 4500ms);
  EXPECT_EQ(first.state(), session::SessionState::ClientActive);
}

// Here the stop comes while a newcomer is still being checked beside the live session. It belongs
// to no session at that point, and must still be told 64 "host shutdown".
TEST_F(AcceptLoop, StoppingDuringAPreauthenticationClosesTheNewcomerWith64) {
  start("2468");
  const auto key = viewer_key(15);
  Viewer first(host, "2468", key);
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();
  Viewer newcomer(host, "2468", key);
  // The log line proves that the check has begun. The newcomer never opens its control stream, so
  // the check stays open for up to five seconds and stop() falls inside that time.
  ASSERT_FALSE(log.wait_for("проверка PIN до вытеснения сессии").empty());
  (void)stop();
  auto close = newcomer.closed();
  ASSERT_TRUE(close) << log.dump();
  EXPECT_EQ(close->code, 64u);
  EXPECT_EQ(close->reason, "host shutdown");
}

TEST_F(AcceptLoop, AClientWithoutTheLiveKeyNeverGoesToThePreauthentication) {
  start("2468");
  Viewer first(host, "2468", viewer_key(17));
  first.start();
  ASSERT_TRUE(first.active()) << log.dump();
  // A different key than the live session's, so this viewer is turned away with "busy" before any
  // PIN check; the count of 0 at the end confirms that the check never began.
  Viewer other(host, "2468", viewer_key(19));
  auto busy = other.closed();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, 0u);
  EXPECT_EQ(busy->reason, "busy");
  EXPECT_EQ(log.count("проверка PIN до вытеснения сессии"), 0u);
}

// ---- the summary and the session's metrics ----

TEST(SessionSummary, ReportsReplaceTheStatisticsAndAddTheCounts) {
  // Two reports are added one after the other to show the two rules side by side. The ltr
  // statistics and idr_forced take the values of the latest report, while datagrams, bytes, frames
  // and cursor are summed up.
  SessionSummary summary;
  SessionMediaReport a;
  a.ltr.marks_total = 5;
  a.idr_forced = {1, 2, 3, 4};
  a.datagrams = 10;
  a.bytes = 1000;
  a.frames = 3;
  a.cursor = 2;
  add_session_report(summary, a);
  SessionMediaReport b;
  b.ltr.marks_total = 1;
  b.datagrams = 5;
  b.bytes = 50;
  add_session_report(summary, b);
  // The second report replaced 5 with 1 instead of making 6, and its untouched idr_forced wiped
  // out the 1, 2, 3, 4 of the first. The sums are 10 + 5 datagrams and 1000 + 50 bytes; frames and
  // cursor keep 3 and 2, as the second report adds 0.
  EXPECT_EQ(summary.ltr.marks_total, 1u);
  EXPECT_EQ(summary.idr_forced, (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(summary.datagrams, 15u);
  EXPECT_EQ(summary.bytes, 1050u);
  EXPECT_EQ(summary.frames, 3u);
  EXPECT_EQ(summary.cursor, 2u);

  // Set again because the second report left zeros. Four different values make a mix-up of the
  // reasons visible in the rows.
  summary.idr_forced = {1, 2, 3, 4};
  const auto rows = session_metric_rows(summary);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "ltr_marks_total", "encode_ltr_ack_total", "ltr_ack_stale_total",
                "encode_ltr_miss_total", "recovery_p_frames_total", "ltr_slots_acked",
                "ltr_ack_latency_ms", "encode_p_frame_recovery_size_ratio",
                "idr_forced_total{reason=no_ltr}", "idr_forced_total{reason=refused}",
                "idr_forced_total{reason=unrecoverable}", "idr_forced_total{reason=initial}"}));
  // Row 0 carries marks_total, 1 after the second report. Row 11 is the reason "initial", the last
  // of the four idr_forced entries, hence 4.
  EXPECT_EQ(rows[0].summary.count, 1u);
  EXPECT_EQ(rows[11].summary.count, 4u);
}

TEST(SessionSummary, ExportWritesThePairUnderTheUnixTimeOnlyWithACsvFolder) {
  zv::testing::TempDir dir;
  app::ResolvedConfig settings;
  settings.metrics.csv_path = dir.path();
  auto hub = app::metrics_new(settings.metrics);
  SessionSummary summary;
  summary.ltr.marks_total = 3;
  // The clock is passed in, so the time in the file name is known and the test can look for that
  // exact file.
  export_session_metrics(settings, *hub, summary, "zv-host",
                         [] { return std::int64_t{1700000000}; });
  const auto file = dir.path() / "zv-host-1700000000.summary.csv";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ltr_marks_total"), std::string::npos);
  EXPECT_NE(text.find("idr_forced_total{reason=initial}"), std::string::npos);

  // Without a folder nothing is written.
  zv::testing::TempDir other;
  app::ResolvedConfig none;
  export_session_metrics(none, *hub, summary, "zv-host", [] { return std::int64_t{1}; });
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST_F(AcceptLoop, PerSessionMetricsAreExportedAtEachSessionsEnd) {
  zv::testing::TempDir dir;
  app::ResolvedConfig settings;
  settings.metrics.csv_path = dir.path();
  per_session_metrics = true;
  start("2468", settings);
  {
    Viewer v(host, "2468");
    v.start();
    ASSERT_TRUE(v.active()) << log.dump();
    v.leave();
  }
  // The export happens after the session has ended, so its log line is awaited before the folder
  // is read; the host is still running at this point, which shows that the file does not wait for
  // the loop's end.
  ASSERT_FALSE(log.wait_for("метрики сессии выгружены").empty()) << log.dump();
  std::size_t summaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // Files written per session carry the prefix "zv-service-". Only the summary file of the pair
    // is counted, so one session gives 1.
    if (name.starts_with("zv-service-") && name.ends_with(".summary.csv")) ++summaries;
  }
  EXPECT_EQ(summaries, 1u);
}

// ---- the wait for the agent's encoder before Capabilities ----

TEST(EncoderWait, ASecondWhenTheSessionNeedsTheEncodersOwnHeader) {
  using app::ConfigChroma;
  using app::EncoderBackend;
  using app::LtrMode;
  struct Row {
    LtrMode ltr;
    ConfigChroma chroma;
    EncoderBackend backend;
    std::chrono::milliseconds wait;
  };
  // The wait is 0 only when all three settings are fixed: ltr off, 4:2:0 and a named backend. Each
  // of the last four rows changes just one of them from that base, and one change is enough for
  // the full second.
  const std::vector<Row> rows = {
      {LtrMode::Off, ConfigChroma::Yuv420, EncoderBackend::Software, 0ms},
      {LtrMode::Off, ConfigChroma::Yuv420, EncoderBackend::Nvenc, 0ms},
      {LtrMode::Auto, ConfigChroma::Yuv420, EncoderBackend::Software, 1000ms},
      {LtrMode::Default, ConfigChroma::Yuv420, EncoderBackend::Software, 1000ms},
      {LtrMode::Off, ConfigChroma::Yuv444, EncoderBackend::Software, 1000ms},
      {LtrMode::Off, ConfigChroma::Yuv420, EncoderBackend::Auto, 1000ms},
  };
  for (const auto& row : rows) {
    app::ResolvedConfig s;
    s.video.ltr = row.ltr;
    s.video.chroma = row.chroma;
    s.encoder.backend = row.backend;
    EXPECT_EQ(encoder_wait_duration(s), row.wait)
        << static_cast<int>(row.ltr) << " " << static_cast<int>(row.chroma) << " "
        << static_cast<int>(row.backend);
  }
}

// The header of an H.264 encoder with long-term references, as the agent announces it.
ipc::agent_event::SequenceHeader ltr_header() {
  ipc::agent_event::SequenceHeader h;
  h.width = 1920;
  h.height = 1080;
  // The number is followed through to the viewer: the wait cases expect the same 2 in the encoder
  // entry of Capabilities.
  h.ltr_slots = 2;
  h.parameter_sets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};
  return h;
}
constexpr std::uint64_t kFeatLtr = std::uint64_t{1} << 9;
// These two texts are matched against the host's log. The first also serves as a signal that the
// session has reached the wait, so both must follow the host's wording.
constexpr std::string_view kWaitStarted = "жду объявления энкодера агентом";
constexpr std::string_view kNoEncoder =
    "агент не объявил энкодер до Capabilities: сессия без FEAT_LTR";

// ltr off, 4:2:0 and a fixed backend: nothing to wait for.
app::ResolvedConfig no_wait_settings() {
  app::ResolvedConfig s;
  s.video.ltr = app::LtrMode::Off;
  s.video.chroma = app::ConfigChroma::Yuv420;
  s.encoder.backend = app::EncoderBackend::Software;
  return s;
}

// When the agent's header reaches the notice queue: before the loop starts, once the session is
// seen waiting, or not at all. With Closed the queue itself is shut before the loop starts, so no
// header can ever come.
enum class Agent : std::uint8_t { Before, Late, Never, Closed };
struct WaitCase {
  const char* name;
  bool wait_settings;  // the defaults (a wait of 1 s), else no_wait_settings()
  Agent agent;
  bool ltr;      // the Capabilities carry the long-term-reference feature
  bool info;     // the wait ran out: INFO with wait_ms 1000
  bool delayed;  // Capabilities came at least a second after the viewer started
};
class EncoderWaitCases : public AcceptLoop, public ::testing::WithParamInterface<WaitCase> {};

// Checks what Capabilities promise for each moment at which the agent may announce its encoder. A
// header that is there in time brings the long-term-reference feature and its slots; otherwise the
// session goes on without them and still becomes active.
TEST_P(EncoderWaitCases, CapabilitiesFollowWhatTheAgentAnnouncedInTime) {
  const WaitCase& row = GetParam();
  notices = std::make_shared<control::AgentNotices>(64);
  if (row.agent == Agent::Before) {
    ASSERT_TRUE(notices->try_send(ltr_header()));
  }
  if (row.agent == Agent::Closed) notices->close();
  // The defaults lead to a wait of one second, the other settings to none. The notices are
  // prepared above this call because start() copies the pointer into the loop's inputs.
  start("2468", row.wait_settings ? app::ResolvedConfig{} : no_wait_settings());

  // Taken before the viewer connects, so the time includes the handshake and is never shorter than
  // the wait itself.
  const auto started = SteadyClock::now();
  Viewer v(host, "2468");
  v.start();
  if (row.agent == Agent::Late) {
    // Sent only after the wait is known to have begun; otherwise the header could already be
    // queued when the session looks, and this case would be the same as Before.
    ASSERT_FALSE(log.wait_for(kWaitStarted).empty()) << log.dump();
    ASSERT_TRUE(notices->try_send(ltr_header()));
  }
  ASSERT_TRUE(eventually([&] { return v.host_capabilities().has_value(); })) << log.dump();
  const auto elapsed = SteadyClock::now() - started;
  const auto caps = *v.host_capabilities();
  EXPECT_EQ((caps.features & kFeatLtr) != 0, row.ltr) << log.dump();
  ASSERT_FALSE(caps.encode.empty());
  EXPECT_EQ(caps.encode.front().ltr_slots, row.ltr ? 2u : 0u);
  // Capabilities leave only after the wait: a wait that ran out has logged by now.
  EXPECT_EQ(log.count(kNoEncoder), row.info ? 1u : 0u) << log.dump();
  if (row.info) {
    EXPECT_NE(log.wait_for(kNoEncoder).find("wait_ms=1000"), std::string::npos);
  }
  if (row.delayed) {
    EXPECT_GE(elapsed, 1000ms);
  }
  // The case with nothing to wait for must skip the wait altogether, so even the line that
  // announces it is absent.
  if (row.agent == Agent::Never && !row.wait_settings) {
    EXPECT_EQ(log.count(kWaitStarted), 0u);
  }
  EXPECT_TRUE(v.active()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    AcceptLoop, EncoderWaitCases,
    ::testing::Values(WaitCase{"AnnouncedWithinTheSecond", true, Agent::Late, true, false, false},
                      WaitCase{"AnnouncedBeforeTheSession", true, Agent::Before, true, false,
                               false},
                      WaitCase{"NeverAnnounced", true, Agent::Never, false, true, true},
                      WaitCase{"NoticeQueueClosed", true, Agent::Closed, false, false, false},
                      WaitCase{"NothingToWaitFor", false, Agent::Never, false, false, false}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

// The two ways in which a session can end while it still waits for the encoder, with the word
// expected in the log line about the session's end.
struct WaitEndCase {
  const char* name;
  bool stop;  // the host stops, else the viewer leaves
  const char* outcome;
};
class EncoderWaitEnds : public AcceptLoop, public ::testing::WithParamInterface<WaitEndCase> {};

TEST_P(EncoderWaitEnds, TheSessionEndsWithoutCapabilities) {
  const WaitEndCase& row = GetParam();
  // An open queue into which nothing is ever put, so the wait lasts until its second is over or
  // something else ends the session.
  notices = std::make_shared<control::AgentNotices>(64);
  start("2468");
  Viewer v(host, "2468");
  v.start();
  // Only from here on is the session surely inside the wait; an earlier stop or leave would test
  // the end of the handshake instead.
  ASSERT_FALSE(log.wait_for(kWaitStarted).empty()) << log.dump();
  if (row.stop) {
    shutdown->store(true);  // only the flag: the wait sees it at its next tick
  } else {
    v.leave();
  }
  const auto ended = log.wait_for("сессия завершена");
  EXPECT_NE(ended.find(row.outcome), std::string::npos) << log.dump();
  EXPECT_FALSE(v.host_capabilities().has_value());
  // A wait cut short is not one that ran out, so the line about an agent without an encoder must
  // not appear, and no Capabilities are sent.
  EXPECT_EQ(log.count(kNoEncoder), 0u);
  // Only a stopping host ends the loop. After a viewer has left, the loop goes on serving, and
  // TearDown stops it.
  if (row.stop) {
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(AcceptLoop, EncoderWaitEnds,
                         ::testing::Values(WaitEndCase{"ConnectionClosed", false, "ConnectionLost"},
                                           WaitEndCase{"HostStopping", true, "Stopped"}),
                         [](const ::testing::TestParamInfo<WaitEndCase>& i) {
                           // The name becomes part of the test's full name, so it may hold only
                           // letters, digits and underscores and must differ from case to case.
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace zv::host::service
