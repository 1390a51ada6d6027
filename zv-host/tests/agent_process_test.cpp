// The service side of the agent pipe against real child processes: the real `zv-host --agent`
// and a misbehaving fake agent, both started by launch_agent through the process spawner.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "agent_proc/launch.hpp"
#include "agent_proc/supervisor.hpp"
#include "audio/frame_queue.hpp"
#include "service/hub/control_hub.hpp"
#include "zv/base/clock.hpp"
#include "zv/input/input_records.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/platform/x11_display.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/tone.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host::agent_proc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Waits for `pred` with a real deadline.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The agent's own log: every "zv-agent.*" file of a log folder.
std::string agent_log_in(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with("zv-agent")) all += read_all(e.path());
  return all;
}
// ... of the data folder's logs.
std::string agent_log(const fs::path& data_dir) {
  return agent_log_in(data_dir / "logs");
}

// The last line of `log` that holds `what`.
std::string last_line_with(const std::string& log, std::string_view what) {
  std::string found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) found = line;
  return found;
}

struct Rig {
  zv::testing::TempDir dir;
  std::shared_ptr<platform::SimulatedSessionTable> sessions =
      std::make_shared<platform::SimulatedSessionTable>();
  AgentSupervisorContext ctx;
  std::optional<runtime::Runtime> rt;

  explicit Rig(fs::path exe, std::vector<std::string> env = {}) {
    fs::create_directories(data_dir());
    sessions->put({.id = 1, .uid = std::nullopt, .display = ""});
    sessions->set_console(1);
    ctx.agent_exe = std::move(exe);
    ctx.run_dir = dir.path() / "run";
    ctx.data_dir = data_dir();
    ctx.sessions = sessions;
    env.push_back("ZV_DATA_DIR=" + data_dir().string());
    ctx.extra_env = std::move(env);
    ctx.slices = std::make_shared<ipc::SliceChannel>(16);
    ctx.agent_commands = std::make_shared<AgentCommandChannel>(64);
    ctx.to_agent = std::make_shared<ipc::FrameQueue>(256);
    ctx.session_notices = std::make_shared<SessionNoticeChannel>(64);
    ctx.agent_events = std::make_shared<AgentEventChannel>(256);
    rt.emplace(std::move(*runtime::Runtime::start({.name = "zv-test-rt", .workers = 2})));
  }
  fs::path data_dir() const { return dir.path() / "data"; }

  std::future<std::expected<AgentRunOutcome, ipc::IpcError>> launch(std::uint32_t session = 1) {
    return asio::co_spawn(runtime::make_strand(*rt), launch_agent(ctx, session), asio::use_future);
  }
  // The next event of the given kind (others are skipped), waiting at most `limit`.
  template <class E>
  std::optional<E> next_event(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto r = ctx.agent_events->recv(until);
      if (!r) return std::nullopt;
      if (auto* e = std::get_if<E>(&*r)) return *e;
    }
  }
  void queue_command(proto::AgentCommand c) {
    std::vector<std::uint8_t> f;
    ipc::encode_ipc_msg(ipc::IpcMsg{ipc::Command{std::move(c)}}, f);
    ASSERT_TRUE(ctx.to_agent->send(std::move(f), 1s));
  }
};

