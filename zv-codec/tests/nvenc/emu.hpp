#pragma once
// The emulated NVENC and CUDA runtimes as a test sees them: the script they answer from and
// the call log they write, both files in a fresh folder named through the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zv/codec/types.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec::emu {

class Runtime {
 public:
  explicit Runtime(std::string_view script = {}) {
    testing::write_file(dir_ / "script", script);
    ::setenv("ZV_NVENC_EMU_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("ZV_NVENC_EMU_LOG", (dir_ / "log").c_str(), 1);
  }
  ~Runtime() {
    ::unsetenv("ZV_NVENC_EMU_SCRIPT");
    ::unsetenv("ZV_NVENC_EMU_LOG");
  }
  void script(std::string_view text) { testing::write_file(dir_ / "script", text); }

  // Every logged call, in order; the driver's error-text reads are left out and the session
  // numbers of nvEncDestroyEncoder dropped.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "nvEncGetLastErrorString" || line.starts_with("opened ") ||
          line.starts_with("leaked ")) {
        continue;
      }
      if (line.starts_with("nvEncDestroyEncoder ")) line = "nvEncDestroyEncoder";
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) const { return lines_starting(prefix).size(); }

  // Nothing left open: every context destroyed, every opened session destroyed, and no
  // session destroyed with an event still registered.
  bool all_released() const {
    std::vector<std::string> opened, destroyed;
    for (const auto& l : lines_starting("opened ")) opened.push_back(l.substr(7));
    for (const auto& l : lines_starting("nvEncDestroyEncoder ")) destroyed.push_back(l.substr(20));
    return count("cuCtxCreate") == count("cuCtxDestroy") && opened == destroyed &&
           count("leaked ") == 0;
  }

 private:
  testing::TempDir dir_;
};

// 1920 x 1080 at 60 fps, 20 Mbit/s, a VBV of one frame, four slices.
inline EncoderConfig config_1080p() {
  EncoderConfig c;
  c.width = 1920;
  c.height = 1080;
  c.fps = 60;
  c.bitrate_bps = 20'000'000;
  c.vbv_frames = 1.0f;
  c.slices = 4;
  return c;
}

inline std::filesystem::path runtime_file(std::string_view variant) {
  return std::filesystem::path(ZV_EMU_RUNTIMES_DIR) / variant / "libnvidia-encode.so.1";
}

}  // namespace zv::codec::emu
