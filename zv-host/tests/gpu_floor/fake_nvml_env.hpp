#pragma once
// Driving the stand-in NVIDIA library from a test: its script and its call log live in a
// temporary folder named to it through the environment.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/nvml/nvml_api.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service::testing {

class FakeNvml {
 public:
  FakeNvml() {
    ::setenv("ZV_FAKE_NVML_SCRIPT", script_path().c_str(), 1);
    ::setenv("ZV_FAKE_NVML_LOG", log_path().c_str(), 1);
    script("");
  }
  ~FakeNvml() {
    ::unsetenv("ZV_FAKE_NVML_SCRIPT");
    ::unsetenv("ZV_FAKE_NVML_LOG");
  }

  // Replaces the answers ("key value" lines) and empties the call log.
  void script(std::string_view lines) {
    zv::testing::write_file(script_path(), lines);
    zv::testing::write_file(log_path(), "");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(zv::testing::read_file(log_path()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path script_path() const { return dir_ / "script"; }
  std::filesystem::path log_path() const { return dir_ / "calls"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A backend that loads the library at `path` (the complete stand-in by default).
  static std::unique_ptr<NvmlClockBackend> backend(std::string path = ZV_FAKE_NVML) {
    return std::make_unique<NvmlClockBackend>([path] { return load_nvml_from(path); });
  }

 private:
  zv::testing::TempDir dir_;
};

}  // namespace zv::host::service::testing
