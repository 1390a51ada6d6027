#include "zv/capture/capture_error.hpp"

#include <fmt/format.h>

namespace zv::capture {

namespace d = proto::diag;

namespace {

// An HRESULT shows as its 32-bit pattern, never with a minus sign.
std::uint32_t bits(std::int32_t hr) {
  return static_cast<std::uint32_t>(hr);
}

}  // namespace

std::string CaptureError::message() const {
  switch (kind) {
    case Kind::AccessLost:
      return fmt::format("захват потерял доступ к выводу (код {:#010x}) в {}: {}", bits(hr), op,
                         detail);
    case Kind::SecureDesktop:
      return fmt::format(
          "E_ACCESSDENIED в {}: активен secure desktop, дуплицировать его может только "
          "LOCAL_SYSTEM ({})",
          op, detail);
    case Kind::DeviceLost:
      return fmt::format("GPU-устройство потеряно в {} (HRESULT {:#010x}): {}", op, bits(hr),
                         detail);
    case Kind::NotCurrentlyAvailable:
      return fmt::format(
          "захват сейчас недоступен в {}: исчерпан лимит одновременных захватов сеанса "
          "({})",
          op, detail);
    case Kind::Unavailable:
      return fmt::format("источник захвата недоступен в {}: {}", op, detail);
    case Kind::DisplayNotFound:
      return fmt::format("дисплей {} не найден: доступно выводов — {}", number, available);
    case Kind::UnsupportedFormat:
      return fmt::format("неподдерживаемый формат кадров захвата: формат #{}", number);
    case Kind::RecoverExhausted:
      return fmt::format("восстановление захвата не удалось за {} попыток, последняя ошибка: {}",
                         number, detail);
    case Kind::Os:
      switch (code) {
        case Code::X11:  // the layer's text names the X request and its error code
          return fmt::format("ошибка X11 в {}: {}", op, detail);
        case Code::Errno:
          return fmt::format("ошибка ОС в {} (os error {}): {}", op, hr, detail);
        case Code::HResult:
          break;
      }
      return fmt::format("ошибка Windows в {} (HRESULT {:#010x}): {}", op, bits(hr), detail);
    case Kind::Unsupported:
      return "этот бэкенд захвата в сборке не поддержан: захват здесь — X11";
    case Kind::StreamStopped:
      return fmt::format("поток ScreenCaptureKit остановлен (код {}): {}", hr, detail);
    case Kind::PermissionDenied:
      return fmt::format("нет разрешения ОС: {}", op);
    case Kind::DisplayGone:
      return fmt::format("дисплей ушёл в {}: {}", op, detail);
    case Kind::ThreadGone:
      return "поток захвата завершён";
  }
  return {};
}

d::Value CaptureError::diag() const {
  auto op_hr_detail = [&](const char* name) {
    return d::Value::record(
        name, {{"op", d::text(op)}, {"hr", d::integer(hr)}, {"detail", d::text(detail)}});
  };
  auto op_detail = [&](const char* name) {
    return d::Value::record(name, {{"op", d::text(op)}, {"detail", d::text(detail)}});
  };
  switch (kind) {
    case Kind::AccessLost:
      return op_hr_detail("AccessLost");
    case Kind::SecureDesktop:
      return op_detail("SecureDesktop");
    case Kind::DeviceLost:
      return op_hr_detail("DeviceLost");
    case Kind::NotCurrentlyAvailable:
      return op_detail("NotCurrentlyAvailable");
    case Kind::Unavailable:
      return op_detail("Unavailable");
    case Kind::DisplayNotFound:
      return d::Value::record("DisplayNotFound", {{"display", d::integer(number)},
                                                  {"available", d::integer(available)}});
    case Kind::UnsupportedFormat:
      return d::Value::record("UnsupportedFormat", {{"format", d::integer(number)}});
    case Kind::RecoverExhausted:
      return d::Value::record("RecoverExhausted",
                              {{"attempts", d::integer(number)}, {"last", d::text(detail)}});
    case Kind::Os:
      return op_hr_detail("Os");
    case Kind::Unsupported:
      return d::unit("Unsupported");
    case Kind::StreamStopped:
      return d::Value::record("StreamStopped",
                              {{"code", d::integer(hr)}, {"what", d::text(detail)}});
    case Kind::PermissionDenied:
      return d::Value::record("PermissionDenied", {{"what", d::text(op)}});
    case Kind::DisplayGone:
      return op_detail("DisplayGone");
    case Kind::ThreadGone:
      return d::unit("ThreadGone");
  }
  return d::unit("?");
}

namespace {

// Trailing space and the control characters tab to carriage return go.
std::string trim_detail(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

CaptureError from_hresult(std::string_view op, std::int32_t hr, std::string_view detail) {
  std::string text = trim_detail(detail);
  switch (hr) {
    case hresult::kDeviceRemoved:
    case hresult::kDeviceReset:
    case hresult::kDriverInternalError:
      return CaptureError::device_lost(op, hr, std::move(text));
    case hresult::kAccessLost:
      return CaptureError::access_lost(op, hr, std::move(text));
    case hresult::kNotCurrentlyAvailable:
      return CaptureError::not_currently_available(op, std::move(text));
    case hresult::kSessionDisconnected:
      return CaptureError::unavailable(op, std::move(text));
    case hresult::kUnsupported:
      return CaptureError::unavailable(
          op, fmt::format("вывод не поддержан: вероятно, переехал на другой адаптер ({})", text));
    case hresult::kAccessDenied:
      return CaptureError::secure_desktop(op, std::move(text));
    default:
      return CaptureError::os(op, hr, std::move(text));
  }
}

std::string_view name_of(LossKind k) noexcept {
  switch (k) {
    case LossKind::AccessLost:
      return "AccessLost";
    case LossKind::DeviceLost:
      return "DeviceLost";
    case LossKind::Unavailable:
      return "Unavailable";
  }
  return "?";
}

LossNotice loss_kind(const CaptureError& e) {
  using K = CaptureError::Kind;
  LossKind kind = LossKind::Unavailable;
  switch (e.kind) {
    case K::AccessLost:
    case K::SecureDesktop:
    case K::StreamStopped:
    case K::DisplayGone:
      kind = LossKind::AccessLost;
      break;
    case K::DeviceLost:
      kind = LossKind::DeviceLost;
      break;
    default:
      break;
  }
  return LossNotice{kind, e.message()};
}

std::string_view reason_name(const CaptureError& e) noexcept {
  static constexpr std::string_view kNames[] = {
      "access_lost",  "secure_desktop",       "device_lost",        "not_currently_available",
      "unavailable",  "display_not_found",    "unsupported_format", "recover_exhausted",
      "os",           "unsupported_platform", "stream_stopped",     "permission_denied",
      "display_gone", "thread_gone"};
  const auto i = static_cast<std::size_t>(e.kind);
  return i < std::size(kNames) ? kNames[i] : "?";
}

}  // namespace zv::capture
