/*
 * Takes a connect request to a started viewer, or holds it in the session while the user decides
 * about the host's key. connect_task prepares the request on the blocking pool, then either parks
 * it through hold_for_trust or starts the viewer. answer_replace and answer_trust take a parked
 * request out under the session lock, so one question can be answered once. An accepted
 * replacement goes back to the caller, who runs connect_task again with it, while an accepted
 * trust question launches from here.
 */
#include "corvane/bodies/session/connect_road.hpp"

#include <chrono>
#include <exception>

#include "corvane/settings/known_hosts.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

namespace {

namespace cs = zv::client_shell;
namespace log = zv::app::log;
using i18n::UiMessage;

constexpr std::string_view kTarget = "corvane_lib::session";

using zv::text::trimmed;

// Covers both an answer with no question open and an answer that names a different key.
UiMessage no_pending() {
  return UiMessage::key("sess.err.no_pending_fp");
}

session::MonoTime now() {
  return std::chrono::steady_clock::now();
}

// The arguments are those of `first`, the request the session keeps for a trust question.
std::expected<SessionStatus, UiMessage> launch_with(
    const std::shared_ptr<session::Session>& s, const session::ViewerLocation& where,
    std::optional<std::string_view> key, const std::optional<std::string>& replaced,
    ConnectRequest first, ConnectRequest second, const session::SessionEventSink& sink,
    const session::LaunchOptions& options, session::LaunchPurpose purpose) {
  // The arguments are built before `first` is moved into the launch below, and a request that
  // cannot be turned into arguments ends here, before any viewer starts.
  auto plan = session::viewer_args(first, key, purpose);
  if (!plan)
    return std::unexpected(
        UiMessage::key(std::string(session::viewer_arg_failure_key(plan.error()))));
  // The accepted replacement travels as a flag and a separate value without outer spaces: " ab:cd
  // " is passed as "ab:cd".
  if (replaced) {
    plan->args.emplace_back("--replace-fingerprint");
    plan->args.push_back(trimmed(*replaced));
  }
  return session::launch_viewer(s, where, std::move(*plan), std::move(first), std::move(second),
                                sink, options);
}

// The preparation as a value whatever happens on the worker: one that ends abnormally (it
// throws) gives the saved PIN up as unreadable.
settings::ConnectPreparation prepare_guarded(settings::AppState& state,
                                             settings::ConnectJob job) noexcept {
  // The function is noexcept, so an exception that got past this block would end the program.
  try {
    return settings::prepare_connect(state, std::move(job));
  } catch (...) {
    return UiMessage::key("fav.err.pin_unreadable");
  }
}

}  // namespace

std::expected<SessionStatus, UiMessage> hold_for_trust(session::Session& s, ConnectRequest request,
                                                       ReplaceQuestion question,
                                                       const session::SessionEventSink& sink) {
  auto rec = s.lock();
  // With a viewer present the request is not held and goes away with this call. The lock stays
  // held from this check to the publishing, so no viewer can slip in between.
  if (rec->viewer) return std::unexpected(UiMessage::key("sess.err.busy"));
  ZV_WARN(kTarget,
          "отпечаток запуска не совпадает с known_hosts или хоста нет в журнале — ждём ответа",
          log::text("key", settings::request_host_key(request)),
          log::text("recorded", question.expected), log::text("given", question.observed),
          log::field("new_host", question.new_host));
  // One question is open at a time: an older trust question is dropped, and an older replacement
  // is overwritten below. A late answer to a dropped one gets the no-pending message.
  rec->pending_trust.reset();
  rec->pending_replace = session::PendingReplace{std::move(request), std::move(question)};
  return session::publish_session_status_forced(*rec, sink, now());
}

std::expected<ReplaceAnswered, UiMessage> answer_replace(session::Session& s, std::string_view key,
                                                         bool accept,
                                                         const session::SessionEventSink& sink) {
  auto rec = s.lock();
  // Only the incoming key is trimmed, so the observed one has to be held without outer spaces to
  // match. A mismatch leaves the question open for the right answer.
  if (!rec->pending_replace || trimmed(key) != rec->pending_replace->question.observed)
    return std::unexpected(no_pending());
  session::PendingReplace taken = std::move(*rec->pending_replace);
  // Cleared before publishing, so the status sent out no longer carries the question and a
  // repeated answer finds nothing.
  rec->pending_replace.reset();
  ZV_INFO(kTarget, "ответ на замену отпечатка",
          log::text("key", settings::request_host_key(taken.target)),
          log::text("recorded", taken.question.expected),
          log::text("given", taken.question.observed), log::field("accept", accept));
  ReplaceAnswered out{session::publish_session_status_forced(*rec, sink, now()), std::nullopt};
  rec.unlock();
  // The request leaves only on acceptance; the caller passes its target and question to
  // connect_task, which then prepares with the answer known.
  if (accept) out.accepted = std::move(taken);
  return out;  // declined: the held request goes here, its PIN zeroed
}

