#include "service/session/idle_notices.hpp"

#include <type_traits>
#include <variant>

#include "service/control/status_records.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kIdleNoticesLog = "zv_host::service";
namespace ev = ipc::agent_event;
using app::log::field;
using app::log::text;

constexpr std::string_view kLossPending = "capture_loss_pending ";
constexpr std::string_view kLossExpected = "capture_loss_expected ";

void log_capture_lost(std::string_view reason) {
  if (reason.starts_with(kLossPending)) {
    ZV_DEBUG(kIdleNoticesLog, "потеря захвата: ожидается результат восстановления",
             text("reason", reason.substr(kLossPending.size())));
  } else if (reason.size() > kLossPending.size() && reason.starts_with(kLossExpected)) {
    ZV_INFO(kIdleNoticesLog, "ожидаемо: смена рабочего стола",
            text("reason", reason.substr(kLossExpected.size())));
  } else {
    ZV_WARN(kIdleNoticesLog, "захват потерян без клиента", text("reason", reason));
  }
}

}  // namespace

void IdleCounters::note_backlog(std::uint64_t waiting) noexcept {
  std::uint64_t seen = backlog_max.load(std::memory_order_relaxed);
  while (waiting > seen && !backlog_max.compare_exchange_weak(seen, waiting)) {
  }
}

ParameterSets classify_parameter_sets(std::span<const std::uint8_t> bytes) noexcept {
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    if (i + 3 >= bytes.size() || (bytes[i + 3] & 0x80) != 0) return {};
    const std::uint8_t nal = bytes[i + 3];
    if ((nal & 0x1F) == 7) return {1, 1};
    return {nal >= 64 && nal <= 69 ? 1u : 0u, 2};
  }
  return {};
}

std::uint64_t AgentDisplayTables::apply(const proto::DisplayList& table) {
  if (current && current->displays == table.displays) return current_generation;
  if (previous && previous->displays == table.displays) {
    std::swap(current, previous);
    std::swap(current_generation, previous_generation);
    return current_generation;
  }
  if (current) {
    previous = std::move(current);
    previous_generation = current_generation;
  }
  current = table;
  current_generation = ++generations;
  return current_generation;
}

void AgentDisplayTables::retire() {
  if (!current) return;
  previous = std::exchange(current, std::nullopt);
  previous_generation = current_generation;
  current_generation = 0;
}

void notify_agent_link(const AgentLinkNotice& link) {
  if (link.injector_pending) link.injector_pending->store(true, std::memory_order_release);
  if (!link.pipe) return;
  std::vector<std::uint8_t> frame;
  frame.reserve(64);
  ipc::encode_ipc_msg(ipc::IpcMsg(ipc::InjectorFlag{}), frame);
  (void)link.pipe->try_send(std::move(frame));
}

std::string_view resolution_result_name(std::uint32_t result) noexcept {
  static constexpr std::string_view kNames[] = {"ok",     "nearest",    "unsupported",
                                                "failed", "superseded", "invalid"};
  return result < std::size(kNames) ? kNames[result] : "?";
}

std::string_view display_switch_result_name(std::uint32_t result) noexcept {
  static constexpr std::string_view kNames[] = {"ok",         "unsupported", "failed",
                                                "superseded", "invalid",     "not_found"};
  return result < std::size(kNames) ? kNames[result] : "?";
}

void record_encoder_status(AgentRecords& records, const ipc::agent_event::EncoderStatus& status) {
  std::lock_guard lock(records.mutex);
  const ParameterSets kept = records.encoder ? records.encoder->parameter_sets : ParameterSets{};
  records.encoder = AgentEncoderStatus{status.backend, status.adapter, status.note, kept};
}

void record_sequence_header(AgentRecords& records, const ipc::agent_event::SequenceHeader& header) {
  const ParameterSets sets = classify_parameter_sets(header.parameter_sets);
  std::lock_guard lock(records.mutex);
  if (!records.encoder) records.encoder.emplace();
  records.encoder->parameter_sets = {sets.present, sets.present ? sets.codec : 0};
  records.header_avc444 = header.avc444_pair;
}

std::optional<zv::control::Encoder> agent_encoder_view(AgentRecords& records) {
  std::optional<control::EncoderStatusEntry> entry;
  bool avc444 = false;
  {
    std::lock_guard lock(records.mutex);
    if (records.encoder) {
      const auto& e = *records.encoder;
      entry = control::EncoderStatusEntry{e.backend, e.adapter, e.note, std::nullopt};
      if (e.parameter_sets.present != 0) entry->codec = e.parameter_sets.codec;
    }
    avc444 = records.header_avc444;
  }
  auto view = control::encoder_status_view(entry, avc444);
  if (!view) return std::nullopt;
  return zv::control::Encoder{view->backend, view->codec, view->adapter, view->note, view->chroma};
}

