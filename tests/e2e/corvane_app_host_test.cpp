// Corvane's app-mode host against the real zv-host --app-host: the host.toml that Corvane writes
// (its PIN record is what lets the host start and a viewer in), and the manager that runs the
// host as its child from an install folder of the test's, on an Xvfb desktop, with the machine's
// own service folder /run/zv (the child gets no ZV_* variable, so it finds the service manager
// there only): its start, its stop, the ends it does not ask for, its restarts and their limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_host_rig.hpp"
#include "corvane/app_host/app_host.hpp"
#include "corvane/app_host/host_toml.hpp"
#include "corvane/app_host/requests.hpp"
#include "e2e_viewer.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/testing/app_host_lock.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace ah = corvane::app_host;
using namespace std::chrono_literals;
using ah::AppHostState;
using corvane::i18n::message_json_text;
using zv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// ---- host.toml as the real host reads it ----

class HostTomlForTheRealHost : public e2e_app_host::AppHostOnDesktop {
 protected:
  // GTEST_SKIP in the base's SetUp returns from that function only, so the skip is asked for again
  // here; without it the folder would be built for a test that is not going to run.
  void SetUp() override {
    AppHostOnDesktop::SetUp();
    if (IsSkipped()) return;
    config_ = dir_.path() / "data" / "zv" / "host.toml";
    fs::create_directories(config_.parent_path());
  }
};

// Three files on the same base go through the host in turn: no PIN, a plain `pin` line, then the
// record. Only the last may start it, and a viewer with that PIN must then get in, which shows
// that the host can check what was written here.
TEST_F(HostTomlForTheRealHost, TheHostStartsOnlyWithTheRecordSetHereAndLetsTheViewerIn) {
  const std::string base = "[host]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                           "\"\n\n[nat]\nport_mapping = false\n";
  zv::testing::write_file(config_, base);
  {
    const auto [code, err] = refused();
    EXPECT_EQ(code, 20) << err;
  }
  // A plain PIN under [auth] does not count as a record: the refusal has the same exit code 20 as
  // a file with no PIN at all.
  zv::testing::write_file(config_, base + "\n[auth]\npin = \"" + kE2ePin + "\"\n");
  {
    const auto [code, err] = refused();
    EXPECT_EQ(code, 20) << err;
  }
  // The call works on the file that still holds the plain line, so the checks below cover both
  // halves: the hash is there and the readable `pin = ` is gone.
  ASSERT_TRUE(ah::set_app_host_pin(config_, kE2ePin, std::nullopt));
  ASSERT_TRUE(ah::host_toml_pin_hash(config_));
  EXPECT_EQ(zv::testing::read_file(config_).find("pin = "), std::string::npos);

  auto host = spawn_app_host();
  ASSERT_TRUE(host);
  // The HelloAck must be the first line out; the fingerprint is read from the lines that follow
  // it, so the order of these two reads matters.
  const auto hello = host->read_line(60s);
  ASSERT_TRUE(hello && hello->starts_with(R"(ZVCTL {"type":"HelloAck")")) << logs();
  const auto fingerprint = e2e_app_host::status_fingerprint(*host);
  ASSERT_TRUE(fingerprint) << logs();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 {"--connect", "127.0.0.1:" + std::to_string(port_),
                                  "--fingerprint", *fingerprint, "--seconds", "3"},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  bool connected = false;
  // Other lines may come before ClientConnected and are passed over. The loop ends at 200 lines or
  // at the first read that gives none within 10 s, so a silent host cannot hang the test.
  for (int i = 0; i < 200 && !connected; ++i) {
    const auto l = host->read_line(10s);
    if (!l) break;
    connected = l->starts_with(R"(ZVCTL {"type":"ClientConnected")");
  }
  EXPECT_TRUE(connected) << logs();
  const auto run = viewer.finish(30s);
  EXPECT_EQ(run.exit, 0) << run.output();
  // The end of its input is what tells the host to leave; exit 0 means it took that as an orderly
  // end.
  host->close_input();
  EXPECT_EQ(host->wait(30s), 0) << logs();
}

// ---- the manager and its child ----

