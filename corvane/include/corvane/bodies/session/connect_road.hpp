#pragma once
// The road from the user's "connect" to a started viewer. Before any PIN leaves the
// application, the key the launch would pin is compared with the viewer's journal and a
// favourite's saved PIN is read back (settings/connect_check.hpp); then the viewer starts, or
// the request is held in the session as a question about the host key until the user answers.
//
//   ConnectRoad road{state, sink};
//   auto status = co_await connect_task(session, road, std::move(request), std::nullopt);
//   // status->replace: the question, when one is open
//   auto answered = answer_replace(*session, " ZV1-… ", true, sink);
//   if (answered && answered->accepted)          // the connect again, with the answer
//     co_await connect_task(session, road, std::move(answered->accepted->target),
//                           answered->accepted->question);
//
// Two questions: the replacement question, asked before a launch when the host is on record
// with another key or is new with a key recorded for no host (answered by
// `replace_fingerprint`); the trust question, opened by the session pump when the viewer exits
// because it met a host it could not pin by itself (answered by `trust_fingerprint`). An
// accepted replacement repeats the whole road with the answer; an accepted trust starts the
// viewer with that key. The application writes no key into the journal: the viewer does.
//
// The session lock is taken only to open, answer or launch, never while the settings prepare
// the request: the first launch wins, a later one fails with sess.err.busy.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/i18n/message.hpp"
#include "corvane/session/launch.hpp"
#include "corvane/session/session.hpp"
#include "corvane/session/viewer_args.hpp"
#include "corvane/settings/connect_check.hpp"
#include "corvane/settings/store.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

using session::ConnectRequest;
using session::ReplaceQuestion;
using session::SessionStatus;

// Opens the replacement question for `request` (its PIN kept for the launch after the answer),
// dropping an open trust question and any earlier replacement question, and publishes the
// status. sess.err.busy while a viewer runs (the request dropped, nothing changed).
std::expected<SessionStatus, i18n::UiMessage> hold_for_trust(session::Session& session,
                                                             ConnectRequest request,
                                                             ReplaceQuestion question,
                                                             const session::SessionEventSink& sink);

struct ReplaceAnswered {
  SessionStatus status;                             // published, without the question
  std::optional<session::PendingReplace> accepted;  // the held request, when accepted
};
// Closes the replacement question whose key is `key` with blanks around it removed (compared
// byte for byte); sess.err.no_pending_fp when none is open with that key, the question kept.
std::expected<ReplaceAnswered, i18n::UiMessage> answer_replace(
    session::Session& session, std::string_view key, bool accept,
    const session::SessionEventSink& sink);

struct TrustAnswered {
  SessionStatus status;
  std::optional<ConnectRequest> started;  // the request the viewer was started with
};
// What completes an accepted trust before the launch: the held request with the trusted key as
// its fingerprint gets the saved PIN that waited for a key (settings::fill_waiting_pin), or a
// failure that ends the answer.
using TrustedPin = std::function<std::optional<i18n::UiMessage>(ConnectRequest&)>;
// Closes the trust question as answer_replace does. Declined: the session shows that the host
// was not trusted. Accepted: the viewer starts at `where` (required then) with the key as
// "--fingerprint"; the launch's failure is the result, the question closed all the same.
std::expected<TrustAnswered, i18n::UiMessage> answer_trust(
    const std::shared_ptr<session::Session>& session,
    const std::optional<session::ViewerLocation>& where, std::string_view key, bool accept,
    const session::SessionEventSink& sink, const session::LaunchOptions& options = {},
    const TrustedPin& trusted_pin = {});

// The viewer's arguments for `prepared` (a field that fails its check refuses with its
// session.form.* key, nothing started), "--replace-fingerprint" and `replaced` (trimmed) after
// them when the user accepted a key change, then the launch with both requests. A key probe hands
// the viewer neither PIN nor key (session::LaunchPurpose).
std::expected<SessionStatus, i18n::UiMessage> launch_viewer_checked(
    const std::shared_ptr<session::Session>& session, const session::ViewerLocation& where,
    ConnectRequest prepared, ConnectRequest as_sent, const std::optional<std::string>& replaced,
    const session::SessionEventSink& sink, const session::LaunchOptions& options = {},
    session::LaunchPurpose purpose = session::LaunchPurpose::session);

// The launch after an accepted trust: `key` (trimmed) as "--fingerprint", no replacement.
std::expected<SessionStatus, i18n::UiMessage> launch_after_answer(
    const std::shared_ptr<session::Session>& session, const session::ViewerLocation& where,
    ConnectRequest trusted, std::string_view key, const session::SessionEventSink& sink,
    const session::LaunchOptions& options = {});

// What the connect road uses besides the session.
struct ConnectRoad {
  std::shared_ptr<settings::AppState> state;
  session::SessionEventSink sink;
  // Where the viewer is; empty: beside this program (session::locate_viewer).
  std::function<std::expected<session::ViewerLocation, i18n::UiMessage>()> locate;
  session::LaunchOptions launch;
  settings::ConnectHooks hooks;  // tests
};

// The journal beside app.toml (empty when its folder is not known or the file is missing or
// unreadable), the preparation on the blocking pool (a worker that ends abnormally:
// fav.err.pin_unreadable), then the question held as the request was sent, or the viewer found
// (sess.err.no_client), checked and started. `accepted`: the question the user accepted, when the
// connect repeats after the answer.
zv::runtime::Task<std::expected<SessionStatus, i18n::UiMessage>> connect_task(
    std::shared_ptr<session::Session> session, const ConnectRoad& road, ConnectRequest request,
    std::optional<ReplaceQuestion> accepted);

}  // namespace corvane
