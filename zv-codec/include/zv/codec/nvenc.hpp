#pragma once
// The NVENC hardware encoder session and its configuration. The session is opened on a CUDA
// context (the encoder's "device" on this platform) through the function list of the runtime
// loaded once per process; the structures are the vendor header's, so the same code drives the
// emulated runtime of the tests and a real driver.
//
// Creation: open the session, read the preset configuration of the codec and preset at the
// ultra-low-latency tuning, turn the `EncoderConfig` and `NvencTuning` into `NV_ENC_CONFIG`
// and `NV_ENC_INITIALIZE_PARAMS` (`nvenc_build_config`, pure), initialise, make two output
// buffers with, for Frame output, one completion event each. A failure leaves nothing open.
#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/codec/errors.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec_sys/runtime.hpp"
#include "zv/platform/completion_event.hpp"

namespace zv::codec {

// NVENC-only settings passed next to the `EncoderConfig`.
struct NvencTuning {
  std::uint32_t max_bitrate_percent = 125;  // maxBitRate as a percentage of the average
  std::uint8_t min_qp = 14;                 // for I, P and B pictures
  std::uint8_t max_qp = 42;
  std::uint8_t aq_strength = 0;  // low four bits; 0 lets the driver choose
  std::uint8_t low_delay_key_frame_scale = 1;
  bool enable_aq = true;  // spatial adaptive quantisation
  bool two_pass = true;   // two-pass rate control at quarter resolution
  SliceOutput slice_output = SliceOutput::Frame;
  bool recovery_point_sei = true;
  bool repeat_sps_pps = true;  // parameter sets with every IDR picture
  bool operator==(const NvencTuning&) const = default;
};

// The codec GUIDs the back end knows. AV1's is not in the vendor header this build uses.
extern const GUID kNvencCodecAv1Guid;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string guid_text(const GUID& g);

// The encoder's device: a CUDA context, made here (and destroyed with the owner) or given.
class CudaDevice {
 public:
  CudaDevice() = default;
  CudaDevice(const codec_sys::CudaApi* api, CUcontext context, bool created_here)
      : api_(api), context_(context), created_here_(created_here) {}
  CudaDevice(CudaDevice&& o) noexcept;
  CudaDevice& operator=(CudaDevice&& o) noexcept;
  CudaDevice(const CudaDevice&) = delete;
  CudaDevice& operator=(const CudaDevice&) = delete;
  ~CudaDevice() { release(); }

  CUcontext context() const { return context_; }
  bool created_here() const { return created_here_; }
  const codec_sys::CudaApi* api() const { return api_; }
  void release() noexcept;

 private:
  const codec_sys::CudaApi* api_ = nullptr;
  CUcontext context_ = nullptr;
  bool created_here_ = false;
};

// A CUDA context of the encoder's own on device 0 of the CUDA driver loaded by file name.
std::expected<CudaDevice, GpuError> create_private_device();

// An open NVENC session; destroyed (nvEncDestroyEncoder) with its owner.
class NvencSession {
 public:
  NvencSession(const codec_sys::NvencApi& api, void* encoder) : api_(&api), encoder_(encoder) {}
  NvencSession(NvencSession&& o) noexcept;
  NvencSession& operator=(NvencSession&& o) noexcept;
  NvencSession(const NvencSession&) = delete;
  NvencSession& operator=(const NvencSession&) = delete;
  ~NvencSession() { release(); }

  const NV_ENCODE_API_FUNCTION_LIST& fns() const { return api_->functions; }
  void* encoder() const { return encoder_; }
  // nvEncDestroyEncoder; a refusal is logged at warn; the handle is cleared either way.
  void release() noexcept;

