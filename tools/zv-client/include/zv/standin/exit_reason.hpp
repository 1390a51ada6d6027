#pragma once
// How a session's end becomes the viewer's exit status and its last standard-error line,
// the way the desktop application reads them: 0 the viewer left (or the host said goodbye),
// 11 the PIN was refused, 13 no connection or the host's user disconnected or the host asked
// for a weak PIN protection, 16 too many attempts from this address, 1 everything else.
#include <string>

#include "zv/probe/hooks.hpp"

namespace zv::standin {

// The statuses the desktop application tells apart.
namespace exit_code {
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNeedsConfirmation = 10;  // a host key the user has not accepted yet
inline constexpr int kBadPin = 11;
inline constexpr int kHostOffline = 12;
inline constexpr int kNetwork = 13;
inline constexpr int kFingerprintChanged = 14;
inline constexpr int kServerUnreachable = 15;
inline constexpr int kRateLimited = 16;
}  // namespace exit_code

struct ExitReason {
  int code = exit_code::kOk;
  std::string error;  // the "Error: …" line; empty for none
  friend bool operator==(const ExitReason&, const ExitReason&) = default;
};

// `weak_pin`: the host's challenge asked for costs below the viewer's floor (no PIN proof
// was sent).
ExitReason exit_reason(const probe::SessionEnd& end, bool weak_pin);

// "Error: Слишком частые подключения с этого адреса. Подождите N с и повторите." with N the
// wait rounded up to whole seconds (without the wait when it is unknown).
std::string rate_limited_line(std::uint32_t retry_after_ms);

// The floor of a PIN challenge's costs (Argon2id memory in KiB, passes).
inline constexpr std::uint32_t kMinPinMemoryKib = 19456;
inline constexpr std::uint32_t kMinPinPasses = 2;

}  // namespace zv::standin
