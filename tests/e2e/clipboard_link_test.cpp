// Files copied on the host over a shaped link: zv-host in one network namespace as a throwaway
// user (as root it would read as the service's session user), the probe viewer in the other,
// the host's side of the veth pair limited to 20 Mbit/s. A 16 MiB file takes the capacity the
// video leaves and arrives whole, while the frame rate stays within 10 % of what it was before
// the copy. A viewer that leaves in the middle of a job leaves no reader thread in the host,
// and a host stopped in the middle of one stops at once and cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "e2e_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/netns.hpp"

namespace zv::e2e {
namespace {

using zv::testing::NetSide;
using Clock = std::chrono::steady_clock;

// A file of `mib` MiB that does not compress.
void write_noise(const fs::path& file, int mib) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(0x5eed);
  std::vector<std::uint64_t> block(131072);
  for (int i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
  }
}

std::size_t frames_so_far(const zv::testing::ProbeChild& v) {
  std::size_t n = 0;
  for (const auto& l : v.lines()) n += l.starts_with("кадр: id=") ? 1 : 0;
  return n;
}

// The frames the viewer decoded per second from `since` (its count then: `before`) to now.
double rate_since(const zv::testing::ProbeChild& v, std::size_t before, Clock::time_point since) {
  const std::chrono::duration<double> d = Clock::now() - since;
  return d.count() > 0 ? static_cast<double>(frames_so_far(v) - before) / d.count() : 0;
}

// Reads the viewer's lines for `d` (no line starts with the prefix asked for).
void read_for(zv::testing::ProbeChild& v, std::chrono::milliseconds d) {
  (void)v.wait_for_line("\x1f", d);
}

// The kernel names of the host's threads that read clipboard files.
std::vector<std::string> reader_threads(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("zv-clip-job-")) out.push_back(name);
  }
  return out;
}

// Whether the host says `text` in a line after its first `from` lines, reading at most `limit`.
bool says_after(zv::testing::HostChild& host, std::size_t from, std::string_view text,
                std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    for (std::size_t i = from; i < host.lines().size(); ++i)
      if (host.lines()[i].find(text) != std::string::npos) return true;
    if (Clock::now() >= until) return false;
    host.read_output(250ms);
  }
}

// The desktop, the namespaces shaped to 20 Mbit/s from the host's side, a throwaway user's
// file of `mib` MiB copied by a uri-list, and the host as that user.
struct ShapedClipboard {
  zv::testing::ReachableTempDir base;
  std::optional<ThrowawayUser> user;
  Desktop desk;
  std::optional<Host> host;
  fs::path file, list;

  // Empty when all is there, else why not.
  std::string start(zv::testing::NetnsPair& net, int mib) {
    ::chmod(base.path().c_str(), 0755);
    user.emplace(base.path());
    if (!user->made) return "useradd failed";
    // New grain over the top of a small screen in every frame, as the shaped-link stream
    // tests draw: the video never rests, and costs well below the link.
    if (auto e = desk.start(480, 270,
                            {"--scene", "noise", "--grain", "56", "--bands", "1", "--region",
                             "480x162+0+0", "--fps", std::to_string(kE2eFps)});
        !e.empty())
      return e;
    if (auto e = net.shape(NetSide::b, {.rate_mbit = 20}); !e.empty()) return e;
    file = base.path() / "файл.bin";
    write_noise(file, mib);
    ::chown(file.c_str(), user->uid, user->gid);
    list = base.path() / "copy.uri";
    zv::testing::write_file(list, "file://" + file.string() + "\r\n");
    host.emplace(desk.display(), kE2ePin,
                 std::vector<std::string>{"ZV_CLIPBOARD_DIRECTION=both", "ZV_FILES_DIRECTION=both"},
                 base.path());
    ::chmod(host->dir.path().c_str(), 0755);
    chown_tree(host->dir.path(), user->uid, user->gid);
    auto prefix = net.exec_prefix(NetSide::b);
    prefix.insert(prefix.end(), {"setpriv", "--reuid=" + std::to_string(user->uid),
                                 "--regid=" + std::to_string(user->gid), "--init-groups", "--"});
    host->child.set_prefix(prefix);
    if (!host->start({"--listen", net.address(NetSide::b) + ":0"}))
      return "the host did not start:\n" + host->child.output();
    return {};
  }

  zv::testing::ProbeChild viewer(zv::testing::NetnsPair& net, const fs::path& into) {
    return zv::testing::ProbeChild(kE2eViewer,
                                   host->viewer_args({"--seconds", "300", "--no-audio",
                                                      "--per-frame", "--clip-get", into.string()}),
                                   {"ZV_CLIENT_PIN=" + std::string(kE2ePin)},
                                   net.exec_prefix(NetSide::a));
  }
};

