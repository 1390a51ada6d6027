#pragma once
// Long-term-reference bookkeeping of one encoder stage.
//
// Two LTR slots let the encoder repair a picture after a loss with one P frame that refers to
// a frame the viewer has acknowledged, instead of a key frame. This state decides, frame by
// frame, whether the frame is stored in a slot (`mark`), whether it refers to an acknowledged
// slot (`use_ref`), and when only an IDR will do. It never talks to the encoder: every
// operation returns a plan, a result or a verdict, and the stage turns them into encoder
// parameters or a key-frame request.
//
//   LtrPlan plan = ltr.plan_frame(frame_id, is_idr, is_repeat, now);
//   ... encode with plan.use_ref / plan.mark ...
//   ltr.on_encoded(frame_id, was_idr, encoder_marked, encoder_slot, now);   // or rollback()
//
// Frame ids wrap: a is at or after b when the signed 32-bit difference a - b is not negative.
// Every operation is constant time over the two slots and allocates nothing. The state
// belongs to the encode thread and has no lock; only the acknowledgement-latency histogram
// has its own, for readers of the statistics.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ltr_types.hpp"
#include "zv/metrics/latency_histogram.hpp"

namespace zv::host::agent {

// "Recover", "Duplicate", ...; "None" or "Some(Recover)" as logs write an optional verdict.
std::string_view name_of(LtrVerdict v) noexcept;
std::string verdict_text(std::optional<LtrVerdict> v);

enum class LtrSlotState : std::uint32_t { Empty = 0, Marked = 1, Acked = 2 };

struct LtrSlotInfo {
  LtrSlotState state = LtrSlotState::Empty;
  std::uint32_t frame_id = 0;
  // Marking time while Marked, acknowledgement time once Acked.
  std::uint64_t time_ns = 0;
  bool operator==(const LtrSlotInfo&) const = default;
};

// The recovery frame in flight.
struct LtrRecovery {
  enum class Kind : std::uint32_t { Idr = 0, Ltr = 1 };
  Kind kind = Kind::Idr;
  std::uint32_t from_frame = 0;  // Ltr: the first frame the viewer was missing
  std::uint64_t sent_at_ns = 0;
  std::uint32_t frame_id = 0;
  std::uint8_t origin = 0;  // 0 request or refused frame, 1 returning feedback or resume
  std::uint8_t attempt = 0xFF;
  bool operator==(const LtrRecovery&) const = default;
};

struct LtrPlan {
  std::uint32_t use_ref = 0;  // 1: a P frame that refers to `ref_slot`
  std::uint8_t ref_slot = 0;
  std::uint32_t ref_frame = 0;
  bool mark = false;  // store this frame in `mark_slot`
  std::uint8_t mark_slot = 0;
  bool idr = false;  // recovery impossible: encode this frame as an IDR
  bool planned = false;
  bool operator==(const LtrPlan&) const = default;
};

class LtrState {
 public:
  // Everything that a planned frame may change and `rollback` restores.
  struct Core {
    std::optional<std::uint32_t> max_gap;  // from the encoder back end; none: no limit
    std::optional<std::uint32_t> last_frame;
    std::array<LtrSlotInfo, 2> slots{};
    std::optional<LtrRecovery> recovery;
    std::uint32_t frames_since_mark = 0;
    std::uint32_t frames_since_idr = 0;
    bool pending = false;
    std::uint32_t pending_lost = 0;
    std::uint32_t pending_good = 0;
    std::uint8_t pending_origin = 0;
    std::uint8_t pending_attempt = 0;
    bool idr_forced = false;
    std::uint64_t ltr_marks_total = 0;
    std::uint64_t encode_ltr_ack_total = 0;
    std::uint64_t ltr_ack_stale_total = 0;
    std::uint64_t encode_ltr_miss_total = 0;
    std::uint64_t recovery_p_frames_total = 0;
    std::uint64_t idr_no_acked_total = 0;
    std::uint64_t idr_poc_gap_total = 0;
    bool operator==(const Core&) const = default;
  };

  LtrState() = default;
  LtrState(const LtrState&) = delete;
  LtrState& operator=(const LtrState&) = delete;

  // The two gates the stage keeps: the slot count in use (2 when the encoder offers two
  // slots, else 0) and whether LTR is on for the viewer session. Either off makes planning
  // return empty plans, recoveries no verdict and acknowledgements nothing.
  std::uint8_t ltr_slots = 0;
  bool ltr_enabled = true;
  bool on() const noexcept { return ltr_slots != 0 && ltr_enabled; }

