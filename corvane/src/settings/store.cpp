/*
 * Keeps the application settings in memory and in app.toml. A change takes the lock file, then the
 * state's mutex, reads the file again, applies a callback to what it found and writes the result
 * through a temporary file, so what another process saved in the meantime is carried on. Setters
 * go through AppState::change() and differ in what a failed save does to memory and whether the
 * caller hears of it. Readers hand out copies. Finding the folders, the first load with its move
 * from client-gui.toml, and the pruning of old logs are here as well.
 */
#include "corvane/settings/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "corvane/settings/host_key.hpp"
#include "corvane/settings/legacy_form.hpp"
#include "settings/temp_write.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/owner_only_path.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace fs = std::filesystem;
namespace log = zv::app::log;

namespace {

constexpr std::string_view kTarget = "corvane_lib::settings";
constexpr std::size_t kMaxRecent = 12;
constexpr std::size_t kKeptLogs = 20;

// std::getenv needs a terminated string, which a string_view does not promise, hence the copy. A
// variable set to nothing comes back as an empty string, not as nullopt, so callers test for both.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// `$<xdg>/zv`, else `$HOME/<fallback>/zv`; only absolute folders count.
std::optional<fs::path> xdg_folder(const i18n::EnvLookup& env, std::string_view xdg,
                                   std::string_view fallback) {
  // With XDG_CONFIG_HOME=/cfg the result is /cfg/zv. With it unset, empty or relative,
  // HOME=/home/u and the fallback .config give /home/u/.config/zv.
  if (auto v = env(xdg); v && !v->empty() && v->front() == '/') return fs::path(*v) / "zv";
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
    return fs::path(*home) / fallback / "zv";
  return std::nullopt;
}

// Only the last extension is replaced: `app.toml` with `.toml.tmp` becomes `app.toml.tmp` in the
// same folder.
fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// The file's text when it can be read and is UTF-8; the read error otherwise (a missing file is
// `no_such_file_or_directory`, a text that is not UTF-8 `illegal_byte_sequence`).
std::expected<std::string, std::error_code> read_text(const fs::path& path) {
  auto text = zv::platform::read_whole_file(path);
  if (text && !zv::text::is_valid_utf8(*text))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

// An absent file is told apart from an unreadable one because only the latter has to be moved
// aside before a rewrite.
bool missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}

// Moves a file that cannot be read or parsed out of the way of a rewrite, under a name of its own
// beside it, so that what it holds stays for the user to recover.
std::expected<void, std::string> move_broken_aside(const fs::path& path) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The name carries the seconds since the epoch, as in `app.toml.bad-1700000000`; a second file
  // in the same second gets `.1` after it, and so on up to `.9`.
  const std::string base = path.filename().string() + ".bad-" + std::to_string(secs);
  std::error_code last;
  for (int n = 0; n < 10; ++n) {
    const fs::path aside = path.parent_path() / (n == 0 ? base : base + "." + std::to_string(n));
    auto moved = zv::platform::rename_no_replace(path, aside);
    if (moved) {
      ZV_WARN(kTarget, "app.toml не читается: файл переименован перед перезаписью",
              log::text("файл", aside.string()));
      return {};
    }
    last = moved.error();
    // Only a name already taken is worth another try; a different error ends the search, and the
    // caller then writes nothing.
    if (last != std::errc::file_exists) break;
  }
  return std::unexpected(path.filename().string() +
                         " не переименован: " + zv::platform::os_error_text(last));
}

// Writes `settings` over the file; a broken file is moved aside first, and when that fails
// nothing is written.
std::expected<void, std::string> save_over(const fs::path& path, const Settings& settings,
                                           bool file_broken) {
  if (file_broken) {
    if (auto moved = move_broken_aside(path); !moved) return moved;
  }
  return save_app_settings(settings, path);
}

// For changes that may go on without the disk: the new value stays in memory, the failure is
// logged, and the caller is not told. Such a value lasts until the next change() or reload() that
// can read the file, because the file's content then replaces memory.
void lenient(AppState& state, std::string_view what, const std::function<void(Settings&)>& apply) {
  if (auto failure = state.change(OnSaveFailure::keep_new, apply)) {
    ZV_WARN(kTarget, "app.toml не сохранён: изменение осталось в памяти",
            log::text("изменение", what), log::text("error", *failure));
  }
}

