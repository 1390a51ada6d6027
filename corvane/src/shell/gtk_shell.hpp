#pragma once
// The windows of the application on GTK 3 and WebKitGTK 4.1: the page scheme, the script bridge,
// events into pages, the close decision, the session end. Everything here runs on the windows'
// thread unless a function says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/context/app_context.hpp"
#include "corvane/core/application.hpp"
#include "corvane/core/bridge.hpp"
#include "corvane/tray/tray_menu.hpp"

namespace corvane::shell {

struct ShellWindow;
class GtkPanelLayer;

// A page process that ends this often within the window asks the user instead of coming back.
inline constexpr std::size_t kPageEndsBeforeQuestion = 3;
inline constexpr std::chrono::seconds kPageEndWindow{60};
// After a page's load, its start-up calls have been answered within this time: what loading and
// answering it took (each file's bytes, its initial state, the calls' texts) has been freed.
inline constexpr std::chrono::seconds kFreeMemoryAfterLoad{3};

class GtkShell final : public Shell, public EmitPort {
 public:
  GtkShell(Application& app, const context::AppContext& context, bool automation);
  ~GtkShell() override;

  // Shell (any thread).
  void emit(std::string_view event, std::string payload_json,
            std::optional<std::string_view> label) override;
  void post(std::move_only_function<void()> task) override;
  void show_main_window() override;
  void exit_app(int code) override;
  std::optional<std::uint64_t> main_window_id() const override;
  void apply_theme(Theme theme) override;
  // The toolkit's light or dark look for the theme (dialogs, the window frame), on the
  // windows' thread.
  static void apply_native_theme(Theme theme);

  // Creates the window `label` showing the embedded page `page` with its init script; false when
  // it cannot be created. Its page starts loading before the window is built; a visible window
  // is mapped at once. The window takes the theme's base colour (the panel keeps its own); the
  // native theme is apply_native_theme's.
  bool create_window(std::string label, std::string_view page, const std::string& init_script,
                     bool visible, int width, int height, int min_width, int min_height,
                     Theme theme);
  WebKitWebView* web_view(std::string_view label) const;
  GtkWidget* window_widget(std::string_view label) const;
  // The session panel's window, hidden: transparent (an RGBA visual and a clear page
  // background), undecorated, kept above, never focused, without a taskbar entry, realized so
  // that it has its X id; that id, or why it could not be made.
  std::expected<std::uint64_t, std::string> create_panel_window(const std::string& init_script,
                                                                Theme theme);
  // The panel window's operations for the panel's runtime (any thread).
  std::shared_ptr<GtkPanelLayer> panel_layer() const { return panel_layer_; }
  // The event loop no longer runs (the application is ending).
  bool closed() const { return !g_main_loop_is_running(loop_); }
  // Hooks SIGTERM, SIGHUP and SIGINT: the session-end callbacks, then the end of the event loop.
  void hook_session_end();
  // Whether the desktop has a notification area (the tray tells, once known and at each
  // change). Without one a close that keeps the main window minimises it instead of hiding it,
  // and a main window hidden meanwhile (started hidden, or closed into the tray) comes back
  // minimised; the first time, a notice says why.
  void set_tray_area(bool available);
  // The main window's close request that keeps it open (the close decision): hidden into the
  // tray, or minimised where there is none.
  void keep_main_window(GtkWidget* window);
  // Runs the event loop until the application exits; returns the exit code.
  int run();
  // Destroys the windows left (after the exit path) and runs what is still queued.
  void close_windows();

  // Internal, for the signal handlers.
  Application& app() { return app_; }
  // The page process of `window` ended: its page is loaded again, unless it ended
  // kPageEndsBeforeQuestion times within kPageEndWindow; then a message asks whether to
  // restart it or to quit.
  void page_process_ended(ShellWindow& window, const char* reason);
  void page_question_answered(ShellWindow& window, bool restart);
  void window_destroyed(ShellWindow* window);
  // A window's page has loaded: kFreeMemoryAfterLoad later, the heap's free pages go back to
  // the system (one pending return for all windows).
  void page_loaded();
  void free_memory_now();
  // A page's posted message: its text to the core's routing (bridge.hpp).
  void answer_call(ShellWindow* window, JSCValue* message, WebKitScriptMessageReply* reply);
  // EmitPort: a page's emit call, on the windows' thread.
  void emit_now(const EmitCall& call) override;
  const context::AppContext& context() const { return context_; }

 private:
  void emit_now(const std::string& event, const std::string& payload,
                const std::optional<std::string>& label);
  // The bridge and the window's initial state, injected at the start of each of its pages.
  void add_page_scripts(ShellWindow& window, const std::string& init_script);
  void reload_page(ShellWindow& window);
  void drop_page_question(ShellWindow& window);
  static void paint_background(ShellWindow& window, Theme theme);

  Application& app_;
  const context::AppContext& context_;
  bool automation_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  std::shared_ptr<GtkPanelLayer> panel_layer_;
  guint free_memory_source_ = 0;  // the pending return of page_loaded

 public:
  // The main window's X id, recorded when it is realized (0 before).
  std::atomic<std::uint64_t> main_xid_{0};
  // The session-end hooks have run (once).
  bool session_ending_ = false;

 private:
  // Minimises the main window (showing it so, when it was hidden) and says once why.
  void minimise_for_missing_tray(GtkWidget* window);
  void say_tray_missing();

  std::optional<bool> tray_area_;   // unknown until the tray tells
  bool main_hidden_ = false;        // hidden with no way back but the tray
  bool tray_notice_shown_ = false;  // the notice of the missing area, once a run
};

}  // namespace corvane::shell
