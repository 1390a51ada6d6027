// The session panel's window through the real shell, as one session after another makes and
// closes it: a closed panel lets go of its window, its web view and the view's page scripts
// (nothing of one session's panel stays in the program for the next), and the next session's
// panel is made afresh beside the main window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "corvane/context/app_context.hpp"
#include "corvane/core/ui_state.hpp"
#include "shell/gtk_panel.hpp"
#include "shell/gtk_shell.hpp"
#include "shell_pages.hpp"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// The objects of one panel window, each marked when it is finalized; those still held when it
// goes are no longer watched.
class PanelObjects {
 public:
  PanelObjects(GtkWidget* window, WebKitWebView* view)
      : watches_{{{"the window", G_OBJECT(window)},
                  {"the web view", G_OBJECT(view)},
                  {"the page scripts' manager",
                   G_OBJECT(webkit_web_view_get_user_content_manager(view))}}} {
    for (Watch& w : watches_) g_object_weak_ref(w.object, gone, &w);
  }
  PanelObjects(const PanelObjects&) = delete;
  PanelObjects& operator=(const PanelObjects&) = delete;
  ~PanelObjects() {
    for (Watch& w : watches_)
      if (w.object) g_object_weak_unref(w.object, gone, &w);
  }

  bool all_gone() const {
    return std::ranges::all_of(watches_, [](const Watch& w) { return w.object == nullptr; });
  }
  std::string left() const {
    std::string out;
    for (const Watch& w : watches_)
      if (w.object) out += std::string(out.empty() ? "" : ", ") + w.what;
    return out;
  }

 private:
  struct Watch {
    const char* what;
    GObject* object;  // none once finalized
  };
  static void gone(gpointer data, GObject*) { static_cast<Watch*>(data)->object = nullptr; }

  std::array<Watch, 3> watches_;
};

using ShellPanelWindowTest = testing::ShellTest;

TEST_F(ShellPanelWindowTest, EachSessionsPanelIsLetGoWhenItClosesAndTheNextIsMadeAfresh) {
  GtkShell& shell = *shell_;
  const UiState state = fresh_ui_state(i18n::Lang::en);
  // What the panel layer builds each panel's initial state from, as the settings store gives it.
  app.ui_state = [state] { return state; };
  app.current_bundle = [](bool panel_only) {
    return i18n::build_i18n_bundle("auto", i18n::Lang::en, panel_only);
  };
  ASSERT_TRUE(testing::open_main_window(shell, state));
  // This thread is the windows' thread: the layer's calls run here at once, as the panel's
  // worker has them carried to it.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const std::shared_ptr<GtkPanelLayer> layer = shell.panel_layer();

  for (const int session : {1, 2, 3}) {
    SCOPED_TRACE("session " + std::to_string(session));
    ASSERT_TRUE(layer->create());
    EXPECT_TRUE(layer->exists());
    EXPECT_TRUE(layer->native_handle().has_value());
    const auto again = layer->create();  // one panel at a time
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "окно panel уже есть");
    WebKitWebView* view = shell.web_view(kPanelLabel);
    ASSERT_NE(view, nullptr);
    // The page is up (its scripts ran) before it closes.
    ASSERT_TRUE(testing::run_until([&] { return testing::page_scripts_ran(view); }, 60s));

    PanelObjects objects(shell.window_widget(kPanelLabel), view);
    layer->destroy();
    EXPECT_TRUE(testing::run_until([&] { return objects.all_gone(); }, 20s))
        << "still held: " << objects.left();
    EXPECT_FALSE(layer->exists());
    EXPECT_FALSE(layer->native_handle().has_value());
    EXPECT_EQ(shell.window_widget(kPanelLabel), nullptr);
    EXPECT_EQ(shell.web_view(kPanelLabel), nullptr);
    EXPECT_NE(shell.web_view(kMainLabel), nullptr);  // the main window stays as it was
  }

  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace corvane::shell
