// A file the probe viewer sends to the interactive host lands in the Downloads/Corvane folder
// of whoever runs the host, on a fresh machine: as root (a fresh VM or container, outside any
// login session) and as a fresh account that has no ~/Downloads yet. The Downloads folder is
// made as that user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../e2e/throwaway_user.hpp"
#include "newcomer.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/probe_child.hpp"

namespace zv::newcomer {
namespace {

constexpr const char* kPin = "135790";

TEST(NewcomerFiles, AFileSentToTheInteractiveHostLandsInItsUsersDownloads) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root case and a fresh user need root";
  if (std::system("command -v useradd setpriv unshare > /dev/null") != 0)
    GTEST_SKIP() << "useradd, setpriv or unshare missing";
  const passwd* root_pw = ::getpwuid(0);
  if (!root_pw || fs::path(root_pw->pw_dir) != "/root") GTEST_SKIP() << "root's home is not /root";
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});

  // Everything the host's user must reach lies under /tmp, never under the checkout.
  zv::testing::ReachableTempDir base;
  ::chmod(base.path().c_str(), 0755);
  const fs::path sent = base / "отчёт.bin";
  std::string bytes(3 * 1048576 + 77, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  zv::testing::write_file(sent, bytes);
  const auto want = zv::blake3::hash(std::string_view(bytes));

  struct Case {
    const char* who;
    // The host's command prefix and where its user's home is (its Downloads inside).
    std::function<std::vector<std::string>(const fs::path& host_dir, const fs::path& home)> as;
    uid_t uid;
  };
  // A fresh account: nothing has made its ~/Downloads yet.
  zv::e2e::ThrowawayUser user(base.path());
  ASSERT_TRUE(user.made) << "useradd failed";
  fs::create_directories(base / "home-root");
  const Case cases[] = {
      // Root's own home is this test's empty folder, in a mount namespace of the host's.
      {"root",
       [](const fs::path&, const fs::path& home) {
         return std::vector<std::string>{"unshare",
                                         "-m",
                                         "--propagation",
                                         "private",
                                         "--",
                                         "sh",
                                         "-c",
                                         "mount --bind \"$0\" /root && exec \"$@\"",
                                         home.string()};
       },
       0},
      {"a fresh user",
       [&](const fs::path& host_dir, const fs::path&) {
         zv::e2e::chown_tree(host_dir, user.uid, user.gid);
         return std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(user.uid),
                                         "--regid=" + std::to_string(user.gid), "--init-groups",
                                         "--"};
       },
       user.uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const fs::path home = c.uid == 0 ? base / "home-root" : user.home;
    ASSERT_FALSE(fs::exists(home / "Downloads"));
    const fs::path host_dir = base / (std::string("host-") + (c.uid == 0 ? "root" : "user"));
    fs::create_directories(host_dir);
    zv::testing::HostChild host(
        ZV_HOST_BIN, host_dir,
        {"DISPLAY=" + x.display(), "ZV_AUTH_PIN=" + std::string(kPin), "ZV_VIDEO_FPS=30",
         "ZV_NAT_PORT_MAPPING=false", "ZV_FILES_DIRECTION=both"});
    host.set_prefix(c.as(host_dir, home));
    host.read_logs_too();
    ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
    zv::testing::ProbeChild viewer(ZV_PROBE_VIEWER_BIN,
                                   {"--connect", host.listen(), "--fingerprint", host.fingerprint(),
                                    "--no-audio", "--send", sent.string()},
                                   {std::string("ZV_CLIENT_PIN=") + kPin});
    const auto run = viewer.finish(120s);
    (void)host.stop(SIGINT, 20s);
    const std::string story = run.output() + "host:\n" + host.output();
    ASSERT_EQ(run.exit, 0) << story;
    EXPECT_NE(run.output().find("файлы: готово job=1 ok=1"), std::string::npos) << story;

    const fs::path landed = home / "Downloads" / "Corvane" / sent.filename();
    ASSERT_TRUE(fs::exists(landed)) << story;
    EXPECT_EQ(zv::blake3::hash(std::string_view(zv::testing::read_file(landed))), want);
    // Made as the user would have made it.
    struct stat st {};
    ASSERT_EQ(::lstat((home / "Downloads").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
    ASSERT_EQ(::lstat(landed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
  }
}

}  // namespace
}  // namespace zv::newcomer
