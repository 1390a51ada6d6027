/*
 * Turns captured device blocks into timestamped Opus packets. Samples pass through the mixer, the
 * resampler and the framing buffer, from which whole frames go to frame_out; that decides whether
 * to encode, skip or send a keepalive, and encode hands each packet to the sink. run drives this
 * from an AudioSource and handles device changes. The format, buffers, silence counters and
 * pending discontinuity flag persist between blocks, so blocks must be pushed in capture order.
 */
#include "zv/audio/pipeline.hpp"

#include <algorithm>
#include <limits>

#include "zv/app/log.hpp"

namespace zv::audio {

namespace {

constexpr std::string_view kTarget = "zv_audio::pipeline";
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
namespace log = app::log;

// Stamps are unsigned, so near time zero a plain subtraction would wrap to a huge value.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

bool all_zero(std::span<const float> frame) {
  // NaN compares unequal to 0.0, so it counts as sound.
  return std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.0f; });
}

}  // namespace

std::expected<AudioPipeline, AudioError> AudioPipeline::create(
    const AudioPipelineSettings& settings, const OpusCalls& calls) {
  auto encoder = OpusFrameEncoder::create(
      OpusSettings{settings.frame_ms, settings.bitrate_bps, settings.inband_fec}, calls);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto resampler = StereoResampler::create(kOutputRate);
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  return AudioPipeline(settings, std::move(*encoder), std::move(*resampler));
}

// A frame holds 96 values per millisecond, 48 samples for each of two channels: 5 ms is 480
// values.
AudioPipeline::AudioPipeline(const AudioPipelineSettings& settings, OpusFrameEncoder encoder,
                             StereoResampler resampler)
    : settings_(settings),
      resampler_(std::move(resampler)),
      frame_size_(static_cast<std::size_t>(settings.frame_ms) * 96),
      encoder_(std::move(encoder)) {
  framing_.reserve(kFramingCapacity);
  mixed_.reserve(kScratchCapacity);
  resampled_.reserve(kScratchCapacity);
  frame_.assign(frame_size_, 0.0f);
  silent_.assign(frame_size_, 0.0f);
  packet_.assign(kMaxOpusPacket, 0);
}

// Drops all buffered sound so that samples from before and after a gap never share a frame. The
// mixer and known format stay, as the next block may well have the same format.
void AudioPipeline::reset() {
  framing_.clear();
  offset_ = 0;
  resampler_.reset();
  silent_ms_ = 0;
  keepalive_ms_ = 0;
  in_silence_ = false;
  discontinuity_pending_ = true;
  stats_->discontinuities.fetch_add(1, std::memory_order_relaxed);
}