 private:
  const codec_sys::NvencApi* api_;
  void* encoder_;
};

std::expected<NvencSession, NvencError> nvenc_open_session(CUcontext device);
// The driver's last error text for the session, invalid UTF-8 replaced; none for a null answer.
std::optional<std::string> nvenc_last_error(const NvencSession& session);
// Unregisters a registered input resource; null does nothing; a refusal is logged at warn.
void nvenc_unregister_resource(const NvencSession& session, NV_ENC_REGISTERED_PTR resource);

// The initialisation record: `init.encodeConfig` points at `config` of the same record once
// it is at its final address (the encoder keeps it on the heap).
struct NvencInit {
  NV_ENC_CONFIG config{};
  NV_ENC_INITIALIZE_PARAMS init{};
};

// The encoder configuration from the preset's. Checks the size, slices, frame rate, reordering
// and codec first; `encodeConfig` is left null.
std::expected<NvencInit, NvencError> nvenc_build_config(const EncoderConfig& config,
                                                        const NvencTuning& tuning,
                                                        const NV_ENC_CONFIG& preset);

struct BitstreamSlot {
  bool has_event = false;
  std::optional<platform::CompletionEvent> event;
  NV_ENC_OUTPUT_PTR bitstream = nullptr;
};

// Two output buffers, each with a registered completion event when `asynchronous`.
std::expected<std::vector<BitstreamSlot>, NvencError> nvenc_create_slots(
    const NvencSession& session, bool asynchronous);

// A registered input resource: the frame-device texture it stands for, and its registration.
// On this platform the encoder reads a CUDA buffer of the texture's layout, which the texture's
// pixels are copied into (cuMemcpy2D) before each submission.
struct RegisteredInput {
  std::uintptr_t texture = 0;
  std::uint32_t subresource = 0;
  NV_ENC_REGISTERED_PTR registered = nullptr;
  CUdeviceptr buffer = 0;
  std::uint32_t pitch = 0, rows = 0;  // rows: the Y and UV planes of NV12 together
};

// What `nvenc_encode_begin` encodes: a texture of the frame device in `format`, or, with
// `stored`, the converter's output of an earlier frame again (no texture).
struct EncodeInput {
  TextureRef texture;
  PixelFormat format = PixelFormat::Bgra8;
  std::uint32_t subresource = 0;
  bool stored = false;
};

// The LTR decision of the stage for one picture.
struct LtrDecision {
  bool mark = false;
  std::uint8_t mark_slot = 0;
  bool use = false;
  std::uint8_t use_slot = 0;
};

// The token between the two halves of one encode.
struct PendingEncode {
  std::uint64_t started_ns = 0;
  std::optional<capture::DeviceLock> device_lock;
  std::size_t slot = 0;
  NV_ENC_INPUT_PTR mapped = nullptr;
  EncodeTimings timings;
  std::uint64_t total_ns = 0;
  std::uint32_t frame_index = 0;
  bool need_more_input = false;
};

// The time-out of every wait of an encode: 4 frame intervals in whole milliseconds (fps 0
// counts as 1), at least 100 ms.
std::uint32_t nvenc_timeout_ms(std::uint32_t fps);

// Slice ranges from `offsets` (the first n reported) in a frame of `size` bytes: none for no
// offsets or inconsistent ones (decreasing, beyond the size); the first range starts at 0.
std::vector<std::pair<std::size_t, std::size_t>> slice_ranges_from_offsets(
    std::span<const std::uint32_t> offsets, std::size_t size);

// The rate-control fields of `config` for a new bitrate: average, peak (max_bitrate_percent,
// saturating at u32 max) and VBV (`vbv_frames` or 1.35 with a constant QP, in frames of the
// rate; the bitrate itself when fps is 0).
void nvenc_apply_bitrate(NV_ENC_CONFIG& config, const EncoderConfig& c, const NvencTuning& t,
                         std::uint32_t bitrate_bps);

// One initialised NVENC session with its buffers. Released in the order: registered inputs,
// slots (event unregistered, buffer destroyed, event closed), session, device, init record.
class NvencEncoder {
 public:
  NvencEncoder(NvencEncoder&&) noexcept = default;
  NvencEncoder& operator=(NvencEncoder&&) = delete;
  ~NvencEncoder();

  const EncoderConfig& config() const { return config_; }
  const NvencTuning& tuning() const { return tuning_; }
  const NvencInit& init() const { return *init_; }
  const std::vector<BitstreamSlot>& slots() const { return slots_; }

