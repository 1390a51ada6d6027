#include "agent/vpl_stage.hpp"

#include <fmt/format.h>

#include "agent/backend_errors.hpp"
#include "agent/display_state.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/codec/adapters.hpp"

namespace zv::host::agent {

namespace lg = app::log;

namespace {

constexpr std::string_view kVplTarget = "zv_host::agent::vpl_stage";
constexpr MonoNs kLossWindowNs = 60'000'000'000;

using codec::VplError;

bool lost(const VplError& e) {
  return e.kind == VplError::Kind::SessionLost;
}

std::string too_wide(const VplError& e) {
  return fmt::format("vpl_too_wide:{}x{}", e.width, e.height);
}

std::uint64_t plan_flags(const LtrPlan& p) {
  std::uint64_t f = 0;
  if (p.idr) f |= codec::kVplForceIdr;
  if (p.mark) f |= codec::vpl_mark_flags(p.mark_slot);
  if (p.use_ref != 0) f |= codec::vpl_use_flags(p.ref_slot);
  return f;
}

bool recoverable(const StageError& e) {
  return e.kind == StageError::Kind::Encoder && e.severity == proto::Severity::Recoverable;
}

codec::VplFrameKind frame_kind_of(const ChangeHint& h) {
  return h.known ? codec::VplFrameKind{1, h.per_mille} : codec::VplFrameKind{};
}

std::uint32_t kbps_floor(const codec::VplEncoder& e) {
  return e.rate.bitrate / 1000;
}

}  // namespace

bool note_session_loss(std::deque<MonoNs>& window, MonoNs now) {
  while (!window.empty() && sat_sub(now, window.front()) >= kLossWindowNs) window.pop_front();
  window.push_back(now);
  return window.size() > 2;
}

ChangeHint change_hint(const capture::FrameEvent& frame, std::optional<std::uint32_t> previous) {
  if (!previous || frame.sequence != *previous + 1 || frame.full_damage) return {};
  const std::uint64_t area = std::uint64_t{frame.width} * frame.height;
  if (area == 0) return {true, 1000};
  std::uint64_t changed = 0;
  for (const auto& r : frame.dirty) changed = sat_add(changed, std::uint64_t{r.width} * r.height);
  for (const auto& r : frame.moves) changed = sat_add(changed, std::uint64_t{r.width} * r.height);
  return {true,
          static_cast<std::uint16_t>(std::min<std::uint64_t>(1000, sat_mul(changed, 1000) / area))};
}

StageCreation create_vpl_stage(StageDevices devices, StageParams params, std::uint8_t ltr_offer,
                               std::uint32_t queue_budget_ms, bool intel_avc444,
                               HwStageOptions options) {
  auto adapter = codec::adapter_of_device(*devices.device);
  if (!adapter) {
    return std::unexpected(
        StageError::no_encoder("vpl: адаптер захвата не определён: " + adapter.error(), true));
  }
  if (adapter->vendor_id != 0x8086) {
    return std::unexpected(
        StageError::no_encoder(fmt::format("vpl: адаптер захвата «{}» не Intel (vendor {:#06x})",
                                           adapter->name, adapter->vendor_id),
                               true));
  }
  // Intel sessions are H.264 4:2:0 without intra refresh, with the offered long-term slots.
  const bool requested_444 = params.requested_chroma == codec::ChromaMode::Yuv444;
  const bool hevc_asked = params.codec == codec::VideoCodec::Hevc;
  StageParams session = params;
  session.codec = codec::VideoCodec::H264;
  session.requested_chroma = codec::ChromaMode::Yuv420;
  session.intra_refresh.reset();
  session.ltr_slots = ltr_offer;
  auto encoder =
      codec::vpl_apply_target_bitrate(encoder_config(session), *adapter, devices.device, false);
  if (!encoder) {
    if (encoder.error().kind == VplError::Kind::PartialAcceleration)
      publish_encoder_identity(adapter->name, too_wide(encoder.error()));
    return std::unexpected(stage_error_from(encoder.error(), ErrorSite::Creation));
  }
  if (hevc_asked) {
    ZV_WARN(kVplTarget,
            "vpl: в настройке [video] codec = \"hevc\", но HEVC на Intel Corvane пока не кодирует "
            "— кодирую H.264");
  }
  if (intel_avc444 && requested_444) {
    ZV_INFO(kVplTarget,
            "vpl: AVC444 (две сессии H.264 4:2:0) включён настройкой [encoder] intel_avc444 — "
            "объявляется клиентам");
  }
  session.ltr_slots = encoder->ltr_count;
  std::unique_ptr<VplStage> stage(new VplStage(std::move(devices), session, std::move(options),
                                               std::move(*adapter), std::move(*encoder)));
  stage->requested_444_ = requested_444;
  stage->hevc_asked_ = hevc_asked;
  stage->intel_avc444_ = intel_avc444;
  stage->queue_budget_ms_ = queue_budget_ms;
  return std::unique_ptr<EncoderStage>(std::move(stage));
}

VplStage::VplStage(StageDevices devices, StageParams params, HwStageOptions options,
                   codec::AdapterDesc adapter, codec::VplEncoder session)
    : HwStageBase(std::move(devices), std::move(params), std::move(options)),
      adapter_(std::move(adapter)) {
  single_.emplace(std::move(session));
  applied_width_ = params_.width;
  applied_height_ = params_.height;
}

// ---- the slot ----

HwStageBase::Slot VplStage::slot() const {
  if (software_) return Slot::Software;
  if (single_) return Slot::Single;
  return pair_ ? Slot::Pair : Slot::Released;
}

codec::VplEncoder* VplStage::main_session() {
  return single_ ? &*single_ : pair_ ? &*pair_->main : nullptr;
}
const codec::VplEncoder* VplStage::main_session() const {
  return single_ ? &*single_ : pair_ ? &*pair_->main : nullptr;
}

void VplStage::force_key(bool aux_only) {
  if (software_) {
    software_->request_idr();
  } else if (single_) {
    single_->force_idr = true;
  } else if (pair_) {
    pair_->aux->force_idr = true;
    if (!aux_only) pair_->main->force_idr = true;
  }
}

bool VplStage::encoder_owes_idr() const {
  const codec::VplEncoder* e = main_session();
  return e != nullptr && (e->force_idr || e->frames_out == 0);
}

void VplStage::drop_sessions() {
  carried_refine_ = sat_add(carried_refine_, session_refine_resets());
  single_.reset();
  pair_.reset();
}

StageError VplStage::not_rebuilt() const {
  return StageError::encoder("vpl: энкодер не пересоздан", proto::Severity::SessionFatal);
}

StageError VplStage::converted(const VplError& e) const {
  return stage_error_from(e, ErrorSite::Operation);
}

// ---- rebuild, pair, loss, reconfiguration, software ----

std::expected<void, VplError> VplStage::rebuild(bool want_pair, bool release_first) {
  if (yuv420_forced_) want_pair = false;
  if (software_) return {};
  if (release_first || want_pair) drop_sessions();
  const codec::EncoderConfig config = encoder_config(params_);
  if (want_pair) {
    auto made = codec::vpl_avc444_new(config, adapter_, devices_.device);
    if (made && aux_pause_requested_ && !(*made)->aux_paused) {
      if (auto paused = codec::vpl_avc444_set_aux_paused(**made, true, now()); !paused)
        made = std::unexpected(std::move(paused.error()));
    }
    if (made) {
      pair_ = std::move(*made);
      forget_encoder_state();
      if (rebuilds_ != UINT64_MAX) ++rebuilds_;
      return {};
    }
    yuv420_forced_ = true;
    ZV_WARN(kVplTarget, "AVC444 (vpl): пара не поднялась — откат на 4:2:0 до конца сессии",
            lg::text("error", made.error().message()));
  }
  auto made = codec::vpl_apply_target_bitrate(config, adapter_, devices_.device, false);
  if (!made) return std::unexpected(std::move(made.error()));
  drop_sessions();
  single_.emplace(std::move(*made));
  forget_encoder_state();
  if (rebuilds_ != UINT64_MAX) ++rebuilds_;
  return {};
}

StageResult VplStage::pair_up_or_down(bool want_pair) {
  if (auto r = rebuild(want_pair, true); !r) return std::unexpected(converted(r.error()));
  if (pair_) {
    const codec::Avc444Bitrates b = applied_pair_bitrates(pair_->bitrate_bps, pair_->aux_paused);
    ZV_INFO(kVplTarget, "AVC444: две сессии vpl (main + aux) подняты",
            lg::field("width", pair_->width), lg::field("height", pair_->height),
            lg::field("surface_width", pair_->surface_width),
            lg::field("surface_height", pair_->surface_height), lg::field("main_bps", b.main_bps),
            lg::field("aux_bps", b.aux_bps), lg::field("ltr_slots", unsigned{ltr_.ltr_slots}),
            lg::text("packing", codec::fmt_avc444_packing(pair_->packing)));
  }
  return {};
}

StageResult VplStage::pair_maintenance() {
  if (!pair_ || !pair_->aux_lost) return {};
  const bool too_many = note_session_loss(aux_losses_, now());
  ZV_WARN(kVplTarget,
          std::string("AVC444 (vpl): сессия aux потеряна — ") +
              (too_many ? "один поток 4:2:0 до конца сессии" : "пара пересоздаётся"),
          lg::field("losses", aux_losses_.size()));
  if (too_many) yuv420_forced_ = true;
  auto r = rebuild(!too_many, true);
  if (r) {
    params_changed_ = true;
    return {};
  }
  StageError e = session_loss_recovery(r.error());
  if (recoverable(e)) return {};
  return std::unexpected(std::move(e));
}

StageError VplStage::session_loss_recovery(const VplError& error) {
  ltr_.rollback();
  const bool too_many = note_session_loss(session_losses_, now());
  ZV_WARN(kVplTarget, "vpl: сессия потеряна — энкодер пересоздаётся, следующий кадр IDR",
          lg::text("error", error.message()), lg::field("losses", session_losses_.size()));
  StageResult moved;
  if (too_many) {
    moved = move_to_software(fmt::format("{} сбоя сессии за минуту", 3), "vpl_lost");
  } else {
    const bool paired = pair_ != nullptr;
    if (auto r = rebuild(paired, paired); r) {
      params_changed_ = true;
    } else {
      moved = move_to_software("пересоздание не удалось: " + r.error().message(), "vpl_lost");
    }
  }
  if (!moved) return std::move(moved.error());
  // The frame that met the loss is dropped; the next is a first frame of the rebuilt session
  // (an IDR) or the software stage's.
  return StageError::encoder(error.message(), proto::Severity::Recoverable);
}

StageResult VplStage::reconfigure() {
  const bool paired = pair_ != nullptr;
  auto r = rebuild(paired, paired);
  if (r) {
    params_changed_ = true;
    return {};
  }
  const VplError& e = r.error();
  if (e.kind == VplError::Kind::Unavailable || e.kind == VplError::Kind::NotEncodable ||
      e.kind == VplError::Kind::PartialAcceleration) {
    ZV_WARN(kVplTarget, "vpl: новая конфигурация не кодируется на GPU — программный кодек",
            lg::text("error", e.message()));
    return move_to_software(e.message(), e.kind == VplError::Kind::PartialAcceleration
                                             ? too_wide(e)
                                             : std::string("vpl_lost"));
  }
  return std::unexpected(converted(e));
}

StageResult VplStage::move_to_software(const std::string& reason, std::string code) {
  StageParams p = params_;
  p.requested_chroma = requested_444_ ? codec::ChromaMode::Yuv444 : codec::ChromaMode::Yuv420;
  auto s = create_openh264_stage(devices_, p, queue_budget_ms_, options_.software);
  if (!s) return std::unexpected(std::move(s.error()));
  ZV_WARN(kVplTarget, "vpl: стадия переходит на OpenH264 до конца работы агента",
          lg::text("reason", reason));
  drop_sessions();
  software_ = std::move(*s);
  if (rebuilds_ != UINT64_MAX) ++rebuilds_;
  ltr_.ltr_slots = 0;
  ltr_.reset();
  params_.ltr_slots = 0;
  params_changed_ = true;
  fallback_reason_ = std::move(code);
  return {};
}

// ---- planning and encoding ----

LtrPlan VplStage::plan(std::uint32_t frame_id, bool repeat) {
  codec::VplEncoder* main = main_session();
  if (software_ || main == nullptr) return {};
  const MonoNs t = now();
  fire_deferred_aux_idr(t);
  main->ltr_in_use = ltr_.on();
  LtrPlan p = ltr_.plan_frame(frame_id, encoder_owes_idr(), repeat, t);
  if (p.use_ref != 0) {
    const codec::VplLtrSlot& held = main->ltr_slots[p.ref_slot < 2 ? p.ref_slot : 0];
    if (p.ref_slot > 1 || !held.valid || held.frame_order != p.ref_frame) {
      ZV_WARN(kVplTarget, "vpl: слот LTR энкодера не тот кадр, что подтвердил клиент — IDR",
              lg::field("slot", unsigned{p.ref_slot}), lg::field("acked", p.ref_frame),
              lg::text("held", held.valid ? std::to_string(held.frame_order) : "none"));
      ltr_.rollback();
      force_key(false);
      p = LtrPlan{};
      p.idr = true;
      p.planned = true;
      p.mark = ltr_.on();
    }
  }
  if (p.idr) force_key(false);
  return p;
}

EncodeOutcome VplStage::after_encode(std::uint32_t frame_id, const codec::VplFrameSummary& summary,
                                     SliceList& out, std::size_t first) {
  const codec::VplEncoder& main = *main_session();
  EncodeResult res = result_of(out, first, main.input_ready_ns, main.submit_ns);
  if (res.slices == 0) {
    ltr_.rollback();
  } else {
    ltr_.on_encoded(frame_id, res.keyframe(), summary.ltr_marked, summary.mark_slot, now());
  }
  if (auto m = pair_maintenance(); !m) return std::unexpected(std::move(m.error()));
  return res;
}

EncodeOutcome VplStage::encode(const capture::FrameEvent& frame, std::uint32_t frame_id,
                               bool force_idr, SliceList& out) {
  if (software_) return software_->encode(frame, frame_id, force_idr, out);
  auto texture = resolve_frame_texture(frame, *devices_.pool);
  if (!texture) return std::unexpected(std::move(texture.error()));
  if (force_idr) force_key(false);
  const LtrPlan p = plan(frame_id, false);
  const ChangeHint hint = change_hint(frame, previous_capture_);
  previous_capture_ = frame.sequence;
  const std::size_t first = out.size();
  std::expected<codec::VplFrameSummary, VplError> r;
  if (single_) {
    single_->frame_kind = frame_kind_of(hint);
    r = codec::vpl_encode_texture(*single_, *texture, frame_id, plan_flags(p), out.sink());
  } else if (pair_) {
    pair_->main->frame_kind = pair_->aux->frame_kind = frame_kind_of(hint);
    r = codec::vpl_avc444_encode_texture(*pair_, *texture, frame_id, plan_flags(p), out.sink());
  } else {
    return std::unexpected(not_rebuilt());
  }
  texture->reset();
  if (!r) {
    if (lost(r.error())) return std::unexpected(session_loss_recovery(r.error()));
    ltr_.rollback();
    return std::unexpected(converted(r.error()));
  }
  repeat_.misses = 0;
  return after_encode(frame_id, *r, out, first);
}

EncodeOutcome VplStage::reencode(std::uint32_t frame_id, bool alternate, SliceList& out) {
  EncodeResult nothing;
  nothing.idr = EncodeResult::kNothingEncoded;
  const bool held = single_ ? single_->stored_input.has_value()
                    : pair_ ? pair_->has_packed && pair_->main->stored_input.has_value()
                            : false;
  if (!held) {
    nothing.completed_ns = now();
    return nothing;
  }
  const LtrPlan p = plan(frame_id, true);
  const std::size_t first = out.size();
  std::expected<std::optional<codec::VplFrameSummary>, VplError> r;
  if (single_) {
    r = alternate ? codec::vpl_reencode_input_alt(*single_, frame_id, plan_flags(p), out.sink())
                  : codec::vpl_reencode_input(*single_, frame_id, plan_flags(p), out.sink());
  } else {
    r = codec::vpl_avc444_encode_again(*pair_, frame_id, plan_flags(p), alternate ? 1 : 0,
                                       out.sink());
  }
  if (!r) {
    if (lost(r.error())) return std::unexpected(session_loss_recovery(r.error()));
    ltr_.rollback();
    return std::unexpected(converted(r.error()));
  }
  if (!*r) {
    ltr_.rollback();
    nothing.completed_ns = now();
    return nothing;
  }
  repeat_.misses = 0;
  return after_encode(frame_id, **r, out, first);
}

EncodeOutcome VplStage::encode_again(std::uint32_t frame_id, SliceList& out) {
  if (software_) return software_->encode_again(frame_id, out);
  return reencode(frame_id, false, out);
}

EncodeOutcome VplStage::encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                          SliceList& out) {
  if (software_) return software_->encode_again_mode(frame_id, mode, out);
  auto r = reencode(frame_id, true, out);
  if (r && r->idr == EncodeResult::kNothingEncoded) r->idr = EncodeResult::kNothingEncodedMode;
  return r;
}

