#pragma once
// WebKitWebDriver's access to the windows, compiled into test builds only (ZV_UI_AUTOMATION):
// the program takes its "--automation" argument, allows automation on its web context and hands
// the driver's sessions the main window's web view.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace corvane::shell {

bool automation_built() noexcept;
// Allows automation on `context`; a session's first request for a web view is answered with
// `view("main")`, later ones (a new window of the driver) with `view("panel")` (nullptr while
// that window does not exist).
void enable_automation(WebKitWebContext* context,
                       std::function<WebKitWebView*(std::string_view label)> view);

// The tests' delay of the shared PIN's clean-up (ZV_TEST_SHARE_CLEAR_MS, milliseconds), read
// only by a build that can be driven; nothing otherwise.
std::optional<std::chrono::milliseconds> share_clear_delay_for_tests();

}  // namespace corvane::shell