// For changes that must be on the disk to count: after a failed save memory holds what was reread,
// without the change, and the caller gets the reason.
std::expected<void, std::string> strict(AppState& state,
                                        const std::function<void(Settings&)>& apply) {
  if (auto failure = state.change(OnSaveFailure::keep_read, apply))
    return std::unexpected("app.toml: " + *failure);
  return {};
}

// Blanks are trimmed first, so an address of spaces with an empty id is no target either.
bool no_target(std::string_view address, std::string_view id) {
  return zv::text::trim_unicode_space(address).empty() && zv::text::trim_unicode_space(id).empty();
}

}  // namespace

std::optional<fs::path> appdata_dir(const i18n::EnvLookup& env) {
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}
std::optional<fs::path> appdata_dir() {
  return appdata_dir(process_env);
}
std::optional<fs::path> local_appdata_dir(const i18n::EnvLookup& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}
std::optional<fs::path> local_appdata_dir() {
  return local_appdata_dir(process_env);
}

// Takes no lock of its own; change() asks for the lock file before it gets here. The folder is
// made first, and one that already exists is no error.
std::expected<void, std::string> save_app_settings(const Settings& settings,
                                                   const fs::path& app_toml) {
  std::error_code ec;
  fs::create_directories(app_toml.parent_path(), ec);
  if (ec)
    return std::unexpected(app_toml.parent_path().string() + ": " +
                           zv::platform::os_error_text(ec));
  // The temporary name is the same on each save, so a file left by a failed one is truncated and
  // used again, which is why it need not be removed on failure.
  const fs::path temp = with_extension(app_toml, ".toml.tmp");
  auto written = detail::write_via_temp(temp, app_toml, app_settings_to_toml(settings),
                                        detail::TempOpen::truncate, /*remove_on_failure=*/false);
  // The message shows the step that failed: `app.toml.tmp → app.toml: …` for the rename,
  // `app.toml.tmp: …` for what came before it.
  if (!written) {
    return std::unexpected(temp.filename().string() +
                           (written.error().renaming ? " → app.toml: " : ": ") +
                           zv::platform::os_error_text(written.error().error));
  }
  return {};
}

// Decides what the next change starts from. Without a path, memory is the only store and counts as
// fresh. A file that reads and parses wins over memory. Otherwise memory stands in and is marked
// as not fresh.
Reread reread_app_settings(const std::optional<fs::path>& app_toml, const Settings& memory) {
  if (!app_toml) return {memory, true, false};
  // Stays true when the text was read but did not parse; a read error clears it only if the file
  // does not exist.
  bool broken = true;
  if (auto text = read_text(*app_toml)) {
    if (auto parsed = read_app_settings_text(*text)) return {std::move(*parsed), true, false};
  } else {
    broken = !missing(text.error());
  }
  Reread out{memory, false, broken};
  // Memory standing in for the file loses the pins of its favorites, so neither change() nor
  // reload() carries on a pin that the file could not confirm.
  for (auto& f : out.settings.favorites) f.pin_store.clear();
  return out;
}

// Fails only when another holder keeps the lock past the deadline. The returned object may be
// empty, when the lock file could not be opened, so having one does not prove that the lock is
// held.
std::expected<AppTomlLock, std::string> lock_app_toml(const fs::path& app_toml,
                                                      std::chrono::milliseconds wait) {
  // On a first run the folder may not exist yet, and the lock file needs it. A failure is ignored
  // here because save_app_settings() makes the folder again and reports it.
  std::error_code ignored;
  fs::create_directories(app_toml.parent_path(), ignored);
  const fs::path lock_path = with_extension(app_toml, ".toml.lock");
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // deadline is checked after a try, so a wait of 0 still tries once, and one of 25 ms tries at
  // about 0, 10, 20 and 30 ms.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = zv::platform::FileLock::try_acquire(lock_path);
    if (lock) return AppTomlLock{std::move(*lock)};
    if (lock.error().value() != EWOULDBLOCK) return AppTomlLock{};  // cannot be opened: go on
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string(kLockHeldText));
    // A lock held by another process sends no word when it ends: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

