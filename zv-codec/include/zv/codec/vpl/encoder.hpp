#pragma once
// The Intel H.264 encode session for one configuration: the runtime session of the capture
// adapter bound to the frame device, the parameters negotiated with the runtime, the frame
// pool of NV12 textures with the allocator the runtime draws from (video-memory input) or the
// surfaces' own buffers (system-memory input), the bitstream buffer, the extension buffers and
// the long-term-reference control; then the encode path from picture to slices and the rate
// control that follows the congestion-control target by Reset or re-Init.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/base/shared_bytes.hpp"
#include "zv/capture/frame.hpp"
#include "zv/codec/bitstream.hpp"
#include "zv/codec/errors.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec/vpl/rate.hpp"
#include "zv/codec/vpl/session.hpp"

namespace zv::codec {

// Bit 0: colour conversion by compute pass and copy into the pool (the pool prefers decoder
// targets); bit 1: the caller writes converted pictures into the pool. Mode 0 draws straight
// into render-target pool textures.
using VplInputMode = std::uint8_t;
// "render target и преобразование цвета прямо в кадр", "decoder target и преобразование
// цвета с копией", …
std::string_view vpl_input_mode_name(VplInputMode mode);

inline constexpr std::uint16_t kVplMemRenderTarget = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
inline constexpr std::uint16_t kVplMemDecoderTarget = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;

// NV12 textures of the rounded-up picture size, black, all of one kind.
struct VplFramePool {
  std::vector<TextureRef> textures;
  std::uint16_t mem_type = kVplMemRenderTarget;
};
// Render targets first (or decoder targets), the other kind when any texture fails.
std::expected<VplFramePool, GpuError> vpl_create_frame_pool(FrameDevice& device,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint16_t count,
                                                            bool render_target_first);

// The frame flags word: IDR request, long-term mark with its slot, long-term use with its slot.
inline constexpr std::uint64_t kVplForceIdr = 1;
inline constexpr std::uint64_t kVplLtrMark = 1ull << 8;
inline constexpr std::uint64_t kVplLtrUse = 1ull << 24;
constexpr std::uint64_t vpl_mark_flags(std::uint8_t slot) {
  return kVplLtrMark | (std::uint64_t{slot} << 16);
}
constexpr std::uint64_t vpl_use_flags(std::uint8_t slot) {
  return kVplLtrUse | (std::uint64_t{slot} << 32);
}

struct VplLtrSlot {
  bool valid = false;
  std::uint32_t frame_order = 0;
  bool operator==(const VplLtrSlot&) const = default;
};
// Slots 0 and 1: the long-term references; slot 2: the last marked frame while it is the
// previous one.
using VplLtrSlots = std::array<VplLtrSlot, 3>;

// The reference list of a frame, or none when it neither marks nor prefers a reference.
std::optional<mfxExtAVCRefListCtrl> vpl_build_ref_list_ctrl(std::uint64_t flags,
                                                            std::uint32_t frame, bool idr,
                                                            const VplLtrSlots& slots);
// After a synchronised frame: whether it was marked; the slots updated.
bool vpl_ltr_after_frame(VplLtrSlots& slots, bool mark, std::uint8_t mark_slot, bool use,
                         std::uint8_t use_slot, std::uint32_t frame, bool idr_out);

// The encode control block with its reference list, at a stable address.
struct VplLtrControl {
  mfxEncodeCtrl ctrl{};
  mfxExtAVCRefListCtrl ref_list{};
  mfxExtBuffer* ext[1] = {nullptr};
};

struct VplSubmitted {
  std::uint64_t submit_ns = 0;
  mfxSyncPoint syncp = nullptr;
  std::uint32_t frame = 0;
  bool idr = false;
  bool mark = false;
  std::uint8_t mark_slot = 0;
  bool use = false;
  std::uint8_t use_slot = 0;
  bool buffered = false;  // MFX_ERR_MORE_DATA: nothing to synchronise
};

struct VplFrameSummary {
  std::uint32_t bytes = 0;
  std::uint8_t slices = 0;
  bool ltr_marked = false;
  std::uint8_t mark_slot = 0;
  bool idr = false;
  std::uint8_t buffered = 0;
  bool intra = false;
  bool operator==(const VplFrameSummary&) const = default;
};

// An NV12 picture (`pitch` bytes a row, Y then UV) into a surface buffer of pitch `dst_pitch`
// and `dst_height` rows (both rounded up to 16); false and nothing copied when it does not fit.
bool vpl_copy_nv12_to_surface(const std::uint8_t* src, std::size_t src_len, std::uint32_t pitch,
                              std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                              std::size_t dst_len, std::uint32_t dst_pitch,
                              std::uint32_t dst_height);
// A parameter-set unit appended with a start code in front unless it carries its own.
void vpl_append_annexb_unit(std::vector<std::uint8_t>& out, ByteView unit);

class VplEncoder {
 public:
  VplEncoder() = default;
  VplEncoder(VplEncoder&&) noexcept = default;
  VplEncoder& operator=(VplEncoder&&) noexcept = default;
  // The encoder is closed, then its session, then the pool and buffers the runtime kept.
  ~VplEncoder();

