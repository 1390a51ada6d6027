// The software codec's state from a real folder: the check of the host program's path, the
// placement it gives, and the view over a release table of the test's own.
#include "corvane/bodies/update/codec_bodies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv/testing/env_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using update::HostPlacement;

// Walks one folder through the four findings: 0 without a host, 1 through a link, 2 when the
// folder is writable, and no value when it is not. The second half maps those findings to
// placements without touching the disk.
TEST(CodecBodies, TheHostPathCheckAndItsPlacement) {
  zv::testing::TempDir dir;
  const fs::path host = dir.path() / "bin" / "zv-host";
  fs::create_directories(host.parent_path());
  // The folder exists here but is still empty, so the finding is about the file and not its
  // folder.
  EXPECT_EQ(check_codec_host_path(host), std::optional<std::uint8_t>(0)) << "no host beside";
  zv::testing::write_file(host, "#!");
  EXPECT_EQ(check_codec_host_path(host), std::optional<std::uint8_t>(2)) << "a writable folder";
  fs::create_directory_symlink(dir.path() / "bin", dir.path() / "link");
  // The same file in the same writable folder gives 1 instead of 2 when reached through a link, so
  // the link outweighs the write access.
  EXPECT_EQ(check_codec_host_path(dir.path() / "link" / "zv-host"), std::optional<std::uint8_t>(1));
  // Root can write whatever the mode bits say, so a read-only folder cannot be staged for it.
  if (::geteuid() != 0) {
    fs::permissions(dir.path() / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check_codec_host_path(host), std::nullopt) << "administrator rights needed";
    // Write access is given back so that the temporary folder can be emptied afterwards.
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
  // With false as the second argument the placement is dirs_differ, even for the finding that
  // would otherwise give elevated.
  EXPECT_EQ(codec_placement(HostFolder{dir.path(), host_folder_class(std::nullopt, false)}),
            HostPlacement::dirs_differ);
  // A folder that could not be determined is treated like one without a host.
  EXPECT_EQ(codec_placement(std::unexpected(i18n::UiMessage::key("err.no_host_dir"))),
            HostPlacement::no_host_beside);
}

TEST(CodecBodies, TheViewOfAFolder) {
  zv::testing::TempDir dir;
  // The content is arbitrary, but its digest and its size of 978 go into the release table, so the
  // file written later matches its entry.
  const std::string dll(978, 'd');
  const std::string digest = zv::codec_sys::sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(dll.data()), dll.size()));
  const std::vector<update::Release> table{
      {"2.6.0", "libopenh264-test.so", digest, "https://pub.example/x.bz2", dll.size()}};
  const fs::path libs = dir.path() / "libs";
  fs::create_directories(libs);
  // Class 1 is the folder that needs no administrator; class 0, used further down, sets
  // needs_admin.
  const HostFolder direct{dir.path(), 1};

  // The libs folder is empty and no library is beside the host, so the view makes the offer. The
  // flags are compared as one list, in the order installed, hw_encoder, offer, needs_admin,
  // available.
  auto v = codec_status_of(direct, table, libs, std::nullopt);
  EXPECT_EQ((std::vector<bool>{v.installed, v.hw_encoder, v.offer, v.needs_admin, v.available}),
            (std::vector<bool>{false, false, true, false, true}));
  EXPECT_EQ(v.version, "2.6.0");
  EXPECT_EQ(v.attribution, "OpenH264 Video Codec provided by Cisco Systems, Inc.");
  EXPECT_FALSE(v.message);
  EXPECT_TRUE(v.restart.empty());

  // The name and the content both match the table, which makes the release installed. The file in
  // libs is what turns hw_encoder on; its single byte shows that the content does not matter
  // there.
  zv::testing::write_file(dir.path() / "libopenh264-test.so", dll);
  zv::testing::write_file(libs / "libamfrt64.so.1", "x");
  v = codec_status_of(HostFolder{dir.path(), 0}, table, libs, std::nullopt);
  EXPECT_EQ((std::vector<bool>{v.installed, v.hw_encoder, v.offer, v.needs_admin, v.available}),
            (std::vector<bool>{true, true, false, true, true}));

  // The library is still on disk, but without a known host folder it counts neither as installed
  // nor as available.
  v = codec_status_of(std::unexpected(i18n::UiMessage::key("err.no_host_dir")), table, libs,
                      std::nullopt);
  EXPECT_FALSE(v.installed);
  EXPECT_FALSE(v.available);
  EXPECT_EQ(codec_status_of(direct, {}, libs, std::nullopt).version, "") << "no release known";
}