AppState::AppState(std::optional<fs::path> app_toml, Settings settings, i18n::Lang system_language)
    : path_(std::move(app_toml)),
      system_language_(system_language),
      settings_(std::move(settings)) {}

// Returns the reason when the result could not be saved, nothing otherwise. The lock file comes
// before the mutex, so waiting for another process does not hold up a reload() in this one.
// `apply` runs once, with the mutex held, and should touch only the Settings it is given.
std::optional<std::string> AppState::change(OnSaveFailure on_failure,
                                            const std::function<void(Settings&)>& apply) {
  std::optional<AppTomlLock> file_lock;
  std::optional<std::string> lock_failure;
  if (path_) {
    auto taken = lock_app_toml(*path_);
    if (taken) {
      file_lock = std::move(*taken);
    } else {
      // A lock that was not obtained does not stop the change: it is still applied in memory, and
      // the failure counts only if there is something to save.
      lock_failure = std::move(taken.error());
    }
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    Reread base = reread_app_settings(path_, settings_);
    // Worked on as a copy, because `base` is needed untouched for the comparison below and as the
    // value to fall back to.
    Settings next = base.settings;
    apply(next);
    // A change that alters nothing writes nothing, so it succeeds even while the lock is held
    // elsewhere, and a broken file stays where it is.
    if (path_ && next != base.settings) {
      if (lock_failure) {
        failure = lock_failure;
      } else if (auto saved = save_over(*path_, next, base.file_broken); !saved) {
        failure = std::move(saved.error());
      }
    }
    // Only a failed save under keep_read drops the change. Even then memory moves on to what was
    // just reread, not back to what it held before the call.
    settings_ = failure && on_failure == OnSaveFailure::keep_read ? std::move(base.settings)
                                                                  : std::move(next);
  }
  return failure;  // the lock file's handle closes after the state lock was released
}

// Needs no lock file, since a save replaces app.toml by a rename and a reader meets a whole text.
// False means that the file was absent or unusable and memory was kept, without its pins.
bool AppState::reload() {
  std::lock_guard lock(mutex_);
  Reread r = reread_app_settings(path_, settings_);
  settings_ = std::move(r.settings);
  return r.fresh;
}

std::shared_ptr<AppState> load_app_settings() {
  return load_app_settings(appdata_dir(), i18n::detect_ui_language());
}

std::shared_ptr<AppState> load_app_settings(const std::optional<fs::path>& folder,
                                            i18n::Lang system_language) {
  // Without a folder the state has no path: changes live in memory only, and change() reports no
  // failure for them.
  if (!folder) return std::make_shared<AppState>(std::nullopt, Settings{}, system_language);
  const fs::path path = *folder / "app.toml";
  Settings settings;
  // An app.toml that reads but does not parse gives the defaults and is left in place here; it is
  // moved aside when a later change is saved. The older form is looked at only when app.toml could
  // not be read at all.
  if (auto text = read_text(path)) {
    if (auto parsed = read_app_settings_text(*text)) {
      settings = std::move(*parsed);
    } else {
      ZV_WARN(kTarget, "app.toml не разобран: настройки по умолчанию",
              log::text("error", parsed.error()));
    }
  } else if (auto legacy = read_text(*folder / "client-gui.toml")) {
    if (auto recent = read_legacy_connect_form(*legacy)) {
      settings.recent = {std::move(*recent)};
      // The last argument is true when app.toml exists but could not be read, so it is moved aside
      // and not overwritten. After a failed save the entry stays in memory and client-gui.toml is
      // still there for the next start.
      if (auto saved = save_over(path, settings, !missing(text.error())); !saved) {
        ZV_WARN(kTarget, "app.toml не записан после переноса client-gui.toml",
                log::text("error", saved.error()));
      }
    }
  }
  return std::make_shared<AppState>(path, std::move(settings), system_language);
}

// ---- readers ----

Settings settings_snapshot(const AppState& state) {
  return state.read([](const Settings& s) { return s; });
}

UpdateSection update_section_snapshot(const AppState& state) {
  return state.read([](const Settings& s) { return s.update; });
}

