// Files copied on the viewer pasted on the host: the probe viewer offers a folder tree, zv-host
// (run as a throwaway user, so that it has an account to announce file transfer for) puts it
// on the Xvfb desktop's CLIPBOARD, and xclip pastes it: the host fetches the group and then
// the files from the viewer only then, writes them into its private folder and answers with
// their URIs; b3sum compares what was pasted with the originals. The test paste folder, a
// paste the viewer cancels and one whose bytes stop coming end the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "e2e_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/testing/files.hpp"

namespace zv::e2e {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// What `xclip -o -selection clipboard -t TARGET` printed and whether it ended with status 0.
// The host's output is read meanwhile: a host whose log pipe is full stands still.
struct Pasted {
  bool ok = false;
  std::string out;
};
Pasted xclip_paste(const std::string& display, const std::string& target, const fs::path& scratch,
                   std::chrono::seconds limit, zv::testing::HostChild& host) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + display};
  const auto out = scratch / "pasted";
  auto c = zv::testing::ChildProcess::spawn(
      {"sh", "-c", "xclip -o -selection clipboard -t " + target + " > '" + out.string() + "'"},
      opt);
  if (!c) return {};
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  while (!status && std::chrono::steady_clock::now() < until) {
    status = c->wait(200ms);
    (void)host.read_output(10ms);
  }
  if (!status) c->stop(SIGKILL);
  return {status == std::optional<int>(0), zv::testing::read_file(out)};
}

// The paths of a uri-list (file URIs, percent-decoded).
std::vector<fs::path> uri_paths(const std::string& list) {
  std::vector<fs::path> out;
  std::size_t at = 0;
  while (at < list.size()) {
    auto end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("file://")) continue;
    std::string path;
    for (std::size_t i = 7; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size()) {
        path.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        path.push_back(line[i]);
      }
    }
    out.emplace_back(path);
  }
  return out;
}

// Nested folders, an empty folder and file, non-ASCII names, a file of one block and a bit,
// and a large one.
void make_tree(const fs::path& tree, std::size_t big_mib) {
  fs::create_directories(tree / "вложено" / "глубже");
  fs::create_directories(tree / "пусто");
  zv::testing::write_file(tree / "a.txt", "первый файл");
  zv::testing::write_file(tree / "вложено" / "b.bin", std::string(kMiB + 17, 'b'));
  zv::testing::write_file(tree / "вложено" / "глубже" / "c.txt", "третий");
  zv::testing::write_file(tree / "ноль", "");
  std::ofstream big(tree / "big.bin", std::ios::binary);
  std::string block(kMiB, '\0');
  for (std::size_t i = 0; i < big_mib; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 4096)
      block[j] = static_cast<char>(i * 31 + j / 4096);
    big.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Every entry of `source` is in `copy`: folders as folders, files with the same BLAKE3.
void expect_same_tree(const fs::path& source, const fs::path& copy) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    const auto rel = fs::relative(e.path(), source);
    SCOPED_TRACE(rel.string());
    if (e.is_directory()) {
      EXPECT_TRUE(fs::is_directory(copy / rel));
      continue;
    }
    ++files;
    ASSERT_TRUE(fs::is_regular_file(copy / rel));
    const auto want = output_of("b3sum --no-names '" + e.path().string() + "'");
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(output_of("b3sum --no-names '" + (copy / rel).string() + "'"), want);
  }
  EXPECT_GT(files, 0u);
}

// A host with the clipboard and files both ways on an Xvfb desktop, run as a throwaway user
// whose run folder (XDG_RUNTIME_DIR) takes the pastes.
struct ViewerFilesRig {
  zv::testing::ReachableTempDir base;  // the user's home and the host's folder
  ThrowawayUser user{base.path()};
  Desktop desk;
  fs::path tree, run_dir, paste_dir;
  std::optional<Host> host;
  std::string skip;

