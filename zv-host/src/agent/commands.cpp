#include "agent/commands.hpp"

#include <chrono>
#include <variant>

#include "zv/app/log.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kCommandsTarget = "zv_host::agent";
using app::log::field;
namespace cmd = proto::agent_cmd;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A session-level change: its error ends the draining; a rebuilt encoder resends the
// parameter sets.
CommandResult session_change(CommandContext& ctx, std::expected<ConfigChange, StageError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->recreated) ctx.control.resend_params = true;
  return CommandFlow::Continue;
}

}  // namespace

void request_aux_idr_after_loss(EncoderStage& stage, std::uint32_t frame_id,
                                std::string_view trigger) {
  if (!stage.is_pair()) return;
  stage.request_aux_idr();
  ZV_DEBUG(kCommandsTarget, "AVC444: пара не отправлена — IDR aux", field("frame_id", frame_id),
           field("trigger", trigger));
}

void handle_recovery_verdict(EncoderStage& stage, AgentEncodeStats& stats, bool& idr_pending,
                             std::optional<LtrVerdict> verdict, std::uint32_t frame_id,
                             std::string_view trigger) {
  if (!verdict) {
    if (trigger != kTriggerResume) add(stats.idr_refused, 1);
    stage.request_idr();
    add(stats.idr_total, 1);
    idr_pending = true;
    return;
  }
  switch (*verdict) {
    case LtrVerdict::Recover:
      idr_pending = true;
      ZV_INFO(kCommandsTarget, "LTR: назначен восстановительный кадр", field("lost", frame_id),
              field("trigger", trigger));
      break;
    case LtrVerdict::Duplicate:
    case LtrVerdict::Absorbed:
      ZV_DEBUG(kCommandsTarget, "LTR: запрос не исполняется", field("lost", frame_id),
               field("trigger", trigger), app::log::display("action", verdict_text(verdict)));
      break;
    case LtrVerdict::NeedIdr:
      // The stage that answered has already forced the IDR.
      add(trigger == kTriggerRefused ? stats.idr_refused : stats.idr_no_slots, 1);
      add(stats.idr_total, 1);
      idr_pending = true;
      ZV_INFO(kCommandsTarget, "LTR: подтверждённых слотов нет — IDR", field("lost", frame_id),
              field("trigger", trigger));
      break;
    case LtrVerdict::NeedIdrGap:
      add(stats.idr_gap, 1);
      add(stats.idr_total, 1);
      idr_pending = true;
      ZV_INFO(kCommandsTarget,
              "LTR: разрыв больше предела POC энкодера — IDR вместо восстановления",
              field("lost", frame_id), field("trigger", trigger));
      break;
  }
}

