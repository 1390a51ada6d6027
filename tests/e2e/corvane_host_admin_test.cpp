// The elevated helper's platform against the real service: zv-host --service under
// zv-service-manager on the machine's own run folder /run/zv (MachineServiceTable). While it
// is stopped, the PIN goes in by zv-host --set-pin; while it runs, the configuration is read,
// changed and the PIN set over the control pipe at t2; a stop between a read and an apply
// makes the apply a conflict.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/host_admin/admin_platform.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/shared.hpp"

namespace e2e_corvane_host_admin {
namespace {

namespace fs = std::filesystem;
namespace ha = corvane::host_admin;
namespace ss = zv::platform::service_state;
using namespace std::chrono_literals;

TEST(HostAdminService, ConfigurationAndPinReachTheRunningServiceOverT2) {
  zv::testing::MachineServiceTable machine;
  if (!machine.ready()) GTEST_SKIP() << machine.skip_reason();
  ASSERT_TRUE(machine.start_manager(ZV_SERVICE_MANAGER_BIN, {"ZV_NAT_PORT_MAPPING=false"}))
      << machine.story();
  ASSERT_TRUE(machine.install(ZV_HOST_BIN, zv::testing::free_udp_port())) << machine.story();

  // The helper's own zv-host, in a folder of root's.
  zv::testing::TempDir dir;
  const fs::path binaries = dir / "binaries";
  fs::create_directory(binaries);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(binaries.c_str(), 0755);
  fs::copy_file(ZV_HOST_BIN, binaries / "zv-host");
  ::chmod((binaries / "zv-host").c_str(), 0755);
  ha::LinuxAdminPlatform platform({.host_exe = binaries / "zv-host",
                                   .program_data_dir = machine.data(),
                                   .run_dir = machine.run_dir()},
                                  zv::platform::file_service_manager(machine.run_dir()));

  auto pinned = platform.set_pin("482913");
  ASSERT_TRUE(pinned) << pinned.error();
  ASSERT_TRUE(platform.read_pin_state().value());
  ASSERT_TRUE(platform.start_service());
  ASSERT_TRUE(machine.state_is(ss::kRunning, 40s)) << machine.story();

  auto values = platform.read_service_config({"video.fps", "audio.enabled"});
  ASSERT_TRUE(values) << values.error() << "\n" << machine.story();
  EXPECT_TRUE(values->at("video.fps").has_value());
  EXPECT_TRUE(values->at("audio.enabled").has_value());
  {
    std::lock_guard lock(platform.config_revision()->lock);
    ASSERT_TRUE(platform.config_revision()->value.has_value()) << "the service's revision is kept";
  }
  auto applied = platform.apply_config({{"video.fps", 24}}, {});
  ASSERT_TRUE(applied) << applied.error() << "\n" << machine.story();
  EXPECT_NE(zv::testing::read_file(machine.data() / "config.toml").find("fps = 24"),
            std::string::npos);
  EXPECT_EQ(platform.read_service_config({"video.fps"})->at("video.fps"), "24");

  auto over_pipe = platform.set_pin("135790");
  EXPECT_TRUE(over_pipe) << over_pipe.error();

  // Read while it runs, then it stops: the change is refused and nothing is written.
  ASSERT_TRUE(platform.read_service_config({"video.fps"}));
  ASSERT_TRUE(platform.stop_service());
  ASSERT_TRUE(machine.state_is(ss::kStopped, 40s)) << machine.story();
  const std::string before = zv::testing::read_file(machine.data() / "config.toml");
  EXPECT_EQ(platform.apply_config({{"video.fps", 30}}, {}).error(), "conflict");
  EXPECT_EQ(zv::testing::read_file(machine.data() / "config.toml"), before);
}

}  // namespace
}  // namespace e2e_corvane_host_admin