TEST(AgentProcess, TheRealAgentGreetsReportsObeysAndStopsWithinTheGrace) {
  Rig rig(ZV_HOST_BIN);
  // Queued for an agent that is long gone: thrown away at the greeting.
  rig.queue_command(proto::agent_cmd::SetBitrate{1});
  rig.queue_command(proto::agent_cmd::RequestIdr{});
  auto done = rig.launch();

  auto connected = rig.next_event<ipc::agent_event::AgentConnected>(20s);
  ASSERT_TRUE(connected) << "no AgentHello";
  EXPECT_EQ(connected->session_id, 1u);
  EXPECT_EQ(rig.ctx.agent_session->load(), 1u);
  {
    std::lock_guard g(rig.ctx.status_mutex);
    EXPECT_EQ(rig.ctx.agent_backend, "нет");
    EXPECT_NE(rig.ctx.agent_pid, 0u);
  }
  // One AgentStats at once and then one per second.
  const auto greeted = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return rig.ctx.agent_stats_received.load() >= 3; }, 4s));
  const auto three = std::chrono::steady_clock::now() - greeted;
  EXPECT_GE(three, 1500ms) << "statistics come once a second, not faster";

  rig.queue_command(proto::agent_cmd::RequestIdr{});
  rig.queue_command(proto::agent_cmd::SetBitrate{4'000'000});
  rig.queue_command(proto::agent_cmd::SetBitrate{5'000'000});
  rig.queue_command(proto::agent_cmd::Gate{true, proto::MonoNs{1}});
  EXPECT_TRUE(eventually([&] { return rig.ctx.to_agent->size() == 0; }, 2s));
  std::this_thread::sleep_for(300ms);  // the agent reads them

  const auto stopping = std::chrono::steady_clock::now();
  rig.ctx.stop_requested.request_stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  const auto stopped_in = std::chrono::steady_clock::now() - stopping;
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, AgentRunOutcome::stop());
  EXPECT_LT(stopped_in, 1500ms) << "the agent ends by itself within the 500 ms grace";

  const std::string log = agent_log(rig.data_dir());
  const std::string end = last_line_with(log, "агент завершает работу");
  ASSERT_FALSE(end.empty()) << log;
  EXPECT_NE(end.find("служба попросила остановиться"), std::string::npos) << end;
  // The two stale commands never reached it; the stop and the streaming replay did.
  EXPECT_NE(end.find("cmd_request_idr=1"), std::string::npos) << end;
  EXPECT_NE(end.find("cmd_set_bitrate=2"), std::string::npos) << end;
  EXPECT_NE(end.find("cmd_gate=1"), std::string::npos) << end;
  EXPECT_NE(end.find("cmd_set_streaming=1"), std::string::npos) << end;
  EXPECT_NE(log.find("кольцо слайсов открыто"), std::string::npos) << log;
  EXPECT_EQ(log.find("служба не прислала параметры кольца"), std::string::npos);
}

// The agent on a real X desktop: its greeting carries the display, and once the session
// streams, encoded slices come through the ring onto the service's slice channel, numbered
// from the frame id the service handed over. Its pipeline starts as the interactive host's.
TEST(AgentProcess, TheAgentStreamsSlicesOfARealDesktopThroughTheRing) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  Rig rig(ZV_HOST_BIN);
  rig.sessions->put({.id = 1, .uid = std::nullopt, .display = x.display()});
  rig.ctx.next_frame_id->store(1000);
  rig.ctx.session_streaming->store(true);
  auto done = rig.launch();
  auto connected = rig.next_event<ipc::agent_event::AgentConnected>(20s);
  ASSERT_TRUE(connected) << agent_log(rig.data_dir());
  EXPECT_EQ(connected->width, 320u);
  EXPECT_EQ(connected->height, 240u);
  {
    std::lock_guard g(rig.ctx.status_mutex);
    EXPECT_EQ(rig.ctx.agent_backend, "openh264");
  }
  std::vector<ipc::EncodedSlice> got;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 8) {
    auto s = rig.ctx.slices->recv(until);
    if (!s) break;
    got.push_back(std::move(*s));
  }
  ASSERT_GE(got.size(), 8u) << agent_log(rig.data_dir());
  EXPECT_GE(got.front().frame_id, 1000u) << "numbering goes on from the service's";
  EXPECT_TRUE(got.front().flags & ipc::slice_flag::kKey) << "the replay asked for a key frame";
  EXPECT_GT(rig.ctx.next_frame_id->load(), got.front().frame_id);
  rig.ctx.stop_requested.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, AgentRunOutcome::stop());
  // The same start-up as the interactive host's: the back ends tried in their order, the
  // display table, and the clipboard left to the user's helper.
  const std::string log = agent_log(rig.data_dir());
  EXPECT_NE(log.find("order=\"nvenc → amf → vpl → software\""), std::string::npos) << log;
  EXPECT_NE(log.find("энкодер выбран backend=\"software\""), std::string::npos) << log;
  EXPECT_NE(log.find("таблица дисплеев generation=1 display_id=1 captured=true"), std::string::npos)
      << log;
  EXPECT_NE(log.find("агент его не открывает"), std::string::npos) << log;
}

