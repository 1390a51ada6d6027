#include "agent/openh264_stage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/backend_errors.hpp"
#include "zv/app/log.hpp"

namespace zv::host::agent {

namespace lg = app::log;

namespace {

constexpr std::string_view kOpenh264StageTarget = "zv_host::agent::openh264_stage";

// What the encoder is built from: the caller's parameters as H.264 4:2:0 without long-term
// references and without intra refresh.
StageParams encoder_params(StageParams p) {
  p.codec = codec::VideoCodec::H264;
  p.requested_chroma = codec::ChromaMode::Yuv420;
  p.ltr_slots = 0;
  p.intra_refresh.reset();
  return p;
}

// The output-queue limit the encoder's skip rule works with: the given budget, but never less
// than one frame interval. A frame on budget puts one frame interval of the bitrate into the
// queue model; below 1000 / 15 frames a second that is more than the pacer's 15 ms, so the
// rule would skip every frame whose capture came a little sooner after the previous frame's
// output (an encode that ran late, a held capture sent when the gate opened), although the
// encoder produces no faster than the link drains. The rule is for real backlog only.
std::uint32_t queue_limit_for(std::uint32_t queue_budget_ms, std::uint32_t fps) {
  const std::uint32_t budget =
      queue_budget_ms != 0 ? queue_budget_ms : codec::kOpenH264DefaultQueueLimitMs;
  const std::uint32_t interval_ms = (1000 + std::max(fps, 1u) - 1) / std::max(fps, 1u);
  return std::max(budget, interval_ms);
}

std::expected<std::unique_ptr<codec::OpenH264Encoder>, StageError> make_encoder(
    const StageParams& params, const std::shared_ptr<capture::FrameDevice>& device,
    std::uint32_t queue_budget_ms, const OpenH264StageOptions& options) {
  const codec::OpenH264Encoder::Options o{
      .queue_limit_ms = queue_limit_for(queue_budget_ms, params.fps),
      .processors = options.processors,
      .queue_clock_ns = options.queue_clock_ns};
  const codec_sys::OpenH264Result& api =
      options.api != nullptr ? *options.api : codec_sys::openh264_api();
  auto e = codec::OpenH264Encoder::create(encoder_config(params), device, o, api);
  if (!e) return std::unexpected(stage_error_from(e.error(), ErrorSite::Creation));
  return std::move(*e);
}

}  // namespace

std::expected<std::unique_ptr<OpenH264Stage>, StageError> create_openh264_stage(
    StageDevices devices, StageParams params, std::uint32_t queue_budget_ms,
    OpenH264StageOptions options) {
  const StageParams enc = encoder_params(params);
  auto encoder = make_encoder(enc, devices.device, queue_budget_ms, options);
  if (!encoder) return std::unexpected(std::move(encoder.error()));  // the references go here
  std::unique_ptr<OpenH264Stage> s(new OpenH264Stage());
  s->encoder_ = std::move(*encoder);
  s->params_ = enc;
  s->devices_ = std::move(devices);
  s->options_ = options;
  s->queue_budget_ms_ = queue_budget_ms;
  s->requested_444_ = params.requested_chroma == codec::ChromaMode::Yuv444;
  s->follow_pool();
  const codec::OpenH264Encoder& e = *s->encoder_;
  ZV_INFO(kOpenh264StageTarget, "программный энкодер OpenH264 поднят (H.264 4:2:0, без LTR)",
          lg::field("width", e.config().width), lg::field("height", e.config().height),
          lg::field("fps", enc.fps), lg::field("slices", unsigned{enc.slices}),
          lg::field("threads", unsigned{e.threads()}), lg::field("bitrate_bps", enc.bitrate_bps),
          lg::field("queue_cap_ms", e.queue_limit_ms));
  return s;
}

OpenH264Stage::~OpenH264Stage() {
  if (devices_.pool && encoder_ && devices_.pool->follower() == encoder_->follower())
    devices_.pool->set_follower(nullptr);
}

void OpenH264Stage::follow_pool() {
  if (devices_.pool) devices_.pool->set_follower(encoder_->follower());
}

EncoderStage::Size OpenH264Stage::resolution() const {
  return {encoder_->config().width, encoder_->config().height};
}

EncodeResult OpenH264Stage::result_of(const SliceList& out, std::size_t first) const {
  const SliceList::Report r = out.report(first);
  EncodeResult res;
  res.submit_ns = encoder_->submit_ns();
  res.encode_start_ns = encoder_->encode_start_ns();
  res.completed_ns = r.produced_ns ? *r.produced_ns : capture::mono_now_ns();
  res.bytes = r.bytes;
  res.slices = r.slices;
  res.idr = r.keyframe ? 1 : 0;
  return res;
}

EncodeOutcome OpenH264Stage::encode(const capture::FrameEvent& frame, std::uint32_t frame_id,
                                    bool force_idr, SliceList& out) {
  auto texture = resolve_frame_texture(frame, *devices_.pool);
  if (!texture) return std::unexpected(std::move(texture.error()));
  skip_declared_ = false;
  const std::uint64_t produced_before = encoder_->frames_encoded();
  const std::size_t first = out.size();
  // The picture the capture thread converted of this frame, else the texture (its reference
  // lives until the encode returns).
  const std::uint64_t token = std::get<capture::TextureBacking::Opaque>(frame.backing.v).value;
  auto r = [&] {
    if (auto followed = encoder_->encode_followed(token, frame_id, force_idr, out.sink()))
      return std::move(*followed);
    const capture::TextureBacking backing = capture::TextureBacking::texture(std::move(*texture));
    const codec::EncodeRequest request{.frame = {&backing, frame.format, frame_id},
                                       .force_idr = force_idr};
    return encoder_->encode_texture(request, out.sink(), frame.sequence);
  }();
  if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
  repeat_.misses = 0;
  EncodeResult res = result_of(out, first);
  skip_declared_ = encoder_->frames_encoded() == produced_before && res.slices == 0;
  return res;
}

EncodeOutcome OpenH264Stage::encode_again(std::uint32_t frame_id, SliceList& out) {
  EncodeResult nothing;
  nothing.idr = EncodeResult::kNothingEncoded;
  if (!encoder_->has_input()) {
    skip_declared_ = true;
    nothing.completed_ns = capture::mono_now_ns();
    return nothing;
  }
  last_repeat_ns_ = capture::mono_now_ns();
  const std::size_t first = out.size();
  auto r = encoder_->encode(frame_id, false, out.sink());
  if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
  EncodeResult res = result_of(out, first);
  if (!*r) {
    skip_declared_ = res.slices == 0;
    nothing.completed_ns = res.completed_ns;
    return nothing;
  }
  skip_declared_ = false;
  repeat_.misses = 0;
  return res;
}

EncodeOutcome OpenH264Stage::encode_again_mode(std::uint32_t frame_id, std::uint8_t,
                                               SliceList& out) {
  // Every mode repeats the held picture: there is no GPU input to prepare here.
  auto r = encode_again(frame_id, out);
  if (r && r->idr == EncodeResult::kNothingEncoded) r->idr = EncodeResult::kNothingEncodedMode;
  return r;
}

StageResult OpenH264Stage::set_bitrate(std::uint32_t bps) {
  params_.bitrate_bps = bps;
  auto r = encoder_->set_bitrate(bps);
  if (!r) {
    codec::OpenH264Error e = std::move(r.error());
    if (e.kind == codec::OpenH264Error::Kind::CallFailed) e.text = "SetOption(BITRATE)";
    return std::unexpected(stage_error_from(e, ErrorSite::Operation));
  }
  return {};
}

StageResult OpenH264Stage::set_fps(std::uint32_t fps) {
  if (fps == params_.fps) return {};
  params_.fps = std::max<std::uint32_t>(fps, 1);
  return recreate("fps");
}

StageResult OpenH264Stage::set_resolution(std::uint32_t width, std::uint32_t height) {
  if (width == params_.width && height == params_.height) return {};
  params_.width = width;
  params_.height = height;
  return recreate("resolution");
}

StageResult OpenH264Stage::recreate(std::string_view reason) {
  auto fresh = make_encoder(params_, devices_.device, queue_budget_ms_, options_);
  if (!fresh) {
    ZV_WARN(kOpenh264StageTarget, "OpenH264: новый энкодер не создан — работает прежний",
            lg::text("reason", reason), lg::text("error", fresh.error().message()));
    return std::unexpected(std::move(fresh.error()));
  }
  // The skip count spans the stage's life; the new encoder's first frame is an IDR anyway.
  (*fresh)->backpressure_skips = encoder_->backpressure_skips;
  encoder_ = std::move(*fresh);
  follow_pool();
  skip_declared_ = false;
  ZV_INFO(kOpenh264StageTarget, "OpenH264: энкодер пересоздан", lg::text("reason", reason),
          lg::field("width", encoder_->config().width),
          lg::field("height", encoder_->config().height), lg::field("fps", params_.fps),
          lg::field("bitrate_bps", params_.bitrate_bps));
  return {};
}

void OpenH264Stage::count_backpressure_skip() {
  if (encoder_->backpressure_skips != std::numeric_limits<std::uint64_t>::max())
    ++encoder_->backpressure_skips;
}

std::expected<SharedBytes, StageError> OpenH264Stage::parameter_sets() {
  auto r = encoder_->parameter_sets();
  if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
  return std::move(*r);
}

StageTimings OpenH264Stage::stage_timings() const {
  const codec::EncodeTimings t = encoder_->timings();
  StageTimings s;
  s.csc_us = t.csc;
  s.encode_us = t.encode;
  return s;
}

std::expected<ConfigChange, StageError> OpenH264Stage::set_session_avc444(bool on) {
  if (on) {
    return std::unexpected(
        StageError::unavailable(fmt::format("AVC444 не поддержан бэкендом {}", backend_name())));
  }
  return ConfigChange{};
}

}  // namespace zv::host::agent
