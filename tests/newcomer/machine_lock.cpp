// The newcomer tests start app-mode hosts and services, of which a machine runs one at a time
// (the app-host's instance lock, the service folder /run/zv). Within one ctest run their
// resource lock keeps them apart; each test also holds the machine-service lock file for its
// whole run, as the other programs' tests that start such hosts do, so that two runs on one
// machine (two builds, two checkouts) take turns instead of refusing each other's hosts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "zv/platform/file_lock.hpp"
#include "zv/testing/machine_service.hpp"

namespace {

class MachineLock final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;  // /run/lock is root's: such a run starts none of those hosts
    if (auto lock = zv::platform::FileLock::acquire(zv::testing::kMachineServiceLock))
      lock_.emplace(std::move(*lock));
  }
  void TearDown() override { lock_.reset(); }

 private:
  std::optional<zv::platform::FileLock> lock_;
};

[[maybe_unused]] ::testing::Environment* const machine_lock =
    ::testing::AddGlobalTestEnvironment(new MachineLock);

}  // namespace
