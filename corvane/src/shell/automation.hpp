#pragma once
// WebKitWebDriver's access to the windows, compiled into test builds only (ZV_UI_AUTOMATION):
// the program takes its "--automation" argument, allows automation on its web context and hands
// the driver's sessions the main window's web view.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane::shell {

bool automation_built() noexcept;
// Allows automation on `context`; each session's request for a web view is answered with
// `main_view()` (nullptr while the main window does not exist yet).
void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

// The tests' delay of the shared PIN's clean-up (ZV_TEST_SHARE_CLEAR_MS, milliseconds), read
// only by a build that can be driven; nothing otherwise.
std::optional<std::chrono::milliseconds> share_clear_delay_for_tests();

}  // namespace corvane::shell
