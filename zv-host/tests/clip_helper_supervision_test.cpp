// The service's side of the clipboard helper with the real `zv-host --clip-helper`: these
// tests hold the supervisor, the forwarder, the hub's queues and the session events, with
// sessions of their own table on an Xvfb display whose user is not root. Text copied in the
// session reaches the hub, the hub's offer is pasted by `xclip -o`, a helper killed with
// SIGKILL is replaced after its pause, and the supervisor's stop ends the helper; the session
// events start, lock, end and move the helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent_proc/clip_helper_link.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host::agent_proc {
namespace clip_supervision_tests {

using namespace std::chrono_literals;
namespace clip = service::clip;
constexpr std::uint32_t kNobody = 65534;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The helper this process started, found by its command line among our children.
std::optional<pid_t> helper_child() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find("--clip-helper") != std::string::npos && state != 'Z')
      return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

clip::ClipHelperStatus status_of(clip::ClipLinkState& link) {
  std::lock_guard lock(link.status_mu);
  return link.status;
}

std::optional<ipc::ClipMessage> hub_item(clip::ClipLinkState& link, std::uint8_t kind,
                                         std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = link.messages->recv(100ms);
    if (m && m->head.kind == kind) return std::move(*m);
  }
  return std::nullopt;
}

// A session table with session 1 of user nobody on an Xvfb display, the supervisor's context
// over it with the forwarder running, and the supervisor started on a run time of its own
// by `supervise()`. The helper's log goes to `logs`.
class ClipHelperSupervision : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the helper as another user needs root";
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::system("command -v xclip xset > /dev/null") != 0)
      GTEST_SKIP() << "xclip or xset missing";
    x_ = zv::testing::Xvfb::start();
    ASSERT_TRUE(x_);
    ::chmod(run_.path().c_str(), 0755);
    ::chmod(logs_.path().c_str(), 0777);
    table_ = std::make_shared<platform::SimulatedSessionTable>();
    for (platform::SessionId id : {1u, 2u}) {
      platform::SessionInfo s;
      s.id = id;
      s.uid = kNobody;
      s.display = x_->display();
      table_->put(s);
    }
    ctx_.exe = ZV_HOST_BIN;
    ctx_.run_dir = run_.path();
    ctx_.sessions = table_;
    ctx_.link = std::make_shared<clip::ClipLinkState>();
    ctx_.extra_env = {"HOME=/tmp"};
    // The helper runs as nobody, whose home has no data folder: its log goes to the test's.
    ctx_.user_log_dir = [logs = logs_.path()](const platform::UserAccount&) {
      return std::optional<std::filesystem::path>(logs);
    };
    auto forwarder = clip_helper_link(ctx_);
    ASSERT_TRUE(forwarder);
    forwarder_ = std::move(*forwarder);
    auto rt = runtime::Runtime::start({.name = "clip-sup-test", .workers = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
  }
  void TearDown() override {
    stop_.request_stop();
    if (done_.valid()) (void)done_.wait_for(30s);
    if (forwarder_.joinable()) {
      forwarder_.request_stop();
      forwarder_.join();
    }
    if (rt_) {
      rt_->stop();
      rt_->join();
    }
  }

  void supervise() {
    done_ = boost::asio::co_spawn(zv::runtime::make_strand(*rt_),
                                  supervise_clip_helper(ctx_, stop_.get_token()),
                                  boost::asio::use_future);
  }
  clip::ClipHelperStatus status() { return status_of(*ctx_.link); }
  bool connected_in(platform::SessionId id, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          const auto st = status();
          return st.connected && st.session_id == id;
        },
        limit);
  }
  bool status_reads(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return status().text == text; }, limit);
  }
  std::string helper_log() { return zv::testing::logs_named(logs_.path(), "zv-clip-helper"); }
  bool helper_logged(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return helper_log().find(text) != std::string::npos; }, limit);
  }
  void event(SessionNoticeKind kind, std::uint32_t session) {
    ASSERT_TRUE(ctx_.events->try_send(SessionNotice{kind, session}));
  }
  bool x_command(const std::string& command) {
    zv::testing::ChildProcess::Options o;
    o.env = {"DISPLAY=" + x_->display()};
    auto c = zv::testing::ChildProcess::spawn({"sh", "-c", command}, o);
    return c && c->wait(10s) == std::optional<int>(0);
  }
  // The clipboard session the hub starts: both directions, 1 MiB a format.
  void start_clipboard_session() {
    ipc::ClipRequest start;
    start.head.kind = clip::helper::kSessionStart;
    start.head.b = 3;
    start.head.w2 = 1048576;
    ASSERT_TRUE(ctx_.link->requests->try_send(start));
  }

  std::optional<zv::testing::Xvfb> x_;
  zv::testing::TempDir run_;
  zv::testing::TempDir logs_;
  std::shared_ptr<platform::SimulatedSessionTable> table_;
  ClipHelperContext ctx_;
  runtime::EdgeThread forwarder_;
  std::optional<runtime::Runtime> rt_;
  std::stop_source stop_;
  std::future<void> done_;
};

