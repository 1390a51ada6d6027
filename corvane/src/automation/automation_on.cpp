#include <cstdlib>
#include <functional>
#include <string_view>

#include "shell/automation.hpp"

#include "zv/text/ascii.hpp"

namespace corvane::shell {

namespace {

// One driver session: its first request for a browsing context gets the main window, a later
// one (the driver's new window) the session panel's window.
struct SessionViews {
  std::function<WebKitWebView*(std::string_view)>* view;
  int asked = 0;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* views = static_cast<SessionViews*>(data);
  return (*views->view)(views->asked++ == 0 ? std::string_view("main") : std::string_view("panel"));
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Corvane");
  webkit_application_info_set_version(info, 0, 4, 33);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  auto* views =
      new SessionViews{static_cast<std::function<WebKitWebView*(std::string_view)>*>(data)};
  g_signal_connect_data(
      session, "create-web-view", G_CALLBACK(on_create_web_view), views,
      [](gpointer d, GClosure*) { delete static_cast<SessionViews*>(d); }, GConnectFlags(0));
}

}  // namespace

bool automation_built() noexcept {
  return true;
}

void enable_automation(WebKitWebContext* context,
                       std::function<WebKitWebView*(std::string_view label)> view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context: sessions may start at any time.
  auto* holder = new std::function<WebKitWebView*(std::string_view)>(std::move(view));
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), holder,
      [](gpointer data, GClosure*) {
        delete static_cast<std::function<WebKitWebView*(std::string_view)>*>(data);
      },
      GConnectFlags(0));
}

std::optional<std::chrono::milliseconds> share_clear_delay_for_tests() {
  const char* value = std::getenv("ZV_TEST_SHARE_CLEAR_MS");
  if (!value) return std::nullopt;
  const auto ms = zv::text::parse_decimal<unsigned>(value);
  if (!ms || *ms == 0) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace corvane::shell
