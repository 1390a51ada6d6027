// The real `zv-host --clip-helper` against this test playing the service: the test creates
// the helper's pipe, starts the helper as another user on an Xvfb display, checks that the
// client is the process it started, greets it and pings it; a text copied with xclip on the
// display reaches the "service" as the helper's format list and data, and Stop ends the helper
// with exit code 0. Refused starts: as root outside a user session, against a server that is
// not the helper's parent; and a client that is not the started helper is refused. The helper
// reads no configuration and writes its log only to the file of its `--log-dir`, never to
// standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent_proc/launch.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "service/clip/clip_link.hpp"
#include "zv/base/clock.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host::agent_proc {
namespace clip_helper_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::uint32_t kNobody = 65534;

// The service's end of one helper pipe.
struct ServiceEnd {
  zv::testing::TempDir dir;
  fs::path path;
  platform::UniqueFd listener;
  platform::UniqueFd conn;
  ipc::FrameReader reader;

  ServiceEnd() {
    ::chmod(dir.path().c_str(), 0755);
    path = dir.path() / "ZV-clip-1-00112233aabbccdd";
    auto l = platform::create_pipe_listener(path, platform::PipeAccess{kNobody, false});
    if (l) listener = std::move(*l);
  }
  bool accept(std::chrono::milliseconds limit) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    conn = platform::UniqueFd(fd);
    return true;
  }
  bool write(const ipc::IpcMsg& m) {
    std::vector<std::uint8_t> f;
    ipc::encode_ipc_msg(m, f);
    std::size_t at = 0;
    while (at < f.size()) {
      const auto n = ::send(conn.get(), f.data() + at, f.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd p{conn.get(), POLLOUT, 0};
          (void)::poll(&p, 1, 1000);
          continue;
        }
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next message, or none when nothing came in time or the pipe ended.
  std::optional<ipc::IpcMsg> read(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto next = reader.next();
      if (!next) return std::nullopt;
      if (*next) return std::move(**next);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{conn.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      auto space = reader.read_space();
      const auto n = ::recv(conn.get(), space.data(), space.size(), 0);
      if (n <= 0) return std::nullopt;
      reader.commit(static_cast<std::size_t>(n));
    }
  }
  // The next clipboard item of `kind` from the helper (pongs and other kinds are passed over).
  std::optional<ipc::ClipMessage> clip_item(std::uint8_t kind, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (auto* c = std::get_if<ipc::ClipMessage>(&*m); c && c->head.kind == kind) return *c;
    }
    return std::nullopt;
  }
};

// The helper's log folder, writable by the user it runs as, and its one file.
struct HelperLog {
  zv::testing::TempDir dir;
  HelperLog() { ::chmod(dir.path().c_str(), 0777); }
  std::string text() const { return zv::testing::logs_named(dir.path(), "zv-clip-helper."); }
  bool has(std::string_view line, std::chrono::milliseconds limit) const {
    return zv::testing::eventually([&] { return text().find(line) != std::string::npos; }, limit);
  }
};

std::vector<std::string> helper_args(const fs::path& pipe, const HelperLog& log) {
  return {ZV_HOST_BIN, "--clip-helper", "--session", "1",
          "--pipe",    pipe.string(),   "--log-dir", log.dir.path().string()};
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> a{"setpriv", "--reuid=" + std::to_string(kNobody),
                             "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

std::optional<zv::testing::ChildProcess> spawn(std::vector<std::string> argv,
                                               const std::string& display) {
  zv::testing::ChildProcess::Options o;
  o.env = {"DISPLAY=" + display, "HOME=/tmp", "ZV_LOG=info"};
  o.pipes = true;
  o.merge_stderr = true;
  return zv::testing::ChildProcess::spawn(argv, o);
}

// Everything the child printed until it ended (at most `limit`), and its exit status.
std::pair<std::string, std::optional<int>> finish(zv::testing::ChildProcess& c,
                                                  std::chrono::milliseconds limit) {
  std::string out;
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto l = c.read_line(200ms)) {
      out += *l + "\n";
      continue;
    }
    status = c.wait(0ms);
    if (status) break;
  }
  while (auto l = c.read_line(50ms)) out += *l + "\n";
  return {out, status};
}

bool preconditions(std::string& why) {
  if (::geteuid() != 0)
    why = "starting the helper as another user needs root";
  else if (!zv::testing::Xvfb::available())
    why = "Xvfb is not installed";
  else if (std::system("command -v setpriv xclip > /dev/null") != 0)
    why = "setpriv or xclip missing";
  return why.empty();
}

