#pragma once
// The AMF hardware encoder back end: one AMF context bound to the frame device and one video
// encoder component (H.264 or HEVC) set up for low-latency streaming of NV12 pictures, through
// the runtime loaded once per process (zv/codec_sys/runtime.hpp) and our interface
// declarations (zv/codec_sys/amf_interfaces.hpp).
//
// Creation (`amf_encoder_new`): the device must be on an AMD adapter (vendor 0x1002, else
// `NotAmdAdapter`: AMF is not usable here, a permanent absence for the stage); the property
// list is built before any AMF object exists, so a bad configuration never reaches the runtime;
// then context, InitDX11, component, properties with their fall-back, the HEVC long-term
// reference mode and Init. A failure releases what was made without Terminate; a dropped
// encoder terminates its component, then its context, and releases both.
//
// Encoding (`amf_encode_frame`): the texture is wrapped in a surface (BGRA8 pictures are first
// converted into an NV12 target of the encoder's), the per-frame properties set, the surface
// submitted and the output polled at most 4 times; every slice reaches the sink before the
// call returns.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/codec/errors.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec_sys/amf_interfaces.hpp"
#include "zv/codec_sys/runtime.hpp"

namespace zv::codec {

// AMF-only settings passed next to the `EncoderConfig`.
struct AmfTuning {
  std::uint64_t query_timeout_ms = 16;
  std::uint32_t peak_percent = 125;
  std::uint8_t min_qp = 14;
  std::uint8_t max_qp = 42;
  bool vbaq = true;          // HEVC only
  bool pre_analysis = true;  // HEVC only
  SliceOutput slice_output = SliceOutput::Frame;
  bool header_insertion = true;  // parameter sets in front of every IDR picture
  bool operator==(const AmfTuning&) const = default;
};

// One entry of the component's property list.
struct AmfProperty {
  std::string key;          // in logs and errors: "usage"
  std::u16string amf_name;  // passed to SetProperty: u"HevcUsage"
  amf::AMFVariantStruct value;
  std::string value_text;
  std::int64_t fallback = 0;
  std::optional<std::string> fallback_text;  // only entries with a fall-back
  bool required = true;
};

// A required INT64 entry with its decimal text and no fall-back.
AmfProperty amf_int_property(std::string key, std::u16string amf_name, std::int64_t value);
// The ordered list for the configuration (H.264: 24 entries, HEVC: 33), after the checks.
std::expected<std::vector<AmfProperty>, AmfError> amf_configure(const EncoderConfig& config,
                                                                const AmfTuning& tuning);
// Applies the list in order; the one fall-back ("usage") replaces its entry's value and text.
std::expected<void, AmfError> amf_apply_properties(amf::AMFComponent& component,
                                                   std::vector<AmfProperty>& list);
// Sets a property the component may refuse: whether it was accepted (a refusal at debug).
bool amf_set_optional_property(amf::AMFPropertyStorage& storage, const char16_t* name,
                               const amf::AMFVariantStruct& value, std::string_view key);
// Terminate, a refusal logged at warn.
void amf_context_terminate(amf::AMFContext& context);
void amf_component_terminate(amf::AMFComponent& component);
// HEVC with a count above 0: HevcLTRMode KEEP_UNUSED; refused → HevcMaxOfLTRFrames 0, a
// warning and 0. Otherwise 0.
std::uint8_t amf_set_ltr_mode(VideoCodec codec, std::uint8_t count, amf::AMFComponent& component);

// The frame device an encoder works on: given by the caller, or made here on an adapter of
// the table (`created_here`, with that adapter).
struct D3dDeviceSet {
  std::shared_ptr<capture::FrameDevice> device;
  bool created_here = false;
  std::optional<AdapterDesc> adapter;  // the adapter a device made here is on
};

// A device of our own on the first adapter of the table with that vendor id; `NoAdapter`
// listing every adapter ("name (0x10de)") or "ничего".
std::expected<D3dDeviceSet, GpuError> open_device_on_vendor(std::uint32_t vendor_id);
// Vendor id and description of the set's adapter; a device the table puts on no adapter
// answers vendor 0 and the reason as the description.
std::expected<std::pair<std::uint32_t, std::string>, GpuError> amf_adapter_of_device(
    const D3dDeviceSet& set);

class AmfEncoder {
 public:
  AmfEncoder(AmfEncoder&& o) noexcept;
  AmfEncoder& operator=(AmfEncoder&&) = delete;
  AmfEncoder(const AmfEncoder&) = delete;
  ~AmfEncoder();

