#pragma once
// Before a viewer starts: the host key the launch would pin against the viewer's journal, and a
// favourite's saved PIN read back for the key and server it was saved for.
//
//   auto plan = plan_connect(state, journal, request, std::nullopt);   // decides, changes nothing
//   ConnectPreparation p = prepare_connect(state, {journal, request, answer});   // blocks
//   if (auto* go = std::get_if<ConnectLaunch>(&p)) … go->request, go->replaced
//   if (auto* ask = std::get_if<ConnectAsk>(&p)) … the question for the user
//
// A question is asked when the journal records another key for the host, or when a key is
// given, the journal is not empty and neither the host nor the key is in it. The user's answer
// comes back as the accepted question: it lets the connect through only while the situation
// still matches it (the same keys, the same loss of a saved PIN); otherwise the user is asked
// again. An accepted key change moves the host's favourite to the new key; a saved PIN bound to
// the old one is dropped then.
//
// Lock order: favorite_lock() is held while the favourite is moved and while its saved PIN is
// read, never while planning or checking the result.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "corvane/i18n/message.hpp"
#include "corvane/settings/app_settings.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "zv/control/request.hpp"

namespace corvane::settings {

class AppState;

// The pages' connection form in memory: the texts as they were sent (not trimmed) and the PIN
// in a SecretText, zeroed whenever a copy is released.
struct ConnectRequest {
  ConnectMode mode = ConnectMode::address;
  std::string address;
  std::string server;
  std::string id;
  zv::control::SecretText pin;
  std::string fingerprint;
  bool local_cursor = false;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// A question about a host key held before the launch: the key on record (`expected`, empty
// for a new host) and the key the launch would pin (`observed`).
struct ReplaceQuestion {
  std::string expected;
  std::string observed;
  bool from_favorite = false;  // `observed` is the key a favourite's saved PIN was saved for
  bool drops_pin = false;      // accepting removes the favourite's saved PIN
  bool new_host = false;       // neither the host nor `observed` is in a non-empty journal
  friend bool operator==(const ReplaceQuestion&, const ReplaceQuestion&) = default;
};

// What the check decides for one request.
struct ConnectPlan {
  enum class Kind : std::uint8_t {
    go,                  // nothing to ask
    replace_confirmed,   // the journal holds another key, and the answer confirms this change
    new_host_confirmed,  // a key recorded nowhere, confirmed by the answer
    ask,                 // the user must answer `question` first
  };
  Kind kind = Kind::go;
  ReplaceQuestion question;  // all but `go`
  friend bool operator==(const ConnectPlan&, const ConnectPlan&) = default;
};

// The host key of a request: "id:" and the ID in ID mode, the trimmed address otherwise.
std::string request_host_key(const ConnectRequest& request);

// The decision for `request` against the settings in memory and `journal`, with the user's
// earlier answer when the connect repeats after it. Refusals: "err.fingerprint_changed"
// {observed} while the host carries the mark of a changed key; fav.err.pin_target when no PIN is
// typed and the favourite's saved PIN is bound to another server or key. An answer's
// `from_favorite` is not compared.
std::expected<ConnectPlan, i18n::UiMessage> plan_connect(
    const AppState& state, const KnownHosts& journal, const ConnectRequest& request,
    const std::optional<ReplaceQuestion>& answer);

// Launch `request` (its PIN and key perhaps the favourite's); `replaced`: the key the viewer is
// to replace in its journal, after an accepted change. `key_probe`: no PIN is typed and the
// favourite's saved PIN waits for a key that neither the request nor the journal gives: the viewer
// is started only to report the host's key, and the PIN goes after the user trusted it
// (fill_waiting_pin).
struct ConnectLaunch {
  ConnectRequest request;
  std::optional<std::string> replaced;
  bool key_probe = false;
};
struct ConnectAsk {
  ReplaceQuestion question;
};
using ConnectPreparation = std::variant<ConnectLaunch, ConnectAsk, i18n::UiMessage>;

// What a preparation may be told (tests): the user's key file for the saved PINs, and a call
// between reading a saved PIN and the re-read that confirms it (the attempt's number, 1 or 2).
struct ConnectHooks {
  std::optional<std::filesystem::path> key_file;  // none: the user's own
  std::function<void(int attempt)> before_confirm;
};

struct ConnectJob {
  KnownHosts journal;  // as the connect read it; empty when it is missing or unreadable
  ConnectRequest request;
  std::optional<ReplaceQuestion> answer;
  ConnectHooks hooks;
};

// Plans, moves the favourite after an accepted key change, reads the saved PIN when none is
// typed, and checks the result against the plan once more. Blocks (app.toml, the protection).
// Refusals besides the plan's: fav.err.settings_read (app.toml could not be read again while
// the favourite has a saved PIN), fav.err.settings_write and fav.err.changed (the move),
// fav.err.pin_target, fav.err.pin_unreadable (the PIN did not open, or both reads were
// overtaken by changes of the favourite), fav.err.changed (the result no longer agrees with the
// plan). The viewer is started for none of them.
ConnectPreparation prepare_connect(AppState& state, ConnectJob job);

// The user trusted the key of `request`'s host (its `fingerprint`) after the viewer reported it:
// a saved PIN of the host's favourite that waits for a key is read into `request`, which has no
// PIN typed. Nothing when a PIN is typed or no saved PIN waits; fav.err.pin_unreadable when it does
// not open. Blocks (app.toml, the protection); holds favorite_lock().
std::optional<i18n::UiMessage> fill_waiting_pin(AppState& state, ConnectRequest& request,
                                                const ConnectHooks& hooks = {});

// A session with host `key` connected: a saved PIN of its favourite that waited for a key is bound
// to the key the journal now records for the host (nothing when it records none, or several).
// Blocks (app.toml); holds favorite_lock().
void bind_waiting_pin(AppState& state, const KnownHosts& journal, std::string_view key);

}  // namespace corvane::settings
