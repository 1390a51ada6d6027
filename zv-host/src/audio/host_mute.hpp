#pragma once
// The capture thread's mute of the host's speakers: the audio library's journalled mute of the
// default output, its journal "audio-mute-restore.json" in the data folder of the process that
// mutes (the agent's data folder in service mode).
//
//   spawn_audio_capture(queue, streaming, opener, speaker_mute_factory(data_dir));
#include <filesystem>

#include "audio/capture_thread.hpp"

namespace zv::host::audio {

MuteFactory speaker_mute_factory(std::filesystem::path data_dir);

// The note of the accept loop's start when `[audio] mute_host` is set (nothing otherwise).
void log_mute_hardware_only(bool mute_host);

}  // namespace zv::host::audio