TEST(ClipHelperProcess, CopiesInTheSessionReachTheServiceAndStopEndsIt) {
  std::string why;
  if (!preconditions(why)) GTEST_SKIP() << why;
  auto x = zv::testing::Xvfb::start();
  ASSERT_TRUE(x);
  ServiceEnd svc;
  ASSERT_TRUE(svc.listener);
  HelperLog log;
  auto helper = spawn(as_nobody(helper_args(svc.path, log)), x->display());
  ASSERT_TRUE(helper);
  ASSERT_TRUE(svc.accept(15s)) << finish(*helper, 5s).first;
  // The client is the process this "service" started, running our own program.
  auto checked =
      check_agent_peer(svc.conn.get(), static_cast<std::uint32_t>(helper->pid()), ZV_HOST_BIN);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_TRUE(svc.write(ipc::ChannelVersion{ipc::kChannelVersion}));
  ASSERT_TRUE(svc.write(ipc::ServiceHello{1, mono_now_ns()}));
  auto pong = svc.read(15s);
  ASSERT_TRUE(pong) << finish(*helper, 5s).first;
  ASSERT_TRUE(std::holds_alternative<ipc::AgentPong>(*pong));
  EXPECT_EQ(std::get<ipc::AgentPong>(*pong).seq, 1u);

  // The clipboard session starts; a copy in the session is offered and read.
  ipc::ClipRequest start;
  start.head.kind = service::clip::helper::kSessionStart;
  start.head.b = 3;
  start.head.w2 = 1048576;
  ASSERT_TRUE(svc.write(start));
  // What the clipboard holds when the engine starts counts as already seen: the copy is made
  // once the engine watches the clipboard.
  ASSERT_TRUE(log.has("clipboard: active", 20s)) << log.text() << finish(*helper, 5s).first;
  const std::string text = "скопировано в сеансе";
  zv::testing::ChildProcess::Options o;
  o.env = {"DISPLAY=" + x->display()};
  o.pipes = true;
  auto copy = zv::testing::ChildProcess::spawn(
      {"sh", "-c", "printf '%s' '" + text + "' | xclip -i -selection clipboard -t UTF8_STRING"}, o);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->wait(10s), std::optional<int>(0));
  auto offer = svc.clip_item(service::clip::hub::kFormatList, 20s);
  ASSERT_TRUE(offer) << log.text() << finish(*helper, 5s).first;
  ASSERT_TRUE(offer->envelope);
  const auto& list = std::get<proto::ClipboardFormatList>(*offer->envelope);
  ASSERT_FALSE(list.entries.empty());
  ipc::ClipRequest ask;
  ask.head.kind = service::clip::helper::kDataRequest;
  ask.head.w1 = list.transaction_id;
  proto::ClipboardDataRequest q;
  q.transaction_id = list.transaction_id;
  q.format = 1;
  ask.envelope = q;
  ASSERT_TRUE(svc.write(ask));
  std::string got;
  for (;;) {
    auto data = svc.clip_item(service::clip::hub::kClipDataAnswer, 20s);
    ASSERT_TRUE(data);
    const auto& d = std::get<proto::ClipboardData>(*data->envelope);
    got.append(d.data.begin(), d.data.end());
    if (d.last) break;
  }
  EXPECT_EQ(got, text);

  // Pings go on being answered; Stop ends the helper with 0.
  ASSERT_TRUE(svc.write(ipc::ServiceHello{2, mono_now_ns()}));
  bool pong2 = false;
  for (int i = 0; i < 20 && !pong2; ++i) {
    auto m = svc.read(10s);
    if (!m) break;
    if (auto* p = std::get_if<ipc::AgentPong>(&*m)) pong2 = p->seq == 2;
  }
  EXPECT_TRUE(pong2);
  ASSERT_TRUE(svc.write(ipc::Command{proto::agent_cmd::Stop{}}));
  auto [out, status] = finish(*helper, 20s);
  EXPECT_EQ(status, std::optional<int>(0)) << out << log.text();
  EXPECT_EQ(out, "") << "nothing on standard error";
  EXPECT_NE(log.text().find("помощник буфера подключён к службе"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("zv-host --clip-helper стартует"), std::string::npos) << log.text();
}

