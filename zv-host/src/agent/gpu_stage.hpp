#pragma once
// The NVENC and AMF stages, which differ only in their back end: one encoder slot that holds a
// single encoder, an AVC444 pair (main and aux 4:2:0 encoders carrying one 4:4:4 picture), or
// nothing after a rebuild that dropped the old encoder and could not make a new one. `Ops`
// names the back end's types and calls (nvenc_stage.cpp, amf_stage.cpp).
//
// The rebuild replaces the encoder from the stage's current parameters: a single encoder keeps
// running until its replacement is up unless it must go first, a pair always goes first, and a
// pair that cannot be built turns the session to one 4:2:0 encoder (`yuv420_forced`). Frame
// planning and the encode path wrap every submission in the long-term-reference bookkeeping.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/backend_errors.hpp"
#include "agent/hw_stage.hpp"
#include "zv/app/log.hpp"

namespace zv::host::agent {

// The lines a back end's stage writes in its own words: a session codec it cannot take, the
// encoder rebuilt for one, a pair up and down, and the start of the aux-pause line.
struct GpuStageTexts {
  std::string_view codec_refused, codec_rebuilt, pair_up, pair_down, aux_pause;
};

// What the encoder reports it stored of the frame it produced (slot 255: it names none).
struct EncoderMark {
  bool marked = false;
  std::uint8_t slot = 255;
};

template <class Ops>
class GpuStage : public HwStageBase {
 public:
  using Single = typename Ops::Single;
  using Pair = typename Ops::Pair;
  using Error = typename Ops::Error;
  using Tuning = typename Ops::Tuning;

  Size resolution() const override { return {params_.width, params_.height}; }

  EncodeOutcome encode(const capture::FrameEvent& frame, std::uint32_t frame_id, bool force_idr,
                       SliceList& out) override {
    auto texture = resolve_frame_texture(frame, *devices_.pool);
    if (!texture) return std::unexpected(std::move(texture.error()));
    auto r = encode_texture(std::move(*texture), frame.format, frame_id, force_idr, false, out);
    if (!r) return r;
    repeat_.misses = 0;
    const auto& token = std::get<capture::TextureBacking::Opaque>(frame.backing.v);
    last_input_ = LastInput{token.value, frame.width, frame.height, 0, frame.format};
    return r;
  }

  StageResult set_bitrate(std::uint32_t bps) override {
    params_.bitrate_bps = bps;
    std::expected<void, Error> r;
    if (single_) {
      r = Ops::set_bitrate(*single_, bps);
    } else if (pair_) {
      r = Ops::set_pair_bitrate(*pair_, bps);
    } else {
      return std::unexpected(released_error());
    }
    if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
    return {};
  }

  StageResult set_fps(std::uint32_t fps) override {
    if (fps == params_.fps) return {};
    params_.fps = std::max<std::uint32_t>(fps, 1);
    return rebuild(pair_ != nullptr, false);
  }

  StageResult set_resolution(std::uint32_t width, std::uint32_t height) override {
    if (width == params_.width && height == params_.height) return {};
    params_.width = width;
    params_.height = height;
    return rebuild(pair_ != nullptr, false);
  }

  void count_backpressure_skip() override {
    if (Single* e = encoder()) Ops::count_skip(*e);
  }
  std::uint64_t backpressure_skips() const override {
    const Single* e = encoder();
    return e != nullptr ? Ops::skips(*e) : 0;
  }

  std::expected<SharedBytes, StageError> parameter_sets() override {
    Single* e = encoder();
    if (e == nullptr) return std::unexpected(released_error());
    auto r = Ops::parameter_sets(*e);
    if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
    return std::move(*r);
  }

  std::string_view backend_name() const override { return Ops::kName; }

  void reset_ltr(bool enable) override {
    ltr_.reset();
    ltr_.ltr_enabled = enable && params_.codec == configured_codec_;
  }

  std::optional<std::uint64_t> aux_lag() const override {
    if (!pair_ || !pair_->aux_lag) return std::nullopt;
    return *pair_->aux_lag / 1000;
  }

