// The service's side of the clipboard helper with the real `zv-host --clip-helper`: this test
// holds the supervisor, the forwarder and the hub's queues, with a session of its own table on
// an Xvfb display whose user is not root. Text copied in the session reaches the hub, the
// hub's offer is pasted by `xclip -o`, a helper killed with SIGKILL is replaced after its
// pause, and the supervisor's stop ends the helper.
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

TEST(ClipHelperSupervision, TheSessionsClipboardThroughASupervisedHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the helper as another user needs root";
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  if (std::system("command -v xclip > /dev/null") != 0) GTEST_SKIP() << "xclip missing";
  auto x = zv::testing::Xvfb::start();
  ASSERT_TRUE(x);
  zv::testing::TempDir run;
  ::chmod(run.path().c_str(), 0755);
  auto table = std::make_shared<platform::SimulatedSessionTable>();
  platform::SessionInfo s;
  s.id = 1;
  s.uid = kNobody;
  s.display = x->display();
  table->put(s);
  table->set_console(1);

  ClipHelperContext ctx;
  ctx.exe = ZV_HOST_BIN;
  ctx.run_dir = run.path();
  ctx.sessions = table;
  ctx.link = clip::new_in_process_link();
  ctx.link->supervised = true;
  report_helper_down(*ctx.link, "помощник буфера ещё не запущен");
  ctx.extra_env = {"HOME=/tmp"};
  auto forwarder = start_clip_forwarder(ctx.link, ctx.slot);
  ASSERT_TRUE(forwarder);
  auto rt = runtime::Runtime::start({.name = "clip-sup-test", .workers = 2});
  ASSERT_TRUE(rt);
  std::stop_source stop;
  auto done = boost::asio::co_spawn(rt->context(), supervise_clip_helper(ctx, stop.get_token()),
                                    boost::asio::use_future);
  struct Cleanup {
    std::stop_source& s;
    std::future<void>& d;
    std::unique_ptr<runtime::Runtime>* unused = nullptr;
    ~Cleanup() {
      s.request_stop();
      if (d.valid()) d.wait_for(30s);
    }
  } cleanup{stop, done};

  ASSERT_TRUE(eventually([&] { return status_of(*ctx.link).connected; }, 30s))
      << status_of(*ctx.link).text;
  EXPECT_EQ(status_of(*ctx.link).user_sid, std::optional<std::string>("S-1-22-1-65534"))
      << status_of(*ctx.link).text;
  EXPECT_EQ(status_of(*ctx.link).session_id, 1u);
  const auto first = helper_child();
  ASSERT_TRUE(first);

  // The clipboard session starts; a copy in the session reaches the hub.
  ipc::ClipRequest start;
  start.head.kind = clip::helper::kSessionStart;
  start.head.b = 3;
  start.head.w2 = 1048576;
  ASSERT_TRUE(ctx.link->requests->try_send(start));
  // Copied until the helper's clipboard window, which starts with the session, offers it.
  std::optional<ipc::ClipMessage> offer;
  for (int i = 0; i < 10 && !offer; ++i) {
    zv::testing::ChildProcess::Options o;
    o.env = {"DISPLAY=" + x->display()};
    o.pipes = true;
    auto copy =
        zv::testing::ChildProcess::spawn({"sh", "-c",
                                          "printf 'из сеанса %s' " + std::to_string(i) +
                                              " | xclip -i -selection clipboard -t UTF8_STRING"},
                                         o);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->wait(10s), std::optional<int>(0));
    offer = hub_item(*ctx.link, clip::hub::kFormatList, 3s);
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
  ASSERT_TRUE(ctx.link->requests->try_send(give));
  // Pasted until the program gets the hub's text (the offer is owned a moment later); every
  // request of the helper is answered.
  zv::testing::TempDir scratch;
  const auto out = scratch.path() / "pasted";
  std::string pasted;
  bool asked = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pasted != text && std::chrono::steady_clock::now() < until) {
    zv::testing::ChildProcess::Options po;
    po.env = {"DISPLAY=" + x->display()};
    auto paste = zv::testing::ChildProcess::spawn(
        {"sh", "-c", "xclip -o -selection clipboard -t UTF8_STRING > '" + out.string() + "'"}, po);
    ASSERT_TRUE(paste);
    const auto paste_until = std::chrono::steady_clock::now() + 10s;
    while (!paste->wait(0ms) && std::chrono::steady_clock::now() < paste_until) {
      auto m = ctx.link->messages->recv(50ms);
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
      ASSERT_TRUE(ctx.link->requests->try_send(data));
    }
    std::ifstream in(out, std::ios::binary);
    pasted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(pasted, text);

  // SIGKILL: the run fails, and a new helper connects after the first pause.
  const auto version = status_of(*ctx.link).version;
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !status_of(*ctx.link).connected; }, 10s));
  EXPECT_EQ(status_of(*ctx.link).text, "пайп закрыт помощником");
  ASSERT_TRUE(eventually(
      [&] {
        const auto st = status_of(*ctx.link);
        return st.connected && st.version > version;
      },
      40s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 4s);
  const auto second = helper_child();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // The supervisor's stop: Stop to the helper, which ends.
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !helper_child(); }, 10s));
  EXPECT_EQ(status_of(*ctx.link).text, "служба останавливается");
  forwarder->request_stop();
  forwarder->join();
  rt->stop();
  rt->join();
}

}  // namespace clip_supervision_tests
}  // namespace zv::host::agent_proc