// Without --log-dir the log goes to the `logs` folder of ZV_DATA_DIR, which the service's
// own variables name; a --log-dir that is a file ends the start with exit 1.
TEST(ClipHelperProcess, TheLogFolderComesFromTheCommandLineOrTheDataFolder) {
  zv::testing::TempDir data;
  ServiceEnd svc;
  ASSERT_TRUE(svc.listener);
  zv::testing::ChildProcess::Options o;
  o.env = {"ZV_DATA_DIR=" + data.path().string(), "HOME=/nonexistent"};
  o.pipes = true;
  o.merge_stderr = true;
  // No display and no server to greet it: the helper logs its start, fails and ends.
  auto helper = zv::testing::ChildProcess::spawn(
      {ZV_HOST_BIN, "--clip-helper", "--session", "1", "--pipe", svc.path.string() + ".none"}, o);
  ASSERT_TRUE(helper);
  auto [out, status] = finish(*helper, 30s);
  EXPECT_EQ(status, std::optional<int>(1)) << out;
  // Standard error holds at most the error the start ended with, never the log's records.
  EXPECT_EQ(out.find("стартует"), std::string::npos) << out;
  EXPECT_NE(zv::testing::logs_named(data / "logs", "zv-clip-helper.")
                .find("zv-host --clip-helper стартует"),
            std::string::npos);

  const fs::path file = data / "a-file";
  std::ofstream(file) << "x";
  auto refused =
      zv::testing::ChildProcess::spawn({ZV_HOST_BIN, "--clip-helper", "--session", "1", "--pipe",
                                        svc.path.string(), "--log-dir", file.string()},
                                       o);
  ASSERT_TRUE(refused);
  auto [text, code] = finish(*refused, 30s);
  EXPECT_EQ(code, std::optional<int>(1)) << text;
  EXPECT_NE(text.find("каталог логов " + file.string()), std::string::npos) << text;
}

TEST(ClipHelperProcess, RefusedStartsEndWithTheirTextsAndExitCode1) {
  std::string why;
  if (!preconditions(why)) GTEST_SKIP() << why;
  auto x = zv::testing::Xvfb::start();
  ASSERT_TRUE(x);
  struct Case {
    std::string what;
    bool as_user;
    bool through_shell;  // the server is then not the helper's parent
    std::string text;    // in the log
    std::string report;  // on standard error, the error the start ended with ("": none)
  } cases[] = {
      {"as root outside a user session", false, false,
       "помощник буфера запущен под root вне сеанса пользователя — отказ",
       "помощник буфера не работает под root вне сеанса пользователя"},
      {"against a server that did not start it", true, true,
       "сервер пайпа помощника — не служба, отказ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceEnd svc;
    ASSERT_TRUE(svc.listener);
    HelperLog log;
    std::vector<std::string> argv = helper_args(svc.path, log);
    if (c.through_shell)
      argv = {"sh",
              "-c",
              "\"$0\" --clip-helper --session 1 --pipe \"$1\" --log-dir \"$2\"; exit $?",
              ZV_HOST_BIN,
              svc.path.string(),
              log.dir.path().string()};
    if (c.as_user) argv = as_nobody(argv);
    auto helper = spawn(argv, x->display());
    ASSERT_TRUE(helper);
    const auto [out, status] = finish(*helper, 30s);
    EXPECT_EQ(status, std::optional<int>(1)) << out;
    if (c.report.empty()) {
      EXPECT_EQ(out, "") << "nothing on standard error";
    } else {
      EXPECT_NE(out.find("Error: zv-host"), std::string::npos) << out;
      EXPECT_NE(out.find(c.report), std::string::npos) << out;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("помощник буфера подключён к службе"), std::string::npos) << text;
  }
}

TEST(ClipHelperProcess, AClientThatIsNotTheStartedHelperIsRefused) {
  ServiceEnd svc;
  ASSERT_TRUE(svc.listener);
  // This process connects itself; the "service" started another one.
  auto client = platform::connect_pipe(svc.path);
  ASSERT_TRUE(client);
  ASSERT_TRUE(svc.accept(5s));
  const std::uint32_t started = static_cast<std::uint32_t>(::getpid()) + 1;
  auto checked = check_agent_peer(svc.conn.get(), started, ZV_HOST_BIN);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text,
            fmt::format("к пайпу подключился PID {}, а служба запускала {}", ::getpid(), started));
  // The right pid, but another program's image.
  checked = check_agent_peer(svc.conn.get(), static_cast<std::uint32_t>(::getpid()), ZV_HOST_BIN);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find("не совпал с образом службы"), std::string::npos)
      << checked.error().message();
}

}  // namespace clip_helper_tests
}  // namespace zv::host::agent_proc