std::vector<Favorite> favorites_snapshot(const AppState& state) {
  return state.read([](const Settings& s) { return s.favorites; });
}

std::map<std::string, std::string> fingerprint_changes_snapshot(const AppState& state) {
  return state.read([](const Settings& s) { return s.fingerprint_changed; });
}

// Compares keys exactly and returns a copy of the first match, so the result stays valid when the
// list changes later.
std::optional<Favorite> find_favorite(const AppState& state, std::string_view key) {
  return state.read([&](const Settings& s) -> std::optional<Favorite> {
    for (const auto& f : s.favorites) {
      if (known_host_key(f) == key) return f;
    }
    return std::nullopt;
  });
}

std::optional<std::string> fingerprint_change_of(const AppState& state, std::string_view key) {
  return state.read([&](const Settings& s) -> std::optional<std::string> {
    const auto it = s.fingerprint_changed.find(std::string(key));
    if (it == s.fingerprint_changed.end()) return std::nullopt;
    return it->second;
  });
}

// Refuses a target for as long as a changed fingerprint is recorded under its key.
// settings_remove_host_entry() and settings_drop_host_key() take the record away.
std::expected<void, i18n::UiMessage> check_fingerprint_change(const AppState& state,
                                                              ConnectMode mode,
                                                              std::string_view address,
                                                              std::string_view id) {
  if (auto observed = fingerprint_change_of(state, target_host_key(mode, address, id)))
    return std::unexpected(
        i18n::UiMessage::key("err.fingerprint_changed", {{"observed", *observed}}));
  return {};
}

namespace {

// Turns the user's choice into a real language; `automatic` falls through to the system's.
i18n::Lang in_force(LanguageChoice choice, i18n::Lang system) {
  switch (choice) {
    case LanguageChoice::ru:
      return i18n::Lang::ru;
    case LanguageChoice::en:
      return i18n::Lang::en;
    case LanguageChoice::de:
      return i18n::Lang::de;
    case LanguageChoice::automatic:
      break;
  }
  return system;
}

}  // namespace

i18n::Lang language_in_force(const AppState& state) {
  return in_force(state.read([](const Settings& s) { return s.app.language; }),
                  state.system_language());
}

// `language` is the choice and `lang` what it comes to: `automatic` on a German system gives
// `automatic` and `de`.
UiState ui_state(const AppState& state, std::string_view build) {
  UiState out = state.read([](const Settings& s) {
    UiState u;
    u.theme = s.app.theme;
    u.role = s.app.role;
    u.show_advanced = s.app.show_advanced;
    u.recent = s.recent;
    u.language = s.app.language;
    return u;
  });
  out.lang = in_force(out.language, state.system_language());
  out.build = std::string(build);
  out.rendezvous_default = zv::app::builtin_rendezvous_server();
  return out;
}

i18n::I18nBundle current_i18n_bundle(const AppState& state, bool panel_only) {
  // Read once, so that the choice's text and the language in the bundle come from the same moment.
  const LanguageChoice choice = state.read([](const Settings& s) { return s.app.language; });
  return i18n::build_i18n_bundle(language_choice_text(choice),
                                 in_force(choice, state.system_language()), panel_only);
}

bool reload_settings(AppState& state) {
  return state.reload();
}

// ---- changes ----

std::expected<Theme, i18n::UiMessage> settings_set_theme(AppState& state, std::string_view word) {
  // An unknown word is refused before the state is touched. A known one is returned even when the
  // save failed, which lenient() only logs.
  const auto theme = parse_theme_word(word);
  if (!theme) return std::unexpected(i18n::UiMessage::key("err.unknown_theme", {{"value", word}}));
  lenient(state, "theme", [&](Settings& s) { s.app.theme = *theme; });
  return *theme;
}

std::expected<LanguageChoice, std::string> settings_set_language(AppState& state,
                                                                 std::string_view word) {
  const auto choice = parse_language_word(word);
  if (!choice) return std::unexpected("unknown language: " + std::string(word));
  lenient(state, "language", [&](Settings& s) { s.app.language = *choice; });
  return *choice;
}

