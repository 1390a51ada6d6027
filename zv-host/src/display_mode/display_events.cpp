#include "display_mode/display_events.hpp"

#include "zv/app/log.hpp"

namespace zv::host::display {

std::string_view switch_result_name(std::uint32_t result) noexcept {
  static constexpr std::string_view kNames[] = {"ok",         "unsupported", "failed",
                                                "superseded", "invalid",     "not_found"};
  return result < std::size(kNames) ? kNames[result] : "?";
}

bool ChannelEventSink::send(DisplayEvent event) {
  // The queue is read by the agent's event pump; a full one gets a moment to drain, and an
  // event that still finds no room is dropped (only a closed queue ends the sender).
  auto r = ch_->try_send(std::move(event));
  if (r.status == runtime::SendStatus::full)
    r = ch_->send(std::move(event), std::chrono::seconds(1));
  if (r.status == runtime::SendStatus::closed) return false;
  if (r.status != runtime::SendStatus::sent)
    ZV_WARN("zv_host::display_mode", "событие дисплея не поставлено — очередь агента полна");
  return true;
}

DisplayClock process_display_clock() {
  return [] { return capture::mono_now_ns(); };
}

}  // namespace zv::host::display