// ---- rate, size, parameter sets ----

StageResult VplStage::set_bitrate(std::uint32_t bps) {
  params_.bitrate_bps = bps;
  if (software_) return software_->set_bitrate(bps);
  std::expected<void, VplError> r;
  if (single_) {
    r = codec::vpl_set_bitrate(*single_, bps, now());
  } else if (pair_) {
    r = codec::vpl_avc444_set_bitrate(*pair_, bps, now());
  }
  if (r) return {};
  if (!lost(r.error())) return std::unexpected(converted(r.error()));
  StageError e = session_loss_recovery(r.error());
  if (recoverable(e)) return {};
  return std::unexpected(std::move(e));
}

StageResult VplStage::set_fps(std::uint32_t fps) {
  if (software_) return software_->set_fps(fps);
  if (fps == params_.fps) return {};
  params_.fps = std::max<std::uint32_t>(fps, 1);
  return reconfigure();
}

StageResult VplStage::set_resolution(std::uint32_t width, std::uint32_t height) {
  if (software_) return software_->set_resolution(width, height);
  const bool same = width == params_.width && height == params_.height && width == applied_width_ &&
                    height == applied_height_;
  if (same) return {};
  params_.width = applied_width_ = width;
  params_.height = applied_height_ = height;
  return reconfigure();
}

