#pragma once
// Whole-file reads and writes of the configuration tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zv::host::test_files {

inline std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace zv::host::test_files
