#pragma once
// WebKitWebDriver's access to the windows, compiled into test builds only (ZV_UI_AUTOMATION):
// the program takes its "--automation" argument, allows automation on its web context and hands
// the driver's sessions the main window's web view.
#include <webkit2/webkit2.h>

#include <functional>

namespace corvane::shell {

bool automation_built() noexcept;
// Allows automation on `context`; each session's request for a web view is answered with
// `main_view()` (nullptr while the main window does not exist yet).
void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

}  // namespace corvane::shell