  bool avc444_configured() const override {
    return configured_chroma_ == codec::ChromaMode::Yuv444;
  }
  bool is_nvenc() const override { return Ops::kIsNvenc; }
  bool is_pair() const override { return pair_ != nullptr; }
  bool hevc_configured() const override { return configured_codec_ == codec::VideoCodec::Hevc; }

  std::expected<ConfigChange, StageError> set_session_codec(codec::VideoCodec codec) override {
    if (codec == params_.codec) return ConfigChange{};
    if (codec == configured_codec_) {
      params_.requested_chroma = configured_chroma_;
      params_.codec = codec;
      params_.ltr_slots = configured_ltr_;
      yuv420_forced_ = false;
      aux_pause_requested_ = false;
    } else if (codec != codec::VideoCodec::H264) {
      ZV_WARN(
          Ops::kTarget, Ops::kTexts.codec_refused,
          app::log::field("codec", unsigned{static_cast<std::uint8_t>(codec)}),
          app::log::field("configured", unsigned{static_cast<std::uint8_t>(configured_codec_)}));
      return ConfigChange{};
    } else {
      params_.requested_chroma = codec::ChromaMode::Yuv420;
      params_.codec = codec::VideoCodec::H264;
      params_.ltr_slots = 0;
      yuv420_forced_ = false;
      aux_pause_requested_ = false;
      ltr_.reset();
      ltr_.ltr_enabled = false;
    }
    // The stored last input survives a codec change: a repeat right after it still has a
    // picture.
    const std::optional<LastInput> kept = last_input_;
    if (auto r = rebuild(false, true); !r) return std::unexpected(std::move(r.error()));
    last_input_ = kept;
    ltr_.ltr_slots = ltr_gate(params_.ltr_slots);
    ZV_INFO(
        Ops::kTarget, Ops::kTexts.codec_rebuilt,
        app::log::field("codec", unsigned{static_cast<std::uint8_t>(params_.codec)}),
        app::log::field("chroma", unsigned{static_cast<std::uint8_t>(params_.requested_chroma)}),
        app::log::field("ltr_slots", unsigned{params_.ltr_slots}));
    return ConfigChange{true};
  }

  std::expected<ConfigChange, StageError> set_session_avc444(bool on) override {
    if (std::exchange(aux_pause_requested_, false) && pair_ && pair_->aux_paused) {
      if (auto r = Ops::set_aux_paused(*pair_, false); !r)
        return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
    }
    if (on) {
      if (yuv420_forced_) return ConfigChange{};
      if (params_.codec != configured_codec_) {
        ZV_WARN(Ops::kTarget, "AVC444 запрошен в сессии H.264 — остаётся один поток");
        return ConfigChange{};
      }
      if (configured_chroma_ != codec::ChromaMode::Yuv444) {
        return std::unexpected(
            StageError::unavailable("AVC444: конфигурация не просит 4:4:4 ([video] chroma)"));
      }
      if (pair_) return ConfigChange{};
      return finish_shape_change(rebuild(true, true));
    }
    if (yuv420_forced_) {
      yuv420_forced_ = false;
      if (auto r = rebuild(false, true); !r) return std::unexpected(std::move(r.error()));
      return ConfigChange{true};
    }
    if (!pair_) return ConfigChange{};
    return finish_shape_change(rebuild(false, true));
  }

  std::expected<ConfigChange, StageError> set_session_yuv420() override {
    if (yuv420_forced_) return ConfigChange{};
    yuv420_forced_ = true;
    if (auto r = rebuild(false, true); !r) return std::unexpected(std::move(r.error()));
    return ConfigChange{true};
  }

  void request_aux_idr() override {
    if (pair_) {
      if (take_aux_idr_turn(now())) Ops::request_idr(*pair_->aux);
      return;
    }
    whole_key_for_aux_request();
  }

