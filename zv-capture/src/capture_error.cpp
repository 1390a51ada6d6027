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
      return fmt::format("DXGI_ERROR_ACCESS_LOST hresult={:#010x} op={}: {}", bits(hr), op, detail);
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
          "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE в {}: исчерпан лимит четырёх дубликаций на сессию "
          "({})",
          op, detail);
    case Kind::Unavailable:
      return fmt::format("источник захвата недоступен в {}: {}", op, detail);
    case Kind::DisplayNotFound:
      return fmt::format("дисплей {} не найден: доступно выводов — {}", number, available);
    case Kind::UnsupportedFormat:
      return fmt::format("неподдерживаемый формат дубликации: DXGI_FORMAT {}", number);
    case Kind::RecoverExhausted:
      return fmt::format("восстановление захвата не удалось за {} попыток, последняя ошибка: {}",
                         number, detail);
    case Kind::Os:
      return fmt::format("ошибка Windows в {} (HRESULT {:#010x}): {}", op, bits(hr), detail);
    case Kind::Unsupported:
      return "бэкенд DXGI Desktop Duplication доступен только на Windows";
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
                              {{"code", d::integer(hr)}, {"detail", d::text(detail)}});
    case Kind::PermissionDenied:
      return d::Value::record("PermissionDenied", {{"what", d::text(op)}});
    case Kind::DisplayGone:
      return op_detail("DisplayGone");
    case Kind::ThreadGone:
      return d::unit("ThreadGone");
  }
  return d::unit("?");
}

}  // namespace zv::capture
