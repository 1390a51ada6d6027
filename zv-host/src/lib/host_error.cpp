#include "lib/host_error.hpp"

#include <fmt/format.h>

namespace zv::host {

HostError HostError::config_value(std::string_view field, std::string_view reason) {
  return HostError{Kind::App, fmt::format("поле конфигурации {}: {}", field, reason), {}};
}

HostError HostError::pin(std::string_view text) {
  return HostError{Kind::Pin, fmt::format("конфигурация PIN: {}", text), {}};
}

HostError HostError::io(std::string_view error_text) {
  return HostError{Kind::Io, fmt::format("ввод-вывод: {}", error_text), {std::string(error_text)}};
}

HostError HostError::not_built(std::string_view what) {
  return HostError{Kind::App, fmt::format("{}: ещё не собрано в этой сборке zv-host", what), {}};
}

std::string error_report(std::string_view context, const HostError& e) {
  std::string out = fmt::format("Error: {}\n\nCaused by:\n", context);
  if (e.causes.empty()) {
    out += fmt::format("    {}\n", e.text);
    return out;
  }
  out += fmt::format("{:>5}: {}\n", 0, e.text);
  for (std::size_t i = 0; i < e.causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i + 1, e.causes[i]);
  return out;
}

}  // namespace zv::host
