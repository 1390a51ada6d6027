#pragma once
// What the service learns about the stream from the encode loop: the encoder's parameter
// sets with the stream's flags (a sequence header), the encoder's identity, and a new
// display mode, for which the encoder is resized first.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "agent/events.hpp"
#include "agent/stage.hpp"
#include "zv/capture/events.hpp"

namespace zv::host::agent {

// Sends EncoderStatus and SequenceHeader for the frames from `next_frame_id` on. Missing
// parameter sets only cost a warning: the header goes out without bytes.
void send_parameter_sets(EncoderStage& stage, EventSender& events, std::uint32_t next_frame_id);

// The captured display changed: publishes the mode word for the injection thread, resizes the
// encoder (its error text ends the encode thread), asks for a key frame, and announces the
// mode and the new parameter sets.
std::expected<void, std::string> handle_display_mode_change(
    EncoderStage& stage, EventSender& events, const capture::CaptureGeometry& mode,
    std::uint32_t next_frame_id, bool in_session, std::atomic<std::uint64_t>* mode_word);

}  // namespace zv::host::agent
