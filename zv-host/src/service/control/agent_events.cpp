#include "service/control/agent_events.hpp"

#include "service/control/codec_agreement.hpp"
#include "service/control/request_gates.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kAgentEventsTarget = "zv_host::service::control";
namespace log = app::log;
namespace ev = ipc::agent_event;

// Capture loss and a new agent: the main window opens as if an IDR had just gone out, since
// the full frame that follows is one.
void open_main_window(SessionMedia& media, MonoNs now_ns) {
  media.session.idr_main.with([&](IdrWindow& w) {
    w = IdrWindow{};
    w.last_idr_ns = now_ns;
  });
}

// Answers the requests at the agent and queued behind it, clearing both.
void answer_pending(SessionMedia& media, std::string_view detail, bool detached) {
  std::vector<proto::ResolutionRequest> resolutions;
  media.resolution.with([&](ResolutionForward& r) {
    r.detached = detached;
    if (r.in_flight) resolutions.push_back(*std::exchange(r.in_flight, std::nullopt));
    if (r.queued) resolutions.push_back(*std::exchange(r.queued, std::nullopt));
  });
  for (const auto& r : resolutions) {
    resolution_reply_without_agent(media.output, r, kResolutionFailed, detail);
  }
  std::vector<SwitchRequestIds> switches;
  media.display_switch.with([&](DisplaySwitchForward& d) {
    d.detached = detached;
    if (d.in_flight) switches.push_back(*std::exchange(d.in_flight, std::nullopt));
    if (d.queued) switches.push_back(*std::exchange(d.queued, std::nullopt));
  });
  for (const auto& s : switches) {
    display_switch_reply_without_agent(media, s, kDisplaySwitchFailed, detail);
  }
}

bool on_sequence_header(const ev::SequenceHeader& e, SessionMedia& media) {
  auto& video = media.video;
  const auto cls = classify_parameter_sets(e.parameter_sets);
  media.agent_cache.header_class.with([&](auto& c) { c = cls; });
  media.agent_cache.header_avc444.store(e.avc444_pair);
  auto header = StoredHeader::from(e);
  const bool single_420 = header.single_420;
  const bool header_avc444 = header.header_avc444;
  const auto configured = media.config.configured_codec();
  const auto codec = classified_codec(header.parameter_sets, configured);
  video.header.with([&](auto& h) { h = std::move(header); });

  if (single_420 && (video.avc444.load() || video.yuv420.load())) {
    if (!video.yuv420.exchange(true)) {
      ZV_INFO(kAgentEventsTarget, "AVC444 не поднят агентом: CodecSwitch на 4:2:0 до конца сессии");
    }
    video.avc444.store(false);
  }
  const auto session_codec = video.session_codec.load();
  const bool codec_matches = session_codec == kCodecNone || codec == session_codec;

  if (!media.session.session_active.load()) {
    ZV_DEBUG(kAgentEventsTarget, "параметры последовательности сохранены до активации сессии");
    return false;
  }
  const bool session_avc444 = video.avc444.load();
  if (header_avc444 == session_avc444 && codec_matches && single_420 == video.yuv420.load()) {
    send_codec_switch(media);
    return true;
  }
  ZV_DEBUG(kAgentEventsTarget, "заголовок другого режима энкодера — CodecSwitch не отправлен",
           log::field("header_avc444", header_avc444),
           log::field("session_avc444", session_avc444));
  return false;
}

}  // namespace

void resolution_reply_without_agent(ControlOutput& output, const proto::ResolutionRequest& r,
                                    std::uint32_t result, std::string_view detail) {
  ZV_INFO("zv_host::service::resolution", "resolution: ответ клиенту без агента",
          log::field("request_id", r.id), log::field("result", result),
          log::text("detail", detail));
  // An answer without the agent names no mode: nothing changed.
  proto::StreamResolutionState s;
  s.request_id = r.id;
  s.result = result;
  s.detail = std::string(detail);
  if (!output.send(proto::ControlMessage{std::move(s)})) {
    ZV_WARN(kAgentEventsTarget, "StreamResolutionState не отправлен: канал закрыт");
  }
}

