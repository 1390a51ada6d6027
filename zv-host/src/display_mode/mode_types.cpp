/*
 * Turns modes and the numeric codes of requests, answers and restore triggers into short texts for
 * the logs. No state is kept, and the name lookups take values outside the known range, answering
 * "?" for them.
 */
#include "display_mode/mode_types.hpp"

#include "zv/capture/mode_text.hpp"

namespace zv::host::display {

std::string mode_text(const ModeSpec& m) {
  return capture::mode_text(m.width, m.height, m.refresh_hz);
}

std::string_view resolution_mode_name(std::uint32_t mode) noexcept {
  switch (mode) {
    case 0:
      return "host";
    case 1:
      return "client";
    case 2:
      return "custom";
    default:
      return "?";
  }
}

std::string_view resolution_outcome_name(std::uint32_t result) noexcept {
  // The position in this table is the number of the outcome, so the order must follow
  // ResolutionOutcome. A code of 6 or more fails the size test below and never indexes the array.
  static constexpr std::string_view kNames[] = {"ok",     "nearest",    "unsupported",
                                                "failed", "superseded", "invalid"};
  return result < std::size(kNames) ? kNames[result] : "?";
}

std::string_view restore_trigger_name(RestoreTrigger t) noexcept {
  switch (t) {
    case RestoreTrigger::Request:
      return "request";
    case RestoreTrigger::SessionEnd:
      return "session_end";
    case RestoreTrigger::AgentStart:
      return "agent_start";
    case RestoreTrigger::AgentStop:
      return "agent_stop";
    case RestoreTrigger::NoFrames:
      return "no_frames";
    case RestoreTrigger::DisplaySwitch:
      return "display_switch";
  }
  return "?";
}

}  // namespace zv::host::display