  std::expected<AuxPauseChange, StageError> set_aux_paused(bool paused) override {
    aux_pause_requested_ = paused;
    if (!pair_) return AuxPauseChange{};
    auto r = Ops::set_aux_paused(*pair_, paused);
    if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
    if (*r) {
      const codec::Avc444Bitrates b = pair_bitrates();
      ZV_INFO(Ops::kTarget,
              fmt::format("{}{}", Ops::kTexts.aux_pause,
                          paused ? "кодируется только main" : "снова пара, следующий aux — IDR"),
              app::log::field("paused", paused), app::log::field("main_bps", b.main_bps),
              app::log::field("aux_bps", b.aux_bps));
    }
    return AuxPauseChange{*r};
  }

  StreamFormat stream_format() const override {
    StreamFormat f;
    f.codec = params_.codec;
    if (single_) f.chroma = single_->config().chroma;
    if (pair_) f.chroma = codec::ChromaMode::Avc444Packed;
    return f;
  }

  // The encoder the slot holds (a pair's main); null when released.
  const Single* encoder() const { return single_ ? &*single_ : pair_ ? &*pair_->main : nullptr; }
  Single* encoder() { return single_ ? &*single_ : pair_ ? &*pair_->main : nullptr; }
  const Pair* pair() const { return pair_.get(); }
  const Tuning& tuning() const { return tuning_; }

  // Replaces the encoder from the current parameters, as a pair or a single encoder; with
  // `release_first` (and always for a pair) the old one goes before the new one is built.
  StageResult rebuild(bool want_pair, bool release_first) {
    if (yuv420_forced_) want_pair = false;
    if (release_first || want_pair) {
      single_.reset();
      pair_.reset();
    }
    if (want_pair) {
      auto built = Ops::make_pair(pair_config(), devices_, tuning_);
      if (built) {
        pair_ = std::move(*built);
        single_.reset();
        after_install();
        if (aux_pause_requested_ && !pair_->aux_paused) {
          if (auto r = Ops::set_aux_paused(*pair_, true); !r)
            return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
        }
        return {};
      }
      yuv420_forced_ = true;
      ZV_WARN(
          "zv_host::agent::stage", "AVC444: отказ энкодера — откат на 4:2:0 до конца сессии",
          app::log::text("error", stage_error_from(built.error(), ErrorSite::Operation).message()));
    }
    auto built = Ops::make_single(Ops::single_config(params_, yuv420_forced_), devices_, tuning_);
    if (!built) return std::unexpected(stage_error_from(built.error(), ErrorSite::Operation));
    single_.reset();
    pair_.reset();
    single_.emplace(std::move(*built));
    after_install();
    return {};
  }

 protected:
  GpuStage(StageDevices devices, StageParams params, Tuning tuning, HwStageOptions options,
           Single encoder)
      : HwStageBase(std::move(devices), std::move(params), std::move(options)),
        tuning_(std::move(tuning)) {
    single_.emplace(std::move(encoder));
  }

  Slot slot() const override {
    return single_ ? Slot::Single : pair_ ? Slot::Pair : Slot::Released;
  }
  void force_key(bool aux_only) override {
    if (single_) {
      Ops::request_idr(*single_);
    } else if (pair_) {
      Ops::request_idr(*pair_->aux);
      if (!aux_only) Ops::request_idr(*pair_->main);
    }
  }
  bool encoder_owes_idr() const override {
    const Single* e = encoder();
    return e != nullptr && Ops::owes_idr(*e);
  }

  // What a new encoder changes of the stage; after every rebuild.
  virtual void installed() {}
  // What an operation that needs an encoder answers while the slot is released.
  StageError released_error() const {
    return stage_error_from(Ops::released_error(), ErrorSite::Operation);
  }

  // The encode path: the planned frame submitted to the single encoder or the pair, and the
  // bookkeeping told what the encoder did, or rolled back when nothing was delivered.
  EncodeOutcome encode_texture(capture::TextureRef texture, capture::PixelFormat format,
                               std::uint32_t frame_id, bool force, bool repeat, SliceList& out) {
    const LtrPlan plan = plan_frame(frame_id, force, repeat, now());
    if (!single_ && !pair_) {
      ltr_.rollback();
      return std::unexpected(released_error());
    }
    const capture::TextureBacking backing = capture::TextureBacking::texture(std::move(texture));
    const codec::EncodeRequest request{.frame = {&backing, format, frame_id},
                                       .force_idr = force,
                                       .ltr_mark = plan.mark,
                                       .ltr_mark_slot = plan.mark_slot,
                                       .ltr_use = plan.use_ref != 0,
                                       .ltr_use_slot = plan.ref_slot};
    const std::size_t first = out.size();
    auto r = single_ ? Ops::encode(*single_, request, out.sink())
                     : Ops::encode_pair(*pair_, request, out.sink());
    return finish_encode(r, frame_id, out, first);
  }

