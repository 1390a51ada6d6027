#pragma once
// A clock for the hub's tests that moves only when the test moves it: monotonic nanoseconds
// and, in step with them, Unix seconds.
#include <chrono>
#include <cstdint>
#include <memory>

#include "service/hub/session_registry.hpp"

namespace zv::host::service::testing {

struct ManualClock {
  static constexpr std::uint64_t kStartMonoNs = 1'000'000'000;
  static constexpr std::uint64_t kStartUnix = 1'700'000'000;
  std::shared_ptr<std::uint64_t> mono = std::make_shared<std::uint64_t>(kStartMonoNs);

  RegistryClock clock() const {
    return RegistryClock{
        [m = mono] { return *m; },
        [m = mono] {
          return *m >= kStartMonoNs ? kStartUnix + (*m - kStartMonoNs) / 1'000'000'000 : kStartUnix;
        }};
  }
  void advance(std::chrono::milliseconds d) {
    *mono += static_cast<std::uint64_t>(d.count()) * 1'000'000;
  }
  void set_back(std::chrono::milliseconds d) {
    *mono -= static_cast<std::uint64_t>(d.count()) * 1'000'000;
  }
};

}  // namespace zv::host::service::testing
