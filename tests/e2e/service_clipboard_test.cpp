// The service's clipboard runs through the clipboard helper as the console session's user:
// zv-service-manager starts `zv-host --service` with a session record of a throwaway user on
// an Xvfb desktop; the service starts `zv-host --clip-helper` as that user. Text copied with
// xclip in the session reaches the probe viewer, the viewer's text is pasted by `xclip -o`,
// files copied on the host are fetched by the viewer and read with the user's rights (a
// root-only file beside them is not served), and after a `kill -9` of the helper a new one
// comes after its pause and the session's clipboard works again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_viewer.hpp"
#include "service_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {
namespace {

namespace ss = zv::platform::service_state;

// A running clipboard helper of the host program: its pid and real uid.
struct HelperProcess {
  pid_t pid = 0;
  std::uint32_t uid = 0;
};
// The helpers running `program` (this test's, not another checkout's).
std::vector<HelperProcess> helper_processes(const std::string& program) {
  std::vector<HelperProcess> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = zv::testing::read_or_empty(e.path() / "cmdline");
    if (cmd.find("--clip-helper") == std::string::npos || cmd.find(program) == std::string::npos)
      continue;
    HelperProcess p{static_cast<pid_t>(std::stoi(name)), 0};
    bool zombie = false;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("Uid:")) p.uid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
    }
    if (!zombie) out.push_back(p);
  }
  return out;
}

// Runs `command` on the session's display; its standard output, none when it failed.
std::optional<std::string> on_display(const std::string& display, const std::string& command,
                                      const fs::path& out) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + display};
  auto c =
      zv::testing::ChildProcess::spawn({"sh", "-c", command + " > '" + out.string() + "'"}, opt);
  if (!c || c->wait(10s) != std::optional<int>(0)) return std::nullopt;
  return zv::testing::read_or_empty(out);
}

using ServiceClipboard = ServiceRig;

TEST_F(ServiceClipboard, TheSessionsClipboardRunsThroughAHelperAsItsUser) {
  ZV_REQUIRE_VIEWER();
  if (std::system("command -v useradd b3sum xclip > /dev/null") != 0)
    GTEST_SKIP() << "useradd, b3sum or xclip missing";
  zv::testing::ReachableTempDir base;  // the user's home
  ::chmod(base.path().c_str(), 0755);
  ThrowawayUser user(base.path());
  ASSERT_TRUE(user.made) << "useradd failed";
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  add_session(2, *x, user.uid);
  start_manager(true, {"ZV_CLIPBOARD_DIRECTION=both", "ZV_FILES_DIRECTION=both"});
  install(/*reachable=*/true);
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kRunning, 40s)) << story();
  ASSERT_TRUE(logged("помощник буфера подключён", 30s)) << story();
  const auto helpers = helper_processes(program_);
  ASSERT_EQ(helpers.size(), 1u) << story();
  EXPECT_EQ(helpers[0].uid, user.uid) << "the helper runs as the session's user";

  // The user's files and, beside them, one that only root reads.
  const auto tree = base.path() / "копия";
  fs::create_directories(tree);
  zv::testing::write_file(tree / "a.txt", "файл пользователя");
  zv::testing::write_file(tree / "b.bin", std::string(300000, 'b'));
  chown_tree(tree, user.uid, user.gid);
  const auto list = uri_list_with_a_root_only_file(base.path(), tree);
  ASSERT_FALSE(list.empty());

  zv::testing::TempDir got;
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 viewer_args({"--seconds", "45", "--no-audio", "--clip-text",
                                              "от клиента", "--clip-get", got.path().string()}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 30s)) << story();

  // The viewer's text is pasted in the session.
  const auto out = base.path() / "out";
  std::string pasted;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       pasted != "от клиента" && std::chrono::steady_clock::now() < until;)
    pasted =
        on_display(x->display(), "xclip -o -selection clipboard -t UTF8_STRING", out).value_or("");
  EXPECT_EQ(pasted, "от клиента") << story();

  // A copy in the session reaches the viewer, byte for byte.
  const auto copy_text = [&](const std::string& text) {
    return on_display(x->display(),
                      "printf '%s' '" + text + "' | xclip -i -selection clipboard -t UTF8_STRING",
                      out)
        .has_value();
  };
  const auto sum_of_text = [&](const std::string& text) {
    zv::testing::write_file(base.path() / "sum", text);
    return b3sum_of(base.path() / "sum");
  };
  ASSERT_TRUE(copy_text("из сеанса"));
  const auto sum = sum_of_text("из сеанса");
  ASSERT_EQ(sum.size(), 64u);
  EXPECT_TRUE(
      viewer.wait_for_line_with("буфер: данные tid=", "format=text bytes=17 blake3=" + sum, 30s))
      << story();

  // Files copied on the host: the user's arrive, the root-only one is refused.
  ASSERT_TRUE(on_display(
      x->display(), "xclip -i -selection clipboard -t text/uri-list '" + list.string() + "'", out));
  ASSERT_TRUE(viewer.wait_for_line("буфер: группа файлов tid=", 30s)) << story();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(viewer.wait_for_line("буфер: файл получен job=", 30s));

  // The helper killed: the next one comes after its pause, and the clipboard works again.
  const auto connections = [&] {
    const std::string log = service_log(data_);
    std::size_t n = 0;
    for (auto at = log.find("помощник буфера подключён "); at != std::string::npos;
         at = log.find("помощник буфера подключён ", at + 1))
      ++n;
    return n;
  };
  const auto before = connections();
  ASSERT_EQ(::kill(helpers[0].pid, SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(logged("помощник буфера перезапускается", 20s)) << story();
  ASSERT_TRUE(eventually([&] { return connections() > before; }, 40s)) << story();
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 4s);
  const auto now = helper_processes(program_);
  ASSERT_EQ(now.size(), 1u) << story();
  EXPECT_NE(now[0].pid, helpers[0].pid);
  EXPECT_EQ(now[0].uid, user.uid);
  // Copied until the new helper's clipboard, which starts with the restarted session, offers it.
  const auto again = sum_of_text("после перезапуска");
  bool arrived = false;
  for (int i = 0; i < 10 && !arrived; ++i) {
    ASSERT_TRUE(copy_text("после перезапуска"));
    arrived = viewer.wait_for_line_with("буфер: данные tid=", "blake3=" + again, 3s);
  }
  EXPECT_TRUE(arrived) << story();

  const auto run = viewer.finish(120s);
  EXPECT_EQ(b3sum_of(got.path() / "копия" / "a.txt"), b3sum_of(tree / "a.txt")) << run.output();
  EXPECT_EQ(b3sum_of(got.path() / "копия" / "b.bin"), b3sum_of(tree / "b.bin")) << run.output();
  // The root-only file's job was refused with FileAccessDenied, and nothing of it arrived.
  bool refused = false;
  for (const auto& l : run.lines)
    refused = refused || (l.starts_with("буфер: файл отменён job=") &&
                          l.find("code=0x0101") != std::string::npos);
  EXPECT_TRUE(refused) << run.output();
  EXPECT_FALSE(fs::exists(got.path() / "копия" / "секрет.txt") &&
               fs::file_size(got.path() / "копия" / "секрет.txt") != 0);

  ASSERT_TRUE(mgr_->stop("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kStopped, 30s)) << story();
  EXPECT_TRUE(eventually([&] { return helper_processes(program_).empty(); }, 10s))
      << "no helper is left";
}

}  // namespace
}  // namespace zv::e2e