  void set_max_gap(std::optional<std::uint32_t> gap) noexcept { core_.max_gap = gap; }
  void set_rtt_ns(std::uint64_t rtt_ns) noexcept { rtt_ns_ = rtt_ns; }
  std::uint64_t rtt_ns() const noexcept { return rtt_ns_; }

  // Before each encoder submission. `is_idr`: the stage encodes this frame as an IDR anyway;
  // `is_repeat`: the frame encodes the previous picture again.
  LtrPlan plan_frame(std::uint32_t frame_id, bool is_idr, bool is_repeat, std::uint64_t now_ns);
  // After the encoder produced the frame: its picture type and what it reports it stored
  // (slot 255 when it names none).
  LtrEncodeResult on_encoded(std::uint32_t frame_id, bool was_idr, bool marked,
                             std::uint8_t marked_slot, std::uint64_t now_ns);
  // The planned frame never reached `on_encoded` (dropped, or its encoder session lost).
  void rollback() noexcept;

  // The viewer holds `frame_id` in `slot`: the time since the frame was marked, or none.
  std::optional<std::uint64_t> on_ack(std::uint8_t slot, std::uint32_t frame_id,
                                      std::uint64_t now_ns);
  // The viewer no longer holds that frame.
  void invalidate(std::uint8_t slot, std::uint32_t frame_id) noexcept;
  // The viewer lost `lost`, decoded `last_good` correctly, and asks on its attempt `attempt`.
  std::optional<LtrVerdict> request_recovery(std::uint32_t lost, std::uint32_t last_good,
                                             std::uint8_t attempt, std::uint64_t now_ns);
  // The viewer's feedback came back after `outage_ns` without it.
  std::optional<LtrVerdict> feedback(std::uint64_t outage_ns, std::uint64_t now_ns);
  // Video is shown again after a pause.
  std::optional<LtrVerdict> on_resume();
  // The viewer refused `frame_id`.
  std::optional<LtrVerdict> on_loss(std::uint32_t frame_id);

  // A new viewer session or LTR setting: everything but `max_gap`, the round-trip time, the
  // totals and the latency histogram.
  void reset() noexcept;
  // The encoder was rebuilt: the references it held and the frame being planned are gone (a
  // pending recovery stays and is met by the new encoder's first frame, an IDR).
  void forget_slots() noexcept;
  // The stage requested an IDR: no recovery frame, and none is planned until the IDR is out.
  void force_idr() noexcept;

  bool pending() const noexcept { return core_.pending; }
  bool idr_forced() const noexcept { return core_.idr_forced; }
  const LtrEncodeResult& result() const noexcept { return result_; }
  const LtrPlan& plan() const noexcept { return plan_; }
  const Core& core() const noexcept { return core_; }
  LtrStats stats() const;

 private:
  bool some_acked() const noexcept;
  // The slot of the newest acknowledged frame; call only when some slot is Acked.
  std::uint8_t newest_acked() const noexcept;
  bool gap_too_far(std::uint32_t good, std::uint32_t next) const noexcept;
  void drop_marked(std::uint8_t slot) noexcept;
  void drop_marked_from(std::uint32_t lost) noexcept;
  std::optional<std::uint8_t> try_mark(std::uint32_t frame_id, std::uint64_t now_ns);
  LtrPlan apply_recovery(std::uint32_t frame_id, std::uint64_t now_ns);
  void start_pending(std::uint32_t lost, std::uint32_t good, std::uint8_t origin,
                     std::uint8_t attempt) noexcept;
  void log_duplicate(std::uint32_t lost, std::uint32_t last_good, std::uint8_t attempt);

  Core core_;
  std::optional<Core> saved_;
  LtrPlan plan_;
  LtrEncodeResult result_;
  std::optional<std::uint32_t> duplicate_logged_;
  std::uint64_t rtt_ns_ = 0;
  struct AckTrack {
    std::uint32_t frame_id = 0;
    std::uint64_t at_ns = 0;
  };
  std::array<std::optional<AckTrack>, 2> ack_track_{};
  // Fed with microseconds, so each 1-µs bucket of the histogram holds one millisecond.
  metrics::LatencyHistogram ack_latency_;
};

// Wrapping frame-id order.
constexpr bool frame_at_or_after(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) >= 0;
}
constexpr bool frame_later(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) > 0;
}

}  // namespace zv::host::agent