CommandResult apply_agent_command(const proto::AgentCommand& command, CommandContext& ctx) {
  EncoderStage& stage = ctx.stage;
  LoopControl& control = ctx.control;
  const CommandResult go = CommandFlow::Continue;
  return std::visit(
      Overloaded{
          [&](const cmd::SetBitrate& c) -> CommandResult {
            control.pending_bitrate = c.bps;
            if (auto r = stage.set_bitrate(c.bps); !r)
              ZV_WARN(kCommandsTarget, "битрейт не применён", field("error", r.error().message()),
                      field("bps", c.bps));
            return go;
          },
          [&](const cmd::SetFps& c) -> CommandResult {
            const std::uint32_t f = c.fps == 0 ? 1 : c.fps;
            ctx.fps = f;
            if (auto r = stage.set_fps(f); r)
              ZV_INFO(kCommandsTarget, "video.fps применён живьём", field("fps", f));
            else
              ZV_WARN(kCommandsTarget, "fps не применён к энкодеру",
                      field("error", r.error().message()), field("fps", f));
            return go;
          },
          [&](const cmd::RequestIdr&) -> CommandResult {
            stage.request_idr();
            add(ctx.stats.idr_total, 1);
            ctx.idr_pending = true;
            return go;
          },
          [&](const cmd::Wake&) -> CommandResult { return go; },
          [&](const cmd::SkipFrame&) -> CommandResult {
            control.skip_next = true;
            return go;
          },
          [&](const cmd::Gate& c) -> CommandResult {
            if (c.closed) {
              control.service_gate = c.at.value;
              control.last_service_gate = c.at.value;
              control.self_gate_on = false;
            } else {
              control.service_gate.reset();
            }
            return go;
          },
          [&](const cmd::Stop&) -> CommandResult { return CommandFlow::Stop; },
          [&](const cmd::SetStreaming& c) -> CommandResult {
            if (!c.on) {
              control.video_paused = false;
              ctx.streaming.store(false);
            } else {
              if (!ctx.streaming.load()) {
                stage.reset_session_state();
                control.streaming_started = true;
              }
              ctx.streaming.store(true);
            }
            return go;
          },
          [&](const cmd::SetSessionLtr& c) -> CommandResult {
            stage.reset_ltr(c.on);
            return go;
          },
          [&](const cmd::LtrAck& c) -> CommandResult {
            stage.ltr_on_ack(c.slot.value, c.frame_id.value);
            return go;
          },
          [&](const cmd::LtrInvalidate& c) -> CommandResult {
            stage.ltr_invalidate(c.slot.value, c.frame_id.value);
            return go;
          },
          [&](const cmd::Recover& c) -> CommandResult {
            const auto v = stage.ltr_request_recovery(c.lost_frame_id.value,
                                                      c.last_good_frame_id.value, c.attempt);
            handle_recovery_verdict(stage, ctx.stats, ctx.idr_pending, v, c.lost_frame_id.value,
                                    kTriggerClient);
            return go;
          },
          [&](const cmd::FeedbackReturned& c) -> CommandResult {
            const auto v = stage.ltr_feedback(std::chrono::microseconds(c.silent_us));
            ZV_INFO(kCommandsTarget,
                    "LTR: обратная связь вернулась после обрыва — точка входа сразу",
                    field("silent_ms", c.silent_us / 1000),
                    app::log::display("action", verdict_text(v)));
            if (v) {
              handle_recovery_verdict(stage, ctx.stats, ctx.idr_pending, v, 0, kTriggerSilence);
              if (*v != LtrVerdict::Duplicate && *v != LtrVerdict::Absorbed)
                request_aux_idr_after_loss(stage, 0, kTriggerSilence);
            }
            return go;
          },
          [&](const cmd::ResumeVideo&) -> CommandResult {
            const auto v = stage.ltr_on_resume();
            ZV_INFO(kCommandsTarget, "видео снова показывается — точка входа",
                    app::log::display("action", verdict_text(v)));
            handle_recovery_verdict(stage, ctx.stats, ctx.idr_pending, v, 0, kTriggerResume);
            ctx.idr_pending = true;
            return go;
          },
          [&](const cmd::FrameRefused& c) -> CommandResult {
            const auto v = stage.ltr_on_loss(c.frame_id.value);
            handle_recovery_verdict(stage, ctx.stats, ctx.idr_pending, v, c.frame_id.value,
                                    kTriggerRefused);
            request_aux_idr_after_loss(stage, c.frame_id.value, kTriggerRefused);
            return go;
          },
          [&](const cmd::SetRtt& c) -> CommandResult {
            stage.set_rtt(std::chrono::microseconds(c.rtt));
            stage.note_rtt_time(ctx.now_ns ? ctx.now_ns() : 0);
            return go;
          },
          [&](const cmd::StreamResolution& c) -> CommandResult {
            if (!ctx.send_resolution || !ctx.send_resolution(c.request))
              ZV_WARN(kCommandsTarget,
                      "resolution: поток смены режима недоступен — запрос не обработан",
                      field("request_id", c.request.id));
            return go;
          },
          [&](const cmd::SwitchDisplay& c) -> CommandResult {
            if (!ctx.send_display_switch || !ctx.send_display_switch(c.request))
              ZV_WARN(kCommandsTarget,
                      "display: поток смены режима недоступен — запрос не обработан",
                      field("request_id", c.request.id));
            return go;
          },
          [&](const cmd::SetSessionAvc444& c) -> CommandResult {
            if (c.on && !stage.avc444_configured()) {
              ZV_WARN(kCommandsTarget,
                      "AVC444 запрошен, но конфигурация агента его не просит ([video] chroma) — "
                      "откат на 4:2:0",
                      field("backend", stage.backend_name()));
              return session_change(ctx, stage.set_session_yuv420());
            }
            return session_change(ctx, stage.set_session_avc444(c.on));
          },
          [&](const cmd::SetSessionYuv420&) -> CommandResult {
            return session_change(ctx, stage.set_session_yuv420());
          },
          [&](const cmd::RequestAuxIdr&) -> CommandResult {
            stage.request_aux_idr();
            ctx.idr_pending = true;
            ZV_INFO(kCommandsTarget, "AVC444: IDR aux (CHROMA_VIEW_LOSS) передан энкодеру");
            return go;
          },
          [&](const cmd::SetSessionCodec& c) -> CommandResult {
            return session_change(ctx, stage.set_session_codec(c.codec));
          },
          [&](const cmd::SetAuxPaused& c) -> CommandResult {
            auto r = stage.set_aux_paused(c.paused);
            if (!r) return std::unexpected(std::move(r.error()));
            if (!c.paused && r->changed) ctx.idr_pending = true;
            return go;
          },
          [&](const cmd::SetVideoPaused& c) -> CommandResult {
            control.video_paused = c.paused;
            return go;
          },
          [&](const cmd::SetAudio&) -> CommandResult { return go; },
      },
      command);
}

}  // namespace zv::host::agent
