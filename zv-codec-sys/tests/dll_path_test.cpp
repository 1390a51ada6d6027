#include "zv/codec_sys/dll_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::codec_sys {
namespace {

TEST(DllPath, AcceptsOnlyFilesBelowTheSystemFolderOrAnAllowedRoot) {
  const std::string ok;
  const std::string absolute(kDllPathNotAbsolute), dots(kDllPathDots), outside(kDllPathOutside);
  const std::vector<std::string> program_files{"C:\\Program Files", "C:\\Program Files (x86)"};
  struct Case {
    const char* path;
    const char* windows;
    std::vector<std::string> roots;
    std::string expected;
  } cases[] = {
      // Slashes read as backslashes, letters compared without case.
      {"C:/Windows/System32/x.dll", "C:\\Windows", {}, ok},
      {"c:\\WINDOWS\\system32\\Drivers\\x.dll", "C:\\Windows", {}, ok},
      // The folder itself is not below itself.
      {"c:\\windows\\system32", "C:\\Windows", {}, outside},
      {"C:\\Windows\\System32\\..\\x.dll", "C:\\Windows", {}, dots},
      {"C:\\Windows\\System32\\.\\x.dll", "C:\\Windows", {}, dots},
      // Doubled separators are allowed.
      {"C:\\Windows\\\\System32\\x.dll", "C:\\Windows\\\\", {}, outside},
      {"C:\\Windows\\System32\\\\x.dll", "C:\\Windows", {}, ok},
      // A Windows folder with trailing separators is the same folder.
      {"C:\\Windows\\System32\\x.dll", "C:\\Windows\\\\\\", {}, ok},
      {"\\\\?\\C:\\Windows\\System32\\x.dll", "C:\\Windows", {}, absolute},
      {"\\\\server\\share\\x.dll", "C:\\Windows", {}, absolute},
      {"x.dll", "C:\\Windows", {}, absolute},
      {"", "C:\\Windows", {}, absolute},
      {"C:", "C:\\Windows", {}, absolute},
      {"1:\\x.dll", "C:\\Windows", {}, absolute},
      {"D:\\Program Files\\Intel\\x.dll", "C:\\Windows", program_files, outside},
      {"D:\\Program Files\\Intel\\x.dll", "C:\\Windows", {"D:\\Program Files"}, ok},
      {"D:\\Program Files\\Intel\\x.dll", "C:\\Windows", {"D:\\Program Files\\"}, ok},
      {"C:\\Program Files Extra\\x.dll", "C:\\Windows", program_files, outside},
      {"C:\\Program Files (x86)\\Intel\\x.dll", "C:\\Windows", program_files, ok},
      // A drive root admits the whole drive.
      {"C:\\anything\\x.dll", "C:\\Windows", {"C:\\"}, ok},
      {"E:\\anything\\x.dll", "C:\\Windows", {"C:\\"}, outside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_dll_path(c.path, c.windows, c.roots), c.expected) << c.path;
  }
}

TEST(DllPath, PathIsUnderComparesLowerCasePathWithTheLoweredRoot) {
  EXPECT_TRUE(path_is_under("c:\\windows\\system32\\x.dll", "C:\\Windows\\System32"));
  EXPECT_TRUE(path_is_under("c:\\windows\\system32\\x.dll", "C:\\Windows\\System32\\\\"));
  EXPECT_FALSE(path_is_under("c:\\windows\\system32", "C:\\Windows\\System32"));
  EXPECT_FALSE(path_is_under("C:\\WINDOWS\\SYSTEM32\\x.dll", "C:\\Windows\\System32"));
}

}  // namespace
}  // namespace zv::codec_sys