// A throwaway user of the machine, removed again with the test.
struct ThrowawayUser {
  std::string name = "zvagent" + std::to_string(::getpid());
  std::optional<platform::UserAccount> account;
  ThrowawayUser() {
    const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (auto a = platform::lookup_user(name)) account = *a;
  }
  ~ThrowawayUser() {
    if (account) (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  }
};

// With agent_as_user the agent runs as the session's user: it is handed a copy of the
// service's owner-only configuration and a log folder of its own, which it could not read
// or write otherwise.
TEST(AgentProcess, AnAgentRunningAsTheUserGetsTheConfigurationAndALogFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the agent as another user needs root";
  ThrowawayUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  Rig rig(ZV_HOST_BIN);
  ::chmod(rig.dir.path().c_str(), 0755);
  rig.sessions->put({.id = 1, .uid = user.account->uid, .display = ""});
  rig.ctx.agent_as_user = true;
  const fs::path config = rig.data_dir() / "config.toml";
  zv::testing::write_file(config, "[log]\nfilter = \"warn\"\n");
  ::chmod(config.c_str(), 0600);
  auto done = rig.launch();
  auto connected = rig.next_event<ipc::agent_event::AgentConnected>(20s);
  ASSERT_TRUE(connected) << agent_log_in(rig.data_dir() / "logs" / "session-1");
  std::uint32_t pid = 0;
  {
    std::lock_guard g(rig.ctx.status_mutex);
    pid = rig.ctx.agent_pid;
  }
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.account->uid) << "the agent runs as the session's user";
  EXPECT_TRUE(eventually([&] { return rig.ctx.agent_stats_received.load() >= 1; }, 5s))
      << "the ring and the pipe are open to the user";
  rig.ctx.stop_requested.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  const std::string log = agent_log_in(rig.data_dir() / "logs" / "session-1");
  // The copy's "warn" filter: the start-up INFO record is filtered out, the WARN is there.
  EXPECT_EQ(log.find("zv-host --agent стартует"), std::string::npos) << log;
  EXPECT_NE(log.find("у сессии нет X-дисплея"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(rig.ctx.run_dir / "ZV-agent-1.toml")) << "the copy goes with the agent";
}

// Every slice the service receives, kept by a thread of the test so that the slice channel
// never fills and no slice of a frame the test measures is lost.
class SliceLog {
 public:
  explicit SliceLog(std::shared_ptr<ipc::SliceChannel> slices)
      : thread_([this, slices](std::stop_token stop) {
          while (auto s = slices->recv(stop)) {
            std::lock_guard g(mutex_);
            got_.push_back(std::move(*s));
          }
        }) {}
  std::uint32_t last_frame_id() const {
    std::lock_guard g(mutex_);
    return got_.empty() ? 0 : got_.back().frame_id;
  }
  // The bytes of the first whole key frame numbered above `after`, once it is whole.
  std::optional<std::size_t> key_frame_after(std::uint32_t after,
                                             std::chrono::milliseconds limit) const {
    std::optional<std::size_t> size;
    eventually(
        [&] {
          std::lock_guard g(mutex_);
          std::optional<std::uint32_t> key;
          std::size_t bytes = 0, count = 0, need = 0;
          for (const auto& s : got_) {
            if (!key && (s.flags & ipc::slice_flag::kKey) && s.frame_id > after) {
              key = s.frame_id;
              need = std::max<std::size_t>(s.slice_count, 1);
            }
            if (key && s.frame_id == *key) {
              bytes += s.data.size();
              ++count;
            }
          }
          if (key && count >= need) size = bytes;
          return size.has_value();
        },
        limit);
    return size;
  }
  std::size_t count() const {
    std::lock_guard g(mutex_);
    return got_.size();
  }
  // The bytes of the slices received after the first `mark` ones.
  std::size_t bytes_since(std::size_t mark) const {
    std::lock_guard g(mutex_);
    std::size_t bytes = 0;
    for (std::size_t i = mark; i < got_.size(); ++i) bytes += got_[i].data.size();
    return bytes;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ipc::EncodedSlice> got_;
  std::jthread thread_;
};

// The whole road of one agent as the service drives it: the real agent started as the
// session's user (a throwaway user of the machine) on a real X desktop, checked and greeted,
// reporting once a second, streaming through the ring, obeying a key-frame request and a
// bit-rate change, injecting the viewer's input into its display, and stopping in its grace.
TEST(AgentProcess, AnAgentAsTheSessionsUserStreamsObeysInjectsAndStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the agent as another user needs root";
  ThrowawayUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  ZV_REQUIRE_XVFB(x, {.width = 640, .height = 480});
  zv::testing::XPaint paint(x.display());
  ASSERT_TRUE(paint.ready());
  // A detailed picture: a key frame's size then follows the encoder's bit rate.
  ASSERT_EQ(paint.command("pattern 0 0 640 480 7"), "ok");
  Rig rig(ZV_HOST_BIN);
  ::chmod(rig.dir.path().c_str(), 0755);
  rig.sessions->put({.id = 1, .uid = user.account->uid, .display = x.display()});
  rig.ctx.agent_as_user = true;
  rig.ctx.session_streaming->store(true);
  SliceLog slices(rig.ctx.slices);
  auto done = rig.launch();
  const auto log = [&] { return agent_log_in(rig.data_dir() / "logs" / "session-1"); };

  auto connected = rig.next_event<ipc::agent_event::AgentConnected>(20s);
  ASSERT_TRUE(connected) << log();
  EXPECT_EQ(connected->width, 640u);
  EXPECT_EQ(connected->height, 480u);
  std::uint32_t pid = 0;
  {
    std::lock_guard g(rig.ctx.status_mutex);
    pid = rig.ctx.agent_pid;
    EXPECT_EQ(rig.ctx.agent_backend, "openh264");
  }
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.account->uid) << "the agent runs as the session's user";

