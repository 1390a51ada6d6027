#pragma once
// What the service's pacing thread logs per statistics window: the three-valued verdict of
// the input-window checks and the long-term-reference statistics line.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::host::service {

// The verdict words are upper case, as the check lines print them; the enumerators are not,
// since <netdb.h> defines NO_DATA as a macro.
enum class CheckVerdict : std::uint8_t { Pass = 0, Fail = 1, NoData = 2 };
inline constexpr std::array<std::string_view, 3> kCheckVerdictNames{"PASS", "FAIL", "NO_DATA"};
constexpr std::string_view name_of(CheckVerdict v) noexcept {
  return proto::enum_name(v, kCheckVerdictNames);
}
inline proto::diag::Value to_diag(CheckVerdict v) {
  return proto::diag::unit(name_of(v));
}

// Long-term-reference counters of one 2-second window.
struct LtrWindowStats {
  std::uint64_t ltr_marks_total = 0;
  std::uint64_t encode_ltr_ack_total = 0;
  std::uint64_t ltr_ack_stale_total = 0;
  std::uint64_t encode_ltr_miss_total = 0;
  std::uint64_t recovery_p_frames_total = 0;
  std::uint64_t ltr_slots_acked = 0;
  std::uint64_t ack_latency_us = 0;       // the window's acknowledgement latency
  std::uint64_t ack_latency_samples = 0;  // 0: no acknowledgement in the window
};

// "LTR: окно 2 с | ltr_marks_total=… ltr_ack_latency_ms=12.3" (or "=-" without samples).
std::string ltr_stats_line(const LtrWindowStats& s);

}  // namespace zv::host::service
