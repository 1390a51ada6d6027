/*
 * Tracks two long-term reference slots and decides whether a frame is marked into a slot,
 * predicted from an acknowledged one, or made an IDR. A mark becomes usable for recovery only once
 * `on_ack` confirms its slot and frame number. Loss reports, missing feedback and resumes merely
 * record a pending recovery or a forced IDR; the next `plan_frame` carries the recovery out.
 * Planning changes `core_` ahead of the encoder, so each plan must be followed by `on_encoded`,
 * which settles it, or by `rollback`, which restores the copy in `saved_`.
 */
#include "agent/ltr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kLtrTarget = "zv_host::agent::ltr";
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kMarkStaleFloorNs = 300 * kMs;
constexpr std::uint64_t kFeedbackSlackNs = 30 * kMs;
constexpr std::uint64_t kIdrAbsorbNs = 500 * kMs;
// Also serves as a value: setting the counter to it lets the next frame mark without a further
// wait.
constexpr std::uint32_t kMinFramesSinceMark = 4;
constexpr std::uint32_t kMinFramesSinceIdr = 8;

using app::log::field;

// A clock that went backwards counts as no time at all.
constexpr std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) noexcept {
  return now >= then ? now - then : 0;
}

constexpr std::uint32_t sat_inc(std::uint32_t v) noexcept {
  // Wrapping to 0 would make an old mark look fresh and block new ones.
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

constexpr std::uint64_t dec_floor0(std::uint64_t v) noexcept {
  return v == 0 ? 0 : v - 1;
}

std::string optional_frame(std::optional<std::uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string_view name_of(LtrVerdict v) noexcept {
  switch (v) {
    case LtrVerdict::Recover:
      return "Recover";
    case LtrVerdict::Duplicate:
      return "Duplicate";
    case LtrVerdict::Absorbed:
      return "Absorbed";
    case LtrVerdict::NeedIdr:
      return "NeedIdr";
    case LtrVerdict::NeedIdrGap:
      return "NeedIdrGap";
  }
  return "?";
}

std::string verdict_text(std::optional<LtrVerdict> v) {
  return v ? fmt::format("Some({})", name_of(*v)) : std::string("None");
}

bool LtrState::some_acked() const noexcept {
  return core_.slots[0].state == LtrSlotState::Acked || core_.slots[1].state == LtrSlotState::Acked;
}

// Call only when `some_acked` is true: with no acknowledged slot it still answers 0.
std::uint8_t LtrState::newest_acked() const noexcept {
  const auto& s = core_.slots;
  const bool a0 = s[0].state == LtrSlotState::Acked;
  const bool a1 = s[1].state == LtrSlotState::Acked;
  if (a0 && a1) return frame_later(s[1].frame_id, s[0].frame_id) ? 1 : 0;
  return a1 ? 1 : 0;
}

bool LtrState::gap_too_far(std::uint32_t good, std::uint32_t next) const noexcept {
  if (!core_.max_gap) return false;
  // The signed difference survives a wrap of the frame number: from 0xFFFFFFFE to 3 the distance
  // is 5.
  const auto distance = static_cast<std::int32_t>(next - good);
  if (distance <= 0) return true;
  // With a limit of 16 and a good frame 100, frame 117 may still refer to it and frame 118 may
  // not.
  return static_cast<std::uint64_t>(distance) > std::uint64_t{*core_.max_gap} + 1;
}

void LtrState::drop_marked(std::uint8_t slot) noexcept {
  core_.slots[slot].state = LtrSlotState::Empty;
  // Raising the counter lets a following frame take over the lost mark at once, as far as the
  // spacing after an IDR allows.
  core_.frames_since_mark = std::max(core_.frames_since_mark, kMinFramesSinceMark);
}

// A mark made at or after the loss may itself be missing or damaged, so it must not become a
// reference. With frame 105 lost, a mark at 107 goes and one at 103 stays; acknowledged slots are
// not touched.
void LtrState::drop_marked_from(std::uint32_t lost) noexcept {
  for (std::uint8_t i = 0; i < 2; ++i) {
    const auto& s = core_.slots[i];
    if (s.state == LtrSlotState::Marked && frame_at_or_after(s.frame_id, lost)) drop_marked(i);
  }
}

std::optional<std::uint8_t> LtrState::try_mark(std::uint32_t frame_id, std::uint64_t now_ns) {
  auto& c = core_;
  // Right after an IDR this holds marks back for several frames, and a forced IDR stops them
  // because it will replace both slots anyway.
  if (c.idr_forced || c.frames_since_mark < kMinFramesSinceMark ||
      c.frames_since_idr < kMinFramesSinceIdr)
    return std::nullopt;
  // An unanswered mark gets three round trips, but at least 300 ms: an RTT of 50 ms gives 300 ms,
  // one of 200 ms gives 600 ms.
  const std::uint64_t stale_after = std::max(sat_mul(rtt_ns_, 3), kMarkStaleFloorNs);
  std::uint8_t candidate = 0;
  const bool m0 = c.slots[0].state == LtrSlotState::Marked;
  const bool m1 = c.slots[1].state == LtrSlotState::Marked;
  if (m0 || m1) {
    // While a mark is outstanding, only a marked slot may be overwritten, so an acknowledged one
    // stays available for recovery.
    candidate = m1 ? 1 : 0;
    if (elapsed(now_ns, c.slots[candidate].time_ns) < stale_after) return std::nullopt;
  } else {
    if (!some_acked()) return std::nullopt;
    // The slot that is not the newest acknowledged is taken; overwriting the newest would throw
    // away the best recovery reference.
    candidate = newest_acked() == 1 ? 0 : 1;
  }
  auto& slot = c.slots[candidate];
  // The old mark is replaced without ever having been acknowledged, which counts as a miss.
  if (slot.state == LtrSlotState::Marked) ++c.encode_ltr_miss_total;
  slot = {LtrSlotState::Marked, frame_id, now_ns};
  c.frames_since_mark = 0;
  ++c.ltr_marks_total;
  return candidate;
}

LtrPlan LtrState::apply_recovery(std::uint32_t frame_id, std::uint64_t now_ns) {
  auto& c = core_;
  c.last_frame = frame_id;
  c.frames_since_mark = sat_inc(c.frames_since_mark);
  c.frames_since_idr = sat_inc(c.frames_since_idr);
  LtrPlan plan;
  if (c.pending) {
    // Cleared whatever the outcome; if the sink does not receive the frame, `rollback` brings the
    // request back.
    c.pending = false;
    // Tested here as well as at the request, because frames may have been encoded since, and
    // `on_loss` makes no such test.
    if (gap_too_far(c.pending_good, frame_id)) {
      ZV_INFO(kLtrTarget, "LTR: разрыв больше предела POC — IDR вместо восстановления",
              field("frame_id", frame_id), field("last_good", c.pending_good),
              app::log::display("max_gap", optional_frame(c.max_gap)));
      c.idr_forced = true;
      ++c.idr_poc_gap_total;
      plan.idr = true;
      return plan;
    }
    // The slot that was acknowledged at request time may have been invalidated meanwhile.
    if (some_acked()) {
      const std::uint8_t slot = newest_acked();
      plan.use_ref = 1;
      plan.ref_slot = slot;
      plan.ref_frame = c.slots[slot].frame_id;
      // Remembered so that later requests for the same loss can be recognised as duplicates.
      c.recovery = LtrRecovery{.kind = LtrRecovery::Kind::Ltr,
                               .from_frame = c.pending_lost,
                               .sent_at_ns = now_ns,
                               .frame_id = frame_id,
                               .origin = c.pending_origin,
                               .attempt = c.pending_attempt};
      ++c.recovery_p_frames_total;
    } else {
      c.idr_forced = true;
      ++c.idr_no_acked_total;
      plan.idr = true;
    }
  }
  // A recovery frame may also be marked. The mark cannot hit the slot it refers to, since
  // `try_mark` takes either a marked slot or the one that is not the newest acknowledged.
  if (auto slot = try_mark(frame_id, now_ns)) {
    plan.mark = true;
    plan.mark_slot = *slot;
  }
  return plan;
}

LtrPlan LtrState::plan_frame(std::uint32_t frame_id, bool is_idr, bool is_repeat,
                             std::uint64_t now_ns) {
  plan_ = {};
  saved_.reset();
  if (!on()) return plan_;
  // An IDR plan leaves `core_` alone, so there is nothing to save; `on_encoded` sets the slots
  // once the encoder has really made the IDR.
  if (is_idr) {
    plan_ = {.mark = true, .mark_slot = 0, .planned = true};
    return plan_;
  }
  // A repeated picture is normally planned more sparingly, but a pending recovery makes it carry
  // the recovery like a new frame.
  if (!is_repeat || core_.pending) {
    saved_ = core_;
    plan_ = apply_recovery(frame_id, now_ns);
    plan_.planned = true;
    // The whole plan is replaced, so no reference from the abandoned recovery remains beside the
    // IDR.
    if (plan_.idr) plan_ = {.mark = true, .mark_slot = 0, .idr = true, .planned = true};
    return plan_;
  }
  // A repeat is considered for a mark only if something was encoded after the newest acknowledged
  // frame. If that frame was the last one, a new mark would gain nothing and the plan stays
  // unplanned.
  if (some_acked() && core_.last_frame &&
      frame_later(*core_.last_frame, core_.slots[newest_acked()].frame_id)) {
    saved_ = core_;
    core_.frames_since_mark = sat_inc(core_.frames_since_mark);
    core_.frames_since_idr = sat_inc(core_.frames_since_idr);
    core_.last_frame = frame_id;
    if (auto slot = try_mark(frame_id, now_ns)) {
      plan_.mark = true;
      plan_.mark_slot = *slot;
    }
    plan_.planned = true;
  }
  return plan_;
}

// Settles a plan with what the encoder reports, which overrides what was planned. An IDR that
// nobody planned still resets both slots, and a mark counts only if the encoder names the planned
// slot.
LtrEncodeResult LtrState::on_encoded(std::uint32_t frame_id, bool was_idr, bool marked,
                                     std::uint8_t marked_slot, std::uint64_t now_ns) {
  // From here on the planned state is final and a later `rollback` has nothing to restore.
  saved_.reset();
  const LtrPlan plan = plan_;
  plan_ = {};
  result_ = {};
  if (!on()) return result_;
  auto& c = core_;
  c.last_frame = frame_id;
  if (was_idr) {
    // An IDR makes earlier references unusable for the decoder, acknowledged or not.
    c.slots[1].state = LtrSlotState::Empty;
    c.slots[0] = {LtrSlotState::Marked, frame_id, now_ns};
    c.frames_since_mark = 0;
    c.frames_since_idr = 0;
    c.pending = false;
    c.idr_forced = false;
    // The attempt 0xFF cannot be exceeded by an 8-bit attempt number, so requests for losses up to
    // this IDR are answered as duplicates and not with another key frame.
    c.recovery = LtrRecovery{.kind = LtrRecovery::Kind::Idr,
                             .from_frame = 0,
                             .sent_at_ns = now_ns,
                             .frame_id = frame_id,
                             .origin = 0,
                             .attempt = 0xFF};
    ++c.ltr_marks_total;
    if (marked && marked_slot == 0) {
      result_.marked = true;
      result_.marked_slot = 0;
      ack_track_[0] = AckTrack{frame_id, now_ns};
    } else {
      // The mark was booked above before the encoder's report was checked, so the slot and the
      // count are taken back.
      c.slots[0].state = LtrSlotState::Empty;
      c.ltr_marks_total = dec_floor0(c.ltr_marks_total);
      c.frames_since_mark = kMinFramesSinceMark;
      ZV_WARN(kLtrTarget, "LTR: энкодер не пометил IDR в слот 0", field("frame_id", frame_id),
              app::log::display("marked", fmt::format("{}/{}", marked, unsigned{marked_slot})));
    }
    return result_;
  }
  // Without a plan only the last frame number moves on.
  if (!plan.planned) return result_;
  result_.use_ref = plan.use_ref;
  result_.ref_slot = plan.ref_slot;
  result_.ref_frame = plan.ref_frame;
  if (!plan.mark) return result_;
  if (marked && marked_slot == plan.mark_slot) {
    result_.marked = true;
    result_.marked_slot = plan.mark_slot;
    ack_track_[plan.mark_slot] = AckTrack{frame_id, now_ns};
    return result_;
  }
  auto& slot = c.slots[plan.mark_slot];
  // The mark is withdrawn only while the slot still holds this very frame.
  if (slot.state == LtrSlotState::Marked && slot.frame_id == frame_id) {
    drop_marked(plan.mark_slot);
    c.ltr_marks_total = dec_floor0(c.ltr_marks_total);
  }
  ZV_DEBUG(kLtrTarget, "LTR: отметка не исполнена энкодером, переходит на следующий кадр",
           field("frame_id", frame_id), field("slot", unsigned{plan.mark_slot}),
           field("with_use", plan.use_ref == 1));
  return result_;
}

// Puts back slots, counters and the pending request as they were before planning. The whole of
// `core_` is replaced, so other changes made to it since the plan are undone as well. After an IDR
// plan nothing was saved and only the plan is dropped.
void LtrState::rollback() noexcept {
  if (saved_) core_ = *saved_;
  saved_.reset();
  plan_ = {};
}

std::optional<std::uint64_t> LtrState::on_ack(std::uint8_t slot, std::uint32_t frame_id,
                                              std::uint64_t now_ns) {
  if (!on()) return std::nullopt;
  auto& c = core_;
  // A late acknowledgement for an overwritten or dropped mark must not confirm the frame that now
  // holds the slot, so slot, state and frame number all have to match.
  if (slot > 1 || c.slots[slot].state != LtrSlotState::Marked ||
      c.slots[slot].frame_id != frame_id) {
    ++c.ltr_ack_stale_total;
    return std::nullopt;
  }
  // Read before the slot's time is overwritten with the acknowledgement's.
  const std::uint64_t marked_at = c.slots[slot].time_ns;
  c.slots[slot].state = LtrSlotState::Acked;
  c.slots[slot].time_ns = now_ns;
  ++c.encode_ltr_ack_total;
  if (const auto& t = ack_track_[slot]; t && t->frame_id == frame_id)
    ack_latency_.record(elapsed(now_ns, t->at_ns) / 1000);
  // The acknowledgement still stands when the clock went backwards; only its latency is withheld.
  if (now_ns < marked_at) return std::nullopt;
  return now_ns - marked_at;
}

void LtrState::invalidate(std::uint8_t slot, std::uint32_t frame_id) noexcept {
  if (!on() || slot > 1) return;
  auto& s = core_.slots[slot];
  // Only an acknowledged slot is emptied; a mark still waiting for its answer stays.
  if (s.state == LtrSlotState::Acked && s.frame_id == frame_id) s.state = LtrSlotState::Empty;
}

void LtrState::start_pending(std::uint32_t lost, std::uint32_t good, std::uint8_t origin,
                             std::uint8_t attempt) noexcept {
  core_.pending = true;
  core_.pending_lost = lost;
  core_.pending_good = good;
  core_.pending_origin = origin;
  core_.pending_attempt = attempt;
}

void LtrState::log_duplicate(std::uint32_t lost, std::uint32_t last_good, std::uint8_t attempt) {
  // One log line per new loss: after frame 110 was logged, a repeat for 108 is silent and one for
  // 111 is written.
  if (duplicate_logged_ && frame_at_or_after(*duplicate_logged_, lost)) return;
  ZV_INFO(kLtrTarget, "LTR: Duplicate — запрос не исполняется", field("lost", lost),
          field("last_good", last_good), field("attempt", unsigned{attempt}),
          app::log::display("last_entry",
                            optional_frame(core_.recovery ? std::optional(core_.recovery->frame_id)
                                                          : std::nullopt)));
  duplicate_logged_ = lost;
}

std::optional<LtrVerdict> LtrState::request_recovery(std::uint32_t lost, std::uint32_t last_good,
                                                     std::uint8_t attempt, std::uint64_t now_ns) {
  if (!on()) return std::nullopt;
  auto& c = core_;
  // The coming IDR repairs this loss too.
  if (c.idr_forced) return LtrVerdict::Absorbed;
  // The last recovery frame or IDR came at or after the loss, so it probably answers the request
  // already. Two cases still pass: a higher attempt after the wait, and a newer loss after two
  // round trips.
  if (const auto& r = c.recovery; r && frame_at_or_after(r->frame_id, lost)) {
    const std::uint64_t since = elapsed(now_ns, r->sent_at_ns);
    // With an RTT of 40 ms, a higher attempt 30 ms after the recovery frame is a duplicate and one
    // after 45 ms goes through. Recoveries started by missing feedback or a resume wait 80 ms.
    const std::uint64_t wait = r->origin == 1 ? sat_mul(rtt_ns_, 2) : rtt_ns_;
    const bool retry = attempt > r->attempt && since >= wait;
    // Here the last good frame is not older than the earlier loss, which suggests that recovery
    // arrived and something was lost afterwards.
    const bool better = attempt <= r->attempt && r->kind == LtrRecovery::Kind::Ltr &&
                        frame_at_or_after(last_good, r->from_frame) && since >= sat_mul(rtt_ns_, 2);
    if (!retry && !better) {
      log_duplicate(lost, last_good, attempt);
      return LtrVerdict::Duplicate;
    }
  }
  if (c.pending) {
    // The waiting recovery covers this request; keeping the higher attempt stops a repeat of it
    // from passing as a retry later.
    c.pending_attempt = std::max(c.pending_attempt, attempt);
    log_duplicate(lost, last_good, attempt);
    return LtrVerdict::Duplicate;
  }
  // Judged for the next frame, the earliest that could carry the recovery. With no acknowledged
  // slot the answer is left to `NeedIdr` below.
  if (c.last_frame && gap_too_far(last_good, *c.last_frame + 1) && some_acked()) {
    drop_marked_from(lost);
    c.idr_forced = true;
    return LtrVerdict::NeedIdrGap;
  }
  drop_marked_from(lost);
  if (!some_acked()) {
    c.idr_forced = true;
    return LtrVerdict::NeedIdr;
  }
  start_pending(lost, last_good, 0, attempt);
  return LtrVerdict::Recover;
}

std::optional<LtrVerdict> LtrState::feedback(std::uint64_t outage_ns, std::uint64_t now_ns) {
  if (!on()) return std::nullopt;
  auto& c = core_;
  if (c.idr_forced) return LtrVerdict::Absorbed;
  if (c.pending) return LtrVerdict::Duplicate;
  // A recovery needs a round trip to show in the feedback, plus 30 ms of slack: an RTT of 50 ms
  // keeps further ones back for 80 ms.
  const std::uint64_t limit = rtt_ns_ > std::numeric_limits<std::uint64_t>::max() - kFeedbackSlackNs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : rtt_ns_ + kFeedbackSlackNs;
  if (c.recovery && elapsed(now_ns, c.recovery->sent_at_ns) < limit) return LtrVerdict::Duplicate;
  if (!c.last_frame) return LtrVerdict::Duplicate;
  if (!some_acked()) {
    // 0xFF tells that the last repair was an IDR; it gets 500 ms to be acknowledged before another
    // is forced.
    if (c.recovery && c.recovery->attempt == 0xFF &&
        elapsed(now_ns, c.recovery->sent_at_ns) < kIdrAbsorbNs)
      return LtrVerdict::Absorbed;
    c.idr_forced = true;
    return LtrVerdict::NeedIdr;
  }
  const std::uint32_t newest = c.slots[newest_acked()].frame_id;
  // Nothing was encoded after the newest acknowledged frame, so nothing can be missing.
  if (!frame_later(*c.last_frame, newest)) return LtrVerdict::Duplicate;
  // Marks made while the feedback was missing can no longer be acknowledged.
  const bool before_origin = outage_ns > now_ns;
  const std::uint64_t cutoff = before_origin ? 0 : now_ns - outage_ns;
  for (std::uint8_t i = 0; i < 2; ++i) {
    const auto& s = c.slots[i];
    if (s.state == LtrSlotState::Marked && (before_origin || s.time_ns >= cutoff)) drop_marked(i);
  }
  if (gap_too_far(newest, *c.last_frame + 1)) {
    c.idr_forced = true;
    return LtrVerdict::NeedIdrGap;
  }
  // The loss is set at the next frame number, so the recovery refers back to the newest
  // acknowledged frame and later requests for frames already sent count as answered.
  start_pending(*c.last_frame + 1, newest, 1, 0);
  return LtrVerdict::Recover;
}

// Unlike `feedback`, this looks at no times: outstanding marks are dropped even when an IDR or a
// recovery is already waiting.
std::optional<LtrVerdict> LtrState::on_resume() {
  if (!on()) return std::nullopt;
  auto& c = core_;
  for (std::uint8_t i = 0; i < 2; ++i)
    if (c.slots[i].state == LtrSlotState::Marked) drop_marked(i);
  if (c.idr_forced) return LtrVerdict::Absorbed;
  if (c.pending) return LtrVerdict::Duplicate;
  if (!some_acked() || !c.last_frame) {
    c.idr_forced = true;
    return LtrVerdict::NeedIdr;
  }
  const std::uint32_t newest = c.slots[newest_acked()].frame_id;
  if (gap_too_far(newest, *c.last_frame + 1)) {
    c.idr_forced = true;
    return LtrVerdict::NeedIdrGap;
  }
  start_pending(*c.last_frame + 1, newest, 1, 0);
  return LtrVerdict::Recover;
}

std::optional<LtrVerdict> LtrState::on_loss(std::uint32_t frame_id) {
  if (!on()) return std::nullopt;
  auto& c = core_;
  drop_marked_from(frame_id);
  if (c.idr_forced) return LtrVerdict::Absorbed;
  if (c.pending) return LtrVerdict::Duplicate;
  if (some_acked()) {
    // The frame before the loss is taken as good. The distance is not tested here;
    // `apply_recovery` does it and may turn the recovery into an IDR.
    start_pending(frame_id, frame_id - 1, 0, 0);
    return LtrVerdict::Recover;
  }
  c.idr_forced = true;
  return LtrVerdict::NeedIdr;
}

// Starts a session afresh, but the running totals, the gap limit, the RTT and the latency record
// survive.
void LtrState::reset() noexcept {
  auto& c = core_;
  c.last_frame.reset();
  c.slots = {};
  c.recovery.reset();
  c.frames_since_mark = 0;
  c.frames_since_idr = 0;
  c.pending = false;
  c.idr_forced = false;
  c.pending_lost = 0;
  c.pending_good = 0;
  c.pending_origin = 0;
  c.pending_attempt = 0;
  plan_ = {};
  result_ = {};
  duplicate_logged_.reset();
  saved_.reset();
  ack_track_ = {};
}

// Pending requests and the forced-IDR flag are kept: a waiting recovery then finds no acknowledged
// slot, and its planning asks for an IDR.
void LtrState::forget_slots() noexcept {
  core_.slots = {};
  plan_ = {};
  // Otherwise a `rollback` could bring back slots of the replaced encoder.
  saved_.reset();
  ack_track_ = {};
}

void LtrState::force_idr() noexcept {
  core_.pending = false;
  // Stays set until `on_encoded` sees an IDR or the session is reset.
  core_.idr_forced = true;
}

LtrStats LtrState::stats() const {
  const auto& c = core_;
  const auto lat = ack_latency_.percentiles();
  std::uint64_t acked = 0;
  // Counts the slots acknowledged at this moment, unlike the running totals around it.
  for (const auto& s : c.slots) acked += s.state == LtrSlotState::Acked;
  return {.idr_no_acked_total = c.idr_no_acked_total,
          .idr_poc_gap_total = c.idr_poc_gap_total,
          .ltr_marks_total = c.ltr_marks_total,
          .encode_ltr_ack_total = c.encode_ltr_ack_total,
          .ltr_ack_stale_total = c.ltr_ack_stale_total,
          .encode_ltr_miss_total = c.encode_ltr_miss_total,
          .recovery_p_frames_total = c.recovery_p_frames_total,
          .ltr_slots_acked = acked,
          .ltr_ack_latency_ms = {lat.p50, lat.p95, lat.p99, lat.max, lat.count}};
}

}  // namespace zv::host::agent
