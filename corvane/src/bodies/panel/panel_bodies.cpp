/*
 * Wires the session panel into the application. attach_panel starts the panel runtime with
 * callbacks that look up the application's states, registers it with its window-order keeper for
 * shutdown, and attaches the panel commands. Presses go through app.panel_action, which supplies
 * the pointer, drag and file dialog hooks and calls handle_panel_action. build_panel_start
 * collects what a panel page needs for its first picture, and forward_to_panel passes session
 * events into the runtime's queues.
 */
#include "corvane/bodies/panel/panel_bodies.hpp"

#include <mutex>
#include <span>

#include "corvane/bodies/panel/panel_actions.hpp"
#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/i18n/bundle.hpp"
#include "corvane/panel/file_dialog.hpp"
#include "corvane/panel/stream_window.hpp"
#include "corvane/panel/zorder_keeper.hpp"
#include "corvane/session/viewer_commands.hpp"
#include "corvane/settings/json_values.hpp"
#include "corvane/settings/store.hpp"
#include "corvane/update/update_flow.hpp"
#include "corvane/update/update_state.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane {

namespace {

using panel::Runtime;
using session::Session;
using session::SessionStatus;
using settings::AppState;

// The file dialog's thread, one at a time; the one before has cleared the open flag and ends.
struct FileDialogThread {
  // The open flag alone does not protect `thread`: a quick dialog can clear the flag before its
  // starter has stored the thread, and a second start would then write the same field.
  std::mutex mutex;
  zv::runtime::EdgeThread thread;
};

// Opens the dialog on its own thread unless one is open: true when it was started.
bool start_file_dialog(Application& app, FileDialogThread& holder,
                       std::shared_ptr<panel::PanelWindowLayer> layer,
                       std::shared_ptr<Session> session, bool folders) {
  // Test and set are one step, so two presses at the same moment open one dialog.
  if (panel::file_dialog_open().exchange(true)) return false;
  panel::FileDialogEnv env;
  env.language = app.language_in_force;
  env.choose = [layer](bool f, const std::string& title) { return layer->choose_files(f, title); };
  // The callbacks own the layer and the session, so both outlive the dialog even if the
  // application lets go of them while it is open.
  env.send = [session](std::span<const std::string> paths) {
    return session::send_files_command(*session, paths);
  };
  env.not_sent = [layer] { layer->emit_notice("panel.files.not_sent"); };
  std::lock_guard lock(holder.mutex);
  auto thread = zv::runtime::EdgeThread::start(
      {.name = "corvane-file-dialog"},
      [env = std::move(env), folders](std::stop_token) { panel::pick_files_dialog(folders, env); });
  if (!thread) {
    // No dialog thread exists to clear the flag, so it is cleared here; left set, it would make
    // every later press return false.
    panel::file_dialog_open().store(false);
    ZV_WARN("corvane_lib::panel", "files: диалог не открылся",
            zv::app::log::field("error", thread.error().message()));
    return false;
  }
  holder.thread = std::move(*thread);
  return true;
}

}  // namespace

PanelStart<SessionStatus> build_panel_start(Application& app, Session& session, AppState& state,
                                            Runtime& panel) {
  const settings::Settings now = settings::settings_snapshot(state);
  // The session status is read inside the callback, as the pending texts are handed over, while
  // the settings all come from the one snapshot above and so agree with each other. Without a
  // bundle source the page gets an empty bundle.
  return panel.take_ready([&](std::vector<std::string> pending) {
    PanelStart<SessionStatus> start;
    start.session = session::session_status_snapshot(session);
    start.theme = now.app.theme;
    start.i18n = app.current_bundle ? app.current_bundle(true) : i18n::I18nBundle{};
    start.enabled = now.app.overlay_panel;
    start.autohide = now.app.overlay_autohide;
    start.delay = now.app.overlay_hide_delay_ms;
    start.pending = std::move(pending);
    // The panel shows an update on offer from its first answer, not only from the next event.
    start.update = update::offered_version_for_panel(app.states.find<update::UpdateState>().get());
    return start;
  });
}

// The key names are part of the answer hosted_ready gives, so renaming one changes what the hosted
// page receives.
nlohmann::json panel_start_value(const PanelStart<SessionStatus>& start) {
  nlohmann::json v = nlohmann::json::object();
  settings::put_value(v, "session", session::session_status_value(start.session));
  settings::put_theme(v, "theme", start.theme);
  settings::put_value(v, "i18n", i18n::i18n_bundle_to_value(start.i18n));
  settings::put_flag(v, "enabled", start.enabled);
  settings::put_flag(v, "autohide", start.autohide);
  settings::put_count(v, "delay", start.delay);
  settings::put_texts(v, "pending", start.pending);
  settings::put_optional_text(v, "update", start.update);
  return v;
}

// Event kinds without a branch, such as telemetry and file updates, are dropped here, so the
// caller can pass on every event unsorted.
void forward_to_panel(Runtime& panel, const session::SessionSinkEvent& event) {
  if (const auto* s = std::get_if<session::StatusChanged>(&event)) {
    panel.queue_panel_close(s->status->state, s->status->contract.has_value());
  } else if (const auto* w = std::get_if<session::WindowFacts>(&event)) {
    panel.queue_window_report(*w->window);
  } else if (const auto* u = std::get_if<session::UiWord>(&event)) {
    panel.queue_panel_ui(std::string(u->word));
  } else if (const auto* p = std::get_if<session::PanelRequest>(&event)) {
    panel.queue_viewer_panel_call(p->id, std::string(p->name), std::string(p->payload));
  }
}