TEST_F(ClipHelperSupervision, TheSessionsClipboardThroughASupervisedHelper) {
  table_->set_console(1);
  supervise();
  ASSERT_TRUE(eventually([&] { return status_of(*ctx_.link).connected; }, 30s))
      << status_of(*ctx_.link).text;
  EXPECT_EQ(status_of(*ctx_.link).user_sid, std::optional<std::string>("S-1-22-1-65534"))
      << status_of(*ctx_.link).text;
  EXPECT_EQ(status_of(*ctx_.link).session_id, 1u);
  const auto first = helper_child();
  ASSERT_TRUE(first);

  // The clipboard session starts; a copy in the session reaches the hub.
  start_clipboard_session();
  // Copied until the helper's clipboard window, which starts with the session, offers it.
  std::optional<ipc::ClipMessage> offer;
  for (int i = 0; i < 10 && !offer; ++i) {
    zv::testing::ChildProcess::Options o;
    o.env = {"DISPLAY=" + x_->display()};
    o.pipes = true;
    auto copy =
        zv::testing::ChildProcess::spawn({"sh", "-c",
                                          "printf 'из сеанса %s' " + std::to_string(i) +
                                              " | xclip -i -selection clipboard -t UTF8_STRING"},
                                         o);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->wait(10s), std::optional<int>(0));
    offer = hub_item(*ctx_.link, clip::hub::kFormatList, 3s);
  }
  ASSERT_TRUE(offer);

  // The hub's offer is pasted: the helper asks for the data, the hub answers.
  proto::ClipboardFormatList list;
  list.transaction_id = 1;
  list.owner_marker.assign(16, 0x5A);
  const std::string text = "от клиента";
  list.entries.push_back(proto::Entry{1, {}, text.size(), false});
  ipc::ClipRequest give;
  give.head.kind = clip::helper::kFormatList;
  give.head.w1 = 1;
  give.envelope = list;
  ASSERT_TRUE(ctx_.link->requests->try_send(give));
  // Pasted until the program gets the hub's text (the offer is owned a moment later); every
  // request of the helper is answered.
  zv::testing::TempDir scratch;
  const auto out = scratch.path() / "pasted";
  std::string pasted;
  bool asked = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pasted != text && std::chrono::steady_clock::now() < until) {
    zv::testing::ChildProcess::Options po;
    po.env = {"DISPLAY=" + x_->display()};
    auto paste = zv::testing::ChildProcess::spawn(
        {"sh", "-c", "xclip -o -selection clipboard -t UTF8_STRING > '" + out.string() + "'"}, po);
    ASSERT_TRUE(paste);
    const auto paste_until = std::chrono::steady_clock::now() + 10s;
    while (!paste->wait(0ms) && std::chrono::steady_clock::now() < paste_until) {
      auto m = ctx_.link->messages->recv(50ms);
      if (!m || m->head.kind != clip::hub::kDataRequest) continue;
      asked = true;
      proto::ClipboardData d;
      d.transaction_id = 1;
      d.format = 1;
      d.offset = 0;
      d.last = true;
      d.data.assign(text.begin(), text.end());
      ipc::ClipRequest data;
      data.head.kind = clip::helper::kClipData;
      data.head.w1 = 1;
      data.envelope = d;
      ASSERT_TRUE(ctx_.link->requests->try_send(data));
    }
    std::ifstream in(out, std::ios::binary);
    pasted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(pasted, text);

  // SIGKILL: the run fails, and a new helper connects after the first pause.
  const auto version = status_of(*ctx_.link).version;
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // The run's end leaves its exit text, then the supervisor publishes the failure's own.
  ASSERT_TRUE(eventually([&] { return !status_of(*ctx_.link).connected; }, 10s));
  EXPECT_TRUE(
      eventually([&] { return status_of(*ctx_.link).text == "пайп закрыт помощником"; }, 10s))
      << status_of(*ctx_.link).text;
  ASSERT_TRUE(eventually(
      [&] {
        const auto st = status_of(*ctx_.link);
        return st.connected && st.version > version;
      },
      40s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 4s);
  const auto second = helper_child();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // The supervisor's stop: Stop to the helper, which ends.
  stop_.request_stop();
  ASSERT_EQ(done_.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !helper_child(); }, 10s));
  EXPECT_EQ(status_of(*ctx_.link).text, "служба останавливается");
}

