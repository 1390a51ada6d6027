#include "zv/platform/handle_fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// An open that refuses links on the way is led nowhere by a folder swapped for a link, while
// the plain open follows it; a link as the last name stays what the mode says of it.
TEST(HandleFsTest, AnOpenWithoutLinksOnTheWayRefusesEveryLinkButTheEntryItself) {
  zv::testing::TempDir dir;
  fs::create_directory(dir / "real");
  zv::testing::write_file(dir / "real" / "f", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "real" / "f", dir / "real" / "f-link");
  const OpenOptions guarded{.links_on_the_way = false};

  struct Case {
    fs::path path;
    OpenMode mode;
    bool opens;  // with links_on_the_way = false
    EntryKind kind = EntryKind::file;
    std::errc refusal = std::errc::too_many_symbolic_link_levels;
  } const cases[] = {
      {dir / "real" / "f", OpenMode::read, true},
      {dir / "real" / "f", OpenMode::entry, true},
      {dir / "link" / "f", OpenMode::read, false},
      {dir / "link" / "f", OpenMode::entry, false},
      {dir / "real" / "f-link", OpenMode::entry, true, EntryKind::link},
      {dir / "real" / "f-link", OpenMode::read, false},
      {dir / "real", OpenMode::folder, true, EntryKind::folder},
      {dir / "link", OpenMode::folder, false, EntryKind::file, std::errc::not_a_directory},
      {dir / "real" / "new", OpenMode::write_or_create, true},
  };
  for (const auto& c : cases) {
    const auto fd = open_at(kCurrentFolder, c.path.string(), c.mode, guarded);
    ASSERT_EQ(fd.has_value(), c.opens) << c.path;
    if (fd) {
      EXPECT_EQ(entry_info(fd->get())->kind, c.kind) << c.path;
    } else {
      EXPECT_EQ(fd.error(), c.refusal) << c.path;
    }
  }
  // The same name through the plain open reaches the file behind the folder's link.
  EXPECT_TRUE(open_at(kCurrentFolder, (dir / "link" / "f").string(), OpenMode::read));
}

}  // namespace
}  // namespace zv::platform
