#include <mutex>

#include "corvane/settings/favorites.hpp"
#include "corvane/settings/host_key.hpp"
#include "corvane/settings/store.hpp"
#include "zv/platform/user_secret.hpp"
#include "zv/text/ascii.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace {

using i18n::UiMessage;

// Trimmed and ASCII-folded, for comparing servers and fingerprints.
std::string folded(std::string_view s) {
  return zv::text::ascii_lower(zv::text::trim_unicode_space(s));
}

UiMessage fav_error(std::string_view which) {
  return UiMessage::key("fav.err." + std::string(which));
}

// The outcome of putting the edited favourite: a failed save puts the file's favourite back in
// memory, so that nothing of the edit stays anywhere.
std::expected<Favorite, UiMessage> put_edited(AppState& state, const Favorite& found,
                                              const Favorite& edited) {
  switch (settings_put_favorite(state, found, edited)) {
    case PutFavoriteOutcome::Replaced:
      return edited;
    case PutFavoriteOutcome::NotFound:
      return std::unexpected(fav_error("no_host"));
    case PutFavoriteOutcome::Changed:
      return std::unexpected(fav_error("changed"));
    case PutFavoriteOutcome::SaveFailed:
      settings_put_favorite(state, found, found);
      return std::unexpected(fav_error("settings_write"));
  }
  return std::unexpected(fav_error("settings_write"));
}

std::expected<Favorite, UiMessage> edit_locked(AppState& state, const FavoriteEditJob& job,
                                               const std::filesystem::path* key_file) {
  const FavoriteEdit& edit = job.edit;
  reload_settings(state);
  const auto found = find_favorite(state, edit.key);
  if (!found) return std::unexpected(fav_error("no_host"));
  Favorite edited = *found;
  edited.name = sanitize_favorite_name(edit.name);
  const std::string host_key = known_host_key(*found);
  const std::string_view pin = zv::text::trim_unicode_space(edit.pin.view());

  if (pin.empty()) {
    if (edit.clear_pin && !found->pin_store.empty()) edited.pin_store.clear();
    return put_edited(state, *found, edited);
  }
  if (pin.size() != 6 || !std::ranges::all_of(pin, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(fav_error("pin_digits"));
  // A host whose key the journal does not hold was never connected: there is nothing to bind
  // the PIN to yet, whatever fingerprint the dialog showed.
  if (!job.journal_fingerprint) return std::unexpected(fav_error("pin_unpinned"));
  if (auto bound = bind_pin_target(edited, edit.expected_fingerprint, job.default_server); !bound)
    return std::unexpected(bound.error());
  if (!job.journal_fingerprint || edited.fingerprint != *job.journal_fingerprint)
    return std::unexpected(fav_error("binding_changed"));
  auto protected_pin =
      key_file ? protect_pin(*key_file, host_key, pin) : protect_pin(host_key, pin);
  if (!protected_pin) return std::unexpected(protected_pin.error());
  edited.pin_store = std::move(*protected_pin);
  return put_edited(state, *found, edited);
}

}  // namespace

std::expected<void, UiMessage> bind_pin_target(
    Favorite& favorite, const std::optional<std::string>& expected_fingerprint,
    std::string_view default_server) {
  const std::string fingerprint = zv::text::trimmed(expected_fingerprint.value_or(std::string()));
  if (favorite.mode == ConnectMode::id && zv::text::trimmed(favorite.server).empty())
    favorite.server = zv::text::trimmed(default_server);
  if (fingerprint.empty()) return std::unexpected(fav_error("pin_unpinned"));
  if (favorite.mode == ConnectMode::id && zv::text::trimmed(favorite.server).empty())
    return std::unexpected(fav_error("pin_unpinned"));
  favorite.fingerprint = fingerprint;
  return {};
}

bool pin_target_matches(ConnectMode mode, std::string_view server, const Favorite& favorite) {
  if (mode != favorite.mode) return false;
  if (mode != ConnectMode::id) return true;
  const std::string own = folded(favorite.server);
  return !own.empty() && own == folded(server);
}

bool pin_waits_for_key(const Favorite& favorite) {
  return !favorite.pin_store.empty() && folded(favorite.fingerprint).empty();
}

std::optional<std::string> match_pin_binding(ConnectMode mode, std::string_view server,
                                             std::string_view fingerprint,
                                             const Favorite& favorite) {
  if (!pin_target_matches(mode, server, favorite)) return std::nullopt;
  const std::string bound = folded(favorite.fingerprint);
  if (bound.empty()) return std::nullopt;
  const std::string asked = folded(fingerprint);
  if (!asked.empty() && asked != bound) return std::nullopt;
  return zv::text::trimmed(favorite.fingerprint);
}

std::expected<Favorite, UiMessage> edit_favorite(AppState& state, const FavoriteEditJob& job) {
  std::lock_guard lock(state.favorite_lock());
  return edit_locked(state, job, nullptr);
}

std::expected<Favorite, UiMessage> edit_favorite(AppState& state, const FavoriteEditJob& job,
                                                 const std::filesystem::path& key_file) {
  std::lock_guard lock(state.favorite_lock());
  return edit_locked(state, job, &key_file);
}

}  // namespace corvane::settings