  // Statistics: one at once, then one a second.
  const auto greeted = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return rig.ctx.agent_stats_received.load() >= 3; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - greeted, 1500ms);

  // The replay's key frame came through the ring.
  ASSERT_TRUE(slices.key_frame_after(0, 10s)) << log();
  auto idr_frames = [&] {
    std::lock_guard g(rig.ctx.status_mutex);
    return rig.ctx.agent_stats.idr_frames;
  };

  // A key frame on request: it comes through the ring and the statistics count it.
  const std::uint64_t idr_before = idr_frames();
  const std::uint32_t after = slices.last_frame_id();
  rig.queue_command(proto::agent_cmd::RequestIdr{});
  EXPECT_TRUE(slices.key_frame_after(after, 10s)) << log();
  EXPECT_TRUE(eventually([&] { return idr_frames() > idr_before; }, 5s))
      << "the agent's statistics count the key frame";

  // The bit rate: the same changing picture (a small square of fresh noise again and again)
  // costs far fewer bytes at 100 kbit/s than at 10 Mbit/s.
  std::uint32_t seed = 100;
  auto stream_bytes_at = [&](std::uint32_t bps) {
    rig.queue_command(proto::agent_cmd::SetBitrate{bps});
    const auto change_for = [&](std::chrono::milliseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < until) {
        paint.command(fmt::format("pattern 0 0 64 64 {}", ++seed));
        std::this_thread::sleep_for(20ms);
      }
    };
    change_for(1000ms);  // the encoder's rate control settles
    const std::size_t mark = slices.count();
    change_for(1500ms);
    return slices.bytes_since(mark);
  };
  const std::size_t low = stream_bytes_at(100'000);
  const std::size_t high = stream_bytes_at(10'000'000);
  EXPECT_GT(high, low * 2) << "1.5 s of stream at 100 kbit/s: " << low
                           << " bytes, at 10 Mbit/s: " << high << " bytes";

  // The viewer's pointer moves to a quarter of the width and half the height.
  // One tick as the service forwards it: the hot-path messages and the time it came in.
  const std::vector<input::InjectEvent> events{
      input::MoveAbs{.x_norm = 65536 / 4, .y_norm = 65536 / 2}};
  ipc::Input tick{.stamp_ns = mono_now_ns(),
                  .hotpath = SharedBytes(input::encode_input_batch(events, 0, 0))};
  std::vector<std::uint8_t> frame;
  ipc::encode_ipc_msg(ipc::IpcMsg{std::move(tick)}, frame);
  ASSERT_TRUE(rig.ctx.to_agent->send(std::move(frame), 1s));
  auto conn = platform::x11::Connection::open(x.display());
  ASSERT_TRUE(conn);
  std::int32_t px = -1, py = -1;
  EXPECT_TRUE(eventually(
      [&] {
        auto p = conn->query_pointer();
        if (!p) return false;
        px = p->x;
        py = p->y;
        return std::abs(px - 160) <= 1 && std::abs(py - 240) <= 1;
      },
      5s))
      << "pointer at " << px << "," << py << "\n"
      << log();

  // The pointer's new place comes back to the service as the agent's pointer state.
  std::optional<ipc::CursorSample> pointer;
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard g(rig.ctx.status_mutex);
        pointer = rig.ctx.pointer_state;
        return pointer && std::abs(pointer->x - 160) <= 1 && std::abs(pointer->y - 240) <= 1;
      },
      5s))
      << "pointer state " << (pointer ? fmt::format("{},{}", pointer->x, pointer->y) : "none");

  // The tick's latency, from the service's stamp moved onto the agent's clock to its
  // injection, comes back with the next statistics.
  metrics::HostLatencyHistogram::Snapshot latency;
  EXPECT_TRUE(eventually(
      [&] {
        latency = rig.ctx.link->host_latency.read();
        return std::accumulate(latency.buckets.begin(), latency.buckets.end(), 0u) >= 1;
      },
      3s));
  EXPECT_LT(latency.max_us, 2'000'000u) << "the stamp was moved onto the agent's clock";

  const auto stopping = std::chrono::steady_clock::now();
  rig.ctx.stop_requested.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms)
      << "the agent ends by itself within the 500 ms grace";
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, AgentRunOutcome::stop());
  const std::string end = last_line_with(log(), "агент завершает работу");
  EXPECT_NE(end.find("служба попросила остановиться"), std::string::npos) << end;
}

