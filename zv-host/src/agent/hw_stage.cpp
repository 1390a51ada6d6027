/*
 * Drives the encoder-independent half of a hardware stage: it joins the long-term-reference
 * bookkeeping in `ltr_` to the encoder that a derived stage reaches through `force_key`.
 * Acknowledgements, losses and resumes go into the bookkeeping, and a verdict that only an IDR
 * answers is turned into a key-frame flag on the encoder. For a submission, `plan_frame` settles
 * the deferred aux key frame and the references before encoding, and `result_of` sums up the
 * slices afterwards. A rebuild or a new session must clear the state tied to the old encoder or
 * session first.
 */
#include "agent/hw_stage.hpp"

#include "zv/base/saturating.hpp"

namespace zv::host::agent {

HwStageBase::HwStageBase(StageDevices devices, StageParams params, HwStageOptions options)
    : devices_(std::move(devices)), params_(std::move(params)), options_(std::move(options)) {
  // Read from `params_`, because `params` was already moved from in the initialiser list.
  configured_chroma_ = params_.requested_chroma;
  configured_codec_ = params_.codec;
  configured_ltr_ = params_.ltr_slots;
  // An offer of 1 gives 0 and an offer of 4 gives 2, since the bookkeeping works with exactly two
  // slots.
  ltr_.ltr_slots = ltr_gate(params_.ltr_slots);
  ltr_.ltr_enabled = true;
}

MonoNs HwStageBase::now() const {
  return options_.clock ? options_.clock() : capture::mono_now_ns();
}

void HwStageBase::request_idr() {
  force_key(false);
  // Telling the bookkeeping too drops a waiting recovery and absorbs further requests until the
  // IDR is encoded.
  if (ltr_.on()) ltr_.force_idr();
}

void HwStageBase::reset_session_state() {
  repeat_ = {};
  ltr_.reset();
  forget_aux_timer();
}

void HwStageBase::set_rtt(std::chrono::nanoseconds rtt) {
  // A negative RTT becomes 0; cast directly, -1 would turn into the largest unsigned value.
  ltr_.set_rtt_ns(static_cast<std::uint64_t>(std::max<std::int64_t>(rtt.count(), 0)));
}

std::optional<std::chrono::nanoseconds> HwStageBase::ltr_on_ack(std::uint8_t slot,
                                                                std::uint32_t frame_id) {
  const auto d = ltr_.on_ack(slot, frame_id, now());
  if (!d) return std::nullopt;
  // Capped at the signed maximum, so that a huge unsigned latency cannot come out negative.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      *d, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

void HwStageBase::ltr_invalidate(std::uint8_t slot, std::uint32_t frame_id) {
  ltr_.invalidate(slot, frame_id);
}

std::optional<LtrVerdict> HwStageBase::key_frame_for(std::optional<LtrVerdict> v, bool gap_too) {
  // An empty verdict equals neither value and passes through. The bookkeeping has already noted
  // the IDR, so only the encoder's flag is missing here.
  if (v == LtrVerdict::NeedIdr || (gap_too && v == LtrVerdict::NeedIdrGap)) force_key(false);
  return v;
}

std::optional<LtrVerdict> HwStageBase::ltr_request_recovery(std::uint32_t lost,
                                                            std::uint32_t last_good,
                                                            std::uint8_t attempt) {
  return key_frame_for(ltr_.request_recovery(lost, last_good, attempt, now()), true);
}

std::optional<LtrVerdict> HwStageBase::ltr_feedback(std::chrono::nanoseconds outage) {
  if (!ltr_.on()) return std::nullopt;
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(outage.count(), 0));
  return key_frame_for(ltr_.feedback(ns, now()), true);
}

std::optional<LtrVerdict> HwStageBase::ltr_on_resume() {
  return key_frame_for(ltr_.on_resume(), true);
}

std::optional<LtrVerdict> HwStageBase::ltr_on_loss(std::uint32_t frame_id) {
  // A gap answer here is met when the recovery frame is planned, not by a key frame now.
  return key_frame_for(ltr_.on_loss(frame_id), false);
}

void HwStageBase::fire_deferred_aux_idr(MonoNs now) {
  if (!aux_idr_deferred_) return;
  // A clock that reads earlier than the stored instant counts as no time passed.
  if (last_aux_idr_ && sat_sub(now, *last_aux_idr_) < kAuxIdrSpacingNs) return;
  // The stamp restarts the spacing: with the last aux key frame at 1.0 s, a request at 1.2 s waits
  // for the first frame planned at or after 1.5 s.
  last_aux_idr_ = now;
  aux_idr_deferred_ = false;
  force_key(true);
}

bool HwStageBase::take_aux_idr_turn(MonoNs now) {
  if (last_aux_idr_ && (now < *last_aux_idr_ || now - *last_aux_idr_ < kAuxIdrSpacingNs)) {
    // Repeated early requests share this one flag, so they end in a single aux key frame.
    aux_idr_deferred_ = true;
    return false;
  }
  last_aux_idr_ = now;
  // The key frame going out now also answers an earlier deferred request.
  aux_idr_deferred_ = false;
  return true;
}

void HwStageBase::whole_key_for_aux_request() {
  force_key(false);
  if (ltr_.on()) ltr_.force_idr();
}

LtrPlan HwStageBase::plan_frame(std::uint32_t frame_id, bool force, bool repeat, MonoNs now) {
  // Must run before `encoder_owes_idr` is read: on a single encoder the deferred request makes a
  // whole key frame, which the plan has to treat as an IDR.
  fire_deferred_aux_idr(now);
  const bool is_idr = force || (slot() != Slot::Released && encoder_owes_idr());
  const LtrPlan plan = ltr_.plan_frame(frame_id, is_idr, repeat, now);
  // The bookkeeping asks for this when a waiting recovery has no usable reference left.
  if (plan.idr) force_key(false);
  return plan;
}

void HwStageBase::forget_encoder_state() {
  last_input_.reset();
  // The new encoder holds none of the old references, so a recovery frame must not point at them.
  ltr_.forget_slots();
  forget_aux_timer();
}

EncodeResult HwStageBase::result_of(const SliceList& out, std::size_t first, MonoNs submit_ns,
                                    MonoNs encode_start_ns) const {
  const SliceList::Report r = out.report(first);
  EncodeResult res;
  res.submit_ns = submit_ns;
  res.encode_start_ns = encode_start_ns;
  // The sink's own time is preferred; the clock read here is later than the real completion.
  res.completed_ns = r.produced_ns ? *r.produced_ns : now();
  res.bytes = r.bytes;
  res.slices = r.slices;
  res.idr = r.keyframe ? 1 : 0;
  return res;
}

}  // namespace zv::host::agent