// Whatever the host would load takes the offer away and is named; without a pinned release the
// view says the download cannot work, and a pinned release brings its licence text.
TEST(CodecBodies, TheViewNamesWhatTheHostLoads) {
  zv::testing::TempDir dir;
  const fs::path libs = dir.path() / "libs";
  fs::create_directories(libs);
  const HostFolder direct{dir.path(), 1};
  // No file with this digest is ever written, so `installed` stays false in all the cases and the
  // differences come from the loadable library and the table alone.
  const std::vector<update::Release> table{{"2.6.0", "libopenh264-test.so", std::string(64, 'a'),
                                            "https://pub.example/x.bz2", 5, "Licence."}};
  const zv::codec_sys::OpenH264Found system{"/usr/lib/libopenh264.so.7", true, "2.3.1", ""};
  // Describes a library beside the host without creating one: the view goes by what it is handed.
  const zv::codec_sys::OpenH264Found beside{dir.path() / "libopenh264-test.so", false, "", ""};
  struct Case {
    const char* name;
    std::optional<zv::codec_sys::OpenH264Found> loadable;
    update::Releases releases;
    bool offer, can_download;
    const char* source;
    const char* version;
    const char* license;
  };
  // The offer depends on whether the host has something to load, and can_download on whether the
  // table has a release. That is why the second case offers a download that cannot work, and the
  // fourth can download but offers nothing.
  const Case cases[] = {
      {"nothing, a pinned release", std::nullopt, table, true, true, "", "", "Licence."},
      {"nothing, no release", std::nullopt, {}, true, false, "", "", ""},
      {"the system's library", system, {}, false, false, "system", "2.3.1", ""},
      {"the system's library, a pinned release", system, table, false, true, "system", "2.3.1",
       "Licence."},
      {"another accepted file beside the host", beside, table, false, true, "download", "",
       "Licence."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = codec_status_of(direct, c.releases, libs, c.loadable);
    EXPECT_EQ(v.offer, c.offer);
    EXPECT_EQ(v.can_download, c.can_download);
    EXPECT_EQ(v.source, c.source);
    EXPECT_EQ(v.source_version, c.version);
    EXPECT_EQ(v.license_text, c.license);
    EXPECT_FALSE(v.installed);
  }
}

// The real lookup over a folder of the test's: a file beside the host comes first, loadable or
// not (the host takes it and goes no further); without one, the system's library, unless the
// tests' switch hides it.
TEST(CodecBodies, TheLookupTakesTheHostsOrder) {
  zv::testing::TempDir dir;
  const HostFolder folder{dir.path(), 1};
  const auto candidates = zv::codec_sys::openh264_candidates_beside(dir.path());
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), dir.path() / zv::codec_sys::kOpenH264FileName);
  // Looked up before any file is placed beside the host, so whatever is found here comes from the
  // system.
  const auto found = host_openh264(folder);
  const fs::path system = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  // More than one candidate means that the lookup goes beyond the host's folder; the check also
  // needs the system's library to be present on this machine.
  if (candidates.size() > 1 && fs::exists(system)) {
    ASSERT_TRUE(found) << "Debian's library, accepted by its configure-time digest";
    EXPECT_TRUE(found->system);
    EXPECT_FALSE(found->version.empty());
  }
  // The first candidate now exists but is no library. The result is empty even where the system's
  // library was found above, so there is no falling back.
  zv::testing::write_file(candidates.front(), "not a library");
  EXPECT_FALSE(host_openh264(folder)) << "a file beside the host that it would refuse";
  // Removed so that the empty result below is owed to the switch and not to this file.
  fs::remove(candidates.front());
  {
    zv::testing::EnvGuard env;
    env.set("ZV_TEST_HIDE_SYSTEM_OPENH264", "1");
    const auto hidden = zv::codec_sys::openh264_candidates_beside(dir.path());
    // An unchanged count means that the switch had no effect, and the rest would prove nothing.
    if (hidden.size() == candidates.size()) GTEST_SKIP() << "a build without the tests' switches";
    // What remains is the path beside the host, where no file exists any more, so the lookup comes
    // back empty.
    EXPECT_EQ(hidden.size(), 1u);
    EXPECT_FALSE(host_openh264(folder));
  }
}

}  // namespace
}  // namespace corvane