// The fake agent's misbehaviours and what each lifetime ends with.
// A supervisor of the real agent over `sessions`, its folders under `dir`.
SupervisorConfig real_agent_supervision(const zv::testing::TempDir& dir,
                                        std::shared_ptr<platform::SimulatedSessionTable> sessions) {
  fs::create_directories(dir.path() / "data");
  SupervisorConfig config;
  config.agent_exe = ZV_HOST_BIN;
  config.run_dir = dir.path() / "run";
  config.data_dir = dir.path() / "data";
  config.sessions = std::move(sessions);
  config.extra_env = {"ZV_DATA_DIR=" + (dir.path() / "data").string()};
  return config;
}

// The control hub reads the served session from the agent supervisor's cell while its real
// agent runs, and from the console session of the session table before and after it; the
// agent's start and end each give one AgentChanged.
TEST(AgentProcess, TheHubFollowsTheSupervisedAgentsSessionAndFallsBackToTheConsole) {
  zv::testing::TempDir dir;
  auto sessions = std::make_shared<platform::SimulatedSessionTable>();
  sessions->put({.id = 1, .uid = std::nullopt, .display = ""});
  sessions->put({.id = 4, .uid = std::nullopt, .display = ""});
  const SupervisorConfig config = real_agent_supervision(dir, sessions);
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
  ASSERT_TRUE(rt);
  auto strand = runtime::make_strand(*rt);

  // No console session yet: the supervisor waits, and nothing is served.
  auto notices = std::make_shared<SessionNoticeChannel>(16);
  auto sup = AgentSupervisor::start(config, strand, notices);
  ASSERT_TRUE(sup);
  auto& ctx = (*sup)->context();
  service::ControlHub hub({}, {service::agent_cell_source(ctx.agent_session),
                               service::console_session_source(sessions),
                               {}});
  auto events = hub.subscribe_events();
  std::vector<std::string> got;
  const auto watch = [&] {
    hub.watch_agent_session();
    hub.watch_agent_session();
    while (auto e = events->try_recv()) got.push_back(zv::control::reply_text(*e));
  };
  EXPECT_EQ(hub.served_session(), std::nullopt);

  sessions->set_console(1);
  ASSERT_TRUE(notices->try_send(SessionNotice{SessionNoticeKind::ConsoleConnect, 1}));
  ASSERT_TRUE(eventually([&] { return ctx.agent_session->load() == 1; }, 20s));
  watch();
  // The console moves on while the agent still runs in session 1: the agent's session holds.
  sessions->set_console(4);
  EXPECT_EQ(hub.served_session(), std::optional<std::uint32_t>(1));

  asio::co_spawn(strand, (*sup)->stop(), asio::use_future).get();
  EXPECT_EQ(ctx.agent_session->load(), kNoAgentSession);
  EXPECT_EQ(hub.served_session(), std::optional<std::uint32_t>(4));
  watch();
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"AgentChanged","agent":{"session":1,"state":"running"}})",
                     R"({"type":"AgentChanged","agent":{"session":null,"state":"none"}})"}));
}

