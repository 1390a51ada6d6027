#include <charconv>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "shell/automation.hpp"

namespace corvane::shell {

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* main_view = static_cast<std::function<WebKitWebView*()>*>(data);
  return (*main_view)();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Corvane");
  webkit_application_info_set_version(info, 0, 4, 33);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

bool automation_built() noexcept {
  return true;
}

void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context: sessions may start at any time.
  auto* holder = new std::function<WebKitWebView*()>(std::move(main_view));
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), holder,
      [](gpointer data, GClosure*) { delete static_cast<std::function<WebKitWebView*()>*>(data); },
      GConnectFlags(0));
}

std::optional<std::chrono::milliseconds> share_clear_delay_for_tests() {
  const char* value = std::getenv("ZV_TEST_SHARE_CLEAR_MS");
  if (!value) return std::nullopt;
  const std::string_view text(value);
  unsigned ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace corvane::shell
