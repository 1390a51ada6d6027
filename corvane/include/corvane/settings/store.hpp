#pragma once
// The settings store: the one owner of `app.toml`. `AppState` is made once at start and shared by
// every thread of the process; it holds the settings in memory under the state lock.
//
//   std::shared_ptr<AppState> state = load_app_settings();   // start-up, before the window
//   Settings now = settings_snapshot(*state);                // readers touch no file
//   settings_set_theme(*state, "b");                         // a change: see below
//
// Every change follows one protocol: take `app.toml.lock` (shared with the user's other Corvane
// processes, waited for at most 2 s), take the state lock, re-read the file, apply the change to
// what was read, write the file only when the result differs, then update memory. Lenient changes
// keep the new settings in memory even when they could not be written (the failure is logged);
// strict ones keep what was read and report "app.toml: " and the failure.
//
// Lock order, outermost first: `favorite_lock()`, `app.toml.lock`, the state lock. Code that
// holds the state lock (inside a change's function) never calls back into the store.
//
// A file that exists but cannot be read or parsed is not overwritten as it is: before the first
// rewrite it is renamed to "app.toml.bad-<unix seconds>" (and a WARN names it), so the
// favourites and saved PINs in it can still be recovered by hand.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/i18n/bundle.hpp"
#include "corvane/i18n/language.hpp"
#include "corvane/i18n/message.hpp"
#include "corvane/settings/app_settings.hpp"
#include "corvane/settings/window_state.hpp"
#include "zv/platform/file_lock.hpp"

