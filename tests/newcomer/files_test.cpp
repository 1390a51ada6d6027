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

#include "newcomer.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/probe_child.hpp"

namespace zv::newcomer {
namespace {

constexpr const char* kPin = "135790";

// A user of the machine made for the test, its home (not made by useradd) in `home`.
struct FreshUser {
  std::string name = "zvnew" + std::to_string(::getpid());
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
  explicit FreshUser(const fs::path& home) {
    if (std::system(("useradd -M -d '" + home.string() + "' -s /usr/sbin/nologin " + name +
                     " > /dev/null 2>&1")
                        .c_str()) != 0)
      return;
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    made = true;
  }
  ~FreshUser() {
    if (made) (void)std::system(("userdel " + name + " > /dev/null 2>&1").c_str());
  }
};

void own_tree(const fs::path& p, uid_t uid, gid_t gid) {
  (void)::lchown(p.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(p))
    (void)::lchown(e.path().c_str(), uid, gid);
}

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
  FreshUser user(base / "home-user");
  ASSERT_TRUE(user.made) << "useradd failed";
  fs::create_directories(base / "home-user");
  own_tree(base / "home-user", user.uid, user.gid);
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
         own_tree(host_dir, user.uid, user.gid);
         return std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(user.uid),
                                         "--regid=" + std::to_string(user.gid), "--init-groups",
                                         "--"};
       },
       user.uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const fs::path home = base / (c.uid == 0 ? "home-root" : "home-user");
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