  const EncoderConfig& config() const { return config_; }
  const AmfTuning& tuning() const { return tuning_; }
  const D3dDeviceSet& device() const { return device_; }
  amf::AMFContext* context() const { return context_; }
  amf::AMFComponent* component() const { return component_; }
  bool has_converter() const { return csc_.has_value(); }

  // Read by the stage; `pending_idr` also set by it.
  std::uint32_t ltr_active = 0;
  std::uint32_t ltr_max_gap = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t backpressure_skips = 0;
  std::uint64_t submit_ns = 0;
  std::uint64_t submitted_ns = 0;
  bool ltr_marked = false;
  std::uint8_t ltr_marked_slot = 0;
  bool pending_idr = false;
  // Outputs of an earlier picture that came after AMF_INPUT_FULL and were dropped.
  std::uint64_t dropped_outputs = 0;

 private:
  friend std::expected<AmfEncoder, AmfError> amf_encoder_new(const EncoderConfig&,
                                                             std::shared_ptr<capture::FrameDevice>,
                                                             const AmfTuning&);
  friend std::expected<AmfEncoder, AmfError> amf_encoder_on(const EncoderConfig&, D3dDeviceSet,
                                                            const AmfTuning&);
  friend struct AmfPath;
  AmfEncoder(EncoderConfig config, AmfTuning tuning, D3dDeviceSet device,
             const codec_sys::AmfApi* runtime, amf::AMFContext* context,
             amf::AMFComponent* component);

  EncoderConfig config_;
  AmfTuning tuning_;
  D3dDeviceSet device_;
  const codec_sys::AmfApi* runtime_ = nullptr;
  std::vector<std::uint8_t> output_;
  amf::AMFContext* context_ = nullptr;
  amf::AMFComponent* component_ = nullptr;
  std::optional<GpuCsc> csc_;
  TextureRef csc_output_;
  const capture::FrameTexture* csc_input_ = nullptr;
};

// Without a device the encoder makes its own on the first AMD adapter.
std::expected<AmfEncoder, AmfError> amf_encoder_new(const EncoderConfig& config,
                                                    std::shared_ptr<capture::FrameDevice> device,
                                                    const AmfTuning& tuning);
// The same on a device set already made (the AVC444 pair's, shared by its two encoders).
std::expected<AmfEncoder, AmfError> amf_encoder_on(const EncoderConfig& config, D3dDeviceSet set,
                                                   const AmfTuning& tuning);
// The component's extradata bytes (its parameter sets).
std::expected<std::vector<std::uint8_t>, AmfError> amf_read_extradata(const AmfEncoder& encoder);
// `ltr_active` and `ltr_max_gap` (from the SPS's POC LSB length, 4..16 bits; 7 when unknown).
void amf_finish_creation(AmfEncoder& encoder);

// ---- the encode path ----

// A submitted surface: the texture it wraps (one reference), the surface and the frame id.
struct AmfInFlight {
  TextureRef texture;
  amf::AMFSurface* surface = nullptr;
  std::uint32_t frame_id = 0;
  AmfInFlight() = default;
  AmfInFlight(AmfInFlight&& o) noexcept;
  AmfInFlight& operator=(AmfInFlight&& o) noexcept;
  ~AmfInFlight();
};

std::expected<void, AmfError> amf_encode_frame(AmfEncoder& encoder, const EncodeRequest& request,
                                               const SliceSink& sink);
// A surface over the NV12 texture with its per-frame properties (IDR, HEVC long-term refs).
std::expected<amf::AMFSurface*, AmfError> amf_prepare_surface(
    AmfEncoder& encoder, const TextureRef& texture, std::uint32_t frame_id, bool force,
    bool ltr_mark, std::uint8_t ltr_mark_slot, bool ltr_use, std::uint8_t ltr_use_slot);
// Prepares and submits once (AMF_INPUT_FULL included, any refusal fails).
std::expected<AmfInFlight, AmfError> amf_submit_surface(AmfEncoder& encoder,
                                                        const TextureRef& texture,
                                                        std::uint32_t frame_id, bool ltr_mark,
                                                        std::uint8_t ltr_mark_slot, bool ltr_use,
                                                        std::uint8_t ltr_use_slot);
// Collects the output of one frame (at most 4 QueryOutput calls): whether a keyframe slice
// was delivered.
std::expected<bool, AmfError> amf_query_output(AmfEncoder& encoder, std::uint32_t frame_id,
                                               const SliceSink& sink);
std::expected<void, AmfError> amf_set_bitrate(AmfEncoder& encoder, std::uint32_t bitrate_bps);
std::expected<std::vector<std::uint8_t>, AmfError> amf_parameter_sets(const AmfEncoder& encoder);
void amf_count_backpressure_skip(AmfEncoder& encoder);

}  // namespace zv::codec
