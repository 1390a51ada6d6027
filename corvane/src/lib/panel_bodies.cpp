#include "corvane/core/panel_bodies.hpp"

#include "corvane/core/panel_actions.hpp"
#include "corvane/core/session_bodies.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/panel/stream_window.hpp"
#include "corvane/panel/zorder_keeper.hpp"
#include "corvane/settings/store.hpp"
#include "zv/app/log.hpp"

namespace corvane {

namespace {

using panel::Runtime;
using session::Session;
using session::SessionStatus;
using settings::AppState;

}  // namespace

void forward_to_panel(Runtime& panel, const session::SessionSinkEvent& event) {
  if (const auto* s = std::get_if<session::StatusChanged>(&event)) {
    panel.queue_panel_close(s->status->state, s->status->contract.has_value());
  } else if (const auto* w = std::get_if<session::WindowFacts>(&event)) {
    panel.queue_window_report(*w->window);
  } else if (const auto* u = std::get_if<session::UiWord>(&event)) {
    panel.queue_panel_ui(std::string(u->word));
  }
}

std::expected<void, std::string> attach_panel(Application& app,
                                              std::shared_ptr<panel::PanelWindowLayer> layer) {
  const auto state = app.states.find<AppState>();
  panel::PanelEnv env;
  env.enabled = [state] { return !state || settings::settings_snapshot(*state).app.overlay_panel; };
  env.compact_bar = [state] {
    return state && settings::settings_snapshot(*state).app.theme == settings::Theme::c;
  };
  // The window order: one decision on each report, show and foreground change.
  auto keeper = std::make_shared<panel::ZOrderKeeper>();
  env.sync_zorder = [k = keeper.get()] { k->sync(); };
  env.start_zorder_thread = [k = keeper.get()] { k->start(); };
  std::shared_ptr<panel::PanelWindowLayer> layer_for_actions = layer;
  auto started = Runtime::start(std::move(layer), std::move(env));
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<Runtime> rt = std::move(*started);
  keeper->attach(rt.get());
  app.states.manage(rt);
  app.states.manage(keeper);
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
  app.panel_action = [a = &app, rt, pointer_layer](PanelActionCall call) {
    PanelActionHooks hooks;
    hooks.cursor = [pointer_layer]() -> std::expected<std::pair<double, double>, std::string> {
      if (auto p = pointer_layer->pointer()) return *p;
      return std::unexpected(std::string("положение указателя не прочитано"));
    };
    hooks.start_drag = [rt](panel::Point at) {
      const auto g = rt->panel_geometry_now();
      if (!g) return;
      const bool shown = rt->fields().shown;
      if (!rt->start_panel_drag(at, {g->x, shown ? g->y_shown : panel::hidden_y(*g)}))
        ZV_WARN("corvane_lib::panel", "Не удалось начать перетаскивание панели",
                zv::app::log::field("error", "поток не запущен"));
    };
    auto* session = static_cast<Session*>(call.session.get());
    auto* state = static_cast<AppState*>(call.state.get());
    if (!session) return std::expected<bool, std::string>(false);
    return handle_panel_action(*a, *session, state, call, hooks);
  };

  Application* a = &app;
  attach_row<CommandId::panel_ready>(
      app.dispatcher, [a](Window, std::shared_ptr<Session> s, AppState& st, Runtime& panel) {
        const settings::Settings now = settings::settings_snapshot(st);
        return panel.take_ready([&](std::vector<std::string> pending) {
          PanelStart<SessionStatus> start;
          start.session = session::session_status_snapshot(*s);
          start.theme = now.app.theme;
          start.i18n = a->current_bundle ? a->current_bundle(true) : i18n::I18nBundle{};
          start.enabled = now.app.overlay_panel;
          start.autohide = now.app.overlay_autohide;
          start.delay = now.app.overlay_hide_delay_ms;
          start.pending = std::move(pending);
          // No updater offers a version yet.
          return std::expected<PanelStart<SessionStatus>, i18n::UiMessage>(std::move(start));
        });
      });
  attach_row<CommandId::panel_visible>(
      app.dispatcher, [rt](Window, bool visible) { rt->queue_panel_visible(visible); });
  attach_row<CommandId::panel_extent>(
      app.dispatcher, [rt](Window, double height) { rt->queue_panel_extent(height); });
  return {};
}

}  // namespace corvane