  explicit ViewerFilesRig(std::size_t big_mib, std::vector<std::string> env = {}) {
    if (::geteuid() != 0) {
      skip = "a throwaway user needs root";
      return;
    }
    if (std::system("command -v useradd b3sum setpriv xclip > /dev/null") != 0) {
      skip = "useradd, b3sum, setpriv or xclip missing";
      return;
    }
    ::chmod(base.path().c_str(), 0755);
    tree = base.path() / "с клиента";
    make_tree(tree, big_mib);
    run_dir = base.path() / "run";
    paste_dir = base.path() / "paste";
    fs::create_directories(run_dir);
    fs::create_directories(paste_dir);
    ::chmod(run_dir.c_str(), 0700);
    for (auto& e : env)
      if (e == "ZV_TEST_HOST_CLIPBOARD_FILES_DIR=") e += paste_dir.string();
    env.insert(env.end(), {"ZV_CLIPBOARD_DIRECTION=both", "ZV_FILES_DIRECTION=both",
                           "XDG_RUNTIME_DIR=" + run_dir.string()});
    host.emplace(desk_display(), kE2ePin, std::move(env), base.path());
  }
  std::string desk_display() {
    if (desk.start(320, 240, {"--scene", "clock"}) != "") return {};
    return desk.display();
  }
  bool start() {
    if (!user.made) return false;
    ::chmod(host->dir.path().c_str(), 0755);
    chown_tree(host->dir.path(), user.uid, user.gid);
    chown_tree(run_dir, user.uid, user.gid);
    chown_tree(paste_dir, user.uid, user.gid);
    host->child.set_prefix({"setpriv", "--reuid=" + std::to_string(user.uid),
                            "--regid=" + std::to_string(user.gid), "--init-groups", "--"});
    return host->start();
  }
  std::vector<std::string> viewer_args(std::vector<std::string> more) const {
    std::vector<std::string> a{"--seconds", "90", "--no-audio", "--clip-files", tree.string()};
    a.insert(a.end(), more.begin(), more.end());
    return host->viewer_args(a);
  }
  // What is left in the host's paste folders.
  std::size_t pastes_left() const {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(run_dir / "zv" / "clip", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
};

#define ZV_VIEWER_FILES_RIG(rig)                       \
  ZV_REQUIRE_VIEWER();                                 \
  if (!(rig).skip.empty()) GTEST_SKIP() << (rig).skip; \
  ASSERT_TRUE((rig).user.made) << "useradd failed";    \
  ASSERT_TRUE((rig).start()) << (rig).host->child.output()

TEST(E2eClipboardViewerFiles, ATreeCopiedOnTheViewerIsPastedWhole) {
  ViewerFilesRig rig(100);
  ZV_VIEWER_FILES_RIG(rig);
  zv::testing::ProbeChild viewer(kE2eViewer, rig.viewer_args({}),
                                 {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
  // Nothing is fetched before a program pastes.
  ASSERT_TRUE(rig.host->child.read_output_holding(20s, "файлы хоста в буфере"))
      << rig.host->child.output();
  EXPECT_FALSE(rig.host->child.holds("state=receiving source=clipboard"));
  const auto pasted =
      xclip_paste(rig.desk.display(), "text/uri-list", rig.base.path(), 90s, rig.host->child);
  ASSERT_TRUE(pasted.ok) << pasted.out << "\n" << rig.host->child.output();
  const auto roots = uri_paths(pasted.out);
  ASSERT_EQ(roots.size(), 1u) << pasted.out;
  EXPECT_EQ(roots[0].filename(), "с клиента");
  EXPECT_EQ(roots[0].parent_path().parent_path(), rig.run_dir / "zv" / "clip");
  expect_same_tree(rig.tree, roots[0]);
  // The same offer asked for again, as a file manager asks: the finished folder, not a second
  // copy.
  const auto again = xclip_paste(rig.desk.display(), "x-special/gnome-copied-files",
                                 rig.base.path(), 30s, rig.host->child);
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.out.starts_with("copy\nfile://")) << again.out;
  EXPECT_EQ(uri_paths(again.out), roots);
  // The viewer served one job (from the first file to the group's end) and the host confirmed
  // it; the session need not run on.
  EXPECT_TRUE(viewer.wait_for_line("буфер: файлы отданы job=2 ", 10s));
  EXPECT_TRUE(viewer.wait_for_line("буфер: job файлов завершён хостом job=2 ok=1", 10s));
  EXPECT_TRUE(rig.host->child.read_output_holding(10s, "FILES job=2 state=done source=clipboard"))
      << rig.host->child.output();
}

TEST(E2eClipboardViewerFiles, TheTestPasteFolderGetsEveryOffer) {
  ViewerFilesRig rig(20, {"ZV_TEST_HOST_CLIPBOARD_FILES_DIR="});
  ZV_VIEWER_FILES_RIG(rig);
  zv::testing::ProbeChild viewer(kE2eViewer, rig.viewer_args({"--seconds", "60"}),
                                 {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
  ASSERT_TRUE(rig.host->child.read_output_holding(90s, "файлы (тест) вставлены на хосте"))
      << rig.host->child.output();
  EXPECT_TRUE(rig.host->child.holds("ok=true")) << rig.host->child.output();
  expect_same_tree(rig.tree, rig.paste_dir / "1" / "с клиента");
}

TEST(E2eClipboardViewerFiles, APasteTheViewerCancelsLeavesNothingAndTheNextCopyPastes) {
  ViewerFilesRig rig(16);
  ZV_VIEWER_FILES_RIG(rig);
  {
    zv::testing::ProbeChild viewer(
        kE2eViewer, rig.viewer_args({"--seconds", "25", "--clip-files-cancel-after", "3145728"}),
        {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
    ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
    ASSERT_TRUE(rig.host->child.read_output_holding(20s, "файлы хоста в буфере"));
    const auto pasted =
        xclip_paste(rig.desk.display(), "text/uri-list", rig.base.path(), 60s, rig.host->child);
    EXPECT_FALSE(pasted.ok) << pasted.out;
    EXPECT_TRUE(viewer.wait_for_line("буфер: файлы отменены job=", 5s));
    EXPECT_EQ(rig.pastes_left(), 0u);
    EXPECT_TRUE(rig.host->child.read_output_holding(10s, "файлы — вставка не удалась"))
        << rig.host->child.output();
    // The session ends on its own, so that the next viewer is not turned away as busy.
    (void)viewer.finish(60s);
  }
  // A new session: its copy pastes.
  zv::testing::ProbeChild viewer(kE2eViewer, rig.viewer_args({"--seconds", "40"}),
                                 {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
  std::optional<Pasted> pasted;
  for (int attempt = 0; attempt < 40 && !(pasted && pasted->ok); ++attempt)
    pasted =
        xclip_paste(rig.desk.display(), "text/uri-list", rig.base.path(), 60s, rig.host->child);
  ASSERT_TRUE(pasted && pasted->ok) << rig.host->child.output();
  const auto roots = uri_paths(pasted->out);
  ASSERT_EQ(roots.size(), 1u);
  expect_same_tree(rig.tree, roots[0]);
}

TEST(E2eClipboardViewerFiles, APasteWhoseBytesStopComingEndsAfterItsDeadline) {
  ViewerFilesRig rig(16);
  ZV_VIEWER_FILES_RIG(rig);
  // The session outlasts the host's 60 s deadline by far, also when a loaded machine makes the
  // set-up and the first 3 MiB slow: a session that ended first would end the paste itself.
  zv::testing::ProbeChild viewer(
      kE2eViewer, rig.viewer_args({"--seconds", "150", "--clip-files-stall-after", "3145728"}),
      {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
  ASSERT_TRUE(rig.host->child.read_output_holding(20s, "файлы хоста в буфере"));
  const auto started = std::chrono::steady_clock::now();
  const auto pasted =
      xclip_paste(rig.desk.display(), "text/uri-list", rig.base.path(), 100s, rig.host->child);
  EXPECT_FALSE(pasted.ok) << pasted.out;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55s) << rig.host->child.output();
  EXPECT_TRUE(rig.host->child.read_output_holding(10s, "нет байт содержимого за срок"))
      << rig.host->child.output();
  EXPECT_TRUE(rig.host->child.read_output_holding(10s, "файлы — вставка не удалась"))
      << rig.host->child.output();
  EXPECT_EQ(rig.pastes_left(), 0u) << rig.host->child.output();
}

}  // namespace
}  // namespace zv::e2e
