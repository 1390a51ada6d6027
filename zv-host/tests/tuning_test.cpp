#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/tuning.hpp"

namespace zv::host {
namespace {

// Restores one environment variable when it goes out of scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(ProcessTuning, DpiAwarenessIsSetOnce) {
  const bool first = set_dpi_awareness();
  EXPECT_FALSE(set_dpi_awareness());  // already set: false, nothing logged
  (void)first;
}

TEST(ProcessTuning, TimerGuardIsActive) {
  const auto g = raise_timer_resolution();
  EXPECT_TRUE(g.active());
  EXPECT_EQ(g.opt_out(), TimerResolutionGuard::OptOut::Accepted);
}

TEST(ProcessTuning, DataDirectoryOrder) {
  {
    EnvVar data("ZV_DATA_DIR", "/srv/zv-data");
    EXPECT_EQ(data_dir_env(), "/srv/zv-data");
  }
  {
    EnvVar data("ZV_DATA_DIR", "");  // empty counts as unset
    EnvVar xdg("XDG_DATA_HOME", "/home/u/.local/share");
    EXPECT_EQ(data_dir_env(), "/home/u/.local/share/zv");
  }
  {
    EnvVar data("ZV_DATA_DIR", nullptr);
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(data_dir_env(), std::filesystem::path("./zv-data"));
  }
  // Once the process directory is set, the environment is not consulted at all.
  set_process_data_dir("/var/lib/zv");
  EnvVar data("ZV_DATA_DIR", "/elsewhere");
  EXPECT_EQ(data_dir_env(), "/var/lib/zv");
}

}  // namespace
}  // namespace zv::host
