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
#include <string>
#include <string_view>
#include <vector>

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

// A host whose encoder does not come up has no codec of its own to hold a viewer to: it also
// offers H.264 and HEVC at 4:2:0 (after the offers it has; none without any), so that every
// viewer gets as far as the activation, which refuses it with ENCODER_UNAVAILABLE — the
// truth — rather than with a codec its decoder lacks.
void offer_every_codec(session::SessionSettings& announced);

// What a session announces of itself, built as above: from `base` and the encoder's newest
// header, then adjusted for the clipboard's configured direction and whether files can be
// received; `encoder_down` when the agent's report since it connected is that no encoder back
// end comes up (permanently). Fresh sessions and same-key pre-authentications build it alike.
session::SessionSettings session_announcement(
    const session::SessionSettings& base,
    const std::optional<ipc::agent_event::SequenceHeader>& header,
    const app::ResolvedConfig& settings, bool files, bool encoder_down);

// How the announcement `now` differs from `sent` (the one a viewer already holds), one text per
// field ("features: 0x… → 0x…"); the handshake's nonce and session id, drawn anew each time,
// are not compared. Empty when they agree.
std::vector<std::string> announcement_differences(const session::SessionSettings& sent,
                                                  const session::SessionSettings& now);

// A session continued from a same-key pre-authentication: its viewer already holds `sent`,
// which nothing re-sends. A change since then is told once as a warning with the differences
// joined by "; "; the session goes on.
void warn_if_announcement_changed(const session::SessionSettings& sent,
                                  const session::SessionSettings& now);

}  // namespace zv::host::service
