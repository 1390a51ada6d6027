#include "corvane/settings/connect_check.hpp"

#include <mutex>

#include "corvane/settings/favorites.hpp"
#include "corvane/settings/host_key.hpp"
#include "corvane/settings/store.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

// Its own namespace: the folder is built as one unit, beside the other helpers of the settings.
namespace connect_steps {
namespace {

namespace log = zv::app::log;
using i18n::UiMessage;
using Kind = ConnectPlan::Kind;

constexpr std::string_view kTarget = "corvane_lib::favorites";

using zv::text::trimmed;

UiMessage fav_error(std::string_view which) {
  return UiMessage::key("fav.err." + std::string(which));
}

bool has_saved_pin(const std::optional<Favorite>& f) {
  return f && !f->pin_store.empty();
}

// The favourite of the host, considered only when it has a saved PIN.
std::optional<Favorite> favorite_with_pin(const AppState& state, std::string_view key) {
  auto found = find_favorite(state, key);
  if (!has_saved_pin(found)) return std::nullopt;
  return found;
}

std::optional<std::string> binding_of(const ConnectRequest& r, const Favorite& f) {
  return match_pin_binding(r.mode, r.server, r.fingerprint, f);
}

// The key the favourite's saved PIN goes with for `r`: the one it is bound to; for a PIN that
// waits for a key, the key the request gives, else the one the journal records for the host,
// else an empty text: no key yet, and the viewer is started only to learn it. None: the saved PIN
// is not for this request.
std::optional<std::string> pin_key(const ConnectRequest& r, const Favorite& f,
                                   const KnownHosts& journal, std::string_view key) {
  if (!pin_waits_for_key(f)) return binding_of(r, f);
  if (!pin_target_matches(r.mode, r.server, f)) return std::nullopt;
  std::string given = trimmed(r.fingerprint);
  if (given.empty()) given = known_fingerprint(journal, key).value_or(std::string());
  return given;
}

// After an accepted key change: the favourite moves to the new key, losing a PIN saved for the
// old one. A message when the move failed.
std::optional<UiMessage> move_favorite(AppState& state, std::string_view key,
                                       const ReplaceQuestion& q) {
  std::lock_guard lock(state.favorite_lock());
  const bool had_pin = has_saved_pin(find_favorite(state, key));
  if (!reload_settings(state))
    return had_pin ? std::optional(fav_error("settings_read")) : std::nullopt;
  const auto found = find_favorite(state, key);
  if (!found || trimmed(found->fingerprint).empty() ||
      same_fingerprint(found->fingerprint, q.observed))
    return std::nullopt;
  Favorite moved = *found;
  moved.fingerprint = trimmed(q.observed);
  moved.pin_store.clear();
  switch (settings_put_favorite(state, *found, moved)) {
    case PutFavoriteOutcome::Replaced:
      ZV_WARN(kTarget, "избранное перепривязано к новому ключу", log::text("key", key),
              log::field("dropped_pin", !found->pin_store.empty()));
      return std::nullopt;
    case PutFavoriteOutcome::NotFound:
      return std::nullopt;
    case PutFavoriteOutcome::SaveFailed:
      // Memory keeps what the file has: the favourite with its old key and saved PIN.
      settings_put_favorite(state, moved, *found);
      return fav_error("settings_write");
    case PutFavoriteOutcome::Changed:
      return fav_error("changed");
  }
  return fav_error("changed");
}

// One read of the saved PIN into a fresh copy of `request`, and the re-read that confirms it.
struct Attempt {
  enum class Outcome : std::uint8_t { no_saved_pin, filled, key_probe, failed, overtaken };
  Outcome outcome = Outcome::overtaken;
  ConnectRequest filled;
  std::optional<UiMessage> failure;
};

Attempt read_saved_pin(AppState& state, const KnownHosts& journal, std::string_view key,
                       const ConnectRequest& request, bool noted_pin, const ConnectHooks& hooks,
                       int attempt) {
  using Outcome = Attempt::Outcome;
  Attempt a;
  if (!reload_settings(state)) {
    if (!noted_pin) return {Outcome::no_saved_pin, {}, {}};
    return {Outcome::failed, {}, fav_error("settings_read")};
  }
  const auto saved = find_favorite(state, key);
  if (!has_saved_pin(saved)) return {Outcome::no_saved_pin, {}, {}};
  const Favorite& s = *saved;
  const auto binding = pin_key(request, s, journal, key);
  if (binding && binding->empty()) return {Outcome::key_probe, {}, {}};
  if (!binding) {
    a.outcome = Outcome::failed;
    a.failure = fav_error("pin_target");
  } else {
    const std::string host = known_host_key(s);
    auto pin = hooks.key_file ? unprotect_pin(*hooks.key_file, host, s.pin_store)
                              : unprotect_pin(host, s.pin_store);
    if (!pin) {
      a.outcome = Outcome::failed;
      a.failure = fav_error("pin_unreadable");
    } else {
      a.filled = request;
      a.filled.pin = zv::control::SecretText(zv::control::view_of(*pin));
      zv::control::wipe_string(*pin);
      a.filled.fingerprint = *binding;
      a.outcome = Outcome::filled;
    }
  }
  if (hooks.before_confirm) hooks.before_confirm(attempt);
  if (!reload_settings(state) || find_favorite(state, key) != s) return {};  // overtaken
  return a;
}

// The request to launch, and whether the viewer is to learn the host's key only.
struct WithPin {
  ConnectRequest request;
  bool key_probe = false;
};

// The PIN of the request: the typed one, or the favourite's saved one read under its lock; none
// yet while the saved PIN waits for a key that nothing gives.
std::expected<WithPin, UiMessage> with_saved_pin(AppState& state, const KnownHosts& journal,
                                                 std::string_view key,
                                                 const ConnectRequest& request,
                                                 const ConnectHooks& hooks) {
  if (!trimmed(request.pin.view()).empty()) return WithPin{request};
  std::lock_guard lock(state.favorite_lock());
  const bool noted_pin = has_saved_pin(find_favorite(state, key));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Attempt a = read_saved_pin(state, journal, key, request, noted_pin, hooks, attempt);
    switch (a.outcome) {
      case Attempt::Outcome::no_saved_pin:
        return WithPin{request};
      case Attempt::Outcome::key_probe:
        return WithPin{request, true};
      case Attempt::Outcome::filled:
        return WithPin{std::move(a.filled)};
      case Attempt::Outcome::failed:
        return std::unexpected(std::move(*a.failure));
      case Attempt::Outcome::overtaken:
        break;
    }
  }
  return std::unexpected(fav_error("pin_unreadable"));
}

// Whether the request as it will launch still agrees with the plan.
bool agrees_with_plan(const KnownHosts& journal, std::string_view key, const ConnectPlan& plan,
                      const ConnectRequest& launched) {
  const ReplaceQuestion& q = plan.question;
  if (const auto pair = changed_fingerprint(journal, key, launched.fingerprint)) {
    return plan.kind == Kind::replace_confirmed && same_fingerprint(pair->first, q.expected) &&
           same_fingerprint(pair->second, q.observed);
  }
  const bool new_host = is_new_host(journal, key, launched.fingerprint);
  switch (plan.kind) {
    case Kind::go:
      return !new_host;
    case Kind::new_host_confirmed:
      return new_host && same_fingerprint(launched.fingerprint, q.observed);
    case Kind::replace_confirmed:
    case Kind::ask:
      return false;
  }
  return false;
}

}  // namespace
}  // namespace connect_steps