// Every view the manager published, with waits on what comes.
class Views {
 public:
  // The manager's publish callback ends here. Views are only ever appended, so an index taken from
  // size() stays valid as a mark for "from now on".
  void add(ah::AppHostView v) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return all_.size();
  }
  std::vector<ah::AppHostView> all() {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // The first view from index `from` on that satisfies `pred`, waiting at most `limit`.
  std::optional<ah::AppHostView> wait(const std::function<bool(const ah::AppHostView&)>& pred,
                                      std::chrono::milliseconds limit, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<ah::AppHostView> found;
    // The predicate is tried once before any sleep, so a limit of 0ms just searches the views
    // already there. Each wakeup scans again from `from`: with from = 2 and five views it looks at
    // 2, 3 and 4. `pred` runs under mutex_ and must not call back into Views, which would lock it
    // twice.
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < all_.size(); ++i)
        if (pred(all_[i])) {
          found = all_[i];
          return true;
        }
      return false;
    });
    // A copy, since all_ may grow and move its elements once the lock is released. Empty when the
    // time ran out.
    return found;
  }
  std::string story() {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& v : all_) s += ah::view_json(v) + "\n";
    return s;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ah::AppHostView> all_;
};

bool in_state(const ah::AppHostView& v, AppHostState s) {
  return v.state == s;
}

