// The software codec's state from a real folder: the check of the host program's path, the
// placement it gives, and the view over a release table of the test's own.
#include "corvane/core/codec_bodies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using update::HostPlacement;

TEST(CodecBodies, TheHostPathCheckAndItsPlacement) {
  zv::testing::TempDir dir;
  const fs::path host = dir.path() / "bin" / "zv-host";
  fs::create_directories(host.parent_path());
  EXPECT_EQ(check_codec_host_path(host), std::optional<std::uint8_t>(0)) << "no host beside";
  zv::testing::write_file(host, "#!");
  EXPECT_EQ(check_codec_host_path(host), std::optional<std::uint8_t>(2)) << "a writable folder";
  // The link leads to the same writable folder that gave 2 above, so the 1 comes from the link in
  // the path and takes precedence.
  fs::create_directory_symlink(dir.path() / "bin", dir.path() / "link");
  EXPECT_EQ(check_codec_host_path(dir.path() / "link" / "zv-host"), std::optional<std::uint8_t>(1));
  // Root can write to a folder whatever its permission bits say, so the read-only case can be
  // shown only to an ordinary user.
  if (::geteuid() != 0) {
    fs::permissions(dir.path() / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check_codec_host_path(host), std::nullopt) << "administrator rights needed";
    // Gives the write permission back, since without it the host file inside could not be deleted.
    fs::permissions(dir.path() / "bin", fs::perms::owner_all);
  }
  // The folder classes as the search gives them for those findings.
  const struct {
    std::optional<std::uint8_t> finding;
    HostPlacement placement;
  } cases[] = {{std::nullopt, HostPlacement::elevated},
               {2, HostPlacement::direct},
               {1, HostPlacement::reparse},
               {0, HostPlacement::no_host_beside}};
  for (const auto& c : cases)
    EXPECT_EQ(codec_placement(HostFolder{dir.path(), host_folder_class(c.finding, true)}),
              c.placement);
  // With no finding, the second argument decides: true gave elevated above, false gives
  // dirs_differ.
  EXPECT_EQ(codec_placement(HostFolder{dir.path(), host_folder_class(std::nullopt, false)}),
            HostPlacement::dirs_differ);
  EXPECT_EQ(codec_placement(std::unexpected(i18n::UiMessage::key("err.no_host_dir"))),
            HostPlacement::no_host_beside);
}

TEST(CodecBodies, TheViewOfAFolder) {
  zv::testing::TempDir dir;
  // The content is arbitrary. The table's digest and size are computed from this same string, so
  // the file written later matches the release.
  const std::string dll(978, 'd');
  const std::string digest = zv::codec_sys::sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(dll.data()), dll.size()));
  const std::vector<update::Release> table{
      {"2.6.0", "libopenh264-test.so", digest, "https://pub.example/x.bz2", dll.size()}};
  const fs::path libs = dir.path() / "libs";
  fs::create_directories(libs);
  const HostFolder direct{dir.path(), 1};

  // The folder holds no library yet, so the release is on offer but not installed.
  auto v = codec_status_of(direct, table, libs);
  EXPECT_EQ((std::vector<bool>{v.installed, v.hw_encoder, v.offer, v.needs_admin, v.available}),
            (std::vector<bool>{false, false, true, false, true}));
  EXPECT_EQ(v.version, "2.6.0");
  EXPECT_EQ(v.attribution, "OpenH264 Video Codec provided by Cisco Systems, Inc.");
  EXPECT_FALSE(v.message);
  EXPECT_TRUE(v.restart.empty());

  zv::testing::write_file(dir.path() / "libopenh264-test.so", dll);
  // The content "x" is enough, so hw_encoder does not depend on a real library here.
  zv::testing::write_file(libs / "libamfrt64.so.1", "x");
  // Folder class 0 sets needs_admin where class 1 above did not. The library now present turns
  // installed on and offer off.
  v = codec_status_of(HostFolder{dir.path(), 0}, table, libs);
  EXPECT_EQ((std::vector<bool>{v.installed, v.hw_encoder, v.offer, v.needs_admin, v.available}),
            (std::vector<bool>{true, true, false, true, true}));

  // Without a folder nothing counts as installed or available, although the library is still on
  // disk.
  v = codec_status_of(std::unexpected(i18n::UiMessage::key("err.no_host_dir")), table, libs);
  EXPECT_FALSE(v.installed);
  EXPECT_FALSE(v.available);
  EXPECT_EQ(codec_status_of(direct, {}, libs).version, "") << "no release known";
}

}  // namespace
}  // namespace corvane
