// The elevated helper's platform against the real service: zv-host --service under
// zv-service-manager on the machine's own run folder /run/zv (MachineServiceTable). While it
// is stopped, the PIN goes in by zv-host --set-pin; while it runs, the configuration is read,
// changed and the PIN set over the control pipe at t2; a stop between a read and an apply
// makes the apply a conflict. A probe viewer shows which PIN the service lets in, the one set
// while it was stopped and then the one set over the pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/host_admin/admin_platform.hpp"
#include "e2e_viewer.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"

namespace e2e_corvane_host_admin {
namespace {

namespace fs = std::filesystem;
namespace ha = corvane::host_admin;
namespace ss = zv::platform::service_state;
using namespace std::chrono_literals;

// How a probe viewer with `pin` ends its short session with the service on `port` (-1: it
// had to be killed).
int viewer_with_pin(std::uint16_t port, const std::string& pin) {
  zv::testing::ProbeChild viewer(
      kE2eViewer,
      {"--connect", "127.0.0.1:" + std::to_string(port), "--seconds", "2", "--no-audio"},
      {"ZV_CLIENT_PIN=" + pin});
  return viewer.finish(60s).exit.value_or(-1);
}

TEST(HostAdminService, ConfigurationAndPinReachTheRunningServiceOverT2) {
  ZV_REQUIRE_VIEWER();
  zv::testing::MachineServiceTable machine;
  if (!machine.ready()) GTEST_SKIP() << machine.skip_reason();
  ASSERT_TRUE(machine.start_manager(ZV_SERVICE_MANAGER_BIN, {"ZV_NAT_PORT_MAPPING=false"}))
      << machine.story();
  const std::uint16_t port = zv::testing::free_udp_port();
  ASSERT_TRUE(machine.install(ZV_HOST_BIN, port)) << machine.story();
  constexpr int kFailure = static_cast<int>(zv::testing::ProbeExit::Failure);
  constexpr int kRefused = static_cast<int>(zv::testing::ProbeExit::PinRefused);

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
  // The PIN written while the service was stopped is the one it lets a viewer in with (past
  // the PIN; with no desktop session served the host then closes for want of a common codec).
  const auto let_in = [&](const std::string& pin) {
    const int exit = viewer_with_pin(port, pin);
    return exit != kRefused && exit != -1 && exit != kFailure;
  };
  EXPECT_TRUE(let_in("482913")) << machine.story();
  EXPECT_EQ(viewer_with_pin(port, "111111"), kRefused) << machine.story();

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
  // Over the pipe the running service takes the new PIN at once; the old one is refused.
  EXPECT_TRUE(let_in("135790")) << machine.story();
  EXPECT_EQ(viewer_with_pin(port, "482913"), kRefused) << machine.story();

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
