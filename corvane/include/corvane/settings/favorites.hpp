#pragma once
// Favourites: their names, saved PINs in protected form, and the edit of the favourite dialog.
//
// A saved PIN goes only to the host key the user confirmed when saving it: it is protected for
// this user and bound to the favourite's host key (a text copied to another favourite does not
// open), and the favourite's `fingerprint` (and, in ID mode, its `server`) is the binding that a
// connect must match before the PIN is read back.
//
//   auto text = protect_pin("id:42", "123456");          // "dpapi:" and hexadecimal digits
//   std::optional<WipedString> pin = unprotect_pin("id:42", *text);
//   edit_favorite(state, job);                            // under favorite_lock()
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/i18n/message.hpp"
#include "corvane/settings/app_settings.hpp"
#include "zv/control/request.hpp"
#include "zv/control/wipe.hpp"

namespace corvane::settings {

class AppState;

// The name the user typed, cleaned: control characters (U+0000–U+001F, U+007F–U+009F) removed,
// white space trimmed, the first 40 characters kept, trimmed again.
std::string sanitize_favorite_name(std::string_view name);

// ---- protected PINs ----
// A fixed phrase of 23 characters, a zero byte, then the host key's bytes.
std::string pin_entropy(std::string_view host_key);
// "dpapi:" and the protected blob in lower-case hexadecimal. fav.err.pin_digits unless the PIN is
// exactly six ASCII digits; fav.err.pin_save when the host key has characters other than ASCII
// letters, digits and "-.:[]_" (nothing is protected then) or the protection fails.
std::expected<std::string, i18n::UiMessage> protect_pin(std::string_view host_key,
                                                        std::string_view pin);
std::expected<std::string, i18n::UiMessage> protect_pin(const std::filesystem::path& key_file,
                                                        std::string_view host_key,
                                                        std::string_view pin);
// The six digits, or none: every failure is the one answer "unreadable", and every buffer that
// held the plain PIN on the way is zeroed.
std::optional<zv::control::WipedString> unprotect_pin(std::string_view host_key,
                                                      std::string_view protected_text);
std::optional<zv::control::WipedString> unprotect_pin(const std::filesystem::path& key_file,
                                                      std::string_view host_key,
                                                      std::string_view protected_text);

// ---- binding and the edit ----
// Binds `favorite` to the fingerprint a PIN is saved for (and, in ID mode, fills an empty server
// from `default_server`); fav.err.pin_unpinned without a fingerprint, or in ID mode without a
// server.
std::expected<void, i18n::UiMessage> bind_pin_target(
    Favorite& favorite, const std::optional<std::string>& expected_fingerprint,
    std::string_view default_server);
// Whether a request of this mode and server may use the favourite's saved PIN at all: the same
// mode and, in ID mode, the favourite's own server (trimmed, ASCII case folded).
bool pin_target_matches(ConnectMode mode, std::string_view server, const Favorite& favorite);
// A saved PIN whose favourite keeps no fingerprint waits for a key: the user removed the one it
// was bound to, and it goes only with the key the user confirms next.
bool pin_waits_for_key(const Favorite& favorite);
// The fingerprint the favourite's saved PIN is bound to, when a request of this mode, server and
// fingerprint may use it (texts trimmed, ASCII case folded); none otherwise.
std::optional<std::string> match_pin_binding(ConnectMode mode, std::string_view server,
                                             std::string_view fingerprint,
                                             const Favorite& favorite);

// The request of the favourite dialog.
struct FavoriteEdit {
  std::string key;                                  // the hosts list's key
  std::string name;                                 // the new name
  zv::control::SecretText pin;                      // a new PIN, or empty; zeroed when released
  bool clear_pin = false;                           // remove the saved PIN (with an empty pin)
  std::optional<std::string> expected_fingerprint;  // the fingerprint the PIN is to be bound to
};
// The dialog's request from its parsed value: an object with the members "key", "name", "pin",
// "expected_fingerprint" (texts) and "clear_pin" (a boolean), each optional, or an array of the
// same members in this order; other members are ignored, and "expected_fingerprint" may be null
// (none). A member given twice (`repeated`: the names the request's text gave twice), or one of
// another JSON type, refuses the request with the reader's message, which never quotes the PIN;
// the PIN read so far is zeroed on that path too.
std::expected<FavoriteEdit, std::string> read_favorite_edit(
    const zv::control::Json& value, std::span<const std::string> repeated = {});
// The same from the request's JSON text, where a repeated member is seen.
std::expected<FavoriteEdit, std::string> read_favorite_edit_text(std::string_view text);
struct FavoriteEditJob {
  FavoriteEdit edit;
  std::optional<std::string> journal_fingerprint;  // known_fingerprint of the journal for the key
  std::string default_server;                      // the viewer's rendezvous.server
};
// Renames the favourite, saves a new PIN bound to the host's confirmed key, or removes the saved
// PIN; the favourite as it now stands, or a message of the fav.err family. Blocks (file access,
// the protection); holds favorite_lock() throughout. On failure app.toml and the favourite in
// memory are as they were.
std::expected<Favorite, i18n::UiMessage> edit_favorite(AppState& state, const FavoriteEditJob& job);
std::expected<Favorite, i18n::UiMessage> edit_favorite(AppState& state, const FavoriteEditJob& job,
                                                       const std::filesystem::path& key_file);

}  // namespace corvane::settings