  // After a submission that planned `frame_id`: the result, or the error with the plan undone.
  EncodeOutcome finish_encode(const std::expected<void, Error>& r, std::uint32_t frame_id,
                              SliceList& out, std::size_t first) {
    if (!r) {
      ltr_.rollback();
      return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
    }
    const Single& e = *encoder();
    EncodeResult res = result_of(out, first, Ops::submit_ns(e), Ops::encode_start_ns(e));
    if (res.slices == 0) {
      ltr_.rollback();
      return res;
    }
    const EncoderMark m = Ops::mark_of(e);
    ltr_.on_encoded(frame_id, res.keyframe(), m.marked, m.slot, now());
    return res;
  }

  // A repeat through the capture pool: the stored frame encoded again as a repeat, or
  // nothing when its slot was reused since.
  EncodeOutcome repeat_from_pool(std::uint32_t frame_id, SliceList& out) {
    capture::TextureRef t = repeat_from_pool_slot(last_input_->token, *devices_.pool, repeat_);
    if (!t) return nothing_encoded(EncodeResult::kNothingEncoded);
    auto r = encode_texture(std::move(t), last_input_->format, frame_id, false, true, out);
    if (r) repeat_.misses = 0;
    return r;
  }

  // A repeat the back end makes of what it still holds (`submit` with the plan's decision and
  // the sink: whether it produced a frame); without a frame the pool path takes over.
  template <class Submit>
  EncodeOutcome again_on_encoder(std::uint32_t frame_id, SliceList& out, Submit&& submit) {
    const LtrPlan plan = plan_frame(frame_id, false, true, now());
    const std::size_t first = out.size();
    const std::expected<bool, Error> r = submit(plan, out.sink());
    if (!r) return finish_encode(std::unexpected(r.error()), frame_id, out, first);
    if (!*r || out.size() == first) {
      ltr_.rollback();
      return repeat_from_pool(frame_id, out);
    }
    auto done = finish_encode({}, frame_id, out, first);
    if (done) repeat_.misses = 0;
    return done;
  }

  EncodeResult nothing_encoded(std::uint8_t code) const {
    EncodeResult r;
    r.idr = code;
    r.completed_ns = now();
    return r;
  }

  codec::Avc444Bitrates pair_bitrates() const {
    return applied_pair_bitrates(pair_->bitrate_bps, pair_->aux_paused);
  }

  std::optional<Single> single_;
  std::unique_ptr<Pair> pair_;
  Tuning tuning_;

 private:
  codec::EncoderConfig pair_config() const {
    codec::EncoderConfig c = encoder_config(params_);
    c.chroma = codec::ChromaMode::Avc444Packed;
    return c;
  }

  void after_install() {
    forget_encoder_state();
    installed();
  }

  std::expected<ConfigChange, StageError> finish_shape_change(StageResult r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (pair_) {
      const codec::Avc444Bitrates b = pair_bitrates();
      ZV_INFO(Ops::kTarget, Ops::kTexts.pair_up, app::log::field("width", pair_->width),
              app::log::field("height", pair_->height),
              app::log::field("surface_width", pair_->surface_width),
              app::log::field("surface_height", pair_->surface_height),
              app::log::field("main_bps", b.main_bps), app::log::field("aux_bps", b.aux_bps),
              app::log::field("ltr_slots", unsigned{ltr_.ltr_slots}));
    } else if (!yuv420_forced_) {
      ZV_INFO(Ops::kTarget, Ops::kTexts.pair_down);
    }
    return ConfigChange{true};
  }
};

}  // namespace zv::host::agent
