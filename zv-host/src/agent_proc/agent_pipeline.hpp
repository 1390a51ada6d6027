#pragma once
// The agent's media pipeline: the process's shared pipeline start-up (capture of the session's
// X display, the encoder back-end order, the display-mode thread with the display table, the
// pointer mode, the sound and the encode thread; no clipboard thread, which the user's helper
// serves), with the input injection thread beside it, seen by the link as a MediaPipeline.
#include <expected>
#include <memory>
#include <string>

#include "agent_proc/agent_ipc.hpp"
#include "zv/app/config.hpp"
#include "zv/app/metrics.hpp"

namespace zv::host::agent_proc {

struct AgentPipelineSettings {
  app::ResolvedConfig config;
  std::string x_display;  // "" = $DISPLAY
  // The injection thread's latencies go here.
  std::shared_ptr<app::MetricsHub> metrics;
};

std::expected<std::unique_ptr<MediaPipeline>, PipelineStartError> start_agent_media_pipeline(
    const AgentPipelineSettings& settings, std::uint32_t first_frame_id);

}  // namespace zv::host::agent_proc