// An accepted answer needs `where`. The question is already taken when that is checked, so a
// caller should find the viewer first and keep the question open if that fails, as the
// trust_fingerprint command does.
std::expected<TrustAnswered, UiMessage> answer_trust(
    const std::shared_ptr<session::Session>& s, const std::optional<session::ViewerLocation>& where,
    std::string_view key, bool accept, const session::SessionEventSink& sink,
    const session::LaunchOptions& options, const TrustedPin& trusted_pin) {
  auto rec = s->lock();
  if (!rec->pending_trust || trimmed(key) != rec->pending_trust->fingerprint)
    return std::unexpected(no_pending());
  session::PendingTrust taken = std::move(*rec->pending_trust);
  rec->pending_trust.reset();
  // Declining needs no viewer: the model is marked and published under the same lock that took the
  // question.
  if (!accept) {
    cs::mark_host_not_trusted(rec->model);
    TrustAnswered out{session::publish_session_status(*rec, sink, now()), std::nullopt};
    return out;  // the held request goes with `taken`, its PIN zeroed
  }
  // Launching takes the session lock itself, so it must be free by then.
  rec.unlock();
  if (!where) return std::unexpected(UiMessage::key("sess.err.no_client"));
  // The key goes into the request before the PIN hook runs, because the hook gets only the request
  // and may depend on its key.
  taken.target.fingerprint = taken.fingerprint;
  if (trusted_pin) {
    // A message from the hook stops the launch; an empty result lets it go on, with whatever the
    // hook put into the request.
    if (auto failed = trusted_pin(taken.target)) return std::unexpected(std::move(*failed));
  }
  // Copied after the hook and before the move, so the caller receives the request exactly as it
  // was launched.
  ConnectRequest started = taken.target;
  auto status =
      launch_after_answer(s, *where, std::move(taken.target), taken.fingerprint, sink, options);
  if (!status) return std::unexpected(std::move(status.error()));
  return TrustAnswered{std::move(*status), std::move(started)};
}

// No key is passed separately here: the arguments come from the prepared request alone, and the
// session receives the request as sent beside it.
std::expected<SessionStatus, UiMessage> launch_viewer_checked(
    const std::shared_ptr<session::Session>& s, const session::ViewerLocation& where,
    ConnectRequest prepared, ConnectRequest as_sent, const std::optional<std::string>& replaced,
    const session::SessionEventSink& sink, const session::LaunchOptions& options,
    session::LaunchPurpose purpose) {
  return launch_with(s, where, std::nullopt, replaced, std::move(prepared), std::move(as_sent),
                     sink, options, purpose);
}

std::expected<SessionStatus, UiMessage> launch_after_answer(
    const std::shared_ptr<session::Session>& s, const session::ViewerLocation& where,
    ConnectRequest trusted, std::string_view key, const session::SessionEventSink& sink,
    const session::LaunchOptions& options) {
  const std::string pinned = trimmed(key);
  // The copy has to be made before `trusted` is moved; after an answer both requests are the same.
  ConnectRequest copy = trusted;
  return launch_with(s, where, pinned, std::nullopt, std::move(trusted), std::move(copy), sink,
                     options, session::LaunchPurpose::session);
}

// `road` is held by reference across the suspensions, so it must outlive the task, and its `state`
// must not be null. attach_session attaches the connect commands only when settings exist.
zv::runtime::Task<std::expected<SessionStatus, UiMessage>> connect_task(
    std::shared_ptr<session::Session> s, const ConnectRoad& road, ConnectRequest request,
    std::optional<ReplaceQuestion> accepted) {
  settings::ConnectJob job;
  // Copied, not moved: the request as sent is needed again below, either to be held or to go along
  // with the launch.
  job.request = request;
  job.answer = std::move(accepted);
  job.hooks = road.hooks;
  // The journal and the preparation read files and may open a saved PIN: the blocking pool.
  settings::ConnectPreparation prepared =
      co_await zv::runtime::run_blocking([&state = *road.state, &job]() {
        // Without a path the job keeps its default journal and the preparation still runs.
        if (const auto path = settings::known_hosts_path(state))
          job.journal = settings::parse_known_hosts(*path);
        return prepare_guarded(state, std::move(job));
      });

  // The preparation ends in one of three ways: a message that stops here, a question for the user,
  // or a request ready to launch.
  if (auto* failed = std::get_if<UiMessage>(&prepared)) co_return std::unexpected(*failed);
  // The rest takes the session lock, reads the viewer settings, opens the log and starts the
  // viewer: on the blocking pool too, the command tasks' strand is never held up.
  co_return co_await zv::runtime::run_blocking([&]() -> std::expected<SessionStatus, UiMessage> {
    // The request is held as it was sent, not as prepared, because an accepted replacement goes
    // through the whole preparation again.
    if (auto* ask = std::get_if<settings::ConnectAsk>(&prepared))
      return hold_for_trust(*s, std::move(request), std::move(ask->question), road.sink);
    auto& go = std::get<settings::ConnectLaunch>(prepared);
    // The viewer is looked for only when a launch is due, so a question about the key can be asked
    // even where no viewer is found.
    const auto where = road.locate ? road.locate() : session::locate_viewer();
    if (!where) return std::unexpected(where.error());
    // The host becomes a recent one when the session connects (the application's sink), not
    // when its viewer starts.
    return launch_viewer_checked(
        s, *where, std::move(go.request), std::move(request), go.replaced, road.sink, road.launch,
        go.key_probe ? session::LaunchPurpose::key_probe : session::LaunchPurpose::session);
  });
}

}  // namespace corvane
