#pragma once
// What the Intel runtime of the capture adapter can encode: four codec rows asked about with a
// fixed test configuration in system memory, without a device. The result only goes to the log,
// so that a log shows why the Intel back end was or was not usable.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zv/codec/types.hpp"
#include "zv/codec/vpl/session.hpp"

namespace zv::codec {

struct VplProbeSize {
  std::uint32_t width = 0, height = 0;
  VplQueryVerdict verdict = VplQueryVerdict::Refused;
  mfxStatus status = MFX_ERR_NONE;
};

struct VplProbeCount {
  std::uint16_t requested = 0;
  std::optional<std::uint16_t> returned;  // none: refused or partially accelerated
};

struct VplProbeRow {
  std::size_t row = 0;
  VplQueryVerdict first = VplQueryVerdict::Refused;
  mfxStatus first_status = MFX_ERR_NONE;
  // 0 есть, 1 no field before API 1.15, 2 refused by Query, 3 dropped by Init, 4 Init or
  // GetVideoParam failed.
  int low_power = 0;
  mfxStatus low_power_status = MFX_ERR_NONE;
  std::vector<VplProbeSize> sizes;
  std::vector<VplProbeCount> slices;
  std::vector<VplProbeCount> refs;
  bool vbv_found = false;
  float vbv_factor = 0;
  std::uint32_t vbv_buffer_kb = 0;
  // 0 есть, 1 dropped by Init, 2 Init or GetVideoParam failed; none for AV1.
  std::optional<int> intra_refresh;
  mfxStatus intra_refresh_status = MFX_ERR_NONE;
};

struct VplProbeResult {
  AdapterDesc adapter;
  std::vector<std::string> notes;     // the runtime search's notes
  std::vector<std::string> attempts;  // the session opener's lines
  bool opened = false;
  std::string path;
  codec_sys::VplRuntimeKind kind = codec_sys::VplRuntimeKind::Vpl;
  codec_sys::VplSource source = codec_sys::VplSource::AdapterKeyVpl;
  codec_sys::VplInitMethod method = codec_sys::VplInitMethod::MFXInit;
  std::optional<mfxVersion> version;
  std::optional<mfxIMPL> impl;
  std::optional<mfxPlatform> platform;
  std::string exports;
  std::vector<VplProbeRow> rows;
  std::uint64_t duration_ms = 0;
};

VplProbeResult vpl_probe_caps(const AdapterDesc& adapter);
// The summary lines, in order, without writing them.
std::vector<std::string> vpl_probe_lines(const VplProbeResult& result);
// Writes the summary lines at info level, one record per line.
void vpl_log_probe_result(const VplProbeResult& result);

// "Alder Lake P"; "неизвестная платформа" for a code without a name.
std::string_view vpl_platform_name(std::uint32_t code_name);

}  // namespace zv::codec