namespace corvane::settings {

// ---- folders ----
// "$XDG_CONFIG_HOME/zv", else "$HOME/.config/zv" (variables that are unset, empty or not absolute
// count as missing); none without both. Holds app.toml, client.toml and known_hosts.toml.
std::optional<std::filesystem::path> appdata_dir(const i18n::EnvLookup& env);
std::optional<std::filesystem::path> appdata_dir();
// "$XDG_DATA_HOME/zv", else "$HOME/.local/share/zv": the app-mode host's files and the logs.
std::optional<std::filesystem::path> local_appdata_dir(const i18n::EnvLookup& env);
std::optional<std::filesystem::path> local_appdata_dir();

// ---- the file ----
// Writes `settings` to `app_toml` through "app.toml.tmp" beside it (made with the folder when
// missing, owner-only, flushed to the disk before the rename over the file). The failure's
// description otherwise; a temporary file left by a failed rename stays.
std::expected<void, std::string> save_app_settings(const Settings& settings,
                                                   const std::filesystem::path& app_toml);

struct Reread {
  Settings settings;
  bool fresh = false;        // the content came from the file (or there is no file)
  bool file_broken = false;  // the file exists but could not be read or parsed
};
// The file's settings, or, when it cannot be read or parsed, `memory` with every saved PIN
// emptied (a PIN survives only by being read from the file again). Without a path: `memory`.
Reread reread_app_settings(const std::optional<std::filesystem::path>& app_toml,
                           const Settings& memory);

// The cross-process lock of `app.toml`: an exclusive lock on "app.toml.lock" beside it.
struct AppTomlLock {
  std::optional<zv::platform::FileLock> held;  // none: go on without it (it cannot be opened)
};
inline constexpr std::string_view kLockHeldText = "app.toml.lock is held by another process";
// Tries every 10 ms until `wait` has passed, then fails with kLockHeldText. The folder is made
// when missing.
std::expected<AppTomlLock, std::string> lock_app_toml(
    const std::filesystem::path& app_toml,
    std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// ---- the state ----
enum class PutFavoriteOutcome : std::uint8_t {
  Replaced = 0,
  NotFound = 1,
  SaveFailed = 2,
  Changed = 3
};

// What memory keeps when a change could not be written.
enum class OnSaveFailure : std::uint8_t {
  keep_new,   // lenient: the changed settings
  keep_read,  // strict: the settings just read from the file
};

class AppState {
 public:
  // `app_toml` none: the store works in memory only and never reads, locks or writes.
  AppState(std::optional<std::filesystem::path> app_toml, Settings settings,
           i18n::Lang system_language);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  // The user's system language, detected once at start: the language whenever the choice is auto.
  i18n::Lang system_language() const noexcept { return system_language_; }
  // Guards no data: favourite edits and the saved-PIN steps of a connect take it, outermost.
  std::mutex& favorite_lock() noexcept { return favorite_lock_; }

  // Runs `read` on the settings in memory under the state lock.
  template <typename F>
  decltype(auto) read(F&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(static_cast<const Settings&>(settings_));
  }

  // The change protocol. `apply` changes a copy of the settings just read (under the state lock;
  // it must not call the store). The result is the failure's description (without "app.toml: ")
  // when the new settings differ but could not be written: the lock was held elsewhere, the save
  // failed, or a broken file could not be moved aside.
  std::optional<std::string> change(OnSaveFailure on_failure,
                                    const std::function<void(Settings&)>& apply);

  // Re-reads the file into memory under the state lock (no lock file); whether the content came
  // from the file.
  bool reload();

 private:
  std::optional<std::filesystem::path> path_;
  i18n::Lang system_language_;
  mutable std::mutex mutex_;
  Settings settings_;
  std::mutex favorite_lock_;
};

// Makes the state of the user's folders: reads app.toml (no lock); when it cannot be read, starts
// from the defaults and carries the older "client-gui.toml" over into the recent hosts (writing
// app.toml at once); when it cannot be parsed, the defaults (the file stays as it is).
std::shared_ptr<AppState> load_app_settings();
std::shared_ptr<AppState> load_app_settings(const std::optional<std::filesystem::path>& folder,
                                            i18n::Lang system_language);

// ---- readers: the state lock only, no file ----
Settings settings_snapshot(const AppState& state);
UpdateSection update_section_snapshot(const AppState& state);
std::vector<Favorite> favorites_snapshot(const AppState& state);
std::map<std::string, std::string> fingerprint_changes_snapshot(const AppState& state);
// The first favourite whose host key is exactly `key`.
std::optional<Favorite> find_favorite(const AppState& state, std::string_view key);
// The fingerprint marked under exactly `key`.
std::optional<std::string> fingerprint_change_of(const AppState& state, std::string_view key);
// Refuses a target whose host carries the mark of a changed key: "err.fingerprint_changed" with
// `observed`, the fingerprint it presented.
std::expected<void, i18n::UiMessage> check_fingerprint_change(const AppState& state,
                                                              ConnectMode mode,
                                                              std::string_view address,
                                                              std::string_view id);
// The language choice's language, or the system language for auto.
i18n::Lang language_in_force(const AppState& state);
// A window's initial state; `build` is the build identifier it carries.
UiState ui_state(const AppState& state, std::string_view build);
i18n::I18nBundle current_i18n_bundle(const AppState& state, bool panel_only);

// Re-reads the file into memory; whether the content came from it.
bool reload_settings(AppState& state);

// ---- changes ----
// Lenient: memory takes the new value even when it could not be written (a WARN says why).
std::expected<Theme, i18n::UiMessage> settings_set_theme(AppState& state, std::string_view word);
std::expected<LanguageChoice, std::string> settings_set_language(AppState& state,
                                                                 std::string_view word);
bool settings_set_show_advanced(AppState& state, bool on);
// Strict: "app.toml: " and the failure.
std::expected<void, std::string> settings_set_host_mode(AppState& state, HostMode mode);
std::expected<void, std::string> settings_set_update_check(AppState& state, bool on);
// The session panel's overlay: shown, hidden after a pause, and that pause. Strict, so memory
// equals the file after a failure; unchanged values write nothing, even while another process
// holds the lock; without a path the change stays in memory.
struct OverlaySettings {
  bool panel = true;
  bool autohide = true;
  std::uint32_t hide_delay_ms = 3000;
};
std::expected<void, std::string> update_app_settings(AppState& state,
                                                     const OverlaySettings& overlay);
// Lenient in memory, but the failure is returned.
std::expected<void, std::string> settings_set_update_notified(AppState& state,
                                                              std::string_view version);
// The rollout salt: update.salt, or, while it is 0, `drawn` (nonzero) stored and saved. Memory
// keeps the drawn number when the save fails, so the salt stays fixed for the run; the failure
// comes back beside it.
struct TakenSalt {
  std::uint64_t salt = 0;
  std::optional<std::string> failure;  // "app.toml: …"
};
TakenSalt settings_take_update_salt(AppState& state, std::uint64_t drawn);
// To the front, replacing every entry of the same host (same_host_key: one spelling per host);
// at most 12 kept. Nothing without an address or ID.
void settings_push_recent(AppState& state, const RecentHost& entry);
bool settings_forget_recent(AppState& state, std::string_view key);
// Appended unless a favourite of its host key exists; false then, and without address or ID.
bool settings_add_favorite(AppState& state, const Favorite& favorite);
std::optional<Favorite> settings_remove_favorite(AppState& state, std::string_view key);
// Compare-and-replace of the first favourite with the replacement's host key: NotFound, Changed
// (it differs from `expected`), Replaced or SaveFailed (memory keeps the replacement in both).
PutFavoriteOutcome settings_put_favorite(AppState& state, const Favorite& expected,
                                         const Favorite& replacement);
// Empties the saved PIN of the first favourite equal to `favorite` in every field.
bool settings_clear_favorite_pin(AppState& state, const Favorite& favorite);
void settings_record_fingerprint_change(AppState& state, std::string_view key,
                                        std::string_view observed);
bool settings_remove_host_entry(AppState& state, std::string_view key);
// The user removed the key recorded for host `key`: the copies of a key that the favourite and
// the recent host of exactly that key keep are dropped with the mark of its changed key, so that
// the next connection learns the host's key anew. The favourite keeps its name and saved PIN; the
// PIN then waits for the key the user confirms next (connect_check.hpp).
void settings_drop_host_key(AppState& state, std::string_view key);

// Keeps the 20 newest "zv-app." log files of `folder` (by name); links and folders are not
// counted. The first failed deletion stops and is returned.
std::expected<void, std::error_code> prune_app_logs(const std::filesystem::path& folder);

}  // namespace corvane::settings