TEST(AgentProcess, AMisbehavingAgentGetsEachOutcome) {
  struct Case {
    std::string mode;
    std::optional<AgentRunOutcome> outcome;    // a lifetime that ran to its end
    std::optional<ipc::IpcError::Kind> error;  // or the error it failed with
    std::string text;                          // in the outcome's or the error's text
  };
  const std::vector<Case> cases{
      {"never", AgentRunOutcome::restart("агент не подключился к пайпу"), std::nullopt, ""},
      {"other-pid", std::nullopt, ipc::IpcError::Kind::PeerRejected, "к пайпу подключился PID"},
      {"close", std::nullopt, ipc::IpcError::Kind::Closed, ""},
      {"first", std::nullopt, ipc::IpcError::Kind::Framing, "пришло 0xF009"},
      {"v21", std::nullopt, ipc::IpcError::Kind::Version, ""},
      {"silent", AgentRunOutcome::restart("агент не ответил на 3 пингов подряд"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Rig rig(ZV_FAKE_AGENT_BIN, {"ZV_FAKE_AGENT=" + c.mode});
    rig.ctx.timings.connect = 1500ms;
    rig.ctx.timings.first_message = 2s;
    rig.ctx.timings.ping_interval = 100ms;
    auto done = rig.launch();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto r = done.get();
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message();
      EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    }
    if (c.mode == "v21") {
      EXPECT_EQ(r.error().got, 21u);
      EXPECT_EQ(r.error().want, 22u);
    }
    EXPECT_EQ(rig.ctx.agent_session->load(), c.mode == "silent" ? 1u : kNoAgentSession);
    EXPECT_FALSE(fs::exists(rig.ctx.run_dir / "ZV-agent-1")) << "the pipe's name is removed";
  }
}

TEST(AgentProcess, AKilledAgentIsRestartedAndBroughtBackToTheSession) {
  zv::testing::TempDir dir;
  auto sessions = std::make_shared<platform::SimulatedSessionTable>();
  sessions->put({.id = 1, .uid = std::nullopt, .display = ""});
  sessions->set_console(1);
  const SupervisorConfig config = real_agent_supervision(dir, sessions);
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
  ASSERT_TRUE(rt);
  auto notices = std::make_shared<SessionNoticeChannel>(16);
  auto strand = runtime::make_strand(*rt);
  auto sup = AgentSupervisor::start(config, strand, notices);
  ASSERT_TRUE(sup);
  auto& ctx = (*sup)->context();
  ctx.session_streaming->store(true);
  ctx.link->bitrate_bps.store(6'000'000);

  auto next = [&]<class E>(std::chrono::milliseconds limit) -> std::optional<E> {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto r = ctx.agent_events->recv(until);
      if (!r) return std::nullopt;
      if (auto* e = std::get_if<E>(&*r)) return *e;
    }
  };
  ASSERT_TRUE(next.operator()<ipc::agent_event::AgentConnected>(20s));
  std::uint32_t first_pid = 0;
  {
    std::lock_guard g(ctx.status_mutex);
    first_pid = ctx.agent_pid;
  }
  ASSERT_NE(first_pid, 0u);
  // Killed while streaming: once the pipe loop serves it (statistics are read there).
  ASSERT_TRUE(eventually([&] { return ctx.agent_stats_received.load() >= 1; }, 5s));
  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  auto detached = next.operator()<ipc::agent_event::AgentDetached>(10s);
  ASSERT_TRUE(detached);
  const auto lost = std::chrono::steady_clock::now();
  // Whichever the service saw first: the pipe closing or the process gone at a ping tick.
  EXPECT_TRUE(detached->reason == "пайп закрыт агентом" ||
              detached->reason == "процесс агента завершился")
      << detached->reason;
  // The lost lifetime removed its pipe; the next one makes it again once the pause is over,
  // just before it starts the agent. That moment shows the pause itself, whatever a loaded
  // machine adds to the agent's start: 5 s, not the 10 s of a second failure.
  const fs::path pipe = dir.path() / "run" / "ZV-agent-1";
  ASSERT_TRUE(eventually([&] { return !fs::exists(pipe); }, 5s));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe); }, 20s));
  const auto paused = std::chrono::steady_clock::now() - lost;
  EXPECT_GE(paused, 4900ms) << "the first restart waits 5 s";
  EXPECT_LT(paused, 9s) << "the first restart waits 5 s";
  ASSERT_TRUE(next.operator()<ipc::agent_event::AgentConnected>(20s));
  {
    std::lock_guard g(ctx.status_mutex);
    EXPECT_NE(ctx.agent_pid, first_pid);
  }
  std::this_thread::sleep_for(300ms);  // the replay reaches the new agent
  asio::co_spawn(strand, (*sup)->stop(), asio::use_future).get();
  const std::string end = last_line_with(agent_log(dir.path() / "data"), "агент завершает работу");
  // The replay: RequestIdr, SetStreaming(true) and the session's bitrate.
  EXPECT_NE(end.find("cmd_request_idr=1"), std::string::npos) << end;
  EXPECT_NE(end.find("cmd_set_streaming=1"), std::string::npos) << end;
  EXPECT_NE(end.find("cmd_set_bitrate=1"), std::string::npos) << end;
}

