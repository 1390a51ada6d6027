#include "agent/hw_stages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "agent/backend_errors.hpp"
#include "zv/app/log.hpp"
#include "zv/codec/adapters.hpp"
#include "zv/codec/amf.hpp"
#include "zv/codec/amf_avc444.hpp"
#include "zv/codec/nvenc_caps.hpp"
#include "zv/codec/vpl/encoder.hpp"
#include "zv/codec_sys/runtime.hpp"

namespace zv::host::agent {

namespace lg = app::log;

namespace {

StageError no_encoder_in_build(std::string_view backend) {
  return StageError::no_encoder(
      fmt::format("{}: рантайм загружен, но энкодер {} в этой сборке не построен", backend,
                  backend),
      true);
}

}  // namespace

NvencTuning nvenc_tuning_for(std::optional<std::string_view> two_pass_value,
                             app::SliceOutput slice_output) {
  NvencTuning t;
  t.slice_output = slice_output == app::SliceOutput::Subframe ? codec::SliceOutput::Slice
                                                              : codec::SliceOutput::Frame;
  if (two_pass_value && *two_pass_value == "0") {
    t.two_pass = false;
    ZV_WARN("zv_host::agent::nvenc_stage",
            "ZV_NVENC_TWO_PASS=0: двухпроходный режим выключен (диагностика)");
  }
  return t;
}

NvencTuning read_nvenc_two_pass_env(app::SliceOutput slice_output) {
  // A value that is not valid text can never be exactly "0": it leaves two-pass on.
  const char* v = std::getenv("ZV_NVENC_TWO_PASS");
  return nvenc_tuning_for(v != nullptr ? std::optional<std::string_view>(v) : std::nullopt,
                          slice_output);
}

std::uint8_t nvenc_ltr_granted(const StageParams& params) {
  if (params.ltr_slots == 0) return 0;
  auto caps = codec::nvenc_query_ltr_slots();
  if (!caps) {
    ZV_WARN("zv_host::agent::nvenc_stage", "NVENC: проба возможностей не удалась — без LTR",
            lg::text("error", caps.error().message()));
    return 0;
  }
  for (const codec::NvencCodecCaps& c : *caps) {
    if (c.codec == params.codec) {
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(params.ltr_slots, c.max_ltr_frames));
    }
  }
  return 0;
}

StageCreation create_nvenc_stage(StageDevices, StageParams params, NvencTuning tuning) {
  // Without the runtime the driver's LTR capabilities cannot be asked either: absence is the
  // answer before anything else.
  const codec_sys::NvencResult& api = codec_sys::nvenc_api();
  if (!api) {
    codec::NvencError e{codec::NvencError::Kind::Unavailable};
    e.load = api.error();
    return std::unexpected(stage_error_from(e, ErrorSite::Creation));
  }
  codec::EncoderConfig config = encoder_config(params);
  config.ltr_slots = nvenc_ltr_granted(params);
  auto encoder = codec::nvenc_encoder_new(config, std::nullopt, tuning);
  if (!encoder) {
    // Until the stage drives the encode path, a refusal is shown and the order goes on to the
    // next back end, as for a runtime that is not there.
    return std::unexpected(StageError::no_encoder(
        "NVENC: " + encoder.error().message() + " (путь кодирования в этой сборке не построен)",
        true));
  }
  ZV_INFO("zv_host::agent::nvenc_stage", "NVENC: сессия открыта и настроена",
          lg::field("width", config.width), lg::field("height", config.height),
          lg::field("ltr", unsigned{config.ltr_slots}));
  return std::unexpected(no_encoder_in_build("NVENC"));
}

codec::AmfTuning amf_backend_tuning(const AmfTuning& t) {
  codec::AmfTuning out;
  out.query_timeout_ms = t.query_timeout_ms;
  out.peak_percent = t.max_bitrate_percent;
  out.min_qp = t.min_qp;
  out.max_qp = t.max_qp;
  out.vbaq = t.vbaq;
  out.pre_analysis = t.preencode;
  out.slice_output = t.slice_output == app::SliceOutput::Subframe ? codec::SliceOutput::Slice
                                                                  : codec::SliceOutput::Frame;
  out.header_insertion = t.header_insertion;
  return out;
}