// The settings are looked up once, here, so they have to be managed before this call. The session
// is looked up on each use and may come later.
std::expected<void, std::string> attach_panel(Application& app,
                                              std::shared_ptr<panel::PanelWindowLayer> layer) {
  const auto state = app.states.find<AppState>();
  panel::PanelEnv env;
  // Without settings the panel counts as enabled, while the compact bar below stays off.
  env.enabled = [state] { return !state || settings::settings_snapshot(*state).app.overlay_panel; };
  env.compact_bar = [state] {
    return state && settings::settings_snapshot(*state).app.theme == settings::Theme::c;
  };
  // The window order: one decision on each report, show and foreground change.
  auto keeper = std::make_shared<panel::ZOrderKeeper>();
  // These two hooks hold the keeper by bare pointer, so it must live as long as the runtime can
  // call them. The exit hook below owns both.
  env.sync_zorder = [k = keeper.get()] { k->sync(); };
  env.start_zorder_thread = [k = keeper.get()] { k->start(); };
  // A viewer that shows the panel page itself: its calls act as the panel window's.
  Application* app_ptr = &app;
  // app.panel_action is set further down, after the runtime has started; a call that comes before
  // that answers false. The two empty optionals are the timings, so a logged press of this kind
  // shows them as "null".
  env.hosted_action = [app_ptr](std::string action) -> std::expected<bool, std::string> {
    if (!app_ptr->panel_action) return false;
    return app_ptr->panel_action(PanelActionCall{nullptr, app_ptr->states.find<Session>(),
                                                 app_ptr->states.find<AppState>(),
                                                 std::move(action), std::nullopt, std::nullopt});
  };
  env.hosted_ready = [app_ptr]() -> std::expected<nlohmann::json, std::string> {
    auto s = app_ptr->states.find<Session>();
    auto st = app_ptr->states.find<AppState>();
    auto rt = app_ptr->states.find<Runtime>();
    if (!s || !st || !rt) return std::unexpected(std::string("панель не готова"));
    return panel_start_value(build_panel_start(*app_ptr, *s, *st, *rt));
  };
  env.write_line = [app_ptr](std::string_view line) {
    auto s = app_ptr->states.find<Session>();
    return s && session::write_panel_reply(*s, line);
  };
  // `layer` is moved into the runtime on the next line, and the button hooks still need it.
  std::shared_ptr<panel::PanelWindowLayer> layer_for_actions = layer;
  auto started = Runtime::start(std::move(layer), std::move(env));
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<Runtime> rt = std::move(*started);
  keeper->attach(rt.get());
  app.states.manage(rt);
  app.states.manage(keeper);
  // The keeper stops before the runtime it points to, and its bare pointer is cleared last, once
  // neither is running. The captures keep both alive until then.
  app.exit_path.add("панель сеанса", [rt, keeper] {
    keeper->stop();
    rt->stop();
    keeper->attach(nullptr);
  });

  app.show_viewer_window = []() -> std::expected<bool, i18n::UiMessage> {
    auto shown = panel::show_viewer_window();
    if (!shown) return std::unexpected(i18n::UiMessage::key(shown.error()));
    return *shown;
  };

  // The panel's buttons. The drag follows the pointer from where the button went down, with the
  // panel from where it is.
  auto pointer_layer = layer_for_actions;
  // One holder is shared by all presses; a holder made per press would drop the dialog's thread
  // when the press ends.
  auto dialog = std::make_shared<FileDialogThread>();
  app.states.manage(dialog);
  app.panel_action = [a = &app, rt, pointer_layer, dialog](PanelActionCall call) {
    PanelActionHooks hooks;
    hooks.cursor = [pointer_layer]() -> std::expected<std::pair<double, double>, std::string> {
      if (auto p = pointer_layer->pointer()) return *p;
      return std::unexpected(std::string("положение указателя не прочитано"));
    };
    // Without a known geometry there is no drag. A hidden panel starts from its hidden height, not
    // from y_shown, or it would jump on the first movement. A drag that fails to start only warns:
    // the window move was already sent, and the press still answers true.
    hooks.start_drag = [rt](panel::Point at) {
      const auto g = rt->panel_geometry_now();
      if (!g) return;
      const bool shown = rt->fields().shown;
      if (!rt->start_panel_drag(at, {g->x, shown ? g->y_shown : panel::hidden_y(*g)}))
        ZV_WARN("corvane_lib::panel", "Не удалось начать перетаскивание панели",
                zv::app::log::field("error", "поток не запущен"));
    };
    // The hook shares ownership of the call's session, which the dialog thread goes on using after
    // the press has been answered.
    hooks.pick_files = [a, dialog, pointer_layer, session = call.session](bool folders) {
      return start_file_dialog(*a, *dialog, pointer_layer, session, folders);
    };
    // handle_panel_action takes the session by reference, so a press without one has to end here.
    if (!call.session) return std::expected<bool, std::string>(false);
    return handle_panel_action(*a, *call.session, call.state.get(), call, hooks);
  };

  Application* a = &app;
  attach_row<CommandId::panel_ready>(
      app.dispatcher, [a](Window, std::shared_ptr<Session> s, AppState& st, Runtime& panel) {
        return std::expected<PanelStart<SessionStatus>, i18n::UiMessage>(
            build_panel_start(*a, *s, st, panel));
      });
  // Visibility and height are only queued, so these commands answer without waiting for the panel
  // to apply them.
  attach_row<CommandId::panel_visible>(
      app.dispatcher, [rt](Window, bool visible) { rt->queue_panel_visible(visible); });
  attach_row<CommandId::panel_extent>(
      app.dispatcher, [rt](Window, double height) { rt->queue_panel_extent(height); });
  return {};
}

}  // namespace corvane