// "null" stands for no message, so a comparison with the expected JSON fails with readable text
// instead of reading an empty optional.
std::string message_of(const ah::AppHostView& v) {
  return v.message ? message_json_text(*v.message) : "null";
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. Meant to be
// polled: if the process vanishes between this and the read of its stat, that round says false and
// the next one true.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie is gone as a host: it runs nothing and holds no lock.
  const std::string stat = zv::testing::read_or_empty("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or a ')', so the last ')' is the one that
  // closes it; the state letter is two places on. In "123 (zv-host) Z" the ')' is at 12 and the Z
  // at 14.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Runs the manager in this process with a real child. Tests take a mark with views_.size(), act,
// then wait for a view from that mark on, so that a state from an earlier step cannot satisfy a
// later check.
class ManagedHost : public ::testing::Test {
 protected:
  // Each skip or failed assertion returns at once and leaves host_ null, which TearDown allows
  // for.
  void SetUp() override {
    if (!machine_.ready()) GTEST_SKIP() << machine_.skip_reason();
    ZV_REQUIRE_VIEWER();
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    x_ = zv::testing::Xvfb::start({.width = 320, .height = 240});
    ASSERT_TRUE(x_) << "Xvfb did not start";
    ASSERT_TRUE(machine_.start_manager(ZV_SERVICE_MANAGER_BIN)) << machine_.story();
    // The install folder: the program's folder with the host in binaries/ beside it.
    install_ = dir_.path() / "install";
    fs::create_directories(install_ / "binaries");
    ::chmod(dir_.path().c_str(), 0755);
    std::error_code ec;
    // A hard link gives the program a real path inside the install folder, but cannot cross file
    // systems; the symlink is the fallback for that case.
    fs::create_hard_link(ZV_HOST_BIN, install_ / "binaries" / "zv-host", ec);
    if (ec) fs::create_symlink(ZV_HOST_BIN, install_ / "binaries" / "zv-host");
    host_toml_ = dir_.path() / "data" / "zv" / "host.toml";
    fs::create_directories(host_toml_.parent_path());
    fs::create_directories(dir_.path() / "home");
    port_ = zv::testing::free_udp_port();
    write_host_toml("");
    // The child's environment; the ZV_ variables (a person's host settings) must never reach it,
    // but for the tests' own app-host lock. No service folder of the tests' own is set: this
    // host must find the service in the machine's folder, where these tests run it.
    env_ = {zv::testing::app_host_lock_env(dir_.path()),
            "PATH=/usr/bin:/bin",
            "HOME=" + (dir_.path() / "home").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
            "DISPLAY=" + x_->display(),
            "LANG=C.UTF-8",
            "ZV_DATA_DIR=" + (dir_.path() / "elsewhere").string(),
            "zv_data_dir=" + (dir_.path() / "elsewhere").string()};
    // Nothing is launched yet; that waits for start(). The first callback runs for each launch, so
    // launches_ counts the first start and the restarts alike, and the command is built afresh
    // from the same three inputs. Both callbacks hold `this`.
    host_ = std::make_unique<ah::AppHost>(
        host_toml_,
        [this] {
          ++launches_;
          return ah::build_app_host_command(host_toml_, install_, env_);
        },
        [this](ah::AppHostView v) { views_.add(std::move(v)); });
  }
  // gtest calls this even after a skipped or failed SetUp, hence the null check. The shutdown
  // comes while views_ and launches_, which the callbacks use, still exist.
  void TearDown() override {
    if (host_) host_->shutdown();
  }

  // The file is written whole, which drops any earlier PIN record, so the record is set again each
  // time. `extra` lands after the [nat] table and must open a table of its own, as "\n[video]\nfps
  // = 100000\n" does.
  void write_host_toml(const std::string& extra) {
    zv::testing::write_file(host_toml_, "[host]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                                            "\"\n\n[nat]\nport_mapping = false\n" + extra);
    ASSERT_TRUE(ah::set_app_host_pin(host_toml_, kE2ePin, std::nullopt));
  }
  // Started and running, with its first status; the child's process id.
  pid_t start_running() {
    // The mark is taken before the start, so a running view of an earlier child cannot be picked
    // up.
    const auto from = views_.size();
    host_->start();
    // An error ends the wait: a refusal (another app-mode host on the machine) is no slowness.
    const auto running = views_.wait(
        [](const ah::AppHostView& v) {
          // The state alone is not enough: the process id comes with the service part of the
          // status, which may arrive in a later view than `running`.
          return (v.state == AppHostState::running && v.host.status && v.host.status->service) ||
                 v.state == AppHostState::error;
        },
        60s, from);
    // An ASSERT cannot be used in a function that returns a value, so failure is reported as 0.
    // Callers must check for it before they signal the pid: kill(0, ...) would hit the test's own
    // process group.
    EXPECT_TRUE(running && running->state == AppHostState::running) << story();
    if (!running || running->state != AppHostState::running) return 0;
    return static_cast<pid_t>(running->host.status->service->pid);
  }
  std::string story() {
    std::string logs;
    // With the error code a data folder that does not exist yet gives an empty loop instead of an
    // exception, so a failure message can always be built.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "data", ec))
      if (e.path().filename().string().starts_with("zv-app-host"))
        logs += zv::testing::read_file(e.path());
    return "views:\n" + views_.story() + "host log:\n" + logs;
  }
  // Whether the manager launches again (a view in state starting after view `from`) within
  // `limit`, longer than the restart delay.
  bool launches_again(std::size_t from, std::chrono::milliseconds limit = 1500ms) {
    // A "no" costs the whole `limit`, since only the timeout proves that nothing came.
    return views_
        .wait([](const ah::AppHostView& v) { return in_state(v, AppHostState::starting); }, limit,
              from)
        .has_value();
  }
  // A "ZV-Host" entry of the fake service (`start_only`: it stays StartPending).
  void service_entry() {
    // This only registers the entry; each test starts it at the moment it needs. The restart
    // delays are emptied so that the entry asks for no restarts of its own.
    zv::platform::ServiceEntry e{
        .name = "ZV-Host",
        .display_name = "x",
        .argv = {ZV_FAKE_SERVICE_BIN, "serve", (dir_.path() / "svc.log").string()}};
    e.recovery.restart_delays_s.clear();
    auto made = machine_.manager().create(e);
    ASSERT_TRUE(made) << made.error().message();
  }

  zv::testing::MachineServiceTable machine_;
  zv::testing::TempDir dir_;
  std::optional<zv::testing::Xvfb> x_;
  fs::path install_, host_toml_;
  std::uint16_t port_ = 0;
  std::vector<std::string> env_;
  // Atomic because the launch callback may run on a thread other than the test's.
  std::atomic<int> launches_{0};
  Views views_;
  // Declared last and so destroyed first, before the members its callbacks reach through `this`.
  std::unique_ptr<ah::AppHost> host_;
};

TEST_F(ManagedHost, StartsRunningAtItsHelloAndStopsInOrder) {
  const pid_t pid = start_running();
  ASSERT_GT(pid, 0);
  const auto all = views_.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].state, AppHostState::starting) << story();
  EXPECT_FALSE(all[0].host.connected);
  // 0ms: start_running() has already seen this view, so it is only looked up again.
  const auto running =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::running); }, 0ms);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->host.connected);
  EXPECT_EQ(running->host.level, zv::control::AccessLevel::T1);
  EXPECT_TRUE(running->pin_set);
  EXPECT_EQ(running->message, std::nullopt);

  // Its command: binaries/zv-host in its own folder, without any ZV_ variable.
  const std::string environ_text =
      zv::testing::read_or_empty("/proc/" + std::to_string(pid) + "/environ");
  // env_ carries both spellings on purpose, as bait: the filter must drop them whatever their
  // case, while the lock variable checked below has to pass.
  EXPECT_EQ(environ_text.find("ZV_DATA_DIR"), std::string::npos);
  EXPECT_EQ(environ_text.find("zv_data_dir"), std::string::npos);
  EXPECT_NE(environ_text.find(zv::testing::app_host_lock_env(dir_.path())), std::string::npos);
  EXPECT_NE(environ_text.find("XDG_DATA_HOME="), std::string::npos);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), install_ / "binaries");

  const auto from = views_.size();
  const auto t0 = Clock::now();
  host_->stop();
  // A kill comes only after a wait of about 2 s, so a shorter stop means that the host left by
  // itself.
  EXPECT_LT(Clock::now() - t0, 2s) << "a host that takes its Quit is not killed";
  EXPECT_TRUE(zv::testing::eventually([&] { return process_gone(pid); }, 5s));
  const auto off =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::off); }, 0ms, from);
  ASSERT_TRUE(off) << story();
  EXPECT_EQ(off->message, std::nullopt);
  // One view for the whole stop: no state in between, and nothing published after `off`.
  EXPECT_EQ(views_.size(), from + 1) << story();
  EXPECT_FALSE(host_->running());
}

