#pragma once
// The session epoch: one instant of the host's monotonic clock (nanoseconds since the
// process's clock origin) that anchors a session's relative times. The host announces it
// in SessionConfig; its senders state times as 32-bit microseconds since it, which wrap
// after 2^32 us (about 71 min 35 s). A test switch moves every epoch back so that the wrap
// comes sooner.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zv::session {

// Shared by the session's control I/O (writer) and its senders (readers). Holds 0 until
// the host's SessionConfig leaves, then that message's epoch.
class SessionEpoch {
 public:
  std::uint64_t load() const noexcept { return epoch_ns_.load(std::memory_order_relaxed); }
  void store(std::uint64_t epoch_ns) noexcept {
    epoch_ns_.store(epoch_ns, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> epoch_ns_{0};
};

using SharedSessionEpoch = std::shared_ptr<SessionEpoch>;

inline SharedSessionEpoch new_session_epoch() {
  return std::make_shared<SessionEpoch>();
}

// Microseconds of `t_ns` since the epoch in 32 bits (wrapping); 0 for a time before it.
constexpr std::uint32_t relative_us(std::uint64_t t_ns, std::uint64_t epoch_ns) noexcept {
  if (t_ns < epoch_ns) return 0;
  return static_cast<std::uint32_t>((t_ns - epoch_ns) / 1000);
}

// The environment variable and the largest accepted value in seconds (the largest whole
// number of seconds below 2^32 us).
inline constexpr std::string_view kEpochBackVariable = "ZV_TEST_EPOCH_BACK_S";
inline constexpr std::uint64_t kEpochBackMaxS = 4294;
// 2^32 microseconds in nanoseconds.
inline constexpr std::uint64_t kRelativeWrapNs = 4294967296000;

// The back-shift in nanoseconds for a value of the variable (nothing: not set, or not valid
// UTF-8). An invalid value is logged and gives 0; a valid one is logged with its seconds.
std::uint64_t epoch_back_from_text(std::optional<std::string_view> raw);

// The process's back-shift, read from the environment once (at the first call).
std::uint64_t epoch_back_from_env();

// The epoch to announce for `epoch_ns` under `shift_ns`: unchanged for no shift; otherwise
// moved back by at most the shift, never to 0, with a record of the time left until the wrap.
std::uint64_t apply_epoch_back(std::uint64_t epoch_ns, std::uint64_t shift_ns);

// The same under the process's back-shift.
std::uint64_t apply_epoch_back(std::uint64_t epoch_ns);

}  // namespace zv::session
