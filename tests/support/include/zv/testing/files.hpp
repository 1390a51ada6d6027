#pragma once
// Whole-file reads and writes for tests, and the permission bits of an entry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zv::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed write (a full disk, say) fails the test here instead of showing up later as a file
// of the wrong size.
inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  EXPECT_FALSE(out.fail()) << "could not write " << p << " (" << content.size() << " bytes)";
}

// The permission bits of the entry itself (a link is not followed).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace zv::testing
