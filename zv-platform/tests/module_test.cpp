/*
 * Loads the C math library through LoadedModule, by name and from an open descriptor, and checks
 * which file really ends up mapped. The descriptor tests copy the system's library into a
 * temporary folder, open it as a ModuleFile, and compare the identity of that open file with the
 * identity the loaded module reports. Copies with equal bytes stand in for different files, so
 * only the identity can tell them apart. SymbolBinder is checked against the same library with
 * names that exist and names that do not. The last tests cover the error for an absent file and
 * the path of the running program.
 */
#include "zv/platform/module.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// A shared library every Debian machine has, loaded by its name and by path.
constexpr const char* kLibName = "libm.so.6";

// Takes the first folder that holds the library, and gives an empty path when none does; callers
// turn that into a skipped test.
fs::path system_libm() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64"}) {
    fs::path p = fs::path(dir) / kLibName;
    if (fs::exists(p)) return p;
  }
  return {};
}

TEST(LoadedModule, ByNameResolvesSymbolsAndReportsMissingOnes) {
  auto m = LoadedModule::open(kLibName);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_NE(m->symbol("cos"), nullptr);
  EXPECT_EQ(m->symbol("zv_no_such_symbol"), nullptr);

  auto missing = LoadedModule::open("libzv-no-such-module.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libzv-no-such-module.so.1"), std::string::npos)
      << missing.error();
}

TEST(SymbolBinder, BindsEveryNameAndRemembersTheFirstMissingOne) {
  auto m = LoadedModule::open(kLibName);
  ASSERT_TRUE(m.has_value()) << m.error();
  // The pointers are bound in the order found, missing, found, missing: a miss must not stop later
  // lookups, and a second miss must not replace the first name that was recorded.
  double (*cosine)(double) = nullptr;
  double (*absent)(double) = nullptr;
  double (*sine)(double) = nullptr;
  double (*also_absent)(double) = nullptr;
  SymbolBinder bind(*m);
  bind(cosine, "cos");
  EXPECT_EQ(bind.missing(), nullptr);
  bind(absent, "zv_no_such_symbol");
  bind(sine, "sin");
  bind(also_absent, "zv_no_such_symbol_either");
  ASSERT_NE(cosine, nullptr);
  ASSERT_NE(sine, nullptr);
  // Calling through the pointers shows that they lead to the right functions; both results are
  // exact at zero, so no tolerance is needed.
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(sine(0.0), 0.0);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(also_absent, nullptr);
  ASSERT_NE(bind.missing(), nullptr);
  EXPECT_STREQ(bind.missing(), "zv_no_such_symbol");
}

TEST(LoadedModule, FromADescriptorMapsTheFileThatWasOpenedEvenWhenItsPathIsReplaced) {
  const fs::path libm = system_libm();
  if (libm.empty()) GTEST_SKIP() << "libm.so.6 not found in the usual folders";
  testing::TempDir dir;
  const fs::path copy = dir / "libcopy.so";
  fs::copy_file(libm, copy);

  auto file = ModuleFile::open(copy);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto bytes = file->read_all();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), fs::file_size(libm));
  // Taken before the rename below, so it describes the file that was first opened. A rename within
  // a folder changes the name, not the file's identity.
  auto opened = file->identity();
  ASSERT_TRUE(opened.has_value());

  // Another file now stands under the name that was opened: the descriptor still names the
  // first one, and that is what gets mapped.
  fs::rename(copy, dir / "moved.so");
  // The first file still exists as moved.so while this copy is made, so the new file cannot be
  // given the same inode number.
  fs::copy_file(libm, copy);

  auto m = LoadedModule::open_file(*file);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_NE(m->symbol("sin"), nullptr);
  auto mapped = m->mapped_identity();
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  EXPECT_EQ(*mapped, *opened);

  // Shows that the identity separates two files with equal bytes; without this the match above
  // would prove little.
  auto other = ModuleFile::open(copy);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other->identity(), *mapped);
}

TEST(LoadedModule, ADescriptorNumberUsedByAnEarlierLoadStillLoadsTheNewFile) {
  const fs::path libm = system_libm();
  if (libm.empty()) GTEST_SKIP() << "libm.so.6 not found in the usual folders";
  testing::TempDir dir;
  fs::copy_file(libm, dir / "first.so");
  fs::copy_file(libm, dir / "second.so");

  // The loader hands back an object it already has when it is asked for the same name. Here the
  // first module stays loaded while its descriptor is closed at the end of the block, so the
  // second load meets the same descriptor number with another file behind it.
  int first_fd = -1;
  {
    auto first = ModuleFile::open(dir / "first.so");
    ASSERT_TRUE(first.has_value());
    first_fd = first->descriptor();
    auto m = LoadedModule::open_file(*first);
    ASSERT_TRUE(m.has_value()) << m.error();
    m->keep();  // stays loaded under the descriptor's name
  }
  auto second = ModuleFile::open(dir / "second.so");
  ASSERT_TRUE(second.has_value());
  // The system gives out the lowest free number, so the second open gets the one just released. If
  // it did not, the case under test would not arise, hence the assertion.
  ASSERT_EQ(second->descriptor(), first_fd) << "the freed descriptor number is reused";
  auto m = LoadedModule::open_file(*second);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->mapped_identity().value(), second->identity().value());
}

TEST(ModuleFile, MissingFileIsTheSystemError) {
  testing::TempDir dir;
  auto f = ModuleFile::open(dir / "absent.so");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), std::errc::no_such_file_or_directory);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const fs::path exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(exe));
}

}  // namespace
}  // namespace zv::platform
