#pragma once
// A folder of one fuzz run under /tmp, removed when the program ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace corvane::fuzzing {

class RunFolder {
 public:
  explicit RunFolder(std::string prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(name.data());
    if (!made) std::abort();
    path_ = made;
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::fuzzing
