// Files to the host end to end: zv-host runs on an Xvfb desktop as a throwaway user (as root
// it would receive as the service), a probe viewer sends it a folder tree, and the tree lands
// in that user's Downloads folder (as `xdg-user-dir DOWNLOAD` names it) under "Corvane",
// checked with b3sum against the sender's list.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "e2e_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 200 MiB through a host and a viewer built with the sanitizers: half a minute on a quiet
// machine, minutes when other builds hold the cores (every thread of the path then waits its
// turn for a CPU; the transfer goes on, slowly).
constexpr auto kTransferLimit = 300s;
using zv::e2e::chown_tree;
using zv::e2e::Desktop;
using zv::e2e::Host;
using zv::e2e::output_of;
using zv::e2e::ThrowawayUser;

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

// The number the last of the viewer's lines matching `pattern` captures (0 when none does).
std::uint64_t last_number(const zv::testing::ProbeRun& run, const std::string& pattern) {
  const std::regex re(pattern);
  std::uint64_t n = 0;
  for (const auto& l : run.lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) n = std::stoull(m[1]);
  }
  return n;
}

// A throwaway user with its Downloads folder, a 200 MiB tree to send and the desktop.
class E2eFiles : public ::testing::Test {
 protected:
  zv::testing::ReachableTempDir base;  // the user's home and the host's folder
  std::optional<ThrowawayUser> user;
  fs::path downloads, src, list;
  Desktop desk;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a throwaway user needs root";
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    if (std::system("command -v useradd b3sum xdg-user-dir runuser setpriv > /dev/null") != 0)
      GTEST_SKIP() << "useradd, b3sum, xdg-user-dir, runuser or setpriv missing";
    ::chmod(base.path().c_str(), 0755);
    user.emplace(base.path());
    ASSERT_TRUE(user->made) << "useradd failed";
    // The user's Downloads folder, as the desktop's own tool names it.
    fs::create_directories(user->home / ".config");
    zv::testing::write_file(user->home / ".config" / "user-dirs.dirs",
                            "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
    fs::create_directories(user->home / "Загрузки");
    chown_tree(user->home, user->uid, user->gid);
    downloads = user->run("xdg-user-dir DOWNLOAD");
    ASSERT_EQ(downloads, user->home / "Загрузки");

    // 200 MiB in nested and empty folders, with empty files and non-ASCII names.
    src = base / "src" / "Проект";
    fs::create_directories(src / "данные" / "глубже");
    fs::create_directories(src / "пустая");
    zv::testing::write_file(src / "пустой.txt", "");
    zv::testing::write_file(src / "данные" / "пустой тоже", "");
    for (unsigned i = 0; i < 4; ++i)
      zv::testing::write_file(src / "данные" / ("часть-" + std::to_string(i) + ".bin"),
                              content(45u << 20, i));
    zv::testing::write_file(src / "данные" / "глубже" / "хвост.bin",
                            content((20u << 20) + 12345, 9));
    zv::testing::write_file(src / "readme.txt", "текст");
    list = base / "sent.b3";
    ASSERT_EQ(std::system(("cd '" + (base / "src").string() +
                           "' && find . -type f -print0 | sort -z | xargs -0 b3sum > '" +
                           list.string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(desk.start(320, 240, {"--scene", "typing", "--fps", std::to_string(kE2eFps)}), "");
  }

  // The host as the user, on `dir`.
  void as_user(zv::testing::HostChild& child, const fs::path& dir) {
    chown_tree(dir, user->uid, user->gid);
    child.set_prefix({"setpriv", "--reuid=" + std::to_string(user->uid),
                      "--regid=" + std::to_string(user->gid), "--init-groups", "--"});
  }
  zv::testing::ProbeChild send(const zv::testing::HostChild& h, std::vector<std::string> more) {
    std::vector<std::string> a{"--connect",
                               h.listen(),
                               "--fingerprint",
                               h.fingerprint(),
                               "--no-audio",
                               "--key-file",
                               (base / "viewer.key").string(),
                               "--send",
                               src.string()};
    a.insert(a.end(), more.begin(), more.end());
    return zv::testing::ProbeChild(kE2eViewer, std::move(a),
                                   {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  }
  fs::path landed() const { return downloads / "Corvane"; }
  void expect_landed(const std::string& story) {
    EXPECT_EQ(std::system(("cd '" + landed().string() + "' && b3sum -c --quiet '" + list.string() +
                           "' > /dev/null")
                              .c_str()),
              0)
        << story;
    EXPECT_TRUE(fs::is_directory(landed() / "Проект" / "пустая"));
    EXPECT_TRUE(!fs::exists(landed() / ".zvpart") || fs::is_empty(landed() / ".zvpart"));
    struct stat st {};
    ASSERT_EQ(::stat((landed() / "Проект" / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid) << "written as the user";
  }
};

TEST_F(E2eFiles, AFolderTreeArrivesInTheUsersDownloadsAndPassesB3sum) {
  ZV_REQUIRE_VIEWER();
  Host host(desk.display(), kE2ePin, {}, base.path());
  as_user(host.child, host.dir.path());
  ASSERT_TRUE(host.start()) << host.child.output();
  auto viewer = send(host.child, {});
  const auto run = viewer.finish(kTransferLimit);
  ASSERT_EQ(run.exit, 0) << zv::e2e::story(run, host.child);
  EXPECT_TRUE(zv::e2e::printed(run, "файлы: готово job=1 ok=1")) << zv::e2e::story(run, host.child);
  expect_landed(zv::e2e::story(run, host.child));
}

// The job's direction is what both sides allow: a viewer that declares no file transfer to the
// host ("files_directions" 0) has its job refused with 0x0024, nothing lands, and the host
// logs the session's effective direction "off"; the refusal ends only the job, the viewer
// leaves by itself.
TEST_F(E2eFiles, AViewerThatAllowsNoDirectionHasItsJobRefusedAndNothingLands) {
  ZV_REQUIRE_VIEWER();
  Host host(desk.display());
  as_user(host.child, host.dir.path());
  ASSERT_TRUE(host.start()) << host.child.output();
  auto viewer = send(host.child, {"--files-directions", "0"});
  const auto run = viewer.finish(60s);
  (void)host.child.read_output_holding(10s, "сессия завершена");
  const std::string story = zv::e2e::story(run, host.child);
  EXPECT_EQ(run.exit, static_cast<int>(zv::testing::ProbeExit::Failure)) << story;
  EXPECT_TRUE(zv::e2e::printed(run, "файлы: отказ job=1 code=0x0024")) << story;
  // The viewer says Bye itself; the host may answer it with its own close "bye" before the
  // viewer's close goes out, and that is the only close of the host's that is right here.
  EXPECT_TRUE(zv::e2e::printed(run, "by=viewer") ||
              zv::e2e::printed(run, "закрыто: code=0 reason=\"bye\" by=host"))
      << "the viewer closed the session itself\n"
      << story;
  EXPECT_TRUE(host.child.holds("files: eff=off host=both client=off")) << story;
  EXPECT_TRUE(host.child.holds("files: job отклонён")) << story;
  EXPECT_TRUE(!fs::exists(landed()) || fs::is_empty(landed())) << "nothing was written";
}

// zv-host killed with SIGKILL after the first acknowledgement and started again on the same
// data folder: the viewer, with its key file and resume key, is accepted at least at the
// acknowledged point and the job completes; right after the kill no unfinished file has its
// final name.
TEST_F(E2eFiles, AHostKilledMidwayResumesAfterItsRestart) {
  ZV_REQUIRE_VIEWER();
  const std::string key = "0123456789abcdef0123456789abcdef";
  Host host(desk.display(), kE2ePin, {}, base.path());
  as_user(host.child, host.dir.path());
  ASSERT_TRUE(host.start()) << host.child.output();
  std::uint64_t acked = 0;
  {
    auto v = send(host.child, {"--resume-key", key, "--send-kbps", "200000"});
    ASSERT_TRUE(v.wait_for_line("файлы: подтверждено", 60s));
    host.child.stop(SIGKILL, 10s);
    const auto run = v.finish(2s);
    acked = last_number(run, "подтверждено block=([0-9]+)");
    ASSERT_GT(acked, 0u) << run.output();
  }
  // Every file with its final name is whole.
  const auto checked = output_of("cd '" + landed().string() + "' && b3sum -c '" + list.string() +
                                 "' 2>/dev/null | grep -c ': OK$'");
  const auto listed = output_of("cd '" + landed().string() +
                                "' && find . -path ./.zvpart -prune -o -type f -print | wc -l");
  EXPECT_EQ(checked, listed) << "an unfinished file has its final name";

  zv::testing::HostChild again(ZV_HOST_BIN, host.dir.path(),
                               Host::with(desk.display(), kE2ePin, {}));
  again.read_logs_too();
  as_user(again, host.dir.path());
  ASSERT_TRUE(again.start({"--listen", "127.0.0.1:0"})) << again.output();
  EXPECT_EQ(again.fingerprint(), host.child.fingerprint());
  auto v = send(again, {"--resume-key", key});
  const auto run = v.finish(kTransferLimit);
  ASSERT_EQ(run.exit, 0) << zv::e2e::story(run, again);
  EXPECT_GE(last_number(run, "принят job=1 resume_offset=([0-9]+)"), acked * 1048576)
      << zv::e2e::story(run, again);
  expect_landed(zv::e2e::story(run, again));
  again.stop(SIGINT, 20s);
}

// Two viewers with one key file and one resume key are one client: the second, started while
// the first (slowed) is still sending, takes the session over ("session replaced"). The first's
// job is put aside with its part folder, which it lets go of as its session ends, so the
// second's job finds the folder free and continues from what the first committed (no "busy
// part folder" fallback to a fresh start); the tree that lands is whole.
TEST_F(E2eFiles, ASecondViewerWithTheSameKeysTakesOverAndResumesTheFirstsJob) {
  ZV_REQUIRE_VIEWER();
  const std::string key = "fedcba9876543210fedcba9876543210";
  Host host(desk.display(), kE2ePin, {}, base.path());
  as_user(host.child, host.dir.path());
  ASSERT_TRUE(host.start()) << host.child.output();
  auto first = send(host.child, {"--resume-key", key, "--send-kbps", "20000"});
  ASSERT_TRUE(first.wait_for_line("файлы: подтверждено", 60s)) << host.child.output();
  auto second = send(host.child, {"--resume-key", key});
  const auto replaced = first.finish(60s);
  const auto run = second.finish(kTransferLimit);
  // Everything the host logged up to the second job's end.
  EXPECT_TRUE(host.child.read_output_holding(20s, "files: принято job=1"));
  const std::string story = "first " + zv::e2e::story(replaced, host.child) +
                            "second viewer (exit " + std::to_string(run.exit.value_or(-1)) +
                            "):\n" + run.output();
  EXPECT_TRUE(zv::e2e::printed(replaced, "закрыто: code=66 reason=\"session replaced\" by=host"))
      << story;
  EXPECT_FALSE(zv::e2e::printed(replaced, "файлы: готово")) << story;
  EXPECT_TRUE(host.child.holds("files: job отложен до переподключения")) << story;
  ASSERT_EQ(run.exit, 0) << story;
  EXPECT_TRUE(zv::e2e::printed(run, "файлы: готово job=1 ok=1")) << story;
  const auto acked = last_number(replaced, "подтверждено block=([0-9]+)");
  ASSERT_GT(acked, 0u) << story;
  EXPECT_GE(last_number(run, "принят job=1 resume_offset=([0-9]+)"), acked * 1048576) << story;
  EXPECT_FALSE(host.child.holds("files: папка продолжения занята")) << story;
  expect_landed(story);
}

}  // namespace
