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
#include <string>
#include <vector>

#include "zv/codec/errors.hpp"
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
struct RegisteredInput {
  std::uintptr_t texture = 0;
  std::uint32_t subresource = 0;
  NV_ENC_REGISTERED_PTR registered = nullptr;
};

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

 private:
  friend std::expected<NvencEncoder, NvencError> nvenc_encoder_new(const EncoderConfig&,
                                                                   std::optional<CUcontext>,
                                                                   const NvencTuning&);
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
};

// Without a device the encoder makes a CUDA context of its own.
std::expected<NvencEncoder, NvencError> nvenc_encoder_new(const EncoderConfig& config,
                                                          std::optional<CUcontext> device,
                                                          const NvencTuning& tuning);

}  // namespace zv::codec
