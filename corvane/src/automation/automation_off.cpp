#include "shell/automation.hpp"

namespace corvane::shell {

bool automation_built() noexcept {
  return false;
}

void enable_automation(WebKitWebContext*, std::function<WebKitWebView*()>) {}

}  // namespace corvane::shell
