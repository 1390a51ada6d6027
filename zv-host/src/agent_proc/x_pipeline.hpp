#pragma once
// The agent's media pipeline on the session's X display: the capture thread, the OpenH264
// encoder stage and the encode loop, and the sound capture of the session's default output,
// seen by the link as a MediaPipeline.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_proc/agent_ipc.hpp"
#include "zv/app/config.hpp"

namespace zv::host::agent_proc {

struct XPipelineSettings {
  std::string x_display;  // "" = $DISPLAY
  std::uint32_t fps = 60;
  std::uint8_t slices = 4;
  std::uint32_t bitrate_bps = 20'000'000;
  // Where the speaker-mute journal lives (beside the display restore journal).
  std::filesystem::path data_dir;
};
XPipelineSettings x_pipeline_settings(const app::ResolvedConfig& config);

std::expected<std::unique_ptr<MediaPipeline>, PipelineStartError> start_x_media_pipeline(
    const XPipelineSettings& settings, std::uint32_t first_frame_id);

}  // namespace zv::host::agent_proc