bool settings_set_show_advanced(AppState& state, bool on) {
  lenient(state, "show_advanced", [&](Settings& s) { s.app.show_advanced = on; });
  return on;
}

std::expected<void, std::string> settings_set_host_mode(AppState& state, HostMode mode) {
  return strict(state, [&](Settings& s) { s.app.host_mode = mode; });
}

// The three fields go into one change, so they are saved together or dropped together.
std::expected<void, std::string> update_app_settings(AppState& state,
                                                     const OverlaySettings& overlay) {
  return strict(state, [&](Settings& s) {
    s.app.overlay_panel = overlay.panel;
    s.app.overlay_autohide = overlay.autohide;
    s.app.overlay_hide_delay_ms = overlay.hide_delay_ms;
  });
}

std::expected<void, std::string> settings_set_update_check(AppState& state, bool on) {
  return strict(state, [&](Settings& s) { s.update.check = on; });
}

// Between lenient() and strict(): the version stays in memory after a failed save, yet the caller
// is told.
std::expected<void, std::string> settings_set_update_notified(AppState& state,
                                                              std::string_view version) {
  if (auto failure = state.change(OnSaveFailure::keep_new,
                                  [&](Settings& s) { s.update.notified = std::string(version); }))
    return std::unexpected("app.toml: " + *failure);
  return {};
}

// A salt of 0 means that none is stored yet. The plain read first spares the lock and the reread
// once there is one.
TakenSalt settings_take_update_salt(AppState& state, std::uint64_t drawn) {
  TakenSalt out;
  out.salt = state.read([](const Settings& s) { return s.update.salt; });
  if (out.salt != 0) return out;
  // Checked again on the reread settings, as another process may have stored a salt since. The
  // stored one wins: with 5 in the file and 7 drawn, the result is 5. A failed save still returns
  // the salt, with the reason beside it.
  if (auto failure = state.change(OnSaveFailure::keep_new, [&](Settings& s) {
        if (s.update.salt == 0) s.update.salt = drawn;
        out.salt = s.update.salt;
      }))
    out.failure = "app.toml: " + *failure;
  return out;
}

void settings_push_recent(AppState& state, const RecentHost& entry) {
  if (no_target(entry.address, entry.id)) return;
  const std::string key = known_host_key(entry);
  lenient(state, "recent", [&](Settings& s) {
    // Older entries for the same host go first, so the host moves to the front and is not listed
    // twice. This uses same_host_key(), while the lookups by key elsewhere here use plain
    // equality.
    std::erase_if(s.recent,
                  [&](const RecentHost& r) { return same_host_key(known_host_key(r), key); });
    s.recent.insert(s.recent.begin(), entry);
    // With twelve other hosts listed, the insert makes thirteen and the last, least recently
    // pushed one falls off.
    if (s.recent.size() > kMaxRecent) s.recent.resize(kMaxRecent);
  });
}

// Tells whether an entry was removed from memory; a failed save is logged and does not alter the
// answer.
bool settings_forget_recent(AppState& state, std::string_view key) {
  bool removed = false;
  lenient(state, "recent", [&](Settings& s) {
    removed =
        std::erase_if(s.recent, [&](const RecentHost& r) { return known_host_key(r) == key; }) > 0;
  });
  return removed;
}

// False for a favorite without a target and for a key already present, whose entry is kept as it
// is and not updated.
bool settings_add_favorite(AppState& state, const Favorite& favorite) {
  if (no_target(favorite.address, favorite.id)) return false;
  const std::string key = known_host_key(favorite);
  bool added = false;
  lenient(state, "favorites", [&](Settings& s) {
    const bool present = std::ranges::any_of(
        s.favorites, [&](const Favorite& f) { return known_host_key(f) == key; });
    if (present) return;
    s.favorites.push_back(favorite);
    added = true;
  });
  return added;
}

std::optional<Favorite> settings_remove_favorite(AppState& state, std::string_view key) {
  std::optional<Favorite> removed;
  lenient(state, "favorites", [&](Settings& s) {
    const auto it = std::ranges::find_if(
        s.favorites, [&](const Favorite& f) { return known_host_key(f) == key; });
    if (it == s.favorites.end()) return;
    // Copied before the erase, which ends the iterator's validity.
    removed = *it;
    s.favorites.erase(it);
  });
  return removed;
}

