/*
 * Turns the text of a pressed panel control into a viewer command, a settings change or a call to
 * a hook. handle_panel_action logs the press if its kind is logged, parses the text, tries the
 * alternatives that carry data and leaves plain words to run_word. True means the action went
 * through, false that it did not apply or was not taken, and an error text that something it needs
 * is missing or failed. Choices meant for client.toml are stored after the session has taken them,
 * so a refused command leaves the file as it was.
 */
#include "corvane/bodies/panel/panel_actions.hpp"

#include <chrono>
#include <cmath>

#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/panel/actions.hpp"
#include "corvane/session/ending.hpp"
#include "corvane/session/viewer_commands.hpp"
#include "corvane/settings/client_settings.hpp"
#include "corvane/settings/store.hpp"
#include "zv/app/log.hpp"
#include "zv/control/wipe.hpp"

namespace corvane {

namespace {

namespace log = zv::app::log;
namespace act = panel::action;
using session::Session;
using zv::control::Json;
constexpr std::string_view kPanelTarget = "corvane_lib::panel";

// A stored choice; a failed write only warns.
void store(std::string_view key, const Json& value, std::string_view failure) {
  if (auto stored = settings::client_toml_set_key(key, value); !stored)
    ZV_WARN(kPanelTarget, failure, log::field("error", stored.error()));
}

// A failed store does not change the answer: the session already has the new value, so the press
// still counts as done.
std::expected<bool, std::string> run_word(Application& app, Session& s, act::Word word,
                                          const PanelActionHooks& hooks) {
  using W = act::Word;
  switch (word) {
    case W::quit:
      return session::send_quit(s, application_session_sink(app));
    case W::move: {
      // Unlike a word that merely does not apply, a move without a readable pointer is an error,
      // and nothing has been sent by then.
      if (!hooks.cursor) return std::unexpected(std::string("курсор недоступен"));
      const auto cursor = hooks.cursor();
      if (!cursor) return std::unexpected(cursor.error());
      // The viewer command and the panel drag share this rounded point, so both moves start from
      // the same place. A pointer at 640.0, 360.0 sends "move 640 360".
      const panel::Point at{panel::round_i32(cursor->first), panel::round_i32(cursor->second)};
      if (!session::send_window_command(
              s, "move " + std::to_string(at.x) + " " + std::to_string(at.y)))
        return false;
      // The drag starts only once the viewer has taken the move; otherwise the panel would follow
      // the pointer without its window.
      if (hooks.start_drag) hooks.start_drag(at);
      return true;
    }
    case W::audio: {
      const auto video = session::session_status_snapshot(s).video;
      // An unknown audio state counts as no audio, so the toggle goes out only when the video
      // reports audio as true.
      if (!video || !video->audio.value_or(false)) return false;
      return session::send_viewer_command(s, "audio toggle");
    }
    case W::scale: {
      const auto mode = session::send_scale(s);
      if (!mode) return false;
      store("client.scale", Json(*mode), "масштаб не сохранён в client.toml");
      return true;
    }
    case W::cursor: {
      const auto video = session::session_status_snapshot(s).video;
      if (!video || !video->local_cursor) return false;
      // The new value is sent as an explicit on or off, not as a toggle, so what is stored matches
      // what was sent: from true, "local_cursor off" goes out and false is stored. An unknown
      // current value has no opposite and ends above.
      const bool next = !*video->local_cursor;
      if (!session::send_viewer_command(s, next ? "local_cursor on" : "local_cursor off"))
        return false;
      store("client.local_cursor", Json(next), "локальный курсор не сохранён в client.toml");
      return true;
    }
    case W::release:
      return session::send_viewer_command(s, "pointer release");
    // A captured pointer is released first of all, whatever the video supports. Otherwise capture
    // needs relative_pointer to be true; with it false or absent nothing is sent.
    case W::capture: {
      const auto status = session::session_status_snapshot(s);
      if (status.pointer_captured.value_or(false))
        return session::send_viewer_command(s, "pointer release");
      if (status.video && status.video->relative_pointer.value_or(false))
        return session::send_viewer_command(s, "pointer relative");
      return false;
    }
    case W::ctrl_cmd: {
      const auto state = session::send_ctrl_as_cmd(s);
      if (!state) return false;
      store("client.ctrl_as_cmd", Json(*state), "«Ctrl как Cmd» не сохранён в client.toml");
      return true;
    }
    case W::minimize:
      return session::send_window_command(s, "minimize");
    case W::clipboard: {
      const auto state = session::send_clipboard_sync(s);
      if (!state) return false;
      store("client.clipboard_sync", Json(*state), "«Буфер» не сохранён в client.toml");
      return true;
    }
    case W::fullscreen:
      return session::send_window_command(s, "toggle");
  }
  // Every case above returns, so only a value without a case gets here.
  return false;
}

}  // namespace

// `state` may be null: only the autohide branch needs it, and the other actions work without
// settings.
std::expected<bool, std::string> handle_panel_action(Application& app, Session& s,
                                                     settings::AppState* state,
                                                     const PanelActionCall& call,
                                                     const PanelActionHooks& hooks) {
  if (panel::logs_panel_action(call.action)) {
    std::optional<std::int64_t> ipc_ms;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A press time ahead of this clock is logged as "null", not as a negative delay. With now at
    // 5000, a press at 4988 gives 12 and one at 5003 gives "null".
    if (call.at_ms && static_cast<std::int64_t>(*call.at_ms) <= now_ms)
      ipc_ms = now_ms - static_cast<std::int64_t>(*call.at_ms);
    ZV_INFO(kPanelTarget, "панель: нажатие", log::field("action", call.action),
            log::field("input_lag_ms", call.lag_ms ? std::to_string(*call.lag_ms) : "null"),
            log::field("ipc_ms", ipc_ms ? std::to_string(*ipc_ms) : "null"));
  }
  const auto parsed = panel::parse_panel_action(call.action);
  if (!parsed) return std::unexpected(std::string("unknown panel action"));
  if (const auto* a = std::get_if<act::Autohide>(&*parsed)) {
    if (!state) return std::unexpected(std::string("нет настроек приложения"));
    // The lock covers both the snapshot and the update. The update writes back the panel switch
    // and the hide delay as read here, so a change made in between by another holder of this lock
    // would be undone.
    std::lock_guard lock(settings::client_toml_lock());
    const settings::Settings now = settings::settings_snapshot(*state);
    auto updated = settings::update_app_settings(
        *state, {now.app.overlay_panel, a->on, now.app.overlay_hide_delay_ms});
    if (!updated) return std::unexpected(updated.error());
    return true;
  }
  if (std::holds_alternative<act::FilesPick>(*parsed))
    return session::send_files_checked(s, "send_files pick");
  if (const auto* d = std::get_if<act::FilesDialog>(&*parsed)) {
    if (!hooks.pick_files) return false;
    return hooks.pick_files(d->folder);
  }
  if (const auto* j = std::get_if<act::FileJob>(&*parsed)) {
    // Whatever is neither pause nor resume becomes cancel, so a new operation needs its own arm
    // here.
    const auto op = j->op == act::FileJob::Op::pause    ? session::FileJobOp::pause
                    : j->op == act::FileJob::Op::resume ? session::FileJobOp::resume
                                                        : session::FileJobOp::cancel;
    return session::send_file_job_command(s, op, j->job);
  }
  if (const auto* v = std::get_if<act::Volume>(&*parsed)) {
    if (!session::send_volume(s, v->level)) return false;
    // Without `save` the level reaches the session but not the file.
    if (v->save)
      store("audio.volume", Json(static_cast<std::int64_t>(v->level)),
            "громкость не сохранена в client.toml");
    return true;
  }
  if (const auto* r = std::get_if<act::Resolution>(&*parsed))
    return session::send_resolution(s, r->text);
  if (const auto* d = std::get_if<act::Display>(&*parsed)) return session::send_display(s, d->id);
  // std::get throws if the action is not a Word, so a new alternative of the parsed action needs
  // its branch above this line.
  return run_word(app, s, std::get<act::Word>(*parsed), hooks);
}

}  // namespace corvane