// ---- sound from the agent ----

constexpr std::uint32_t audio_word(bool on, bool mute_host) {
  return (on ? 1u : 0u) | (mute_host ? 4u : 0u) | (10u << 8) | (128u << 16);
}

// A 1 kHz stereo tone of 20 s as raw 48 kHz float samples, played into the daemon's sink.
std::optional<zv::testing::ChildProcess> play_tone(const zv::audio::testing::PulseDaemon& daemon,
                                                   const fs::path& folder) {
  const auto samples = zv::audio::testing::tone(1000.0, 48000.0, 48000 * 20, {0.5, 0.5});
  const fs::path raw = folder / "tone.raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return daemon.play(raw, {"--format=float32le", "--rate=48000", "--channels=2"});
}

bool sink_muted(const zv::audio::testing::PulseDaemon& daemon) {
  return daemon.pactl_output({"get-sink-mute", "zvt"}) == "Mute: yes";
}

// In service mode the sound is captured in the agent on the session's X display, through the
// session user's daemon found in the session's runtime folder, and its frames cross the pipe
// into the service's queue; the mode word sent with SetAudio starts and stops them.
TEST(AgentAudio, TheAgentsToneReachesTheServiceQueueAndStopsWithTheMode) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  ZV_REQUIRE_PULSE(daemon, "rate=48000 format=float32le channels=2");
  Rig rig(ZV_HOST_BIN);
  rig.sessions->put(
      {.id = 1, .uid = std::nullopt, .display = x.display(), .runtime_dir = daemon.runtime_dir()});
  auto player = play_tone(daemon, rig.dir.path());
  ASSERT_TRUE(player);
  // A session is on with sound and speaker muting: the agent gets SetAudio and SetStreaming
  // with its greeting. The speakers go silent by the session's null sink made the default
  // (the sink's own switch would silence the capture too), which the agent then captures.
  rig.ctx.session_streaming->store(true);
  audio::store_mode_word(*rig.ctx.audio->control, audio_word(true, true));
  auto done = rig.launch();
  ASSERT_TRUE(rig.next_event<ipc::agent_event::AgentConnected>(20s)) << agent_log(rig.data_dir());
  auto& frames = *rig.ctx.audio->channel;

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> left;
  std::vector<float> pcm(5760 * 2);
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got < 100) {
    auto f = frames.recv(until);
    if (!f) break;
    ++got;
    EXPECT_NE(f->stamp_ns, 0u);
    const int n = opus_decode_float(dec, f->opus.data(), static_cast<opus_int32>(f->opus.size()),
                                    pcm.data(), 5760, 0);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) left.push_back(pcm[static_cast<std::size_t>(i) * 2]);
  }
  opus_decoder_destroy(dec);
  ASSERT_EQ(got, 100u) << agent_log(rig.data_dir());
  // The first 100 ms hold the encoder's start.
  const std::vector<float> steady(left.begin() + 4800, left.end());
  EXPECT_NEAR(zv::audio::testing::frequency(steady, 48000), 1000.0, 2.0);
  EXPECT_FALSE(sink_muted(daemon));
  EXPECT_NE(agent_log(rig.data_dir()).find("колонки хоста заглушены"), std::string::npos)
      << agent_log(rig.data_dir());
  EXPECT_EQ(daemon.pactl_output({"get-default-sink"}), "zv_session_sound");

  // Off: nothing captured more than 100 ms after the command left the service.
  const std::uint64_t off_at = mono_now_ns();
  rig.queue_command(
      proto::agent_cmd::SetAudio{ipc::audio_mode_from_word(audio_word(false, false))});
  std::uint64_t last_stamp = 0;
  while (auto f = frames.recv(std::chrono::steady_clock::now() + 1500ms)) last_stamp = f->stamp_ns;
  EXPECT_LE(last_stamp, off_at + 100'000'000u)
      << "last frame " << (static_cast<double>(last_stamp) - static_cast<double>(off_at)) / 1e6
      << " ms after the command";
  // The end of capture gives the user's sink back.
  EXPECT_EQ(daemon.pactl_output({"get-default-sink"}), "zvt") << agent_log(rig.data_dir());
  rig.ctx.stop_requested.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// An agent killed while the speakers are muted under its journal: the replacement puts them
