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

std::string trimmed(std::string_view s) {
  return std::string(zv::text::trim_unicode_space(s));
}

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
  enum class Outcome : std::uint8_t { no_saved_pin, filled, failed, overtaken };
  Outcome outcome = Outcome::overtaken;
  ConnectRequest filled;
  std::optional<UiMessage> failure;
};

Attempt read_saved_pin(AppState& state, std::string_view key, const ConnectRequest& request,
                       bool noted_pin, const ConnectHooks& hooks, int attempt) {
  using Outcome = Attempt::Outcome;
  Attempt a;
  if (!reload_settings(state)) {
    if (!noted_pin) return {Outcome::no_saved_pin, {}, {}};
    return {Outcome::failed, {}, fav_error("settings_read")};
  }
  const auto saved = find_favorite(state, key);
  if (!has_saved_pin(saved)) return {Outcome::no_saved_pin, {}, {}};
  const Favorite& s = *saved;
  if (const auto binding = binding_of(request, s); !binding) {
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

// The PIN of the request: the typed one, or the favourite's saved one read under its lock.
std::expected<ConnectRequest, UiMessage> with_saved_pin(AppState& state, std::string_view key,
                                                        const ConnectRequest& request,
                                                        const ConnectHooks& hooks) {
  if (!trimmed(request.pin.view()).empty()) return request;
  std::lock_guard lock(state.favorite_lock());
  const bool noted_pin = has_saved_pin(find_favorite(state, key));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Attempt a = read_saved_pin(state, key, request, noted_pin, hooks, attempt);
    switch (a.outcome) {
      case Attempt::Outcome::no_saved_pin:
        return request;
      case Attempt::Outcome::filled:
        return std::move(a.filled);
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
    auto binding = steps::binding_of(request, *favorite);
    if (!binding) return std::unexpected(steps::fav_error("pin_target"));
    from_favorite = observed.empty();
    observed = std::move(*binding);
  }

  if (auto pair = changed_fingerprint(journal, key, observed)) {
    auto& [stored, given] = *pair;
    const bool drops_pin = favorite && !same_fingerprint(favorite->fingerprint, given);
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
  auto launched = steps::with_saved_pin(state, key, job.request, job.hooks);
  if (!launched) return std::move(launched.error());
  if (!steps::agrees_with_plan(job.journal, key, *plan, *launched))
    return steps::fav_error("changed");
  return ConnectLaunch{std::move(*launched), std::move(replaced)};
}

}  // namespace corvane::settings