void display_switch_reply_without_agent(SessionMedia& media, const SwitchRequestIds& r,
                                        std::uint32_t result, std::string_view detail) {
  ZV_INFO("zv_host::service::display_switch", "display: ответ клиенту без агента",
          log::field("request_id", r.request_id), log::field("result", result),
          log::text("detail", detail));
  // The answer names the display captured now, not the one asked for.
  proto::DisplaySwitchState s;
  s.request_id = r.request_id;
  s.display_id = lookup_idle_cache(media.agent_cache).value_or(0);
  s.result = result;
  s.detail = std::string(detail);
  if (!media.output.send(proto::ControlMessage{std::move(s)})) {
    ZV_WARN(kAgentEventsTarget, "DisplaySwitchState не отправлен: канал закрыт");
  }
}

bool handle_agent_event(const AgentNotice& notice, SessionMedia& media, AgentEventPorts& ports,
                        MonoNs now_ns) {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::SequenceHeader>) {
          ports.record_sequence_header(e);
          return on_sequence_header(e, media);
        } else if constexpr (std::is_same_v<E, ev::DisplayModeChanged>) {
          ZV_INFO(kAgentEventsTarget, "режим дисплея изменился", log::field("width", e.width),
                  log::field("height", e.height), log::field("refresh_hz", e.refresh_hz),
                  log::field("in_session", true));
        } else if constexpr (std::is_same_v<E, ev::CapturedCursorShape>) {
          media.video.captured_shape.with([&](auto& s) { s = e; });
          ports.send_cursor_shape(e);
        } else if constexpr (std::is_same_v<E, ev::CaptureLost>) {
          ZV_WARN(kAgentEventsTarget, "захват потерян — после восстановления нужен полный кадр",
                  log::text("reason", e.reason));
          open_main_window(media, now_ns);
          ports.request_full_frame();
        } else if constexpr (std::is_same_v<E, ev::AgentStopped>) {
          if (e.reason.empty()) {
            ZV_INFO(kAgentEventsTarget, "агент остановлен");
          } else {
            ZV_ERROR(kAgentEventsTarget, "агент остановлен", log::text("reason", e.reason));
          }
          media.session.agent_stopped.store(true);
        } else if constexpr (std::is_same_v<E, ev::AgentConnected>) {
          ZV_INFO(kAgentEventsTarget,
                  "агент подключён — сбрасываю кэш форм курсора и требую полный кадр",
                  log::field("session_id", e.session_id), log::field("width", e.width),
                  log::field("height", e.height), log::field("refresh_hz", e.refresh_hz));
          ports.reset_cursor_sender();
          media.video.agent_absent.store(false);
          media.video.encoder_unavailable.with([](auto& r) { r.reset(); });
          media.video.captured_shape.with([](auto& s) { s.reset(); });
          open_main_window(media, now_ns);
          answer_pending(media, "agent restarted", false);
          ports.clipboard_agent_connected();
          ports.request_full_frame();
        } else if constexpr (std::is_same_v<E, ev::AgentDetached>) {
          ZV_WARN(kAgentEventsTarget,
                  "агента нет: кадров не будет до подключения нового (сессия Detached)",
                  log::text("reason", e.reason));
          media.agent_cache.display_table.with([](DisplayTableCell& c) { c.table.reset(); });
          media.video.agent_absent.store(true);
          answer_pending(media, "agent detached", true);
          ports.clipboard_agent_detached();
        } else if constexpr (std::is_same_v<E, ev::ResolutionResult>) {
          ports.resolution_on_agent_result(e);
        } else if constexpr (std::is_same_v<E, ev::EncoderUnavailable>) {
          media.video.encoder_unavailable.with([&](auto& r) {
            r = EncoderUnavailableReport{e.detail, e.permanent};
          });
        } else if constexpr (std::is_same_v<E, ev::EncoderStatus>) {
          media.agent_cache.encoder_status.with([&](auto& s) { s = e; });
          ports.record_encoder_status(e);
        } else if constexpr (std::is_same_v<E, ev::DisplayTable>) {
          media.agent_cache.display_table.with([&](DisplayTableCell& c) {
            c.table = e.list;
            ++c.generation;
          });
        } else if constexpr (std::is_same_v<E, ev::DisplaySwitchResult>) {
          ports.display_switch_on_agent_result(e);
        }
        return false;
      },
      notice);
}

}  // namespace zv::host::service::control
