#pragma once
// The mute switch of the user's sound output: the default PulseAudio sink's name and the
// mute of a sink named by it. Every sink has the switch (a null sink too); the daemon applies
// it before the sink's monitor, so a muted sink's monitor hands out silence. Each call opens its
// own connection to the user's daemon (never starting one) and closes it before it returns.
//
//   auto sink = platform::default_sink_name();
//   if (sink && !*platform::sink_muted(*sink)) platform::set_sink_muted(*sink, true);
#include <expected>
#include <string>
#include <string_view>

#include "zv/platform/audio_loopback.hpp"

namespace zv::platform {

// Whether the daemon answers at all (a connection is made and closed).
std::expected<void, LoopbackError> probe_sound_server();

// The name of the default sink; an error when the daemon has none.
std::expected<std::string, LoopbackError> default_sink_name();

// The sink's mute; a sink that does not exist is an error.
std::expected<bool, LoopbackError> sink_muted(std::string_view sink);

// Sets the sink's mute; a sink that does not exist is an error.
std::expected<void, LoopbackError> set_sink_muted(std::string_view sink, bool muted);

}  // namespace zv::platform