TEST_F(ManagedHost, AViewerIsListedRefreshesAnswerAndADisconnectEndsIt) {
  ASSERT_GT(start_running(), 0);
  auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
  ASSERT_TRUE(rt);
  const auto from = views_.size();
  // The viewer asks for 60 s, far longer than the steps up to the disconnect should take, so its
  // end can be put down to the host.
  zv::testing::ProbeChild viewer(
      kE2eViewer, {"--connect", "127.0.0.1:" + std::to_string(port_), "--seconds", "60"},
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto listed = views_.wait(
      [](const auto& v) { return v.host.status && v.host.status->clients.size() == 1; }, 40s, from);
  ASSERT_TRUE(listed) << "viewer:\n" << viewer.finish(1s).output() << story();
  const std::uint64_t session = listed->host.status->clients[0].session;

  // Twice in a row, so that a first refresh which left the request bookkeeping unusable would show
  // in the second.
  for (int i = 0; i < 2; ++i) {
    const auto refreshed = zv::runtime::block_on(*rt, ah::app_host_refresh(*host_));
    ASSERT_TRUE(refreshed) << message_json_text(refreshed.error());
    EXPECT_EQ(refreshed->state, AppHostState::running);
  }
  const auto after = zv::runtime::block_on(*rt, ah::app_host_disconnect(*host_, session));
  ASSERT_TRUE(after) << message_json_text(after.error()) << story();
  const auto ended = viewer.finish(30s);
  EXPECT_EQ(ended.exit, static_cast<int>(zv::testing::ProbeExit::ClosedByHost)) << ended.output();
  EXPECT_EQ(ended.figure("код_закрытия"), 67) << ended.output();
  EXPECT_TRUE(zv::testing::eventually(
      [&] {
        // The current view is polled here, as the disconnect's answer may come before a status
        // without the client.
        const auto v = host_->view();
        return v.host.status && v.host.status->clients.empty();
      },
      20s))
      << story();
  // Another session is not the host's: its Error comes back as the host's refusal.
  const auto unknown = zv::runtime::block_on(*rt, ah::app_host_disconnect(*host_, session + 1000));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().key_or_text(), "apphost.host_error")
      << message_json_text(unknown.error());
  // Answered and refused requests alike must have left the waiting list.
  EXPECT_EQ(ah::waiting_requests(*host_), 0u);
  rt->stop();
}