EncoderStage::Size VplStage::resolution() const {
  if (software_) return software_->resolution();
  if (single_) return {single_->width, single_->height};
  if (pair_) return {pair_->width, pair_->height};
  return {params_.width, params_.height};
}

std::uint8_t VplStage::slices() const {
  return software_ ? software_->slices() : params_.slices;
}

void VplStage::count_backpressure_skip() {
  if (software_) {
    software_->count_backpressure_skip();
  } else if ((single_ || pair_) && skips_ != UINT64_MAX) {
    ++skips_;
  }
}

std::uint64_t VplStage::backpressure_skips() const {
  if (software_) return software_->backpressure_skips();
  return single_ || pair_ ? skips_ : 0;
}

std::expected<SharedBytes, StageError> VplStage::parameter_sets() {
  if (software_) return software_->parameter_sets();
  const codec::VplEncoder* main = main_session();
  if (main == nullptr) return std::unexpected(not_rebuilt());
  auto r = codec::vpl_parameter_sets(*main);
  if (!r) return std::unexpected(converted(r.error()));
  return std::move(*r);
}

// ---- session state and read-outs ----

void VplStage::reset_session_state() {
  HwStageBase::reset_session_state();
  if (software_) software_->reset_session_state();
}

void VplStage::reset_ltr(bool enable) {
  ltr_.reset();
  ltr_.ltr_enabled = enable;
}