  VplRuntimeSession session;
  bool initialised = false;  // MFXVideoENCODE_Init succeeded
  std::unique_ptr<VplExtBuffers> ext;
  mfxVideoParam param{};  // in force: read back when GetVideoParam succeeded, else Init's
  mfxStatus init_status = MFX_ERR_NONE;
  mfxStatus get_video_param_status = MFX_ERR_NONE;
  std::uint32_t width = 0, height = 0, fps = 1, kbps = 1, buffer_kb = 0;
  std::uint16_t slices = 1;
  float vbv_factor = 0;
  float vbv_factor_requested = 0;
  bool max_frame_size_in_force = false;
  std::uint16_t pool_size = 2;
  std::vector<std::unique_ptr<mfxFrameSurface1>> surfaces;
  std::vector<std::unique_ptr<std::uint8_t[]>> surface_memory;  // system memory only
  std::size_t surface_bytes = 0;
  std::unique_ptr<mfxBitstream> bitstream;
  std::unique_ptr<std::uint8_t[]> bitstream_memory;
  std::unique_ptr<VplLtrControl> ltr_control;
  AdapterDesc adapter;
  std::string info_line;  // the line logged when the encoder came up

  // Device and input path.
  std::shared_ptr<FrameDevice> device;
  mfxHandleType handle_type = MFX_HANDLE_D3D11_DEVICE;
  mfxHDL handle = nullptr;  // what SetHandle gave the runtime
  std::shared_ptr<void> handle_owner;
  bool system_input = true;
  VplInputMode mode = 1;
  std::optional<VplFramePool> pool;
  std::unique_ptr<VplPoolState> pool_state;
  std::unique_ptr<mfxFrameAllocator> allocator;
  std::optional<Nv12PixelCsc> pixel_csc;
  std::vector<Nv12TargetViews> pool_views;  // mode 0 with render targets
  std::string csc_text;                     // why the pixel-shader resources are missing

  // Encode path.
  std::optional<std::uint16_t> stored_input;
  VplFrameKind frame_kind;
  bool force_idr = true;
  std::uint64_t frames_out = 0;
  VplLtrSlots ltr_slots{};
  std::uint8_t ltr_count = 0;
  // Set by the stage before each frame: long-term references are supported and on for the
  // viewer session. Off, frames carry no reference list.
  bool ltr_in_use = true;
  VplSizeRing size_ring;
  std::uint32_t oversize_countdown = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t csc_us = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t input_ready_ns = 0;
  std::uint64_t submit_ns = 0;
  VplFrameSummary last_frame;
  TextureRef copy_texture;
  TextureRef nv12_target;
  TextureRef staging;
  std::optional<GpuCsc> compute;
  const FrameTexture* last_bound = nullptr;

  // Rate control.
  VplRateClock rate;
  std::optional<std::uint32_t> keepalive;  // raised kbps while active
  std::optional<std::uint32_t> refine_refused;
  std::uint64_t reinit_count = 0;
  std::uint64_t reset_count = 0;
  mfxStatus last_status = MFX_ERR_NONE;

