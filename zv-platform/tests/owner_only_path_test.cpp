// Owner-only folders and files on real files in a temporary folder: links are refused and
// never followed, modes and the no-replace and backup renames.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "zv/platform/owner_only_path.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using Kind = SecurePathError::Kind;

using zv::testing::mode_of;

// Goes through what can already stand at the path: nothing, an open folder, a link to a folder, a
// dangling link, a plain file, and a missing parent.
TEST(OwnerOnlyDir, CreatesOrTightensAndRefusesWhatIsNotAFolder) {
  testing::TempDir tmp;
  const fs::path fresh = tmp / "fresh";
  auto r = secure_owner_only_dir(fresh);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->created);
  EXPECT_FALSE(r->foreign_owner);
  EXPECT_EQ(mode_of(fresh), 0700);

  const fs::path open = tmp / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  std::ofstream(open / "inside") << "x";
  ::chmod((open / "inside").c_str(), 0666);
  // An existing folder is kept and only its own mode changes, which the caller can tell from the
  // created flag being false.
  r = secure_owner_only_dir(open);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->created);
  EXPECT_EQ(mode_of(open), 0700);
  EXPECT_EQ(mode_of(open / "inside"), 0666);  // entries are not changed

  // A link to a folder: refused, and the target keeps its mode.
  const fs::path target = tmp / "target";
  // The target gets mode 0755, which differs from the 0700 a secured folder would have, so a link
  // that was followed would show up in the mode check below.
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, tmp / "link");
  // A trailing separator or "." would make the system open the folder behind the link.
  for (const fs::path& spelled : {tmp / "link", tmp / "link" / "", tmp / "link" / "." / ""}) {
    r = secure_owner_only_dir(spelled);
    ASSERT_FALSE(r.has_value()) << spelled;
    EXPECT_EQ(r.error().kind, Kind::Link) << spelled;
  }
  EXPECT_EQ(mode_of(target), 0755);
  // A dangling link is refused as well, and nothing is created at its target.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  r = secure_owner_only_dir(tmp / "dangling");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Link);
  // Checked with exists because a folder made through the link would appear under the target's
  // name, not the link's.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  std::ofstream(tmp / "file") << "x";
  r = secure_owner_only_dir(tmp / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::NotDirectory);

  // Only the last part of a path is created. With the parent absent, mkdir fails, and the error
  // carries both the name of the failed call and the system's code.
  r = secure_owner_only_dir(tmp / "missing" / "deeper");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Os);
  EXPECT_EQ(r.error().call, "mkdir");
  EXPECT_EQ(r.error().source, std::errc::no_such_file_or_directory);
}

TEST(OwnerOnlyDir, EntryPathDropsTrailingSeparatorsAndDots) {
  // Separators and single dots are dropped from the end until a name is left: "/a/b/./" becomes
  // "/a/b". Something must remain, so "./" gives "." and "/." gives "/". A final ".." stays
  // because dropping it would name another folder, and an empty path stays empty.
  const std::pair<fs::path, fs::path> cases[] = {
      {"/a/b", "/a/b"}, {"/a/b/", "/a/b"},  {"/a/b/.", "/a/b"}, {"/a/b/./", "/a/b"},
      {"a/", "a"},      {"./", "."},        {".", "."},         {"/", "/"},
      {"/.", "/"},      {"/a/..", "/a/.."}, {"", ""},
  };
  for (const auto& [given, entry] : cases) EXPECT_EQ(entry_path(given), entry) << given;
}

TEST(OwnerOnlyFile, TightensFilesRefusesLinksAndFolders) {
  testing::TempDir tmp;
  const fs::path file = tmp / "config.toml";
  std::ofstream(file) << "a = 1\n";
  ::chmod(file.c_str(), 0644);
  // The mode goes from 0644 to 0600 on the existing file; unlike the folder call, this one is
  // given files that are already there.
  ASSERT_TRUE(secure_owner_only_file(file).has_value());
  EXPECT_EQ(mode_of(file), 0600);

  const fs::path outside = tmp / "outside";
  std::ofstream(outside) << "x";
  ::chmod(outside.c_str(), 0644);
  // The file behind the link has mode 0644, so following the link would leave it at 0600 and fail
  // the check below.
  fs::create_symlink(outside, tmp / "link");
  auto r = secure_owner_only_file(tmp / "link");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Link);
  EXPECT_EQ(mode_of(outside), 0644);

  fs::create_directory(tmp / "folder");
  r = secure_owner_only_file(tmp / "folder");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::NotFile);

  // An absent file is an error from the open call, not a reason to create one.
  r = secure_owner_only_file(tmp / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Os);
  EXPECT_EQ(r.error().call, "open(O_NOFOLLOW)");
}

TEST(Renames, NoReplaceAndBackupKeepTheRightFiles) {
  testing::TempDir tmp;
  // The contents work as labels: after each rename they tell which file ended up under which name.
  std::ofstream(tmp / "a") << "new";
  std::ofstream(tmp / "b") << "there";
  auto r = rename_no_replace(tmp / "a", tmp / "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(zv::testing::read_file(tmp / "b"), "there");
  // This also shows that the refused rename left the source in place, since the same file is moved
  // again, now to a free name.
  ASSERT_TRUE(rename_no_replace(tmp / "a", tmp / "c").has_value());
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_EQ(zv::testing::read_file(tmp / "c"), "new");

  std::ofstream(tmp / "b.bak") << "older";
  // The arguments are target, replacement and backup. Before the call b holds "there", c holds
  // "new" and b.bak holds "older"; afterwards b holds "new", b.bak holds "there" and c is gone, so
  // an earlier backup is overwritten.
  ASSERT_TRUE(replace_keeping_backup(tmp / "b", tmp / "c", tmp / "b.bak").has_value());
  EXPECT_EQ(zv::testing::read_file(tmp / "b"), "new");
  EXPECT_EQ(zv::testing::read_file(tmp / "b.bak"), "there");
  EXPECT_FALSE(fs::exists(tmp / "c"));

  // A missing replacement: the target stays as it was.
  r = replace_keeping_backup(tmp / "b", tmp / "gone", tmp / "b.bak");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(zv::testing::read_file(tmp / "b"), "new");
}

}  // namespace
}  // namespace zv::platform
