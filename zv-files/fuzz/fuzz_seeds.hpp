#pragma once
// Seed files of the file-transfer fuzz targets: written into the folder that
// ZV_FUZZ_WRITE_SEEDS names, after which the program exits.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zv::files::fuzzing {

inline void write_seed(const char* dir, const std::string& name,
                       const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Calls `write(dir)` and exits when seeds are asked for.
template <typename Write>
void seeds_if_asked(Write write) {
  if (const char* dir = std::getenv("ZV_FUZZ_WRITE_SEEDS")) {
    write(dir);
    std::exit(0);
  }
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace zv::files::fuzzing
