#pragma once
// The service's commands inside the encode loop. Most call one operation of the encoder
// stage; the others change values and one-shot flags (`LoopControl`) that the loop and the
// rate guard read later. Commands are applied strictly in arrival order, each completely
// before the next is taken.
//
//   switch (apply_agent_command(cmd, ctx)) ...   // Continue, Stop, or a StageError
//
// The recovery helpers turn a long-term-reference verdict into an IDR, a counter and a log
// line; the encoded-output path uses them too.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/agent_stats.hpp"
#include "agent/loop_control.hpp"
#include "agent/ltr.hpp"
#include "agent/stage.hpp"
#include "zv/proto/records/agent.hpp"

namespace zv::host::agent {

enum class CommandFlow : std::uint8_t { Continue, Stop };
using CommandResult = std::expected<CommandFlow, StageError>;

// The loop's state that commands change, and where the display requests go.
struct CommandContext {
  EncoderStage& stage;
  AgentEncodeStats& stats;
  LoopControl& control;
  std::uint32_t& fps;
  std::atomic<bool>& streaming;  // shared with the agent link: a session is active
  bool& idr_pending;
  // The display-mode and display-switch threads' request channels; empty when the thread
  // does not run, false when the send failed.
  std::function<bool(const proto::ResolutionRequest&)> send_resolution;
  std::function<bool(const proto::SwitchRequest&)> send_display_switch;
  std::function<std::uint64_t()> now_ns;
};

// Applies one command. `Stop` and the errors of the session-level stage operations
// (AVC444, 4:2:0, codec, aux pause) end the draining; every other failure is logged.
CommandResult apply_agent_command(const proto::AgentCommand& command, CommandContext& ctx);

// The trigger texts of `handle_recovery_verdict`.
inline constexpr std::string_view kTriggerClient = "client";
inline constexpr std::string_view kTriggerSilence = "silence";
inline constexpr std::string_view kTriggerResume = "resume";
inline constexpr std::string_view kTriggerRefused = "refused";
inline constexpr std::string_view kTriggerDropped = "dropped";

// Carries out a recovery verdict: a stage without long-term references gets a plain IDR.
void handle_recovery_verdict(EncoderStage& stage, AgentEncodeStats& stats, bool& idr_pending,
                             std::optional<LtrVerdict> verdict, std::uint32_t frame_id,
                             std::string_view trigger);

// An AVC444 pair also needs a key frame of its aux picture after a loss.
void request_aux_idr_after_loss(EncoderStage& stage, std::uint32_t frame_id,
                                std::string_view trigger);

}  // namespace zv::host::agent
