#pragma once
// What the shell's tests with pages share: the application and its shell on the tests' display,
// the main window opened as the program opens it, and a script's value in a window's page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/context/app_context.hpp"
#include "corvane/core/ui_state.hpp"
#include "shell/gtk_shell.hpp"
#include "shell_display.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::shell::testing {

// The web engine's data and cache in `dir` (they go with the test), without WebKit's own
// sandbox, which needs user namespaces that a test machine may not give.
inline void use_test_web_folders(const std::filesystem::path& dir) {
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// A test with the application and its shell (no automation, as a shipped program has it) on the
// tests' display, the web engine's folders in a folder of the test's own; skipped without a
// display.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_web_folders(dir_.path());
    if (shell_test_display() == nullptr)
      GTEST_SKIP() << "no X display for the shell (Debian package xvfb, and GTK)";
    shell_.emplace(app, context_, false);
    app.shell = &*shell_;
  }
  void TearDown() override {
    app.shell = nullptr;
    if (shell_) shell_->close_windows();
  }

  zv::testing::TempDir dir_;
  Application app;
  const context::AppContext context_ = context::generate_app_context();
  std::optional<GtkShell> shell_;
};

// The main window on its page in English, after the native theme, as the program opens it.
inline bool open_main_window(GtkShell& shell, const UiState& state) {
  GtkShell::apply_native_theme(state.theme);
  return shell.create_window(
      std::string(kMainLabel), context::kMainPage,
      init_script(state, i18n::build_i18n_bundle("auto", i18n::Lang::en, false)), true, 800, 600,
      400, 300, state.theme);
}

// The value of `script` in the window's page, as JSON; nothing when it failed.
inline std::optional<nlohmann::json> evaluate(WebKitWebView* view, const std::string& script) {
  struct Wait {
    bool done = false;
    std::optional<nlohmann::json> value;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          if (json) w->value = nlohmann::json::parse(json, nullptr, false);
          g_free(json);
          g_object_unref(value);
        } else if (error) {
          g_error_free(error);
        }
        w->done = true;
      },
      &wait);
  using namespace std::chrono_literals;
  if (!run_until([&] { return wait.done; }, 20s)) return std::nullopt;
  return wait.value;
}

// Whether the window's page has run its scripts (the page's own load event may come later: the
// panel's page shares the main window's web process, and nothing waits for it).
inline bool page_scripts_ran(WebKitWebView* view) {
  return evaluate(view,
                  "document.readyState !== 'loading' && typeof window.__CORVANE__ === 'object'") ==
         nlohmann::json(true);
}

}  // namespace corvane::shell::testing
