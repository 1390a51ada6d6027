#pragma once
// The mute switch of the user's sound output: the default PulseAudio sink's name and the
// mute of a sink named by it. Every sink has the switch (a null sink too); the daemon applies
// it before the sink's monitor, so a muted sink's monitor hands out silence. Each call opens its
// own connection to the user's daemon (never starting one) and closes it before it returns.
//
//   auto sink = platform::default_sink_name();
//   if (sink && !*platform::sink_muted(*sink)) platform::set_sink_muted(*sink, true);
#include <cstdint>
#include <expected>
#include <optional>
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

// The sink that takes a session's sound while the host's speakers stay silent: a null sink of
// the user's sink's sample format and channel map, made the default sink while a viewer
// listens, whose monitor the loopback capture then records.
//
//   platform::divert_default_sink(user_sink, platform::kSessionSinkName);  // speakers silent
//   platform::end_sink_divert(platform::kSessionSinkName, user_sink);      // and back
inline constexpr std::string_view kSessionSinkName = "zv_session_sound";
// The property of that sink that names the user's sink it stands for: a loopback capture of
// it also takes the streams that start on the user's sink later.
inline constexpr std::string_view kDivertedFromProperty = "zv.diverted_from";

// Whether a sink of that name is loaded.
std::expected<bool, LoopbackError> sink_exists(std::string_view sink);

// Loads the null sink `quiet` (or takes the one of that name already loaded) in `from`'s
// format, makes it the default sink and moves every stream that plays on `from` into it; the
// number of streams moved. `from` must exist and differ from `quiet`.
std::expected<std::uint32_t, LoopbackError> divert_default_sink(std::string_view from,
                                                                std::string_view quiet);

enum class DivertEnd : std::uint8_t {
  Back,         // `back` is the default sink again
  UserChoice,   // the default was changed during the divert: that sink stays the default
  BackMissing,  // `back` is gone (or unknown): the sound server chose the default
  Gone,         // no sink `quiet` was loaded: nothing to undo
};
struct EndedDivert {
  DivertEnd how = DivertEnd::Gone;
  std::string output;  // the default sink afterwards ("" when the server has none)
};

// Ends a divert: while `quiet` is still the default, `back` becomes the default again (when it
// exists); the streams on `quiet` move to the default and the null sink is unloaded.
std::expected<EndedDivert, LoopbackError> end_sink_divert(std::string_view quiet,
                                                          std::optional<std::string_view> back);

}  // namespace zv::platform
