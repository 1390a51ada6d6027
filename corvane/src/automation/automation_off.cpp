#include "shell/automation.hpp"

namespace corvane::shell {

bool automation_built() noexcept {
  return false;
}

void enable_automation(WebKitWebContext*, std::function<WebKitWebView*(std::string_view)>) {}

std::optional<std::chrono::milliseconds> share_clear_delay_for_tests() {
  return std::nullopt;
}

}  // namespace corvane::shell