std::optional<std::string> VplStage::fallback_reason() const {
  if (fallback_reason_) return fallback_reason_;
  if (hevc_asked_) return std::string("vpl_no_hevc");
  return std::nullopt;
}

std::optional<std::uint32_t> VplStage::bitrate_floor() const {
  if (single_) return codec::vpl_bitrate_floor(*single_);
  if (!pair_) return std::nullopt;
  const codec::VplEncoder& m = *pair_->main;
  const codec::VplEncoder& a = *pair_->aux;
  if (pair_->aux_paused) return codec::vpl_bitrate_floor(m);
  if (kbps_floor(m) <= m.rate.target_kbps && kbps_floor(a) <= a.rate.target_kbps)
    return std::nullopt;
  return sat_u32(sat_mul(std::uint64_t{kbps_floor(m)} + kbps_floor(a), 1000));
}

RateGeneration VplStage::rate_generation() const {
  std::uint64_t resets = 0;
  if (single_) resets = single_->reinit_count;
  if (pair_) resets = pair_->main->reinit_count + pair_->aux->reinit_count;
  return {static_cast<std::uint32_t>(resets), static_cast<std::uint32_t>(rebuilds_)};
}

std::uint64_t VplStage::session_refine_resets() const {
  if (single_) return single_->reset_count;
  if (pair_) return sat_add(pair_->main->reset_count, pair_->aux->reset_count);
  return 0;
}

