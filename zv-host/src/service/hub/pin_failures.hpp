#pragma once
// The bookkeeping behind the alerts about wrong PINs: every viewer session of the process
// reports its failed attempts here, and this decides which of them become a warning in the
// service log and which a `PinAttemptsFailed` event, so that neither floods. It decides only;
// the attempt limiter of the viewer sessions decides lockouts (the `locked` failures).
//
//   - all addresses: failures counted in a window of 300 s; from 10 on, one warning (with an
//     event) per 60 s at most;
//   - a lockout: one warning per address per 60 s, for up to 64 recently warned addresses,
//     and one lockout event per 5 s in all;
//   - a failure the caller wants reported: one event per second at most.
//
// Instants are monotonic nanoseconds given by the caller. A stored instant after the one
// given (a clock that stepped back) counts as recent, so no age is ever negative.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include "zv/control/reply.hpp"
#include "zv/session/ip_address.hpp"

namespace zv::host::service {

// Hashes addresses with a key drawn once per process, so that the addresses a remote peer
// picks cannot be aimed at one bucket.
struct KeyedAddressHash {
  std::size_t operator()(const session::IpAddress& a) const noexcept;
};

struct PinFailureDecision {
  bool lockout_warning = false;
  bool all_addresses_warning = false;
  std::optional<zv::control::PinAttemptsFailed> event;
  std::uint32_t failed = 0;  // the all-addresses count after this failure
};

class PinFailureReport {
 public:
  static constexpr std::uint64_t kAllWindowNs = 300'000'000'000;
  static constexpr std::uint32_t kAllWarningThreshold = 10;
  static constexpr std::uint64_t kWarningEveryNs = 60'000'000'000;
  static constexpr std::uint64_t kLockEventEveryNs = 5'000'000'000;
  static constexpr std::uint64_t kReportEveryNs = 1'000'000'000;
  static constexpr std::size_t kWarnedAddresses = 64;

  PinFailureDecision note(bool locked, bool report, const session::IpAddress& peer,
                          std::uint64_t now_ns);

  // The all-addresses count after one more failure; it stops at its largest value.
  static constexpr std::uint32_t count_one_more(std::uint32_t n) noexcept {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
  }

  std::size_t warned_addresses() const noexcept { return peer_warnings_.size(); }
  bool warned(const session::IpAddress& peer) const { return peer_warnings_.contains(peer); }

 private:
  void make_room(std::uint64_t now_ns);

  std::optional<std::uint64_t> all_window_start_;
  std::uint32_t all_window_count_ = 0;
  std::optional<std::uint64_t> last_event_;
  std::optional<std::uint64_t> last_lock_event_;
  std::optional<std::uint64_t> last_all_warning_;
  std::unordered_map<session::IpAddress, std::uint64_t, KeyedAddressHash> peer_warnings_;
};

}  // namespace zv::host::service
