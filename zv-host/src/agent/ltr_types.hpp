#pragma once
// The values by which the long-term-reference bookkeeping of a stage answers: recovery
// verdicts, what the last encoded frame did with its references, and the statistics record.
// The bookkeeping itself (`LtrState`) builds on these; stages without long-term references
// answer with no verdict and zero records.
#include <cstdint>
#include <optional>

namespace zv::host::agent {

// The answer of a recovery operation. An absent verdict (LTR unsupported or off for the
// session) travels as the byte 255.
enum class LtrVerdict : std::uint8_t {
  Recover = 0,     // a P frame from an acknowledged slot comes with the next planned frame
  Duplicate = 1,   // nothing now: duplicate, too early, or a recovery already pending
  Absorbed = 2,    // an IDR is already forced or on its way
  NeedIdr = 3,     // no acknowledged slot: the stage requests an IDR
  NeedIdrGap = 4,  // the reference would span too many frames: the stage requests an IDR
};
inline constexpr std::uint8_t kNoVerdict = 255;

constexpr std::uint8_t verdict_byte(std::optional<LtrVerdict> v) noexcept {
  return v ? static_cast<std::uint8_t>(*v) : kNoVerdict;
}

// What the encoder did with long-term references for the last encoded frame.
struct LtrEncodeResult {
  std::uint32_t use_ref = 0;    // 1: predicted from the LTR slot `ref_slot`
  std::uint8_t ref_slot = 0;    // 0 or 1
  std::uint32_t ref_frame = 0;  // the frame held in that slot
  bool marked = false;          // the frame was stored in slot `marked_slot`
  std::uint8_t marked_slot = 0;
  bool operator==(const LtrEncodeResult&) const = default;
};

// The acknowledgement-latency summary, in the histogram's order.
struct LtrAckLatency {
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t max = 0;
  std::uint64_t count = 0;
  bool operator==(const LtrAckLatency&) const = default;
};

// The stage's LTR statistics: thirteen counters, the first two of which the encode loop turns
// into its IDR counters.
struct LtrStats {
  std::uint64_t idr_no_acked_total = 0;
  std::uint64_t idr_poc_gap_total = 0;
  std::uint64_t ltr_marks_total = 0;
  std::uint64_t encode_ltr_ack_total = 0;
  std::uint64_t ltr_ack_stale_total = 0;
  std::uint64_t encode_ltr_miss_total = 0;
  std::uint64_t recovery_p_frames_total = 0;
  std::uint64_t ltr_slots_acked = 0;  // slots in state Acked, 0 to 2
  LtrAckLatency ltr_ack_latency_ms;   // milliseconds per histogram bucket
  bool operator==(const LtrStats&) const = default;
};

}  // namespace zv::host::agent
