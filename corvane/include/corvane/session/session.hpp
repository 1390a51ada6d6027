#pragma once
// The one outgoing viewer session of the application: a shared handle to one record under one
// lock, kept as managed state for the whole run. The connect road, the launch, the session
// pump, the viewer commands and the panel read and change it under that lock.
//
//   std::shared_ptr<Session> session = new_session();
//   {
//     auto rec = session->lock();                     // the lock, held while `rec` lives
//     SessionStatus s = build_session_status(*rec, std::chrono::steady_clock::now());
//     publish_session_status(*rec, sink, now);        // "session-status" only on a change
//   }
//   SessionStatus now = session_status_snapshot(*session);  // the command `session_status`
//
// Whoever holds the lock may call the event sink; nothing the sink calls takes the lock again.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/session/connect_request.hpp"
#include "corvane/session/status.hpp"
#include "zv/client_shell/model.hpp"

namespace corvane::session {

using zv::client_shell::SessionModel;

// How the last viewer of a launch ended. `code`: none when the process never started or ended
// without one; `user`: it ended after the user asked to disconnect.
struct ExitRecord {
  std::optional<std::int32_t> code;
  std::optional<ExitKind> kind;
  bool user = false;
};

// The open question whether to trust a host key that is not on record, with the request
// (PIN included) that repeats the launch.
struct PendingTrust {
  ConnectRequest target;
  std::string fingerprint;
};

// The open question whether to replace a recorded host key, with the held request.
struct PendingReplace {
  ConnectRequest target;
  ReplaceQuestion question;
};

struct ViewerProcess;  // viewer_process.hpp

struct SessionRecord {
  SessionRecord();
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;
  ~SessionRecord();

  SessionStatus last_status;              // the last one handed to the sink
  std::unique_ptr<ViewerProcess> viewer;  // the running viewer; empty when none runs
  SessionModel model;
  std::string target;  // the host's ID in ID mode, else its address, as the user gave it
  std::string key;     // the host key of the target
  ConnectMode mode = ConnectMode::address;
  std::vector<std::string> ui_text_lines;  // sent first to every viewer started
  std::optional<ConnectRequest> trust_target;
  std::optional<ConnectRequest> replace_target;
  std::optional<PendingTrust> pending_trust;
  std::optional<PendingReplace> pending_replace;
  std::optional<std::string> log_path;
  std::optional<MonoTime> quit_sent_at;  // the user's first disconnect of this viewer
  std::uint64_t generation = 0;          // one more for each launch
  std::optional<MonitorSize> client_monitor;
  std::optional<ExitRecord> exit;
  bool stream_window_shown = false;
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The record with its lock held.
  class Locked {
   public:
    SessionRecord& operator*() const noexcept { return *record_; }
    SessionRecord* operator->() const noexcept { return record_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Session;
    Locked(std::mutex& m, SessionRecord& r) : lock_(m), record_(&r) {}
    std::unique_lock<std::mutex> lock_;
    SessionRecord* record_;
  };
  Locked lock() { return Locked(mutex_, record_); }

 private:
  std::mutex mutex_;
  SessionRecord record_;
};

// The record at start-up: no viewer, the idle model, the idle status as the last published one.
std::shared_ptr<Session> new_session();

// ---- the events of a session, handed to the sink ----
struct StatusChanged {
  const SessionStatus* status;
  // The request the viewer was started with, on the first status of its launch that says it
  // connected; null on every other.
  const ConnectRequest* connected_with = nullptr;
};
struct TelemetryUpdate {
  const TelemetryView* telemetry;
};
struct FilesUpdate {
  const std::vector<FilesEvent>* files;
};
struct WindowFacts {
  const zv::client_shell::WindowEvent* window;
};
struct UiWord {
  std::string_view word;  // "panel_toggle", "activity" or "edge"
};
struct PanelRequest {
  std::uint64_t id;
  std::string_view name;
  std::string_view payload;
};
// The data it refers to belongs to the caller; the sink copies what it keeps.
using SessionSinkEvent =
    std::variant<StatusChanged, TelemetryUpdate, FilesUpdate, WindowFacts, UiWord, PanelRequest>;
// Called with the session lock held; it must not take that lock. Failures are its own.
using SessionEventSink = std::function<void(const SessionSinkEvent&)>;

// ---- the status ----
// The status of the record at `now` (the caller holds the lock).
SessionStatus build_session_status(const SessionRecord& record, MonoTime now);
// Builds the status and hands it to the sink when it differs from the last one published in
// more than its running members (in "closed" a changed text alone counts); returns it always.
SessionStatus publish_session_status(SessionRecord& record, const SessionEventSink& sink,
                                     MonoTime now);
// Builds the status and hands it to the sink whatever it is (a new question, a launch).
SessionStatus publish_session_status_forced(SessionRecord& record, const SessionEventSink& sink,
                                            MonoTime now);
// Takes the lock, builds the status at the monotonic time now, and releases it; never publishes.
SessionStatus session_status_snapshot(Session& session);

}  // namespace corvane::session
