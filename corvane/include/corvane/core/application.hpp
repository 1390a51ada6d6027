#pragma once
// The running application as the toolkit-free modules see it: the shared states, the command
// dispatcher, the exit path, what the close decision and the session end consult, and the way
// to the windows (`Shell`, implemented by the shell module).
//
// Later parts attach themselves at start-up (register_application(), application.cpp):
//
//   app.states.manage(std::make_shared<Session>());                     // a shared state
//   app.dispatcher.attach<CommandId::session_status>(sync_body(...));  // a command body
//   app.exit_path.add("сессия просмотра", [&] { end_viewer_session(...); });  // exit, in order
//   app.close_probes.viewer_running = [s] { return s->viewer_running(); };
//   app.session_end.push_back([h] { h->stop(); });                       // session end
//   app.shell->emit("theme-changed", zv::text::json_quote("b"));         // an event, any thread
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/dispatcher.hpp"
#include "corvane/core/states.hpp"
#include "corvane/core/ui_state.hpp"
#include "corvane/host_role/host_role.hpp"
#include "corvane/i18n/bundle.hpp"
#include "corvane/i18n/message.hpp"

namespace corvane::session {
class Session;
}
namespace corvane::settings {
class AppState;
}

namespace corvane {

// The core's way to the windows. Every call may come from any thread; the shell carries it to
// the windows' thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Emits an event with a JSON payload to every window, or only to the window `label`.
  virtual void emit(std::string_view event, std::string payload_json,
                    std::optional<std::string_view> label = std::nullopt) = 0;
  // Runs `task` on the windows' thread.
  virtual void post(std::move_only_function<void()> task) = 0;
  // Unminimises, shows and focuses the main window.
  virtual void show_main_window() = 0;
  // Ends the event loop; the exit path runs, then the process ends with `code`.
  virtual void exit_app(int code) = 0;
  // Every window but the panel takes the theme's base colour as its background, and every
  // window its native theme (light for b); failures are dropped.
  virtual void apply_theme(Theme theme) { (void)theme; }
  // The main window's X window id, once it has one (the owner of the elevated helper's
  // prompts).
  virtual std::optional<std::uint64_t> main_window_id() const { return std::nullopt; }
};

// The steps of the exit run event, run once, in the order they were added, on the windows'
// thread after the event loop stopped handling windows.
class ExitPath {
 public:
  void add(std::string name, std::function<void()> step);
  // Runs every step once (a later run does nothing); each is logged.
  void run();
  std::vector<std::string> names() const;

 private:
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Step> steps_;
  bool ran_ = false;
};

using host_role::HostRole;  // off, app, unattended

// What closing the main window looks at, each read under its owner's lock. A probe that is not
// set reads as the state before its owner is registered: no viewer, host mode service, role
// unknown.
struct CloseProbes {
  std::function<bool()> viewer_running;
  std::function<bool()> host_mode_app;
  std::function<std::optional<HostRole>()> host_role;
  // The clients of the app-mode host's latest view while it is starting, running or
  // restarting; none otherwise (also before the app-mode host is registered).
  std::function<std::optional<std::uint64_t>()> app_host_clients;
};

// One action of the session panel, as `panel_action` hands it on.
struct PanelActionCall {
  std::shared_ptr<AppWindow> window;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<settings::AppState> state;
  std::string action;
  std::optional<std::uint64_t> lag_ms;
  std::optional<std::uint64_t> at_ms;
};

// Whether a close request of the window `label` hides it instead: only `main`, while a viewer
// runs, the host mode is app, or the known host role is app or unattended.
bool keep_open_on_close(std::string_view label, const CloseProbes& probes);

struct Application {
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Runs the exit path unless it ran: what runs in the states (the app-mode host's child and its
  // threads, the viewer) is stopped while everything its callbacks reach (the states, the
  // shell's pointer, the language) is still whole. An application that ends without its exit
  // path (a second start handing over to the running one) would otherwise have its managers
  // stopped by their destructors while its members are going.
  ~Application();

  // The arguments after the program name, without "--automation".
  std::vector<std::string> args;
  States states;
  Dispatcher dispatcher{states};
  ExitPath exit_path;
  CloseProbes close_probes;
  // Called on the windows' thread when the user's session ends (SIGTERM, SIGHUP), each to its
  // end, before the exit path.
  std::vector<std::function<void()>> session_end;
  // A window's initial state and the bundle of the language in force (the panel's reduced one
  // with `true`), from the settings store (register_application).
  std::function<UiState()> ui_state;
  std::function<i18n::I18nBundle(bool panel_only)> current_bundle;
  // The language in force (the choice of the settings, or the detected language for the
  // automatic one), read under the settings' lock; any thread. Until the settings store
  // substitutes its own, the language detected at start-up.
  std::function<i18n::Lang()> language_in_force;
  Shell* shell = nullptr;
  // The viewer's stream window brought to the front (whether a window was found and raised),
  // and the session panel's actions (whether the action was passed on, or the plain text of
  // its refusal): attached by the stream window's and the panel's owners; until then
  // show_stream_window and panel_action answer false.
  std::function<std::expected<bool, i18n::UiMessage>()> show_viewer_window;
  std::function<std::expected<bool, std::string>(PanelActionCall)> panel_action;
  // Called after every view the app-mode host publishes, on the publishing thread, once the
  // view went to the windows: the host role follows it at once. Set at registration.
  std::function<void()> after_app_host_status;
};

// Start-up's registrations of the toolkit-free parts, in order: the shared states, then the
// command bodies. Each part that lands adds its lines here.
void register_application(Application& app);

}  // namespace corvane
