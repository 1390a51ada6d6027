#include "agent/sequence.hpp"

#include "agent/capture_loss.hpp"
#include "agent/display_state.hpp"
#include "zv/app/log.hpp"

namespace zv::host::agent {

namespace {
constexpr std::string_view kSequenceTarget = "zv_host::agent";
constexpr std::uint32_t kDisplayTableChangedRequest = 0xFFFFFFFE;
using app::log::field;
}  // namespace

void send_parameter_sets(EncoderStage& stage, EventSender& events, std::uint32_t next_frame_id) {
  std::vector<std::uint8_t> bytes;
  if (auto ps = stage.parameter_sets(); ps) {
    bytes.assign(ps->data(), ps->data() + ps->size());
  } else {
    ZV_WARN(kSequenceTarget, "наборы параметров не получены", field("error", ps.error().message()));
  }
  auto id = encoder_identity_record(stage.backend_name(), stage.fallback_reason());
  events.send(ipc::agent_event::EncoderStatus{std::move(id.backend), std::move(id.identity),
                                              std::move(id.detail)});
  const auto size = stage.resolution();
  ipc::agent_event::SequenceHeader h;
  h.width = size.width;
  h.height = size.height;
  h.frame_id = next_frame_id;
  h.ltr_slots = stage.ltr_supported();
  h.avc444_configured = stage.avc444_configured();
  h.avc444_pair = stage.is_pair();
  h.yuv420_forced = stage.yuv420_forced();
  h.not_nvenc = !stage.is_nvenc();
  h.hevc_configured = stage.hevc_configured();
  h.parameter_sets = std::move(bytes);
  events.send(std::move(h));
}

std::expected<void, std::string> handle_display_mode_change(
    EncoderStage& stage, EventSender& events, const capture::CaptureGeometry& mode,
    std::uint32_t next_frame_id, bool in_session, std::atomic<std::uint64_t>* mode_word) {
  ZV_INFO(kSequenceTarget, "режим дисплея изменился — пересоздаю энкодер",
          field("width", mode.width), field("height", mode.height),
          field("hz", mode.refresh_mhz / 1000), field("in_session", in_session));
  if (mode_word)
    mode_word->store(display_mode_word(mode.width, mode.height, mode.rotation),
                     std::memory_order_relaxed);
  const bool table_changed = display_changed_since_last_check();
  if (auto r = stage.set_resolution(mode.width, mode.height); !r)
    return std::unexpected(r.error().message());
  stage.request_idr();
  if (table_changed)
    events.send(ipc::agent_event::DisplaySwitchResult{.request_id = kDisplayTableChangedRequest});
  events.send(
      ipc::agent_event::DisplayModeChanged{mode.width, mode.height, mode.refresh_mhz / 1000});
  send_parameter_sets(stage, events, next_frame_id);
  return {};
}

}  // namespace zv::host::agent
