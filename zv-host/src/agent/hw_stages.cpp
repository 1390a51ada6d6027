/*
 * Turns the configuration's encoder settings and the ZV_NVENC_TWO_PASS variable into the tuning
 * structures that the codec back ends take.
 */
#include "agent/hw_stages.hpp"

#include <cstdlib>

#include "zv/app/log.hpp"

namespace zv::host::agent {

NvencTuning nvenc_tuning_for(std::optional<std::string_view> two_pass_value,
                             app::SliceOutput slice_output) {
  NvencTuning t;
  // A value other than `Subframe` falls back to whole-frame output.
  t.slice_output = slice_output == app::SliceOutput::Subframe ? codec::SliceOutput::Slice
                                                              : codec::SliceOutput::Frame;
  // The match is exact: "00", "false" or an empty value leaves two-pass on.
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
  // The null check comes first because a string view must not be built from a null pointer.
  return nvenc_tuning_for(v != nullptr ? std::optional<std::string_view>(v) : std::nullopt,
                          slice_output);
}

codec::AmfTuning amf_backend_tuning(const AmfTuning& t) {
  codec::AmfTuning out;
  out.query_timeout_ms = t.query_timeout_ms;
  // Two settings change their name on the way: this one, and `preencode`, which becomes
  // `pre_analysis`.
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

std::string_view slice_output_word(codec::SliceOutput s) {
  // Index 0 is the word for whole-frame output, index 1 the one for slices.
  return app::words::slice_output[s == codec::SliceOutput::Slice ? 1 : 0];
}

}  // namespace zv::host::agent
