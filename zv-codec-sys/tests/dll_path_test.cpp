/*
 * Checks which library paths check_dll_path accepts. An accepted path yields an empty text and a
 * refused one the constant for its reason, so the table covers both the verdict and the reason
 * given.
 */
#include "zv/codec_sys/dll_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::codec_sys {
namespace {

TEST(DllPath, AcceptsOnlyFilesBelowTheSystemFolderOrAnAllowedRoot) {
  // The root ends in a slash on purpose: the paths below it must still match, while
  // "/opt/programsX" must not pass merely because it starts with the same letters.
  const std::vector<std::string> roots = {"/opt/programs/"};
  struct Case {
    const char* path;
    std::string_view expected;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libmfxhw64.so.1", ""},
      {"/opt/programs/intel/libmfx-gen.so.1.2", ""},
      {"/opt/programs//intel/libmfx-gen.so.1.2", ""},  // a doubled separator
      {"/opt/programs", kDllPathOutside},              // the root itself
      {"/opt/programs/", kDllPathOutside},             // nothing below it
      {"/opt/programsX/libmfx-gen.so.1.2", kDllPathOutside},
      {"/home/user/libmfx-gen.so.1.2", kDllPathOutside},
      {"/USR/LIB/x86_64-linux-gnu/libmfxhw64.so.1", kDllPathOutside},  // another folder here
      {"libmfx-gen.so.1.2", kDllPathNotAbsolute},
      {"", kDllPathNotAbsolute},
      {"C:\\Windows\\System32\\libmfxhw64.dll", kDllPathNotAbsolute},
      {"/usr/lib/x86_64-linux-gnu/../../../home/u/libmfx-gen.so.1.2", kDllPathDots},
      {"/opt/programs/./libmfx-gen.so.1.2", kDllPathDots},
      {"/opt/programs/intel/..", kDllPathDots},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_dll_path(c.path, "/usr/lib/x86_64-linux-gnu", roots), c.expected) << c.path;
  }
  // With no roots given, the system folder is the sole place left, so a file under /opt is
  // outside.
  EXPECT_EQ(check_dll_path("/opt/a/x.so", "/usr/lib", {}), kDllPathOutside);
  // A root that is not absolute admits nothing.
  const std::vector<std::string> relative = {"opt"};
  EXPECT_EQ(check_dll_path("/opt/x.so", "/usr/lib", relative), kDllPathOutside);
}

}  // namespace
}  // namespace zv::codec_sys
