// Files to the host end to end: zv-host runs on an Xvfb desktop as a throwaway user (as root
// it would receive as the service), a probe viewer sends it a folder tree, and the tree lands
// in that user's Downloads folder (as `xdg-user-dir DOWNLOAD` names it) under "Corvane",
// checked with b3sum against the sender's list.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_rig.hpp"
#include "zv/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::e2e::Desktop;
using zv::e2e::Host;

std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A user made for the test, with a home folder of its own; removed with the home at the end.
struct ThrowawayUser {
  std::string name = "zvfiles" + std::to_string(::getpid());
  fs::path home;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;

  explicit ThrowawayUser(const fs::path& base) : home(base / name) {
    const std::string cmd =
        "useradd -m -d '" + home.string() + "' -s /bin/sh " + name + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    made = true;
  }
  ~ThrowawayUser() {
    if (made) (void)std::system(("userdel -r " + name + " > /dev/null 2>&1").c_str());
  }
  std::string run(const std::string& command) const {
    return output_of("runuser -u " + name + " -- " + command);
  }
};

void chown_tree(const fs::path& p, uid_t uid, gid_t gid) {
  (void)::lchown(p.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(p))
    (void)::lchown(e.path().c_str(), uid, gid);
}

std::string content(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

TEST(E2eFiles, AFolderTreeArrivesInTheUsersDownloadsAndPassesB3sum) {
  ZV_REQUIRE_VIEWER();
  if (::geteuid() != 0) GTEST_SKIP() << "a throwaway user needs root";
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  if (std::system("command -v useradd b3sum xdg-user-dir runuser setpriv > /dev/null") != 0)
    GTEST_SKIP() << "useradd, b3sum, xdg-user-dir, runuser or setpriv missing";
  zv::testing::TempDir base;
  ::chmod(base.path().c_str(), 0755);
  ThrowawayUser user(base.path());
  ASSERT_TRUE(user.made) << "useradd failed";
  // The user's Downloads folder, as the desktop's own tool names it.
  fs::create_directories(user.home / ".config");
  zv::testing::write_file(user.home / ".config" / "user-dirs.dirs",
                          "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  fs::create_directories(user.home / "Загрузки");
  chown_tree(user.home, user.uid, user.gid);
  const fs::path downloads = user.run("xdg-user-dir DOWNLOAD");
  ASSERT_EQ(downloads, user.home / "Загрузки");

  // 200 MiB in nested and empty folders, with empty files and non-ASCII names.
  const fs::path src = base / "src" / "Проект";
  fs::create_directories(src / "данные" / "глубже");
  fs::create_directories(src / "пустая");
  zv::testing::write_file(src / "пустой.txt", "");
  zv::testing::write_file(src / "данные" / "пустой тоже", "");
  for (unsigned i = 0; i < 4; ++i)
    zv::testing::write_file(src / "данные" / ("часть-" + std::to_string(i) + ".bin"),
                            content(45u << 20, i));
  zv::testing::write_file(src / "данные" / "глубже" / "хвост.bin", content((20u << 20) + 12345, 9));
  zv::testing::write_file(src / "readme.txt", "текст");
  const fs::path list = base / "sent.b3";
  ASSERT_EQ(std::system(("cd '" + (base / "src").string() +
                         "' && find . -type f -print0 | sort -z | xargs -0 b3sum > '" +
                         list.string() + "'")
                            .c_str()),
            0);

  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "typing", "--fps", std::to_string(kE2eFps)}), "");
  Host host(desk.display());
  chown_tree(host.dir.path(), user.uid, user.gid);
  host.child.set_prefix({"setpriv", "--reuid=" + std::to_string(user.uid),
                         "--regid=" + std::to_string(user.gid), "--init-groups", "--"});
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(
      kE2eViewer,
      host.viewer_args(
          {"--no-audio", "--key-file", (base / "viewer.key").string(), "--send", src.string()}),
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(110s);
  ASSERT_EQ(run.exit, 0) << zv::e2e::story(run, host.child);
  EXPECT_TRUE(zv::e2e::printed(run, "файлы: готово job=1 ok=1")) << zv::e2e::story(run, host.child);
  const fs::path landed = downloads / "Corvane";
  EXPECT_EQ(std::system(("cd '" + landed.string() + "' && b3sum -c --quiet '" + list.string() +
                         "' > /dev/null")
                            .c_str()),
            0)
      << zv::e2e::story(run, host.child);
  EXPECT_TRUE(fs::is_directory(landed / "Проект" / "пустая"));
  EXPECT_TRUE(!fs::exists(landed / ".zvpart") || fs::is_empty(landed / ".zvpart"));
  struct stat st {};
  ASSERT_EQ(::stat((landed / "Проект" / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid) << "written as the user";
}

}  // namespace
