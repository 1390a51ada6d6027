#pragma once
// b3sum, the independent BLAKE3 peer of the file-transfer tests: its digest of a file, and our
// digests in its lower-case hex form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zv/files/records.hpp"

namespace zv::files::b3peer {

inline bool have_b3sum() {
  return std::system("b3sum --version > /dev/null 2>&1") == 0;
}

// b3sum's digest of the file (one thread), or empty when it could not run.
inline std::string b3sum_hex(const std::filesystem::path& p) {
  const std::string cmd = "b3sum --no-names --num-threads 1 '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  ::pclose(f);
  return std::string(buf, n);
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}
inline std::string hex_of(const RecordBytes& bytes) {
  const std::vector<std::uint8_t> v = bytes.to_vector();
  return hex_of(std::span<const std::uint8_t>(v));
}

}  // namespace zv::files::b3peer