// back when its capture thread starts.
TEST(AgentAudio, AKilledMutingAgentsReplacementRestoresTheSpeakers) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  ZV_REQUIRE_PULSE(daemon, "rate=48000 format=float32le channels=2");
  zv::testing::TempDir dir;
  auto sessions = std::make_shared<platform::SimulatedSessionTable>();
  sessions->put(
      {.id = 1, .uid = std::nullopt, .display = x.display(), .runtime_dir = daemon.runtime_dir()});
  sessions->set_console(1);
  const SupervisorConfig config = real_agent_supervision(dir, sessions);
  const fs::path journal = dir.path() / "data" / "audio-mute-restore.json";
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
  ASSERT_TRUE(rt);
  auto notices = std::make_shared<SessionNoticeChannel>(16);
  auto strand = runtime::make_strand(*rt);
  auto sup = AgentSupervisor::start(config, strand, notices);
  ASSERT_TRUE(sup);
  auto& ctx = (*sup)->context();
  // The session's mode as the service keeps it: the agent gets it with the replay.
  ctx.session_streaming->store(true);
  audio::store_mode_word(*(*sup)->audio()->control, audio_word(true, false));
  auto connected = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto r = ctx.agent_events->recv(until))
      if (std::holds_alternative<ipc::agent_event::AgentConnected>(*r)) return true;
    return false;
  };
  ASSERT_TRUE(connected(20s));
  std::uint32_t first_pid = 0;
  {
    std::lock_guard g(ctx.status_mutex);
    first_pid = ctx.agent_pid;
  }
  // Once the agent's capture runs (its start has looked for a journal already), the state a
  // muting agent leaves: its journal on disk, then the sink muted.
  ASSERT_TRUE(eventually(
      [&] {
        return agent_log(dir.path() / "data").find("audio: захват запущен") != std::string::npos;
      },
      20s))
      << agent_log(dir.path() / "data");
  std::ofstream(journal) << R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})";
  ASSERT_EQ(daemon.pactl({"set-sink-mute", "zvt", "1"}), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_TRUE(sink_muted(daemon));
  ASSERT_TRUE(connected(30s));
  ASSERT_TRUE(eventually([&] { return !sink_muted(daemon) && !fs::exists(journal); }, 20s))
      << agent_log(dir.path() / "data");
  asio::co_spawn(strand, (*sup)->stop(), asio::use_future).get();
  const std::string back =
      last_line_with(agent_log(dir.path() / "data"), "состояние колонок возвращено");
  EXPECT_NE(back.find("возврат после сбоя"), std::string::npos) << back;
}

}  // namespace
}  // namespace zv::host::agent_proc
