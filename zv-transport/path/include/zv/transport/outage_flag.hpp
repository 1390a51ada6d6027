#pragma once
// The process-wide flag of the simulated network outage (a test hook): while it is set,
// the path layer puts nothing on the wire and discards what it receives.

#include <atomic>

namespace zv::transport {

inline std::atomic<bool>& outage_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
inline bool outage_active() {
  return outage_flag().load(std::memory_order_relaxed);
}

}  // namespace zv::transport
