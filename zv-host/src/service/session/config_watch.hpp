#pragma once
// The configuration watcher: a task of the host process that looks at the configuration file
// once a second, lets the configuration code re-read it when it changed, and applies the one
// setting the running system takes over by itself, the video frame rate: the new `[video]
// fps` goes into the live settings (which the next session reads) and to the encoder as
// SetFps. A file that does not read, parse or validate leaves the configuration in force.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "zv/app/config.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

// The settings a running host changes without a restart. `fps` 0 means unset.
struct LiveSettings {
  std::atomic<std::uint32_t> fps{0};
};

using AgentCommandChannel = runtime::Channel<proto::AgentCommand>;

struct ConfigWatch {
  app::ConfigSource source;
  // The configuration file, for the start record.
  std::optional<std::filesystem::path> path;
  // Toward the encoder; a full channel is waited for, a closed one ends the watcher.
  std::shared_ptr<AgentCommandChannel> agent_commands;
  std::shared_ptr<LiveSettings> live;
  // Seen before every wait, so the watcher ends within about a second of it.
  std::shared_ptr<std::atomic<bool>> shutdown;
  // Given every configuration that was re-read successfully (optional).
  std::function<void(const app::ResolvedConfig&)> reloaded;
};

inline constexpr std::chrono::seconds kConfigWatchPeriod{1};

runtime::Task<void> watch_config(ConfigWatch watch);

}  // namespace zv::host::service