std::uint64_t VplStage::refine_resets() const {
  return sat_add(carried_refine_, session_refine_resets());
}

StageTimings VplStage::stage_timings() const {
  if (software_) return software_->stage_timings();
  StageTimings t;
  if (single_) {
    t.csc_us = single_->csc_us;
    t.encode_us = single_->encode_us;
  } else if (pair_) {
    t.csc_us = pair_->csc_ns / 1000;
    t.encode_us = sat_sub(pair_->total_ns, pair_->csc_ns) / 1000;
  }
  return t;
}

std::optional<std::uint64_t> VplStage::aux_lag() const {
  if (!pair_ || !pair_->aux_lag) return std::nullopt;
  return *pair_->aux_lag / 1000;
}

void VplStage::note_rtt_time(MonoNs t) {
  if (software_) return;
  if (single_) codec::vpl_note_capture(single_->rate, t);
  if (pair_) codec::vpl_avc444_note_capture_time(*pair_, t);
}

bool VplStage::yuv420_forced() const {
  if (avc444_possible() && !software_) return yuv420_forced_;
  return requested_444_;
}

// ---- the session's chroma ----

std::expected<ConfigChange, StageError> VplStage::set_session_yuv420() {
  if (!avc444_possible() || software_ || yuv420_forced_) return ConfigChange{};
  yuv420_forced_ = true;
  aux_pause_requested_ = false;
  if (auto r = rebuild(false, true); !r) return std::unexpected(converted(r.error()));
  return ConfigChange{true};
}