std::expected<void, AudioError> AudioPipeline::push_captured_block(const CapturedBlock& block,
                                                                   const AudioFrameSink& sink) {
  // 1. Format.
  const KnownFormat format{block.sample_rate, block.channel_mask, block.channels};
  if (format_known_ && format == format_) {
    if (block.discontinuity) reset();
  } else {
    if (format_known_) {
      ZV_INFO(kTarget, "audio: формат устройства сменился — смеситель и ресемплер пересозданы",
              log::field("rate", block.sample_rate), log::field("channels", block.channels));
      reset();
    }
    // Created before any member is replaced, so a failure leaves the old format recorded and the
    // next block tries again. A sample rate of 0 fails here, which protects the divisions below.
    auto resampler = StereoResampler::create(block.sample_rate);
    if (!resampler) return std::unexpected(std::move(resampler.error()));
    mixer_ = StereoMixer(block.channels, block.channel_mask);
    resampler_ = std::move(*resampler);
    format_ = format;
    format_known_ = true;
  }

  // 2. Nothing to convert.
  if (block.channels == 0 || block.samples.size() < block.channels) return {};

  // 3. Mix and convert.
  mixed_.clear();
  mixer_.mix_to_stereo(block.samples, mixed_);
  resampled_.clear();
  if (auto r = resampler_.resample_stereo(mixed_, resampled_); !r)
    return std::unexpected(std::move(r.error()));

  // 4. The capture time just past the converted output.
  const std::uint64_t frames = block.samples.size() / block.channels;
  const std::uint64_t block_end = block.timestamp_ns + frames * kNsPerSecond / block.sample_rate;
  // Input still waiting in the resampler is converted to output frames: 44 pending frames at 44100
  // Hz become 47. Together with the filter delay, this is how far the output lags behind the
  // block's end.
  const std::uint64_t pending =
      (resampler_.pending_samples() / 2) * std::uint64_t{kOutputRate} / block.sample_rate;
  const std::uint64_t delay = resampler_.output_delay();
  end_stamp_ = minus_or_zero(block_end, (pending + delay) * kNsPerSecond / kOutputRate);

  // 5. Append, moving the untaken samples to the front once half the buffer is taken.
  if (offset_ != 0 && offset_ * 2 >= framing_.size()) {
    framing_.erase(framing_.begin(), framing_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  framing_.insert(framing_.end(), resampled_.begin(), resampled_.end());

  // 6. Whole frames.
  while (framing_.size() - offset_ >= frame_size_) {
    // Measured before the offset advances, this gives the distance from the frame's start to
    // end_stamp_. With 1920 values and 10 ms frames, the two stamps lie 20 ms and 10 ms before it.
    const std::uint64_t available = framing_.size() - offset_;
    std::copy_n(framing_.begin() + static_cast<std::ptrdiff_t>(offset_), frame_size_,
                frame_.begin());
    offset_ += frame_size_;
    frame_out(minus_or_zero(end_stamp_, (available / 2) * kNsPerSecond / kOutputRate), sink);
  }
  return {};
}

void AudioPipeline::frame_out(std::uint64_t stamp, const AudioFrameSink& sink) {
  // Calling this consumes the pending discontinuity, so only one packet after a gap carries the
  // flag.
  const auto sound_flags = [&]() -> std::uint8_t {
    if (!discontinuity_pending_) return 0;
    discontinuity_pending_ = false;
    return kAudioFlagDiscontinuity;
  };
  if (!all_zero(frame_)) {
    silent_ms_ = 0;
    in_silence_ = false;
    encode(frame_, stamp, sound_flags(), sink);
    return;
  }
  silent_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{silent_ms_} + settings_.frame_ms, std::numeric_limits<std::uint32_t>::max()));
  if (!settings_.keepalive) {
    encode(silent_, stamp, sound_flags(), sink);
    return;
  }
  if (!in_silence_) {
    // With 10 ms frames, the first ten silent frames are still encoded; the eleventh reaches 110
    // ms and starts the skipping.
    if (silent_ms_ <= 100) {
      encode(silent_, stamp, sound_flags(), sink);
      return;
    }
    in_silence_ = true;
    // The first sound after the silence will carry the flag. Keepalives pass their own flag and
    // leave this one pending.
    discontinuity_pending_ = true;
    keepalive_ms_ = 0;
    stats_->silent_skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // With 10 ms frames, 99 skips bring the counter to 990 and the next frame becomes a keepalive,
  // one per second.
  if (keepalive_ms_ + settings_.frame_ms >= 1000) {
    keepalive_ms_ = 0;
    encode(silent_, stamp, kAudioFlagKeepalive, sink);
    return;
  }
  keepalive_ms_ += settings_.frame_ms;
  stats_->silent_skipped.fetch_add(1, std::memory_order_relaxed);
}

void AudioPipeline::encode(std::span<const float> frame, std::uint64_t stamp, std::uint8_t flags,
                           const AudioFrameSink& sink) {
  auto n = encoder_.encode_frame(frame, packet_);
  if (!n) {
    // fetch_add returns the earlier count, so only the first failure is logged. The frame is lost
    // but the stream goes on.
    if (stats_->encode_failures.fetch_add(1, std::memory_order_relaxed) == 0)
      ZV_WARN(kTarget, "audio: кадр не закодирован", log::text("error", n.error().message()));
    return;
  }
  const std::span<const std::uint8_t> data(packet_.data(), *n);
  if (*n > 0 && packet_has_inband_fec(data)) flags |= kAudioFlagFec;
  if (flags & kAudioFlagKeepalive) stats_->keepalives.fetch_add(1, std::memory_order_relaxed);
  stats_->packets.fetch_add(1, std::memory_order_relaxed);
  stats_->bytes.fetch_add(*n, std::memory_order_relaxed);
  // The frame's data points into packet_, which the next encode overwrites, so a sink must copy
  // whatever it keeps.
  sink(EncodedAudioFrame{data, stamp, flags});
}

std::expected<RunEnd, AudioError> AudioPipeline::run(
    AudioSource& source, const AudioFrameSink& sink, const std::function<bool()>& keep_running,
    const std::function<void()>& on_device_change) {
  CapturedBlock block;
  block.samples.reserve(kBlockCapacity);
  for (;;) {
    if (!keep_running()) return RunEnd{false};
    auto outcome = source.read(kReadTimeout, block);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    switch (*outcome) {
      case ReadOutcome::TimedOut:
        break;
      case ReadOutcome::Data:
        if (auto r = push_captured_block(block, sink); !r)
          return std::unexpected(std::move(r.error()));
        break;
      case ReadOutcome::DeviceChanged: {
        const std::string from = source.device_id();
        if (source.reopens_on_new_thread()) {
          ZV_INFO(kTarget, "audio: устройство по умолчанию сменилось — захват откроется заново",
                  log::text("from", from));
          if (on_device_change) on_device_change();
          return RunEnd{true};
        }
        ZV_INFO(kTarget, "audio: устройство по умолчанию сменилось — захват пересоздаётся",
                log::text("from", from));
        auto reopened = source.reopen();
        // Called before the error check, so the listener hears of the device change even when
        // reopening failed.
        if (on_device_change) on_device_change();
        if (!reopened) return std::unexpected(std::move(reopened.error()));
        reset();
        ZV_INFO(kTarget, "audio: захват пересоздан", log::text("device", source.device_id()));
        break;
      }
    }
  }
}

}  // namespace zv::audio