#define ZV_REQUIRE_SHAPED_CLIPBOARD()                                                         \
  ZV_REQUIRE_VIEWER();                                                                        \
  if (::geteuid() != 0) GTEST_SKIP() << "a throwaway user needs root";                        \
  if (std::system("command -v useradd b3sum setpriv xclip > /dev/null") != 0)                 \
    GTEST_SKIP() << "useradd, b3sum, setpriv or xclip missing";                               \
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)"; \
  (void)0

TEST(E2eClipboardFilesShaped, A16MiBFileArrivesWholeWhileTheFrameRateHolds) {
  ZV_REQUIRE_SHAPED_CLIPBOARD();
  ZV_REQUIRE_NETNS(net);
  ShapedClipboard rig;
  ASSERT_EQ(rig.start(net, 16), "");
  auto& host = rig.host->child;
  zv::testing::TempDir got;
  auto viewer = rig.viewer(net, got.path());
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 30s)) << host.output();
  double before = 0, during = 0;
  std::chrono::duration<double> took{0};
  bool arrived = false;
  {
    // The host's log is read while the viewer runs, so that its pipe never fills.
    std::jthread logs([&](std::stop_token st) {
      while (!st.stop_requested()) host.read_output(200ms);
    });
    // The estimate settles first; then the frame rate without the file.
    read_for(viewer, 4s);
    auto n = frames_so_far(viewer);
    auto t = Clock::now();
    read_for(viewer, 8s);
    before = rate_since(viewer, n, t);
    n = frames_so_far(viewer);
    t = Clock::now();
    EXPECT_TRUE(xclip_copy(rig.desk.display(), rig.list));
    arrived = viewer.wait_for_line("буфер: файл получен job=", 180s);
    during = rate_since(viewer, n, t);
    took = Clock::now() - t;
    viewer.command("quit");
  }
  const auto run = viewer.finish(60s);
  const auto code = host.stop(SIGINT, 20s);
  std::printf("буфер по линии 20 Мбит/с: кадр_с_до=%.1f кадр_с_во_время=%.1f файл_с=%.1f\n", before,
              during, took.count());
  ASSERT_TRUE(arrived) << story(run, host);
  const auto sum = b3sum_of(rig.file);
  ASSERT_EQ(sum.size(), 64u);
  EXPECT_TRUE(printed(run, "blake3=" + sum)) << story(run, host);
  EXPECT_EQ(b3sum_of(got.path() / "файл.bin"), sum);
  EXPECT_TRUE(host.holds("clipboard: файлы — job передан через пейсер")) << host.output();
  // The file takes what the video leaves: the frame rate while it flows is within 10 % of the
  // rate before it.
  EXPECT_GT(before, kE2eFps * 0.5) << story(run, host);
  EXPECT_GE(during, before * 0.9) << story(run, host);
  EXPECT_EQ(code, std::optional<int>(0)) << host.output();
}

TEST(E2eClipboardFilesShaped, AViewerLeavingMidJobOrTheHostStoppingLeavesNoReaderBehind) {
  ZV_REQUIRE_SHAPED_CLIPBOARD();
  ZV_REQUIRE_NETNS(net);
  ShapedClipboard rig;
  // Some 40 s at the link's rate: every step below comes while the job still sends.
  ASSERT_EQ(rig.start(net, 96), "");
  auto& host = rig.host->child;
  // A viewer whose session has a job sending; false when it did not come to that.
  const auto job_sending = [&](zv::testing::ProbeChild& viewer) {
    const std::size_t from = host.lines().size();
    return viewer.wait_for_line("сессия: активна", 30s) &&
           xclip_copy(rig.desk.display(), rig.list) &&
           viewer.wait_for_line("буфер: группа файлов", 30s) &&
           says_after(host, from, "state=sending source=clipboard", 60s);
  };
  {
    zv::testing::TempDir got;
    auto viewer = rig.viewer(net, got.path());
    ASSERT_TRUE(job_sending(viewer)) << host.output();
    EXPECT_EQ(reader_threads(host.pid()).size(), 1u);
    viewer.command("quit");
    (void)viewer.finish(30s);
  }
  // The session's end joins its reader (the log is read meanwhile).
  const auto until = Clock::now() + 20s;
  while (!reader_threads(host.pid()).empty() && Clock::now() < until) host.read_output(100ms);
  EXPECT_TRUE(reader_threads(host.pid()).empty()) << host.output();

  zv::testing::TempDir got;
  auto viewer = rig.viewer(net, got.path());
  ASSERT_TRUE(job_sending(viewer)) << host.output();
  // Stopped with a job sending: the host ends at once, and cleanly (an address-sanitised
  // build would end otherwise on a use after free).
  const auto asked = Clock::now();
  const auto code = host.stop(SIGINT, 20s);
  const auto stopped_in = Clock::now() - asked;
  (void)viewer.finish(30s);
  ASSERT_TRUE(code) << host.output();
  EXPECT_EQ(*code, 0) << host.output();
  EXPECT_LT(stopped_in, 5s) << host.output();
  EXPECT_FALSE(host.holds("AddressSanitizer")) << host.output();
}

}  // namespace
}  // namespace zv::e2e