  // The frame device whose textures this encoder takes (others are a foreign device).
  void set_frame_device(std::shared_ptr<FrameDevice> device) { frames_ = std::move(device); }
  const FrameDevice* frame_device() const { return frames_.get(); }

  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t skipped() const { return skipped_; }
  bool pending_idr() const { return pending_idr_; }
  // The stage's IDR request: pictures are IDR until a keyframe has been delivered.
  void request_idr() { pending_idr_ = true; }
  bool in_flight() const { return in_flight_; }
  const EncodeTimings& last_timings() const { return last_timings_; }
  std::uint64_t last_total_ns() const { return last_total_ns_; }
  std::uint64_t input_ready_ns() const { return input_ready_ns_; }
  std::uint64_t submitted_ns() const { return submitted_ns_; }
  std::uint32_t ltr_frame_idx() const { return ltr_frame_idx_; }
  std::uint32_t ltr_frame_bitmap() const { return ltr_frame_bitmap_; }
  bool ltr_marked() const { return ltr_marked_; }
  std::size_t registered_count() const { return registered_.size(); }
  bool has_converter() const { return csc_.has_value(); }

 private:
  friend std::expected<NvencEncoder, NvencError> nvenc_encoder_new(const EncoderConfig&,
                                                                   std::optional<CUcontext>,
                                                                   const NvencTuning&);
  friend struct NvencPath;
  NvencEncoder(EncoderConfig config, NvencTuning tuning, CudaDevice device, NvencSession session,
               std::unique_ptr<NvencInit> init, std::vector<BitstreamSlot> slots);

  std::vector<BitstreamSlot> slots_;
  std::vector<RegisteredInput> registered_;
  EncoderConfig config_;
  NvencTuning tuning_;
  CudaDevice device_;
  std::optional<NvencSession> session_;
  std::unique_ptr<NvencInit> init_;
  std::vector<std::uint8_t> output_;
  std::uint64_t input_ready_ns_ = 0, submitted_ns_ = 0;
  std::shared_ptr<FrameDevice> frames_;
  std::uint64_t frame_count_ = 0, skipped_ = 0, last_total_ns_ = 0;
  EncodeTimings last_timings_;
  std::uint32_t ltr_frame_idx_ = 0, ltr_frame_bitmap_ = 0;
  bool ltr_marked_ = false;
  // Set at creation: the first pictures are IDR until a keyframe has actually been delivered
  // (a first submission the driver answers without output must not use up the IDR).
  bool pending_idr_ = true;
  bool in_flight_ = false;
  std::optional<GpuCsc> csc_;
  TextureRef csc_output_;
  const FrameTexture* csc_input_ = nullptr;
};

// Without a device the encoder makes a CUDA context of its own.
std::expected<NvencEncoder, NvencError> nvenc_encoder_new(const EncoderConfig& config,
                                                          std::optional<CUcontext> device,
                                                          const NvencTuning& tuning);

// ---- the encode path ----

// One captured frame of the frame device, whole: begin, then finish into `sink`.
std::expected<void, NvencError> nvenc_encode_frame(NvencEncoder& encoder,
                                                   const EncodeRequest& request,
                                                   const SliceSink& sink);
// Prepares and submits one picture. Exactly one finish follows a successful begin.
std::expected<PendingEncode, NvencError> nvenc_encode_begin(NvencEncoder& encoder,
                                                            EncodeInput input,
                                                            std::uint32_t frame_index,
                                                            bool force_idr, const LtrDecision& ltr);
// Waits for the picture, hands its slices to `sink` in order and releases what begin took,
// whatever the outcome.
std::expected<void, NvencError> nvenc_encode_finish(NvencEncoder& encoder, PendingEncode pending,
                                                    const SliceSink& sink);
// Converts a pool frame into the stored input without encoding it.
std::expected<void, NvencError> nvenc_encode_again(NvencEncoder& encoder, const TextureRef& texture,
                                                   PixelFormat format);
// The SPS and PPS (with the VPS for HEVC) of the stream, at most 512 bytes.
std::expected<SharedBytes, NvencError> nvenc_parameter_sets(NvencEncoder& encoder);
// A new bitrate without a new session and without an IDR; 0 is refused.
std::expected<void, NvencError> nvenc_set_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps);
void nvenc_count_backpressure_skip(NvencEncoder& encoder);

// A render and compute target of the frame device (the AYUV converter output).
std::expected<TextureRef, GpuError> create_render_texture(FrameDevice& device, std::uint32_t width,
                                                          std::uint32_t height, PixelFormat format,
                                                          std::string_view name);

}  // namespace zv::codec