std::expected<ConfigChange, StageError> VplStage::set_session_avc444(bool on) {
  if (std::exchange(aux_pause_requested_, false) && pair_ && pair_->aux_paused) {
    if (auto r = codec::vpl_avc444_set_aux_paused(*pair_, false, now()); !r)
      return std::unexpected(converted(r.error()));
  }
  if (on) {
    if (yuv420_forced_) return ConfigChange{};
    if (software_ || !avc444_possible()) {
      return std::unexpected(StageError::unavailable(
          "AVC444 на Intel выключен ([encoder] intel_avc444) или не просится 4:4:4 ([video] "
          "chroma)"));
    }
  } else if (yuv420_forced_) {
    yuv420_forced_ = false;
    if (software_ || !avc444_possible()) return ConfigChange{};
    if (auto r = rebuild(false, true); !r) return std::unexpected(converted(r.error()));
    return ConfigChange{true};
  }
  if (on == (pair_ != nullptr)) return ConfigChange{};
  if (auto r = pair_up_or_down(on); !r) return std::unexpected(std::move(r.error()));
  if (!on) ZV_INFO(kVplTarget, "AVC444 выключен: энкодер vpl вернулся к одному потоку");
  return ConfigChange{true};
}

void VplStage::request_aux_idr() {
  if (pair_) {
    if (take_aux_idr_turn(now())) pair_->aux->force_idr = true;
    return;
  }
  request_idr();
}

std::expected<AuxPauseChange, StageError> VplStage::set_aux_paused(bool paused) {
  aux_pause_requested_ = paused;
  if (!pair_) return AuxPauseChange{};
  auto r = codec::vpl_avc444_set_aux_paused(*pair_, paused, now());
  if (!r) return std::unexpected(converted(r.error()));
  if (*r) {
    const codec::Avc444Bitrates b = applied_pair_bitrates(pair_->bitrate_bps, pair_->aux_paused);
    ZV_INFO(kVplTarget,
            std::string("AVC444 (vpl): пауза aux — ") +
                (paused ? "кодируется только main" : "снова пара, следующий aux — IDR"),
            lg::field("paused", paused), lg::field("main_bps", b.main_bps),
            lg::field("aux_bps", b.aux_bps));
  }
  return AuxPauseChange{*r};
}

}  // namespace zv::host::agent