  EncodeTimings timings() const;
};

// Sets up the session. `system_input`: frames from the surfaces' own buffers; else from pool
// textures in the input mode. Without a device only system-memory input is possible. On
// failure nothing is left open.
std::expected<VplEncoder, VplError> vpl_session_init(const EncoderConfig& config,
                                                     const AdapterDesc& adapter,
                                                     std::shared_ptr<FrameDevice> device,
                                                     bool system_input, VplInputMode mode);
// System-memory input without a device.
std::expected<VplEncoder, VplError> vpl_session_init(const EncoderConfig& config,
                                                     const AdapterDesc& adapter);

// Input mode 0 on a render-target pool: the pixel-shader converter and the view pair of every
// pool texture; otherwise none, with the reason kept in `csc_text` for the encode path.
void vpl_pixel_csc_targets(VplEncoder& enc);
// The rate fields at creation: the opened bitrate, nothing deferred, no instants.
void vpl_init_rate_state(VplEncoder& enc, const EncoderConfig& config);

// ---- the encode path ----

// Whether a first frame failed earlier in this process from video memory, or from a
// render-target pool. They never clear.
bool vpl_video_memory_failed();
bool vpl_render_target_failed();

// Chooses the input path and opens the session at the configuration's bitrate.
std::expected<VplEncoder, VplError> vpl_encoder_new(const EncoderConfig& config,
                                                    const AdapterDesc& adapter,
                                                    std::shared_ptr<FrameDevice> device,
                                                    bool packed);
// A free surface, the stored one only when no other is free; else `Busy`.
std::expected<std::uint16_t, VplError> vpl_find_free_surface(const VplEncoder& enc);
// One BGRA8 picture of the encoder's device: converted into a surface, submitted and
// synchronised; the slices reach the sink before the call returns.
std::expected<VplFrameSummary, VplError> vpl_encode_texture(VplEncoder& enc,
                                                            const TextureRef& source,
                                                            std::uint32_t frame,
                                                            std::uint64_t flags,
                                                            const SliceSink& sink);
// The stored picture again: kind 2 (keep-alive) or 4 (without refinement); none when nothing
// is stored.
std::expected<std::optional<VplFrameSummary>, VplError> vpl_reencode_input(VplEncoder& enc,
                                                                           std::uint32_t frame,
                                                                           std::uint64_t flags,
                                                                           const SliceSink& sink);
std::expected<std::optional<VplFrameSummary>, VplError> vpl_reencode_input_alt(
    VplEncoder& enc, std::uint32_t frame, std::uint64_t flags, const SliceSink& sink);
// One session of the AVC444 pair: the packed NV12 `view` (none: the stored input again) into a
// surface and submitted, not synchronised. Mode 0 new picture, 1 keep-alive re-encode, 2 and 3
// re-encode without refinement.
std::expected<VplSubmitted, VplError> vpl_encode_view(VplEncoder& enc, const TextureRef& view,
                                                      std::uint8_t mode, std::uint32_t frame,
                                                      bool mark, std::uint8_t mark_slot, bool use,
                                                      std::uint32_t use_slot);
// The two halves of every encode.
std::expected<VplSubmitted, VplError> vpl_submit_frame(VplEncoder& enc, std::uint16_t surface,
                                                       std::uint32_t frame, std::uint64_t flags,
                                                       VplFrameKind kind);
std::expected<VplFrameSummary, VplError> vpl_sync_frame(VplEncoder& enc,
                                                        const VplSubmitted& submitted,
                                                        const SliceSink& sink);
// SPS then PPS, Annex-B.
std::expected<SharedBytes, VplError> vpl_parameter_sets(const VplEncoder& enc);

// Sinks around another sink, as the pairs and the encode loop build them. A shared latest
// production time (optionally marking the slices `aux_paused`); a collector of aux slices; a
// discarding sink; a counter of slices and bytes; a keyframe flag.
SliceSink vpl_latest_time_sink(std::shared_ptr<std::uint64_t> latest, SliceSink inner,
                               bool aux_paused);
SliceSink vpl_collector_sink(std::shared_ptr<std::vector<CodedSlice>> into);
SliceSink vpl_discard_sink();
SliceSink vpl_counting_sink(std::shared_ptr<std::uint8_t> count,
                            std::shared_ptr<std::uint32_t> bytes, SliceSink inner);
SliceSink vpl_keyframe_or_sink(std::shared_ptr<bool> keyframe, SliceSink inner);

// ---- rate control ----

// Opens at the configuration's bitrate, doubling it (up to three times) while the runtime
// refuses the configuration, then steps down to it.
std::expected<VplEncoder, VplError> vpl_apply_target_bitrate(const EncoderConfig& config,
                                                             const AdapterDesc& adapter,
                                                             std::shared_ptr<FrameDevice> device,
                                                             bool packed);
// Applies (or defers) a new target at instant `now`.
std::expected<void, VplError> vpl_set_bitrate(VplEncoder& enc, std::uint32_t bps, VplInstant now);
// The bitrate-floor answer: `bitrate` in whole kbps × 1000 when above the target.
std::optional<std::uint32_t> vpl_bitrate_floor(const VplEncoder& enc);
// The buffer in force in kilobytes (BufferSizeInKB × multiplier).
double vpl_buffer_kb(const VplEncoder& enc);

}  // namespace zv::codec