// Nobody on the console: no helper until a logon names the session. A lock of the helper's
// session makes its clipboard look at the desktop at once; a logoff ends the helper without a
// restart, a console connect brings one back, another session's console connect moves it,
// and the end of the events ends the supervisor.
TEST_F(ClipHelperSupervision, SessionEventsStartLockEndAndMoveTheHelper) {
  supervise();
  ASSERT_TRUE(status_reads("нет консольного сеанса с пользователем", 10s)) << status().text;
  EXPECT_FALSE(helper_child());

  table_->set_console(1);
  event(SessionNoticeKind::Logon, 1);
  ASSERT_TRUE(connected_in(1, 30s)) << status().text;
  start_clipboard_session();
  ASSERT_TRUE(helper_logged("clipboard: active", 20s)) << helper_log();

  // The screen saver covers the desktop, and the service reports the lock: the clipboard
  // thread asks the desktop at once, without any clipboard traffic.
  ASSERT_TRUE(x_command("xset s activate"));
  event(SessionNoticeKind::Lock, 1);
  EXPECT_TRUE(helper_logged("clipboard: secure desktop secure=true", 20s)) << helper_log();
  ASSERT_TRUE(x_command("xset s reset"));
  event(SessionNoticeKind::Unlock, 1);
  EXPECT_TRUE(helper_logged("clipboard: secure desktop secure=false", 20s)) << helper_log();
  EXPECT_TRUE(status().connected) << "a lock keeps the helper";

  // A logoff ends the run ("сеанс 1 отключён: Logoff"); with no session left to serve, the
  // supervisor waits for the next logon.
  event(SessionNoticeKind::Logoff, 1);
  ASSERT_TRUE(status_reads("нет консольного сеанса с пользователем", 20s)) << status().text;
  EXPECT_TRUE(eventually([&] { return !helper_child(); }, 10s));

  event(SessionNoticeKind::ConsoleConnect, 1);
  ASSERT_TRUE(connected_in(1, 30s)) << status().text;
  const auto first = helper_child();
  ASSERT_TRUE(first);

  // Fast user switching: the console goes to session 2, whose helper starts at once.
  table_->set_console(2);
  event(SessionNoticeKind::ConsoleConnect, 2);
  ASSERT_TRUE(connected_in(2, 30s)) << status().text;
  const auto second = helper_child();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(status().user_sid, std::optional<std::string>("S-1-22-1-65534"));

  ctx_.events->close();
  ASSERT_EQ(done_.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !helper_child(); }, 10s));
  EXPECT_EQ(status().text, "служба останавливается");
}

// Root's session gets no helper (it would refuse to run as root outside a user's session and
// be started again and again): the status says why, nothing is started however long it waits,
// and a stop ends the wait at once.
TEST_F(ClipHelperSupervision, ARootSessionGetsNoHelperAndAStopEndsTheWait) {
  platform::SessionInfo s;
  s.id = 3;
  s.uid = 0;
  s.display = x_->display();
  table_->put(s);
  table_->set_console(3);
  supervise();
  ASSERT_TRUE(status_reads(
      "сеанс 3 принадлежит root — помощник буфера под root не запускается, буфер этого сеанса "
      "выключен (запись сеанса должна назвать пользователя)",
      10s))
      << status().text;
  // A lock of that session changes nothing: still no helper.
  event(SessionNoticeKind::Lock, 3);
  EXPECT_FALSE(helper_logged("zv-host --clip-helper стартует", 1500ms)) << helper_log();
  EXPECT_FALSE(status().connected);
  const auto asked = std::chrono::steady_clock::now();
  stop_.request_stop();
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

}  // namespace clip_supervision_tests
}  // namespace zv::host::agent_proc
