#pragma once
// The host as the pages see it: whether a control connection is up and at which level, the
// host's last status kept current by its events, the notes about files its viewers sent, and
// why the connection is down. The control client keeps the service's one shared `View`; the
// app-mode host keeps one of the same shape for its child.
//
//   View v;                                   // not connected, nothing known
//   apply_event_to_view(v, reply);            // true when a rule ran
//   std::string json = view_json(v);          // the payload of "host-status"
//
// JSON: {"connected", "level" ("t0"/"t1"/"t2"/null), "status" (the Status record as the
// protocol writes it, or null), "files" ([{"session","name","items","files","bytes"}]),
// "error" (a message or null)}, in that order; the generation is never written.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/i18n/message.hpp"
#include "zv/control/access_level.hpp"
#include "zv/control/reply.hpp"

namespace corvane::control {

namespace ctl = zv::control;
using i18n::UiMessage;

// Files one viewer session sent, as the last FilesReceived of that session says.
struct FilesNote {
  std::uint64_t session = 0;
  std::string name;
  std::uint32_t items = 0;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FilesNote&) const = default;
};

struct View {
  bool connected = false;
  std::optional<ctl::AccessLevel> level;  // none while not connected
  std::optional<ctl::StatusReport> status;
  std::vector<FilesNote> files;    // at most one per viewer session
  std::optional<UiMessage> error;  // why the connection is down; none while connected
  std::uint64_t generation = 0;    // the connection it describes: 1, 2, …; 0 while down
  bool operator==(const View&) const = default;
};

// A deep copy of a status record.
ctl::StatusReport clone_host_status(const ctl::StatusReport& status);

// Applies one reply or event; true when one of the rules ran (values are not compared).
// Nothing applies before the first Status; at level t0 a change leaves no clients and no notes.
bool apply_event_to_view(View& view, ctl::Reply reply);

std::string view_json(const View& view);

// The callbacks of the control client: every published view, and every reply it handles as an
// event (before it is applied). Both are called with no lock held and must not block.
struct ControlCallbacks {
  std::function<void(View)> on_view;
  std::function<void(const ctl::Reply&)> on_event;  // may be empty
};

// The one shared view of the service: its lock is held only to copy or to replace it.
class SharedView {
 public:
  View snapshot() const;
  void replace(const View& view);
  // What a request checks before it is queued: connected, with a status, and its generation.
  struct Peek {
    bool connected = false;
    bool has_status = false;
    std::uint64_t generation = 0;
  };
  Peek peek() const;

 private:
  mutable std::mutex mutex_;
  View view_;
};

// Calls on_event, then applies the reply to a copy and publishes the copy when it changed.
void handle_control_event(SharedView& shared, const ControlCallbacks& callbacks, ctl::Reply reply);
// Makes `view` current, then hands it to on_view with no lock held.
void publish_view(SharedView& shared, const ControlCallbacks& callbacks, View view);
View snapshot_host_view(const SharedView& shared);

}  // namespace corvane::control