// The service is registered but stopped while the host starts, and is started only afterwards. The
// host then leaves with exit 0, which the manager must tell from a crash: state `off` with a
// message, no restart.
TEST_F(ManagedHost, TheServiceStartingEndsItByItselfWithoutARestart) {
  service_entry();
  ASSERT_GT(start_running(), 0);
  const auto from = views_.size();
  ASSERT_TRUE(machine_.manager().start("ZV-Host"));
  const auto off =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::off); }, 20s, from);
  ASSERT_TRUE(off) << story();
  EXPECT_EQ(message_of(*off), R"({"key":"apphost.exit.self_stopped"})");
  EXPECT_EQ(off->exit_code, 0);
  // `from` lies before the `off` view, so a launch at any point since the service's start would be
  // found.
  EXPECT_FALSE(launches_again(from)) << story();
  EXPECT_EQ(launches_, 1) << story();
  EXPECT_FALSE(host_->running());
}

TEST_F(ManagedHost, ARunningServiceIsARefusalThatIsNotRestarted) {
  service_entry();
  ASSERT_TRUE(machine_.manager().start("ZV-Host"));
  // Waiting for Running keeps a service that is still starting from deciding the outcome.
  ASSERT_TRUE(machine_.state_is(zv::platform::service_state::kRunning, 15s)) << machine_.story();
  host_->start();
  const auto error =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::error); }, 30s);
  ASSERT_TRUE(error) << story();
  EXPECT_EQ(message_of(*error), R"({"key":"apphost.exit.service_active"})");
  EXPECT_EQ(error->exit_code, 21);
  EXPECT_EQ(error->restarts, 0u);
  EXPECT_FALSE(launches_again(views_.size())) << story();
  EXPECT_EQ(launches_, 1) << story();
}

TEST_F(ManagedHost, ASecondAppHostOnTheMachineIsRefused) {
  // Another user's app-host, started by hand, holds the lock (the tests' own, which both take).
  const fs::path other = dir_.path() / "other.toml";
  // A free port of its own, so the two hosts can clash on the lock only and not on the socket.
  zv::testing::write_file(
      other, "[host]\nlisten = \"127.0.0.1:" + std::to_string(zv::testing::free_udp_port()) +
                 "\"\n[nat]\nport_mapping = false\n");
  ASSERT_TRUE(ah::set_app_host_pin(other, "654321", std::nullopt));
  ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;  // a refusal's line shows in the test's output
  opt.env = env_;
  opt.env.push_back("XDG_DATA_HOME=" + (dir_.path() / "other-data").string());
  auto first = ChildProcess::spawn({ZV_HOST_BIN, "--app-host", "--config", other.string()}, opt);
  ASSERT_TRUE(first);
  // Once the first host has said its HelloAck it is up; starting the second one earlier would be a
  // race for the lock.
  const auto hello = first->read_line(60s);
  ASSERT_TRUE(hello && hello->starts_with(R"(ZVCTL {"type":"HelloAck")"))
      << "the first app-host ended with " << first->wait(5s).value_or(-1);

  host_->start();
  const auto error =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::error); }, 30s);
  ASSERT_TRUE(error) << story();
  EXPECT_EQ(message_of(*error), R"({"key":"apphost.exit.already_running"})");
  EXPECT_EQ(error->exit_code, 22);
  first->close_input();
  EXPECT_EQ(first->wait(30s), 0);
}