namespace steps = connect_steps;

std::string request_host_key(const ConnectRequest& request) {
  return target_host_key(request.mode, request.address, request.id);
}

std::expected<ConnectPlan, i18n::UiMessage> plan_connect(
    const AppState& state, const KnownHosts& journal, const ConnectRequest& request,
    const std::optional<ReplaceQuestion>& answer) {
  if (auto marked = check_fingerprint_change(state, request.mode, request.address, request.id);
      !marked)
    return std::unexpected(std::move(marked.error()));
  const std::string key = request_host_key(request);
  const auto favorite = steps::favorite_with_pin(state, key);

  std::string observed = steps::trimmed(request.fingerprint);
  bool from_favorite = false;
  if (favorite && steps::trimmed(request.pin.view()).empty()) {
    auto binding = steps::pin_key(request, *favorite, journal, key);
    if (!binding) return std::unexpected(steps::fav_error("pin_target"));
    // An empty key: the saved PIN waits for one, and nothing is checked before the viewer says it.
    if (!binding->empty()) {
      from_favorite = observed.empty();
      observed = std::move(*binding);
    }
  }

  if (auto pair = changed_fingerprint(journal, key, observed)) {
    auto& [stored, given] = *pair;
    // A PIN that waits for a key is bound to none, so no change of key takes it away.
    const bool drops_pin = favorite && !pin_waits_for_key(*favorite) &&
                           !same_fingerprint(favorite->fingerprint, given);
    ReplaceQuestion q{std::move(stored), std::move(given), from_favorite, drops_pin, false};
    const bool confirmed =
        answer && !answer->new_host && same_fingerprint(answer->expected, q.expected) &&
        same_fingerprint(answer->observed, q.observed) && answer->drops_pin == q.drops_pin;
    return ConnectPlan{confirmed ? ConnectPlan::Kind::replace_confirmed : ConnectPlan::Kind::ask,
                       std::move(q)};
  }
  if (is_new_host(journal, key, observed)) {
    ReplaceQuestion q{"", observed, from_favorite, false, true};
    const bool confirmed = answer && answer->new_host &&
                           same_fingerprint(answer->observed, observed) && !answer->drops_pin;
    return ConnectPlan{confirmed ? ConnectPlan::Kind::new_host_confirmed : ConnectPlan::Kind::ask,
                       std::move(q)};
  }
  return ConnectPlan{};
}

