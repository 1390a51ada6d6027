/*
 * Carries out bitrate changes on a live encoder. vpl_set_bitrate gets a plan through
 * apply_bitrate, which performs it with a Reset, or with a Close and Init in reinit_vbv when the
 * buffer no longer suits the rate. What cannot be done yet waits in enc.rate.deferred, and
 * vpl_rate_before_submit retries it before it raises or restores the keep-alive rate. enc.param
 * and enc.ext keep the normal parameters and are replaced after an accepted call, so a refused one
 * can fall back on them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/codec/vpl/encoder.hpp"
#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

namespace {

namespace lg = app::log;
constexpr std::string_view kVplRateTarget = "zv_codec::vpl";

bool lost_status(mfxStatus st) {
  return st == MFX_ERR_GPU_HANG || st == MFX_ERR_DEVICE_FAILED ||
         st == MFX_ERR_UNDEFINED_BEHAVIOR || st == MFX_ERR_DEVICE_LOST || st == MFX_ERR_ABORTED ||
         st == MFX_ERR_NOT_INITIALIZED;
}

VplError lost(std::string call, mfxStatus st) {
  VplError e{VplError::Kind::SessionLost};
  e.text = std::move(call);
  e.status = st;
  return e;
}

VplError failed(std::string call, mfxStatus st) {
  VplError e{VplError::Kind::CallFailed};
  e.text = std::move(call);
  e.status = st;
  return e;
}

// The largest frame in bytes, as factor times the average frame: 1.5 at 20000 kbps and 60 fps
// gives 62500.
std::uint32_t max_frame_size(std::uint32_t kbps, float factor, std::uint32_t fps) {
  const double v = std::round(static_cast<double>(factor) * kbps * 1000.0 * 0.125 /
                              std::max<std::uint32_t>(fps, 1));
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

void set_rate_fields(mfxVideoParam& p, std::uint32_t kbps, std::uint32_t buffer_kb) {
  const VplRateFields f = vpl_rate_fields(kbps, buffer_kb);
  p.mfx.BRCParamMultiplier = f.multiplier;
  p.mfx.BufferSizeInKB = f.buffer_kb;
  p.mfx.InitialDelayInKB = f.initial_delay_kb;
  p.mfx.TargetKbps = f.target_kbps;
  p.mfx.MaxKbps = f.max_kbps;
}

// A copy of the extension buffers in force, linked to itself.
struct ExtCopy {
  VplExtBuffers ext;
  mfxExtEncoderResetOption reset{};
  mfxExtBuffer* list[3] = {nullptr, nullptr, nullptr};
  // The copied list still points at the source's buffers, so it is linked again to the copies. The
  // lists point into this object, which must stay alive while an mfxVideoParam refers to them.
  explicit ExtCopy(const VplExtBuffers& in) : ext(in) {
    ext.list[0] = &ext.option.Header;
    ext.list[1] = &ext.option2.Header;
    reset.Header.BufferId = MFX_EXTBUFF_ENCODER_RESET_OPTION;
    reset.Header.BufferSz = sizeof(reset);
    // Asks for a Reset inside the current sequence, so that a rate change does not cost an IDR.
    reset.StartNewSequence = MFX_CODINGOPTION_OFF;
    list[0] = ext.list[0];
    list[1] = ext.list[1];
    list[2] = &reset.Header;
  }
  void attach_with_reset(mfxVideoParam& p) {
    p.ExtParam = list;
    p.NumExtParam = 3;
  }
  void attach(mfxVideoParam& p) {
    p.ExtParam = ext.list;
    p.NumExtParam = 2;
  }
};

// The parameters and extension values become the ones in force (the runtime keeps the
// addresses of the encoder's own buffers).
void keep_in_force(VplEncoder& enc, mfxVideoParam p, const ExtCopy& x) {
  enc.ext->option = x.ext.option;
  enc.ext->option2 = x.ext.option2;
  // p arrives pointing at x's list, which dies with the caller's stack frame, so it is turned to
  // the encoder's own list before it is stored.
  p.ExtParam = enc.ext->list;
  p.NumExtParam = 2;
  enc.param = p;
}

mfxStatus call_reset(VplEncoder& enc, mfxVideoParam* p) {
  if (enc.session.api->MFXVideoENCODE_Reset == nullptr) return MFX_ERR_UNSUPPORTED;
  return enc.session.api->MFXVideoENCODE_Reset(enc.session.session, p);
}

// A warning may mean that the runtime chose a higher rate. Asked for 500 and answered with 1000,
// the encoder takes 1000 kbps as its bitrate and as its floor, so later plans ask for no less. A
// lower or equal answer changes nothing.
void read_back_bitrate(VplEncoder& enc, mfxStatus status, std::uint32_t asked) {
  if (status == MFX_ERR_NONE) return;
  mfxVideoParam p{};
  if (enc.session.api->MFXVideoENCODE_GetVideoParam(enc.session.session, &p) < 0) return;
  const std::uint32_t runtime =
      p.mfx.TargetKbps * std::max<std::uint32_t>(p.mfx.BRCParamMultiplier, 1);
  if (runtime <= asked) return;
  if (runtime > enc.rate.floor_kbps) {
    ZV_INFO(kVplRateTarget, "vpl: рантайм поднял битрейт до своего минимума",
            lg::field("asked", asked), lg::field("runtime", runtime));
    enc.rate.floor_kbps = runtime;
  }
  enc.rate.bitrate = runtime * 1000u;
}

// Re-Init with a VBV that suits k: whether one was found.
std::expected<bool, VplError> reinit_vbv(VplEncoder& enc, std::uint32_t k, VplInstant now) {
  const codec_sys::VplApi& api = *enc.session.api;
  const mfxSession s = enc.session.session;
  const std::uint32_t r = std::max<std::uint32_t>(enc.fps, 1);
  // Doubled because vpl_vbv_buffer_kb sizes the buffer for twice k, and the trial asks about the
  // top of its window. For k = 20000 at 60 fps and factor 1.5 the buffer is 125 KB, which suits
  // 10000 to 40000 kbps.
  const std::uint32_t probe =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * k, 4294967295u));
  std::optional<std::pair<float, std::uint32_t>> taken;
  for (float c : vpl_vbv_candidates(enc.vbv_factor_requested)) {
    const std::uint32_t u = vpl_vbv_buffer_kb(c, k, r);
    // A new copy for each candidate: trial and out share its buffers, so whatever Query writes
    // there stays out of enc.ext.
    ExtCopy x(*enc.ext);
    mfxVideoParam trial = enc.param;
    set_rate_fields(trial, probe, u);
    x.attach(trial);
    mfxVideoParam out = trial;
    const mfxStatus st = api.MFXVideoENCODE_Query(s, &trial, &out);
    if (st < 0 || st == MFX_WRN_PARTIAL_ACCELERATION) continue;
    const std::uint32_t m = std::max<std::uint32_t>(out.mfx.BRCParamMultiplier, 1);
    // Taken only if the runtime left the buffer as asked, allowing for rounding up to a multiple
    // of m: 225 KB with m = 2 counts as 226.
    if (std::uint64_t{out.mfx.BufferSizeInKB} * m == std::uint64_t{(u + m - 1) / m} * m) {
      taken = {c, u};
      break;
    }
  }
  if (!taken) {
    // Nothing has been closed yet, so the encoder goes on as before. The time and direction hold
    // back the next attempt in vpl_bitrate_change_due.
    enc.rate.vbv_fail_at = now;
    enc.rate.vbv_fail_raising = k > enc.rate.bitrate / 1000;
    return false;
  }
  const auto [c, u] = *taken;
  ExtCopy x(*enc.ext);
  x.ext.option2.MaxFrameSize = max_frame_size(k, c, r);
  mfxVideoParam init = enc.param;
  set_rate_fields(init, k, u);
  x.attach(init);
  if (enc.initialised) api.MFXVideoENCODE_Close(s);
  const mfxStatus st = api.MFXVideoENCODE_Init(s, &init);
  enc.initialised = st >= 0;
  enc.last_status = st;
  // Set even if Init fails, so that a new attempt within 3 s is held back. The raised keep-alive
  // rate went with the closed encoder.
  enc.rate.last_init_at = now;
  enc.keepalive.reset();
  enc.refine_refused.reset();
  if (st >= 0) {
    ZV_INFO(kVplRateTarget, "vpl: битрейт выше запаса VBV — повторный Init, следующий кадр IDR",
            lg::field("kbps", k), lg::field("vbv_frames", static_cast<double>(c)),
            lg::field("vbv_kb", u));
    keep_in_force(enc, init, x);
    enc.vbv_factor = c;
    enc.rate.bitrate = k * 1000u;
    if (enc.reinit_count != UINT64_MAX) ++enc.reinit_count;
    // The new encoder holds no earlier reference frames, so the slots are emptied and the next
    // frame must be an IDR.
    enc.ltr_slots = VplLtrSlots{};
    enc.force_idr = true;
    read_back_bitrate(enc, st, k);
    return true;
  }
  if (lost_status(st)) return std::unexpected(lost("Init(битрейт)", st));
  // enc.param still describes the last accepted setup and can bring the encoder back. Success here
  // still returns CallFailed, since the new rate was not reached; a second refusal is SessionLost.
  mfxVideoParam previous = enc.param;
  const mfxStatus again = api.MFXVideoENCODE_Init(s, &previous);
  enc.initialised = again >= 0;
  if (again < 0) return std::unexpected(lost("Init(прежние параметры)", again));
  enc.ltr_slots = VplLtrSlots{};
  enc.force_idr = true;
  return std::unexpected(failed("Init(битрейт)", st));
}

std::expected<void, VplError> apply_bitrate(VplEncoder& enc, std::uint32_t k, bool due,
                                            VplInstant now) {
  const bool stalled = vpl_stalled(enc.rate, now);
  const VplRatePlan plan =
      vpl_plan_vbv({k, enc.rate.bitrate / 1000, enc.rate.floor_kbps, vpl_buffer_kb(enc), enc.fps,
                    enc.vbv_factor, due, stalled});
  // Keeps the rate asked for, not the limited one in the plan: asked for 100000 with a cap of
  // 60000, the encoder runs at 60000 and 100000000 bps waits.
  enc.rate.deferred = plan.defer ? std::optional<std::uint32_t>(k * 1000u) : std::nullopt;
  auto reinit_at = [&](std::uint32_t v) -> std::expected<void, VplError> {
    auto done = reinit_vbv(enc, v, now);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    ZV_INFO(kVplRateTarget,
            "vpl: VBV для нового битрейта не найден — край окна буфера, запрос отложен",
            lg::field("kbps", v));
    // With due false the plan cannot be Reinit and a refused Reset is deferred, so the recursion
    // goes one level deep. The inner call rewrites deferred, which is why it is set again
    // afterwards.
    if (auto r = apply_bitrate(enc, k, false, now); !r) return r;
    enc.rate.deferred = k * 1000u;
    return {};
  };
  switch (plan.action) {
    case VplRatePlan::Action::None:
      return {};
    case VplRatePlan::Action::Reinit:
      return reinit_at(plan.kbps);
    case VplRatePlan::Action::Reset:
      break;
  }
  const std::uint32_t v = plan.kbps;
  ExtCopy x(*enc.ext);
  x.ext.option2.MaxFrameSize = max_frame_size(v, enc.vbv_factor, enc.fps);
  mfxVideoParam p = enc.param;
  set_rate_fields(p, v, static_cast<std::uint32_t>(vpl_buffer_kb(enc)));
  x.attach_with_reset(p);
  if (!enc.initialised) {
    enc.last_status = MFX_ERR_NOT_INITIALIZED;
    return std::unexpected(lost("Reset", MFX_ERR_NOT_INITIALIZED));
  }
  const mfxStatus st = call_reset(enc, &p);
  enc.last_status = st;
  if (st >= 0) {
    keep_in_force(enc, p, x);
    enc.rate.bitrate = v * 1000u;
    enc.keepalive.reset();
    read_back_bitrate(enc, st, v);
    return {};
  }
  if (lost_status(st)) return std::unexpected(lost("Reset", st));
  // The refusal is not reported as an error: the rate waits for vpl_rate_before_submit to try it
  // again. A change that is due goes on to a re-Init instead.
  if (!due) {
    enc.rate.deferred = k * 1000u;
    return {};
  }
  return reinit_at(v);
}

}  // namespace

double vpl_buffer_kb(const VplEncoder& enc) {
  return static_cast<double>(enc.param.mfx.BufferSizeInKB) *
         std::max<std::uint16_t>(enc.param.mfx.BRCParamMultiplier, 1);
}

// Reads enc.kbps, which must be set before this call.
void vpl_init_rate_state(VplEncoder& enc, const EncoderConfig& config) {
  enc.rate = VplRateClock{};
  enc.rate.bitrate = std::max<std::uint32_t>(config.bitrate_bps, 1);
  enc.rate.target_kbps = enc.kbps;
  enc.keepalive.reset();
  enc.refine_refused.reset();
}

std::optional<std::uint32_t> vpl_bitrate_floor(const VplEncoder& enc) {
  const std::uint32_t k = enc.rate.bitrate / 1000;
  if (k > enc.rate.target_kbps) return k * 1000u;
  return std::nullopt;
}

std::expected<void, VplError> vpl_set_bitrate(VplEncoder& enc, std::uint32_t bps, VplInstant now) {
  const std::uint32_t k = vpl_kbps_of(bps);
  if (k == enc.rate.target_kbps && !enc.rate.deferred) return {};
  // Comes before the due check, which reads the lowering_since set here.
  vpl_note_lowering(enc.rate, k, now);
  const bool due = vpl_bitrate_change_due(enc.rate, k, now);
  auto r = apply_bitrate(enc, k, due, now);
  if (r) enc.rate.target_kbps = k;
  // Runs after apply_bitrate, which may have learnt a higher floor from the runtime. It runs on
  // failure too, while target_kbps keeps its old value.
  vpl_note_below_floor(enc.rate, k, now);
  return r;
}

// The per-frame steps before a submit: the deferred bitrate, then the keep-alive refinement.
std::expected<void, VplError> vpl_rate_before_submit(VplEncoder& enc, std::uint64_t flags,
                                                     VplFrameKind kind) {
  const VplInstant now = mono_now_ns();
  VplRateClock& c = enc.rate;
  // A target under the floor can leave the rate at the window's low edge with nothing deferred.
  // With floor 1000, target 500 and low edge 2000 the encoder stays at 2000; once stalled, the
  // target is queued again so that the plan can choose a re-Init at 1000.
  if (!c.deferred && c.bitrate / 1000 > c.floor_kbps && vpl_stalled(c, now)) {
    c.deferred = c.target_kbps * 1000u;
  }
  if (c.deferred && vpl_bitrate_change_due(c, *c.deferred / 1000, now)) {
    const std::uint32_t bps = *c.deferred;
    if (auto r = vpl_set_bitrate(enc, bps, now); !r) {
      if (r.error().kind == VplError::Kind::SessionLost) return r;
      ZV_DEBUG(kVplRateTarget, "vpl: отложенный битрейт не применён",
               lg::text("error", r.error().message()), lg::field("bps", bps));
      c.deferred.reset();
    }
  }

  VplRefineInput in;
  in.kind = kind;
  // Read after the bitrate step, since a re-Init there sets force_idr and so rules out a raise for
  // this frame.
  in.idr_forced = (flags & kVplForceIdr) != 0 || enc.force_idr || enc.frames_out == 0;
  in.ltr_use = (flags & kVplLtrUse) != 0;
  in.oversize_countdown = enc.oversize_countdown;
  in.sizes = &enc.size_ring;
  in.fps = enc.fps;
  in.bitrate = c.bitrate;
  in.target_kbps = c.target_kbps;
  in.refine_refused = enc.refine_refused;
  in.keepalive = enc.keepalive;
  in.multiplier = enc.param.mfx.BRCParamMultiplier;
  in.vbv_cap = vpl_vbv_window(vpl_buffer_kb(enc), enc.fps, enc.vbv_factor).cap;
  const VplRefinePlan plan = vpl_plan_refinement(in);
  if (plan.action == VplRefinePlan::Action::None) return {};
  const std::uint32_t k = c.bitrate / 1000;
  const bool raise = plan.action == VplRefinePlan::Action::Raise;
  ExtCopy x(*enc.ext);
  mfxVideoParam p = enc.param;
  if (raise) {
    // The multiplier stays as it is because BufferSizeInKB depends on it. A plan of 40000 kbps
    // with m = 1 gives a peak of 50000.
    const std::uint32_t m = std::max<std::uint16_t>(p.mfx.BRCParamMultiplier, 1);
    const std::uint32_t peak = plan.kbps > 34359738u
                                   ? 4294967295u / 100
                                   : static_cast<std::uint32_t>(plan.kbps * 125ull / 100);
    p.mfx.BRCParamMultiplier = static_cast<mfxU16>(m);
    p.mfx.TargetKbps = static_cast<mfxU16>(std::min<std::uint32_t>(plan.kbps / m, 65535));
    p.mfx.MaxKbps = static_cast<mfxU16>(std::min<std::uint32_t>(peak / m, 65535));
    p.mfx.InitialDelayInKB =
        static_cast<mfxU16>(std::max<std::uint32_t>(p.mfx.BufferSizeInKB / 2, 1));
    x.ext.option2.MaxFrameSize = max_frame_size(plan.kbps, enc.vbv_factor, enc.fps);
  }
  x.attach_with_reset(p);
  if (enc.reset_count != UINT64_MAX) ++enc.reset_count;
  if (!enc.initialised) return std::unexpected(lost("Reset(keep-alive)", MFX_ERR_NOT_INITIALIZED));
  const mfxStatus st = call_reset(enc, &p);
  if (st >= 0) {
    // enc.param still holds the normal rate, which is what a Restore sends; enc.keepalive alone
    // remembers the raise.
    enc.keepalive = raise ? std::optional<std::uint32_t>(plan.kbps) : std::nullopt;
    return {};
  }
  if (lost_status(st)) return std::unexpected(lost("Reset(keep-alive)", st));
  if (raise) {
    ZV_INFO(kVplRateTarget, "vpl: Reset под keep-alive не принят — доводки нет до смены цели CC",
            lg::field("st", static_cast<int>(st)), lg::field("kbps", k));
    // Stops further raises until the bitrate differs from k or a re-Init clears the mark.
    enc.refine_refused = k;
    return {};
  }
  ZV_INFO(kVplRateTarget, "vpl: возврат битрейта после keep-alive не принят — повторный Init",
          lg::field("st", static_cast<int>(st)), lg::field("kbps", k));
  // The encoder is still at the raised rate here, so it is opened anew at k. If no VBV is found
  // either, the normal rate is out of reach and the session counts as lost.
  auto done = reinit_vbv(enc, k, now);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return std::unexpected(lost("Reset(после keep-alive)", st));
  return {};
}

// Opens the encoder in up to four attempts, doubling the rate after each NotEncodable: 500000,
// 1000000, 2000000, 4000000 bps. Other errors end the search at once. An encoder opened above the
// target is then stepped down towards it, and a refusal there is only logged unless the session is
// lost.
std::expected<VplEncoder, VplError> vpl_apply_target_bitrate(const EncoderConfig& config,
                                                             const AdapterDesc& adapter,
                                                             std::shared_ptr<FrameDevice> device,
                                                             bool packed) {
  std::uint32_t rate = std::max<std::uint32_t>(config.bitrate_bps, 1);
  for (int attempt = 1;; ++attempt) {
    EncoderConfig c = config;
    c.bitrate_bps = rate;
    auto made = vpl_encoder_new(c, adapter, device, packed);
    if (made) {
      if (rate > config.bitrate_bps) {
        if (auto r = vpl_set_bitrate(*made, config.bitrate_bps, mono_now_ns()); !r) {
          if (r.error().kind == VplError::Kind::SessionLost) return std::unexpected(r.error());
          ZV_DEBUG(kVplRateTarget, "vpl: шаг к цели после открытия не принят — идёт выше",
                   lg::text("error", r.error().message()), lg::field("bps", config.bitrate_bps),
                   lg::field("opened", rate));
        }
      }
      return made;
    }
    if (made.error().kind != VplError::Kind::NotEncodable || attempt == 4) return made;
    ZV_INFO(kVplRateTarget, "vpl: цель не принята рантаймом — пробую вдвое выше",
            lg::field("rate", rate), lg::text("why", made.error().message()));
    rate = rate >= 2147483648u ? 4294967295u : rate * 2;
  }
}

}  // namespace zv::codec