StageCreation create_amf_stage(StageDevices devices, StageParams params, AmfTuning tuning) {
  const codec_sys::AmfResult& api = codec_sys::amf_api();
  if (!api) {
    codec::AmfError e{codec::AmfError::Kind::Unavailable};
    e.load = api.error();
    return std::unexpected(stage_error_from(e, ErrorSite::Creation));
  }
  codec::EncoderConfig config = encoder_config(params);
  const codec::AmfTuning backend = amf_backend_tuning(tuning);
  // A frame device on no AMD adapter is `NotAmdAdapter`: AMF is absent here, and the order
  // goes on to the next back end. AMF has no 4:4:4: a 4:4:4 request is met as an AVC444 pair.
  if (config.chroma == codec::ChromaMode::Yuv444) {
    config.chroma = codec::ChromaMode::Avc444Packed;
    auto pair = codec::amf_avc444_new(config, devices.device, backend);
    if (!pair) return std::unexpected(stage_error_from(pair.error(), ErrorSite::Creation));
    ZV_INFO("zv_host::agent::amf_stage", "AMF: пара AVC444 создана и настроена",
            lg::field("width", config.width), lg::field("height", config.height),
            lg::field("ltr", unsigned{pair.value()->main->config().ltr_slots}));
    return std::unexpected(no_encoder_in_build("AMF"));
  }
  auto encoder = codec::amf_encoder_new(config, devices.device, backend);
  if (!encoder) return std::unexpected(stage_error_from(encoder.error(), ErrorSite::Creation));
  ZV_INFO("zv_host::agent::amf_stage", "AMF: энкодер создан и настроен",
          lg::field("width", config.width), lg::field("height", config.height),
          lg::field("ltr", unsigned{encoder->config().ltr_slots}));
  return std::unexpected(no_encoder_in_build("AMF"));
}

StageCreation create_vpl_stage(StageDevices devices, StageParams params, std::uint8_t ltr_offer,
                               std::uint32_t, bool intel_avc444) {
  auto adapter = codec::adapter_of_device(*devices.device);
  if (!adapter) {
    return std::unexpected(
        StageError::no_encoder("vpl: адаптер захвата не определён: " + adapter.error(), true));
  }
  if (adapter->vendor_id != 0x8086) {
    return std::unexpected(
        StageError::no_encoder(fmt::format("vpl: адаптер захвата «{}» не Intel (vendor {:#06x})",
                                           adapter->name, adapter->vendor_id),
                               true));
  }
  // Intel sessions are H.264 4:2:0 without intra refresh, with the offered long-term slots.
  codec::EncoderConfig config = encoder_config(params);
  const bool requested_444 = config.chroma == codec::ChromaMode::Yuv444;
  const bool hevc_asked = config.codec == codec::VideoCodec::Hevc;
  config.codec = codec::VideoCodec::H264;
  config.chroma = codec::ChromaMode::Yuv420;
  config.intra_refresh.reset();
  config.ltr_slots = ltr_offer;
  auto encoder = codec::vpl_apply_target_bitrate(config, *adapter, devices.device, false);
  if (!encoder) return std::unexpected(stage_error_from(encoder.error(), ErrorSite::Creation));
  if (hevc_asked) {
    ZV_WARN("zv_host::agent::vpl_stage",
            "vpl: в настройке [video] codec = \"hevc\", но HEVC на Intel Corvane пока не кодирует "
            "— кодирую H.264");
  }
  if (intel_avc444 && requested_444) {
    ZV_INFO("zv_host::agent::vpl_stage",
            "vpl: AVC444 (две сессии H.264 4:2:0) включён настройкой [encoder] intel_avc444 — "
            "объявляется клиентам");
  }
  ZV_INFO("zv_host::agent::vpl_stage", "vpl: сессия открыта и настроена",
          lg::field("width", config.width), lg::field("height", config.height),
          lg::field("ltr", unsigned{config.ltr_slots}));
  return std::unexpected(no_encoder_in_build("vpl"));
}

}  // namespace zv::host::agent