ConnectPreparation prepare_connect(AppState& state, ConnectJob job) {
  auto plan = plan_connect(state, job.journal, job.request, job.answer);
  if (!plan) return std::move(plan.error());
  if (plan->kind == ConnectPlan::Kind::ask) return ConnectAsk{std::move(plan->question)};
  const std::string key = request_host_key(job.request);

  std::optional<std::string> replaced;
  if (plan->kind == ConnectPlan::Kind::replace_confirmed) {
    if (auto failed = steps::move_favorite(state, key, plan->question)) return std::move(*failed);
    replaced = plan->question.expected;
  }
  auto launched = steps::with_saved_pin(state, job.journal, key, job.request, job.hooks);
  if (!launched) return std::move(launched.error());
  if (!steps::agrees_with_plan(job.journal, key, *plan, launched->request))
    return steps::fav_error("changed");
  return ConnectLaunch{std::move(launched->request), std::move(replaced), launched->key_probe};
}

std::optional<i18n::UiMessage> fill_waiting_pin(AppState& state, ConnectRequest& request,
                                                const ConnectHooks& hooks) {
  if (!steps::trimmed(request.pin.view()).empty()) return std::nullopt;
  const std::string key = request_host_key(request);
  std::lock_guard lock(state.favorite_lock());
  if (!reload_settings(state))
    return steps::has_saved_pin(find_favorite(state, key))
               ? std::optional(steps::fav_error("settings_read"))
               : std::nullopt;
  const auto saved = find_favorite(state, key);
  if (!saved || !pin_waits_for_key(*saved) ||
      !pin_target_matches(request.mode, request.server, *saved))
    return std::nullopt;
  const std::string host = known_host_key(*saved);
  auto pin = hooks.key_file ? unprotect_pin(*hooks.key_file, host, saved->pin_store)
                            : unprotect_pin(host, saved->pin_store);
  if (!pin) return steps::fav_error("pin_unreadable");
  request.pin = zv::control::SecretText(zv::control::view_of(*pin));
  zv::control::wipe_string(*pin);
  return std::nullopt;
}

void bind_waiting_pin(AppState& state, const KnownHosts& journal, std::string_view key) {
  const auto fingerprint = known_fingerprint(journal, key);
  if (!fingerprint) return;
  std::lock_guard lock(state.favorite_lock());
  if (!reload_settings(state)) return;
  const auto found = find_favorite(state, key);
  if (!found || !pin_waits_for_key(*found)) return;
  Favorite bound = *found;
  bound.fingerprint = *fingerprint;
  if (settings_put_favorite(state, *found, bound) == PutFavoriteOutcome::Replaced)
    ZV_INFO(steps::kTarget, "сохранённый PIN привязан к новому ключу хоста",
            zv::app::log::text("key", key));
}

}  // namespace corvane::settings