// The frame rate makes each launch exit with 1. Crashes 1 to 3 publish `restarting` with restarts
// 1, 2 and 3; the fourth finds the limit used up and publishes `error`, still with 3. That makes 1
// + 3 = 4 launches.
TEST_F(ManagedHost, FourCrashesAreThreeRestartsThenTheLimitWithTheHostsLine) {
  write_host_toml("\n[video]\nfps = 100000\n");
  host_->start();
  const auto error =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::error); }, 60s);
  ASSERT_TRUE(error) << story();
  EXPECT_EQ(launches_, 4);
  std::vector<std::uint32_t> restarting;
  std::optional<std::string> reason;
  for (const auto& v : views_.all()) {
    if (v.state != AppHostState::restarting) continue;
    restarting.push_back(v.restarts);
    EXPECT_EQ(v.exit_code, 1);
    ASSERT_TRUE(v.message);
    EXPECT_EQ(v.message->key_or_text(), "apphost.exit.with_reason");
    // Overwritten on each round, so the reason of the third crash is what remains for the checks
    // below.
    reason = message_json_text(*v.message);
  }
  EXPECT_EQ(restarting, (std::vector<std::uint32_t>{1, 2, 3})) << story();
  ASSERT_TRUE(reason);
  // The reason names the crash and the host's own last line.
  EXPECT_NE(reason->find(R"("text":{"key":"apphost.exit.crash","args":{"code":1}})"),
            std::string::npos)
      << *reason;
  EXPECT_NE(reason->find(R"("line":"zv-host --app-host: )"), std::string::npos) << *reason;
  EXPECT_EQ(error->restarts, 3u);
  ASSERT_TRUE(error->message);
  // The limit message wraps the last crash's reason whole. Comparing it with the third crash's
  // reason works because the host ends with the same line each time.
  EXPECT_EQ(message_json_text(*error->message),
            R"({"key":"apphost.exit.limit","args":{"reason":)" + *reason + R"(,"max":3}})");
}

TEST_F(ManagedHost, AStoppedChildIsKilledAfterTheQuitWait) {
  const pid_t pid = start_running();
  ASSERT_GT(pid, 0);
  // A stopped process cannot read its Quit, yet SIGKILL still ends it, so only the manager's
  // fallback can finish this stop.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto t0 = Clock::now();
  host_->stop();
  const auto took = Clock::now() - t0;
  // The lower bound proves that the child was given its time to quit, with 100 ms of slack; the
  // upper one that the kill followed without a second long wait.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(zv::testing::eventually([&] { return process_gone(pid); }, 5s));
  EXPECT_EQ(views_.all().back().state, AppHostState::off) << story();
}

TEST_F(ManagedHost, AKilledChildRestartsUnlessAStopComesDuringTheDelay) {
  pid_t pid = start_running();
  ASSERT_GT(pid, 0);
  std::size_t from = views_.size();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto restarting =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::restarting); }, 10s, from);
  ASSERT_TRUE(restarting) << story();
  // An end by signal is given as the negative signal number: SIGKILL is 9, so -9.
  EXPECT_EQ(restarting->exit_code, -9);
  EXPECT_EQ(restarting->restarts, 1u);
  // The same start, 1 s later.
  from = views_.size();
  auto again =
      views_.wait([](const auto& v) { return in_state(v, AppHostState::running); }, 60s, from);
  ASSERT_TRUE(again) << story();
  // Reaching `running` again does not set the count back at once; it still shows the one restart.
  EXPECT_EQ(again->restarts, 1u);
  EXPECT_EQ(launches_, 2);

  // The new child's pid is needed, as the old one is dead. `from` lies after the `restarting`
  // view, so only the second child's status can match.
  pid = static_cast<pid_t>(
      views_.wait([](const auto& v) { return v.host.status && v.host.status->service; }, 30s, from)
          ->host.status->service->pid);
  from = views_.size();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(
      views_.wait([](const auto& v) { return in_state(v, AppHostState::restarting); }, 10s, from))
      << story();
  // Marked after the `restarting` view, so the manager is now inside its delay of 1 s.
  // launches_again() waits 1.5 s, long enough for a launch that stop() failed to cancel to show.
  from = views_.size();
  host_->stop();
  EXPECT_FALSE(launches_again(from)) << story();
  EXPECT_EQ(launches_, 2) << story();
  EXPECT_FALSE(host_->running());
  EXPECT_EQ(views_.all().back().state, AppHostState::off) << story();
}

}  // namespace
