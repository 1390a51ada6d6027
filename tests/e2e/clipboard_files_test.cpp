// Files copied on the host reach the viewer: zv-host runs on an Xvfb desktop as a throwaway
// user (as root it would read as the service's session user), xclip copies a folder tree as a
// uri-list, and the probe viewer fetches the host's file group and then every file by a
// content job of its own; b3sum checks what arrived against the originals. A root-only file in
// the tree is never served: its job is cancelled with 0x0101.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_rig.hpp"
#include "throwaway_user.hpp"
#include "zv/testing/files.hpp"

namespace zv::e2e {
namespace {

TEST(E2eClipboardFiles, ACopiedTreeArrivesWholeAndARootOnlyFileIsNotServed) {
  ZV_REQUIRE_VIEWER();
  if (::geteuid() != 0) GTEST_SKIP() << "a throwaway user needs root";
  if (std::system("command -v useradd b3sum setpriv xclip > /dev/null") != 0)
    GTEST_SKIP() << "useradd, b3sum, setpriv or xclip missing";
  // The user's home and the host's folder where the user can reach them.
  zv::testing::ReachableTempDir base;
  ::chmod(base.path().c_str(), 0755);
  ThrowawayUser user(base.path());
  ASSERT_TRUE(user.made) << "useradd failed";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display(), kE2ePin, {"ZV_CLIPBOARD_DIRECTION=both", "ZV_FILES_DIRECTION=both"},
            base.path());
  ::chmod(host.dir.path().c_str(), 0755);

  // Nested folders, an empty folder and file, a file of one block and a bit, 200 MiB.
  const auto tree = base.path() / "дерево";
  fs::create_directories(tree / "вложено" / "глубже");
  fs::create_directories(tree / "пусто");
  zv::testing::write_file(tree / "a.txt", "первый файл");
  zv::testing::write_file(tree / "вложено" / "b.bin", std::string(1048576 + 17, 'b'));
  zv::testing::write_file(tree / "вложено" / "глубже" / "c.txt", "третий");
  zv::testing::write_file(tree / "ноль", "");
  {
    std::ofstream big(tree / "big.bin", std::ios::binary);
    std::string block(1048576, '\0');
    for (int i = 0; i < 200; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 4096)
        block[j] = static_cast<char>(i * 31 + j / 4096);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  chown_tree(tree, user.uid, user.gid);
  // Root's alone: the user sees it in the folder but cannot read it.
  const auto list = uri_list_with_a_root_only_file(base.path(), tree);
  ASSERT_FALSE(list.empty());

  chown_tree(host.dir.path(), user.uid, user.gid);
  host.child.set_prefix({"setpriv", "--reuid=" + std::to_string(user.uid),
                         "--regid=" + std::to_string(user.gid), "--init-groups", "--"});
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::TempDir got;
  zv::testing::ProbeChild viewer(
      kE2eViewer, host.viewer_args({"--seconds", "600", "--no-audio", "--clip-get", got.path()}),
      {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 20s));
  ASSERT_TRUE(xclip_copy(desk.display(), list));
  if (!viewer.wait_for_line("буфер: группа файлов tid=1", 30s)) {
    viewer.command("quit");
    const auto run = viewer.finish(60s);
    FAIL() << story(run, host.child);
  }
  const std::vector<std::string> names{"дерево/a.txt", "дерево/вложено/b.bin",
                                       "дерево/вложено/глубже/c.txt", "дерево/big.bin",
                                       "дерево/ноль"};
  // 200 MiB of them: minutes on a loaded machine.
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(viewer.wait_for_line("буфер: файл получен job=", 300s)) << i;
  viewer.command("quit");
  const auto run = viewer.finish(70s);
  for (const auto& n : names) {
    const auto sum = b3sum_of(base.path() / n);
    ASSERT_EQ(sum.size(), 64u) << n;
    bool seen = false;
    for (const auto& l : run.lines)
      seen = seen || (l.starts_with("буфер: файл получен job=") &&
                      l.find(" name=" + n + " ") != std::string::npos &&
                      l.find("blake3=" + sum) != std::string::npos);
    EXPECT_TRUE(seen) << n << "\n" << story(run, host.child);
    EXPECT_EQ(b3sum_of(got.path() / n), sum) << n;
  }
  EXPECT_TRUE(fs::is_directory(got.path() / "дерево" / "пусто"));
  // The jobs the viewer chose have odd ids; the root-only file's job is refused with
  // FileAccessDenied and nothing of it reaches the viewer.
  EXPECT_TRUE(printed(run, "буфер: файл получен job=1 ")) << story(run, host.child);
  bool refused = false;
  for (const auto& l : run.lines)
    refused = refused || (l.starts_with("буфер: файл отменён job=") &&
                          l.find("code=0x0101") != std::string::npos);
  EXPECT_TRUE(refused) << story(run, host.child);
  EXPECT_FALSE(fs::exists(got.path() / "дерево" / "секрет.txt") &&
               fs::file_size(got.path() / "дерево" / "секрет.txt") != 0);
  EXPECT_TRUE(host.child.read_output_holding(10s, "state=done source=clipboard"))
      << host.child.output();
  // The jobs' records left through the pacer's file class, behind the video, chunk by chunk.
  std::size_t paced = 0;
  std::istringstream out(host.child.output());
  for (std::string l; std::getline(out, l);) {
    if (l.find("clipboard: файлы — job передан через пейсер") == std::string::npos) continue;
    ++paced;
    const auto at = l.find("chunks=");
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_NE(std::strtoull(l.c_str() + at + 7, nullptr, 10), 0u) << l;
  }
  EXPECT_GE(paced, 4u) << host.child.output();
}

}  // namespace
}  // namespace zv::e2e
