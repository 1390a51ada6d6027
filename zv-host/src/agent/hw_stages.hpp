#pragma once
// The hardware stages' creators: NVENC, AMF and oneVPL (Quick Sync). Each first makes sure its
// runtime and adapter are there; where they are not, creation fails with the permanent
// `NoEncoder` that lets the back-end order fall through to the next back end. A back end that
// is there but refuses (a session the driver will not open) fails with its `Encoder` error,
// which stops the order before the software encoder. The stages themselves are in
// nvenc_stage.hpp, amf_stage.hpp and vpl_stage.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/hw_stage.hpp"
#include "agent/stage.hpp"
#include "zv/app/config_schema.hpp"
#include "zv/codec/amf.hpp"
#include "zv/codec/nvenc.hpp"
#include "zv/codec/types.hpp"

namespace zv::host::agent {

// Settings the NVENC stage keeps for its rebuilds and hands to its back end unchanged.
using codec::NvencTuning;

// Settings the AMF stage keeps and hands to its back end (its encoder properties).
struct AmfTuning {
  std::uint64_t query_timeout_ms = 16;
  std::uint32_t max_bitrate_percent = 125;
  std::uint8_t min_qp = 14;
  std::uint8_t max_qp = 42;
  bool vbaq = true;
  bool preencode = true;
  app::SliceOutput slice_output = app::SliceOutput::Async;
  bool header_insertion = true;  // parameter sets with every key frame
  bool operator==(const AmfTuning&) const = default;
};

// The NVENC tuning for a value of ZV_NVENC_TWO_PASS (none: unset): only exactly "0" turns
// two-pass encoding off, with a warning.
NvencTuning nvenc_tuning_for(std::optional<std::string_view> two_pass_value,
                             app::SliceOutput slice_output);
// The same from the process environment, fresh for every start.
NvencTuning read_nvenc_two_pass_env(app::SliceOutput slice_output);

// The AMF back end's properties from the stage's settings.
codec::AmfTuning amf_backend_tuning(const AmfTuning& tuning);

// The configuration's word for a slice output: "async" or "subframe".
std::string_view slice_output_word(codec::SliceOutput s);

StageCreation create_nvenc_stage(StageDevices devices, StageParams params, NvencTuning tuning,
                                 HwStageOptions options = {});
StageCreation create_amf_stage(StageDevices devices, StageParams params, AmfTuning tuning,
                               HwStageOptions options = {});
// `ltr_offer`: 2 with [video] ltr on (whatever the codec), else 0.
StageCreation create_vpl_stage(StageDevices devices, StageParams params, std::uint8_t ltr_offer,
                               std::uint32_t queue_budget_ms, bool intel_avc444,
                               HwStageOptions options = {});

}  // namespace zv::host::agent