void handle_idle_agent_notice(ipc::AgentEvent notice, IdleNoticeContext& c,
                              IdleCounters& counters) {
  counters.notices.fetch_add(1, std::memory_order_relaxed);
  std::visit(
      [&](auto&& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ev::SequenceHeader>) {
          ZV_DEBUG(kIdleNoticesLog, "параметры последовательности сохранены до активации сессии",
                   field("width", n.width), field("height", n.height),
                   field("first_frame_id", n.frame_id), field("ltr_slots", n.ltr_slots));
          if (c.records) record_sequence_header(*c.records, n);
          if (c.slots) {
            std::lock_guard lock(c.slots->mutex);
            c.slots->header = std::move(n);
          }
        } else if constexpr (std::is_same_v<T, ev::DisplayModeChanged>) {
          ZV_INFO(kIdleNoticesLog, "режим дисплея изменился", field("width", n.width),
                  field("height", n.height), field("refresh_hz", n.refresh_hz),
                  app::log::display("in_session", false));
        } else if constexpr (std::is_same_v<T, ev::CapturedCursorShape>) {
          counters.cursor_shapes.fetch_add(1, std::memory_order_relaxed);
          if (c.slots) {
            std::lock_guard lock(c.slots->mutex);
            c.slots->cursor = std::move(n);
          }
        } else if constexpr (std::is_same_v<T, ev::CaptureLost>) {
          log_capture_lost(n.reason);
          if (c.link) notify_agent_link(*c.link);
        } else if constexpr (std::is_same_v<T, ev::AgentStopped>) {
          if (n.reason.empty())
            ZV_INFO(kIdleNoticesLog, "агент остановлен");
          else
            ZV_ERROR(kIdleNoticesLog, "агент остановлен", text("reason", n.reason));
          if (c.agent_stopped) c.agent_stopped->store(true, std::memory_order_release);
        } else if constexpr (std::is_same_v<T, ev::AgentConnected>) {
          ZV_INFO(kIdleNoticesLog,
                  "агент подключён без клиента — забываю форму курсора прежнего агента",
                  field("session_id", n.session_id), field("width", n.width),
                  field("height", n.height), field("refresh_hz", n.refresh_hz));
          if (c.slots) {
            std::lock_guard lock(c.slots->mutex);
            c.slots->cursor.reset();
          }
          if (c.guard) {
            std::lock_guard lock(c.guard->mutex);
            c.guard->report.reset();
          }
          if (c.agent_absent) c.agent_absent->store(false, std::memory_order_release);
          if (c.link) notify_agent_link(*c.link);
        } else if constexpr (std::is_same_v<T, ev::AgentDetached>) {
          ZV_WARN(kIdleNoticesLog, "агента нет (клиента тоже)", text("reason", n.reason));
          if (c.agent_absent) c.agent_absent->store(true, std::memory_order_release);
          if (c.records) {
            std::lock_guard lock(c.records->mutex);
            c.records->displays.retire();
          }
        } else if constexpr (std::is_same_v<T, ev::ResolutionResult>) {
          ZV_INFO(kIdleNoticesLog, "resolution: итог агента вне сессии",
                  field("request_id", n.request_id),
                  text("result", resolution_result_name(n.result)), field("width", n.width),
                  field("height", n.height), text("detail", n.detail));
        } else if constexpr (std::is_same_v<T, ev::EncoderUnavailable>) {
          // Kept for the next session, which refuses with 51 while the encoder cannot start.
          ZV_WARN(kIdleNoticesLog, "энкодер агента недоступен вне сессии",
                  app::log::display("permanent", n.permanent), text("kind", n.detail));
          if (c.guard) {
            std::lock_guard lock(c.guard->mutex);
            c.guard->report = n.detail;
          }
        } else if constexpr (std::is_same_v<T, ev::EncoderStatus>) {
          if (c.records) record_encoder_status(*c.records, n);
        } else if constexpr (std::is_same_v<T, ev::DisplayTable>) {
          if (c.records) {
            std::uint64_t generation = 0;
            {
              std::lock_guard lock(c.records->mutex);
              generation = c.records->displays.apply(n.list);
            }
            ZV_DEBUG(kIdleNoticesLog, "таблица дисплеев агента вне сессии",
                     field("displays", n.list.displays.size()), field("generation", generation));
          }
        } else if constexpr (std::is_same_v<T, ev::DisplaySwitchResult>) {
          if (n.result == kNoSwitchResult) return;
          ZV_INFO(kIdleNoticesLog, "display: итог агента вне сессии",
                  field("request_id", n.request_id), field("display_id", n.display_id),
                  text("result", display_switch_result_name(n.result)), text("detail", n.detail));
        }
      },
      std::move(notice));
}

}  // namespace zv::host::service
