#pragma once
// The host's announcement of itself in a session's Capabilities: its codec follows the
// parameter sets the encoder actually produces, its encoder offers follow the chroma
// settings, and its feature bits follow the settings, the session's clipboard and file
// transfer, and two test switches of the environment.
//
//   auto announced = build_host_announcement(base, slots.header);   // under the slots' lock
//   adjust_host_announcement(announced, settings, clipboard_on, files_on);

#include <functional>
#include <optional>
#include <string_view>

#include "ipc/msg.hpp"
#include "zv/app/config.hpp"
#include "zv/session/fsm.hpp"

namespace zv::host::service {

// `base`: the host's settings with one encoder offer, the configured one. Without a header the
// codec stays as configured and the offers follow the chroma mode alone.
session::SessionSettings build_host_announcement(
    session::SessionSettings base, const std::optional<ipc::agent_event::SequenceHeader>& header);

// Whether an environment variable exists (also with an empty value).
using EnvPresent = std::function<bool(std::string_view)>;
bool env_present(std::string_view name);

void adjust_host_announcement(session::SessionSettings& announced,
                              const app::ResolvedConfig& settings, bool clipboard, bool files,
                              const EnvPresent& env = &env_present);

}  // namespace zv::host::service