// Replaces a favorite only if it is still what the caller last saw, so an edit made elsewhere is
// not lost. The entry is looked up by the key of `replacement`, so a replacement that changes the
// key does not find the old entry.
PutFavoriteOutcome settings_put_favorite(AppState& state, const Favorite& expected,
                                         const Favorite& replacement) {
  const std::string key = known_host_key(replacement);
  auto outcome = PutFavoriteOutcome::NotFound;
  const auto failure = state.change(OnSaveFailure::keep_new, [&](Settings& s) {
    outcome = PutFavoriteOutcome::NotFound;
    const auto it = std::ranges::find_if(
        s.favorites, [&](const Favorite& f) { return known_host_key(f) == key; });
    if (it == s.favorites.end()) return;
    if (*it != expected) {
      outcome = PutFavoriteOutcome::Changed;
      return;
    }
    *it = replacement;
    outcome = PutFavoriteOutcome::Replaced;
  });
  // Memory already holds the replacement at this point; SaveFailed says only that the file does
  // not.
  if (failure && outcome == PutFavoriteOutcome::Replaced) {
    ZV_WARN(kTarget, "app.toml не сохранён: избранное осталось в памяти",
            log::text("error", *failure));
    return PutFavoriteOutcome::SaveFailed;
  }
  return outcome;
}

// Looks for an entry equal to the given favorite, not merely one with its key, so an entry changed
// since the caller read it keeps its pin.
bool settings_clear_favorite_pin(AppState& state, const Favorite& favorite) {
  if (favorite.pin_store.empty()) return false;
  bool found = false;
  lenient(state, "favorites", [&](Settings& s) {
    const auto it = std::ranges::find(s.favorites, favorite);
    if (it == s.favorites.end()) return;
    it->pin_store.clear();
    found = true;
  });
  return found;
}

// Keeps one observed value per key, the latest. check_fingerprint_change() refuses the target from
// then on.
void settings_record_fingerprint_change(AppState& state, std::string_view key,
                                        std::string_view observed) {
  if (key.empty()) return;
  lenient(state, "fingerprint_changed",
          [&](Settings& s) { s.fingerprint_changed[std::string(key)] = std::string(observed); });
}

bool settings_remove_host_entry(AppState& state, std::string_view key) {
  bool removed = false;
  lenient(state, "fingerprint_changed",
          [&](Settings& s) { removed = s.fingerprint_changed.erase(std::string(key)) > 0; });
  return removed;
}

// Forgets the host's fingerprint in one change: favorites and recent entries stay listed but lose
// it, and the recorded mismatch goes too. Their pins are not touched.
void settings_drop_host_key(AppState& state, std::string_view key) {
  lenient(state, "favorites", [&](Settings& s) {
    for (auto& f : s.favorites)
      if (known_host_key(f) == key) f.fingerprint.clear();
    for (auto& r : s.recent)
      if (known_host_key(r) == key) r.fingerprint.clear();
    s.fingerprint_changed.erase(std::string(key));
  });
}

std::expected<void, std::error_code> prune_app_logs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::vector<fs::path> logs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto& entry = *it;
    if (!entry.path().filename().string().starts_with("zv-app.")) continue;
    std::error_code type_ec;
    // symlink_status() does not follow links, so a link with a matching name is neither counted
    // nor removed.
    if (!fs::is_regular_file(entry.symlink_status(type_ec)) || type_ec) continue;
    logs.push_back(entry.path());
  }
  // A failed increment() turns the iterator into the end one and so leaves the loop; its error is
  // picked up here.
  if (ec) return std::unexpected(ec);
  if (logs.size() <= kKeptLogs) return {};
  std::ranges::sort(logs);
  // The order is that of the names, not of the file times. With 23 logs, indexes 0 to 2 are
  // removed and the last 20 stay.
  for (std::size_t i = 0; i + kKeptLogs < logs.size(); ++i) {
    // A file that is already gone gives false without an error, so another process pruning at the
    // same time does no harm.
    if (!fs::remove(logs[i], ec) && ec) return std::unexpected(ec);
  }
  return {};
}

}  // namespace corvane::settings
