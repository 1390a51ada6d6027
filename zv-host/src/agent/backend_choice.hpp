#pragma once
// Which encoder back end the media pipeline runs: the order that `[encoder] backend` selects,
// one creator after the other until a stage comes up, and the one error that names every
// back end tried when none does.
//
//   auto chosen = choose_encoder_stage(devices, backend_choice_from_config(config, w, h));
//   if (!chosen) ...NoEncoder, `permanent` when no back end can ever work here...
//   chosen->stream  // H.264 4:2:0 when "auto" fell through to software
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hw_stages.hpp"
#include "agent/stage.hpp"
#include "zv/app/config_schema.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::app {
struct ResolvedConfig;
}

namespace zv::host::agent {

// What the choice reads of the configuration.
struct BackendChoice {
  app::EncoderBackend backend = app::EncoderBackend::Auto;  // [encoder] backend
  StageParams params;
  std::uint8_t vpl_ltr_offer = 0;     // 2 with [video] ltr on, whatever the codec
  std::uint32_t pacer_queue_ms = 15;  // [transport] pacer_queue_ms
  bool intel_avc444 = false;          // [encoder] intel_avc444
  app::SliceOutput slice_output = app::SliceOutput::Async;  // [encoder] slice_output
};
BackendChoice backend_choice_from_config(const app::ResolvedConfig& config, std::uint32_t width,
                                         std::uint32_t height);

// The back ends tried for a setting, by their order names ("nvenc", "amf", "vpl", "software"),
// and the order text of the logs: the names joined with " → ".
std::span<const std::string_view> backend_order(app::EncoderBackend backend);
std::string backend_order_text(app::EncoderBackend backend);

// One rejected back end: its order name and what its creator returned.
struct BackendFailure {
  std::string backend;
  StageError error;
};
// The final error of a choice that found no encoder: one failure gives its own detail, several
// give "name — detail" parts joined with "; "; permanent only when every failure was a
// permanent `NoEncoder`.
StageError no_encoder_from(std::span<const BackendFailure> failures);

// The four creators; tests put stubs in their place.
struct StageCreators {
  std::function<StageCreation(StageDevices, StageParams, NvencTuning)> nvenc;
  std::function<StageCreation(StageDevices, StageParams, AmfTuning)> amf;
  std::function<StageCreation(StageDevices, StageParams, std::uint8_t ltr_offer,
                              std::uint32_t queue_budget_ms, bool intel_avc444)>
      vpl;
  std::function<StageCreation(StageDevices, StageParams, std::uint32_t queue_budget_ms)> software;

  static StageCreators system();
};

struct ChosenStage {
  std::unique_ptr<EncoderStage> stage;
  // The Intel capability probe running beside the start-up, for the log only; dropping it
  // waits for the probe to finish.
  std::optional<runtime::EdgeThread> vpl_probe;
  std::string order_name;  // the entry of the order that came up ("software" for OpenH264)
  // What the stream carries: the created stage's codec and chroma, never the configuration's.
  StreamFormat stream;
};

// The Intel capability probe before the choice, for the log only: skipped with a line for an
// adapter of another vendor or a back end set to "nvenc" or "amf"; run on this thread for
// "vpl"; on the edge thread "vpl-probe" for "auto" and "software", returned to the caller.
std::optional<runtime::EdgeThread> start_vpl_preprobe(const codec::AdapterDesc& adapter,
                                                      app::EncoderBackend backend);

// Tries the order of `choice.backend`. Before the software encoder, a hardware back end that
// failed other than as permanently absent ends the choice: its failure may pass, and falling
// to software would hide it.
std::expected<ChosenStage, StageError> choose_encoder_stage(
    const StageDevices& devices, const BackendChoice& choice,
    const StageCreators& creators = StageCreators::system());

// The stream description's numbering: codec 1 H.264, 2 HEVC; chroma format 1 4:2:0, 2 4:4:4.
struct StreamDescriptionCodes {
  std::uint8_t codec = 1;
  std::uint8_t chroma_format = 1;
  bool operator==(const StreamDescriptionCodes&) const = default;
};
StreamDescriptionCodes stream_description_codes(const StreamFormat& stream);

}  // namespace zv::host::agent
