#pragma once
// The software H.264 encoder: 4:2:0, no long-term references, over the OpenH264 library that
// the runtime loader vetted. Frames come as BGRA8 textures of the frame device; each is
// converted into the held I420 picture, which the library encodes. Output leaves slice by
// slice through the sink. Because software encoding can outrun the network, the encoder keeps
// a model of its output queue and skips P frames while the queue is above its limit.
//
// One encoder is owned by one encoder stage and used by one thread at a time.
#include <wels/codec_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "zv/capture/frame.hpp"
#include "zv/codec/csc.hpp"
#include "zv/codec/errors.hpp"
#include "zv/codec/i420_follower.hpp"
#include "zv/codec/output_queue.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec_sys/runtime.hpp"

namespace zv::codec {

inline constexpr std::uint32_t kOpenH264DefaultQueueLimitMs = 15;

// The encoder's share of the machine: min(processors, slices), each at least 1.
std::uint16_t openh264_thread_count(unsigned processors, std::uint8_t slices);

// The text of one of the library's own log messages without its prefix ("[OpenH264] this =
// 0x…, Warning: ") and its trailing line break; the level goes into our log's own level.
std::string_view openh264_trace_text(std::string_view message);
// iTargetBitrate: above 60 fps scaled by 60 / fps, clamped to 1 .. 2^31 - 1.
int openh264_target_bitrate(std::uint32_t bitrate_bps, std::uint32_t fps);
// The library parameters for a configuration whose size is already even.
void openh264_fill_params(SEncParamExt& p, const EncoderConfig& config, std::uint16_t threads);

class OpenH264Encoder {
 public:
  struct Options {
    std::uint32_t queue_limit_ms = 0;  // 0 keeps the default 15 ms
    unsigned processors = 0;           // 0: the machine's logical processors
    // The clock the output queue drains by; null: the process clock. A test gives its own to
    // measure the queue rule on a timeline of its making instead of the machine's speed.
    std::uint64_t (*queue_clock_ns)() = nullptr;
  };

  // The library record comes from the process-wide loader unless a test gives one.
  static std::expected<std::unique_ptr<OpenH264Encoder>, OpenH264Error> create(
      const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device, Options options);
  static std::expected<std::unique_ptr<OpenH264Encoder>, OpenH264Error> create(
      const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device, Options options,
      const codec_sys::OpenH264Result& api);
  static std::expected<std::unique_ptr<OpenH264Encoder>, OpenH264Error> create(
      const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device) {
    return create(config, std::move(device), Options{});
  }
  ~OpenH264Encoder();
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  // Converts the request's texture and encodes it. True when slices went to the sink; false
  // when no output came (P frame skipped by the queue rule, or none from the library).
  // `sequence` is the frame's capture sequence in the pool the follower follows (0: none).
  std::expected<bool, OpenH264Error> encode_texture(const EncodeRequest& request,
                                                    const SliceSink& sink,
                                                    std::uint32_t sequence = 0);
  // Encodes the frame stored in the capture pool under `token` from the picture that the
  // follower converted of it on the capture thread: its planes become the held picture as they
  // are (nothing is converted or copied here). Nothing, and nothing changed, when the follower
  // has no picture of that frame; the caller then encodes the texture.
  std::optional<std::expected<bool, OpenH264Error>> encode_followed(std::uint64_t token,
                                                                    std::uint32_t frame_id,
                                                                    bool force_idr,
                                                                    const SliceSink& sink);
  // What converts this encoder's input ahead; the stage attaches it to the capture pool.
  const std::shared_ptr<I420Follower>& follower() const { return follower_; }
  // Encodes the held picture (again, when the stage repeats the last frame).
  std::expected<bool, OpenH264Error> encode(std::uint32_t frame_id, bool force_idr,
                                            const SliceSink& sink);
  // SPS and PPS as the library writes them.
  std::expected<SharedBytes, OpenH264Error> parameter_sets();
  // The new target: the queue model drains at it from the next encode.
  std::expected<void, OpenH264Error> set_bitrate(std::uint32_t bitrate_bps);
  // The target bitrate the library runs at now, as it reports it.
  std::expected<int, OpenH264Error> library_bitrate() const;

  const EncoderConfig& config() const { return config_; }
  std::uint16_t threads() const { return threads_; }
  std::uint64_t frames_encoded() const { return frames_encoded_; }
  std::uint64_t frames_skipped() const { return frames_skipped_; }
  // Key frames by who wanted them: asked for (a request, or the first frame) or chosen by the
  // library on its own.
  std::uint64_t requested_key_frames() const { return requested_key_frames_; }
  std::uint64_t own_key_frames() const { return own_key_frames_; }
  // The last encoded frame was a key frame that was asked for.
  bool last_key_forced() const { return last_key_forced_; }
  bool has_input() const { return has_input_; }
  const I420Buffer& picture() const { return picture_; }
  const OutputQueueModel& queue() const { return queue_; }
  std::uint64_t submit_ns() const { return submit_ns_; }
  std::uint64_t encode_start_ns() const { return encode_start_ns_; }
  // The stage timings: csc and encode in microseconds, the others zero.
  EncodeTimings timings() const;

  // Fields the encoder stage drives directly.
  bool pending_idr = false;              // the next encode forces an IDR
  std::uint64_t backpressure_skips = 0;  // frames the stage dropped before encoding
  std::uint32_t queue_limit_ms = kOpenH264DefaultQueueLimitMs;
  // Test hook: the queue the next encode starts from.
  OutputQueueModel& queue_for_test() { return queue_; }

 private:
  OpenH264Encoder() = default;
  void collect_layer_nals(std::vector<std::uint8_t>& out) const;

  I420Buffer picture_;
  FollowTag picture_tag_;  // which capture frame `picture_` holds, when known
  std::shared_ptr<I420Follower> follower_;
  std::shared_ptr<capture::FrameDevice> device_;
  EncoderConfig config_;
  const codec_sys::OpenH264Api* api_ = nullptr;
  std::unique_ptr<SFrameBSInfo> bs_info_;
  ISVCEncoder* handle_ = nullptr;
  bool initialized_ = false;
  std::uint64_t frames_encoded_ = 0;
  OutputQueueModel queue_;
  std::uint64_t (*queue_clock_ns_)() = nullptr;
  std::uint64_t frames_skipped_ = 0;
  std::uint64_t requested_key_frames_ = 0;
  std::uint64_t own_key_frames_ = 0;
  bool last_key_forced_ = false;
  std::uint64_t submit_ns_ = 0;
  std::uint64_t encode_start_ns_ = 0;
  std::uint64_t encode_us_ = 0;
  std::uint64_t csc_us_ = 0;
  std::uint16_t threads_ = 1;
  bool has_input_ = false;
  CscPath csc_path_ = best_csc_path();
};

}  // namespace zv::codec
