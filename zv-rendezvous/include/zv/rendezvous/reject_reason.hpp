#pragma once
// Why the rendezvous server refused a request: the 32-bit code of its Reject answer.
#include <array>
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::rendezvous {

enum class RejectReason : std::uint32_t {
  Offline = 0,
  NotFoundOrOffline = 1,
  RateLimited = 2,
  Banned = 3,
  PeerDeclined = 4,
  PowRequired = 5,
  ClockSkew = 6,
  Version = 7,
  BadSignature = 8,
  Replay = 9,
  BadRequest = 10,
  NoRelay = 11,
};

inline constexpr std::array<std::string_view, 12> kRejectReasonNames{
    "Offline",   "NotFoundOrOffline", "RateLimited",  "Banned", "PeerDeclined", "PowRequired",
    "ClockSkew", "Version",           "BadSignature", "Replay", "BadRequest",   "NoRelay"};

constexpr std::string_view name_of(RejectReason r) noexcept {
  return proto::enum_name(r, kRejectReasonNames);
}
inline proto::diag::Value to_diag(RejectReason r) {
  return proto::diag::unit(name_of(r));
}

// The reason for a received code; a code the server may add later reads as
// `NotFoundOrOffline`.
constexpr RejectReason reject_reason_from_code(std::uint32_t code) noexcept {
  if (code < kRejectReasonNames.size()) return static_cast<RejectReason>(code);
  return RejectReason::NotFoundOrOffline;
}

}  // namespace zv::rendezvous
