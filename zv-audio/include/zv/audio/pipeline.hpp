#pragma once
// The audio pipeline: captured blocks in, stamped Opus frames out.
//
// Every block is mixed to stereo and converted to 48 kHz (mixer and resampler follow the
// device's format), cut into frames of 5 or 10 ms, and each frame is encoded and handed to the
// sink with the capture time of its first sample. With `keepalive` long digital silence is
// suppressed: the first 100 ms of it go out as usual, then one keepalive frame per second.
//
//   auto p = new_audio_pipeline({.frame_ms = 10, .bitrate_bps = 128000, .keepalive = true});
//   auto end = run_audio_pipeline(*p, source, sink, keep_running, on_device_change);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "zv/audio/error.hpp"
#include "zv/audio/mixer.hpp"
#include "zv/audio/opus_encoder.hpp"
#include "zv/audio/resampler.hpp"
#include "zv/audio/source.hpp"

namespace zv::audio {

struct AudioPipelineSettings {
  std::uint32_t frame_ms = 10;         // 5 or 10
  std::uint32_t bitrate_bps = 128000;  // 64000 ..= 192000
  bool inband_fec = true;
  bool keepalive = false;  // suppress digital silence, send keepalive frames instead
};

// Counters of one pipeline, shared with its owner.
struct AudioPipelineStats {
  std::atomic<std::uint64_t> packets{0};  // frames handed to the sink, keepalives included
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> silent_skipped{0};
  std::atomic<std::uint64_t> keepalives{0};
  std::atomic<std::uint64_t> discontinuities{0};
  std::atomic<std::uint64_t> encode_failures{0};
};

inline constexpr std::uint8_t kAudioFlagFec = 0x01;
inline constexpr std::uint8_t kAudioFlagDiscontinuity = 0x10;
inline constexpr std::uint8_t kAudioFlagKeepalive = 0x20;

// One frame as the sink sees it: `data` is valid for the duration of the call only.
struct EncodedAudioFrame {
  std::span<const std::uint8_t> data;
  std::uint64_t stamp_ns = 0;  // MonoNs capture time of the frame's first sample
  std::uint8_t flags = 0;
};
using AudioFrameSink = std::function<void(const EncodedAudioFrame&)>;

struct RunEnd {
  bool device_changed = false;  // the default output changed; the caller opens it again
};

class AudioPipeline {
 public:
  static constexpr std::size_t kFramingCapacity = 23040;  // 240 ms of 48 kHz stereo
  static constexpr std::size_t kScratchCapacity = 38400;
  static constexpr std::size_t kBlockCapacity = 153600;
  static constexpr std::chrono::milliseconds kReadTimeout{100};

  // Fails exactly when the encoder cannot be created (frame length, bitrate, libopus).
  static std::expected<AudioPipeline, AudioError> create(
      const AudioPipelineSettings& settings, const OpusCalls& calls = OpusCalls::library());

  // Processes one block; the sink is called zero or more times, in order. Returns the
  // resampler's errors (building at rate 0, or processing).
  std::expected<void, AudioError> push_captured_block(const CapturedBlock& block,
                                                      const AudioFrameSink& sink);

  // Reads `source` until `keep_running` answers false, the default device changes in a way
  // that needs the caller, or an error.
  std::expected<RunEnd, AudioError> run(AudioSource& source, const AudioFrameSink& sink,
                                        const std::function<bool()>& keep_running,
                                        const std::function<void()>& on_device_change);

  const std::shared_ptr<AudioPipelineStats>& stats() const { return stats_; }
  const AudioPipelineSettings& settings() const { return settings_; }
  const StereoMixer& mixer() const { return mixer_; }
  const StereoResampler& resampler() const { return resampler_; }
  // The untaken samples of the framing buffer.
  std::size_t buffered_samples() const { return framing_.size() - offset_; }
  std::size_t framing_capacity() const { return framing_.capacity(); }

 private:
  struct KnownFormat {
    std::uint32_t rate = 0;
    std::uint32_t mask = 0;
    std::uint16_t channels = 0;
    bool operator==(const KnownFormat&) const = default;
  };
  AudioPipeline(const AudioPipelineSettings& settings, OpusFrameEncoder encoder,
                StereoResampler resampler);
  void reset();
  void frame_out(std::uint64_t stamp, const AudioFrameSink& sink);
  void encode(std::span<const float> frame, std::uint64_t stamp, std::uint8_t flags,
              const AudioFrameSink& sink);

  AudioPipelineSettings settings_;
  StereoMixer mixer_{2, 0};
  StereoResampler resampler_;
  bool format_known_ = false;
  KnownFormat format_;
  std::vector<float> framing_;
  std::size_t offset_ = 0;
  std::uint64_t end_stamp_ = 0;
  std::size_t frame_size_ = 0;
  std::vector<float> mixed_, resampled_;
  std::vector<float> frame_, silent_;
  std::vector<std::uint8_t> packet_;
  std::uint32_t silent_ms_ = 0;
  std::uint32_t keepalive_ms_ = 0;
  bool in_silence_ = false;
  bool discontinuity_pending_ = true;
  OpusFrameEncoder encoder_;
  std::shared_ptr<AudioPipelineStats> stats_ = std::make_shared<AudioPipelineStats>();
};

inline std::expected<AudioPipeline, AudioError> new_audio_pipeline(
    const AudioPipelineSettings& settings) {
  return AudioPipeline::create(settings);
}

inline std::expected<RunEnd, AudioError> run_audio_pipeline(
    AudioPipeline& pipeline, AudioSource& source, const AudioFrameSink& sink,
    const std::function<bool()>& keep_running, const std::function<void()>& on_device_change) {
  return pipeline.run(source, sink, keep_running, on_device_change);
}

}  // namespace zv::audio
