#include "agent/capture_loss.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/capture/switch_slot.hpp"
#include "zv/input/geometry.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kCaptureLossTarget = "zv_host::agent";
constexpr std::string_view kNotStreamingToken = "capture_loss_streaming=false";

using app::log::field;

bool has_token(std::string_view text, std::string_view token) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
      ++i;
    std::size_t j = i;
    while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\n' ||
                                text[j] == '\r' || text[j] == '\f' || text[j] == '\v'))
      ++j;
    if (text.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

}  // namespace

LossRegistry LossRegistry::process() {
  return {.take = [](std::uint64_t id) { return capture::take_capture_loss(id); },
          .expected_switch = capture::is_expected_desktop_switch};
}

void PendingLosses::discard() {
  for (const auto& e : entries_)
    if (!e.reported)
      ZV_WARN(kCaptureLossTarget,
              "захват потерян: агент завершился до подтверждения восстановления",
              field("reason", e.reason));
  entries_.clear();
}

std::string loss_reason(const capture::LostEvent& loss) {
  std::string_view prefix;
  switch (loss.kind) {
    case capture::LossKind::AccessLost:
      prefix = "доступ к захвату потерян: ";
      break;
    case capture::LossKind::DeviceLost:
      prefix = "GPU-устройство потеряно: ";
      break;
    case capture::LossKind::Unavailable:
      prefix = "источник захвата недоступен: ";
      break;
  }
  return fmt::format("{}{}", prefix, loss.text);
}

std::pair<bool, std::string> report_loss_detail(const std::string& reason,
                                                const std::optional<capture::CaptureLoss>& record,
                                                bool check_expected, const LossRegistry& registry) {
  const bool expected =
      record && check_expected && registry.expected_switch && registry.expected_switch(*record);
  std::string detail;
  if (!record) {
    detail = "recover=unconfirmed";
  } else {
    const double ms = static_cast<double>(record->recovery_time_ns / 1'000'000'000) * 1000.0 +
                      static_cast<double>(record->recovery_time_ns % 1'000'000'000) / 1e6;
    detail = fmt::format(
        "desktop_before={} desktop_after={} attempts={} capture_recover_ms={:.3f} recovered={}",
        record->desktop_before, record->desktop_after, record->attempts, ms, record->recovered);
  }
  std::string text = fmt::format("{} {}", reason, detail);
  if (expected)
    ZV_INFO(kCaptureLossTarget, "ожидаемо: смена рабочего стола", field("reason", text),
            field("streaming", false));
  else
    ZV_WARN(kCaptureLossTarget, "захват потерян", field("reason", text), field("streaming", false));
  return {expected, std::move(text)};
}

std::string handle_capture_loss(const capture::LostEvent& loss, bool streaming,
                                PendingLosses& pending, const LossRegistry& registry,
                                std::uint64_t now_ns) {
  std::string reason = loss_reason(loss);
  const auto id = capture::parse_capture_loss_id(loss.text);
  if (streaming || !has_token(loss.text, kNotStreamingToken) || !id ||
      pending.size() >= kMaxPendingLosses) {
    ZV_WARN(kCaptureLossTarget, "захват потерян", field("reason", reason),
            field("streaming", streaming));
    return reason;
  }
  auto record = registry.take ? registry.take(*id) : std::nullopt;
  if (!record) {
    std::string text = "capture_loss_pending " + reason;
    pending.entries().push_back({std::move(reason), now_ns, *id, true, false});
    return text;
  }
  auto [expected, text] = report_loss_detail(reason, record, true, registry);
  return expected ? "capture_loss_expected " + text : text;
}

void poll_pending_losses(PendingLosses& pending, bool stop_waiting, const LossRegistry& registry,
                         std::uint64_t now_ns) {
  auto& entries = pending.entries();
  auto keep = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    it->check_expected = it->check_expected && !stop_waiting;
    auto record = registry.take ? registry.take(it->loss_id) : std::nullopt;
    if (!record && !stop_waiting && elapsed_ns(now_ns, it->noted_at_ns) <= kPendingLossWaitNs) {
      if (keep != it) *keep = std::move(*it);
      ++keep;
      continue;
    }
    it->reported = true;
    report_loss_detail(it->reason, record, it->check_expected, registry);
  }
  entries.erase(keep, entries.end());
}

std::uint64_t display_mode_word(std::uint32_t width, std::uint32_t height,
                                capture::Rotation rotation) noexcept {
  const auto degrees = static_cast<std::uint16_t>(static_cast<unsigned>(rotation) * 90);
  return input::pack_display_mode({width, height, degrees}) | input::kDisplayModeValid;
}

}  // namespace zv::host::agent
