#include "zv/platform/platform_error.hpp"

#include <fmt/format.h>

#include "zv/proto/diag.hpp"

namespace zv::platform {

PlatformError PlatformError::timer_period_refused(unsigned period_ms, unsigned code) {
  return {Kind::Recoverable,
          fmt::format("timeBeginPeriod({}) вернул MMRESULT {}: остаёмся на системном тике",
                      period_ms, code)};
}

std::string PlatformError::message() const {
  switch (kind) {
    case Kind::Recoverable:
      return "операция временно недоступна, можно повторить: " + detail;
    case Kind::SessionFatal:
      return "сессия должна быть закрыта: " + detail;
    case Kind::ProcessFatal:
      return "процесс должен быть перезапущен: " + detail;
  }
  return detail;
}

std::string PlatformError::debug(bool alternate) const {
  std::string_view name = kind == Kind::Recoverable    ? "Recoverable"
                          : kind == Kind::SessionFatal ? "SessionFatal"
                                                       : "ProcessFatal";
  return proto::diag::Value::tuple(std::string(name), {proto::diag::text(detail)})
      .render(alternate);
}

}  // namespace zv::platform
