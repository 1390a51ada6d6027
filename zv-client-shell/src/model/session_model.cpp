// The session model's resets and how each decoded line changes it.
#include <algorithm>
#include <charconv>

#include "model/messages.hpp"
#include "zv/client_shell/model.hpp"
#include "zv/text/utf8.hpp"

namespace zv::client_shell {

namespace {

// These three states let apply_files drop a job once its list is too long; a job in any other
// state, paused included, is kept.
bool finished(ViewerFileState s) {
  return s == ViewerFileState::Done || s == ViewerFileState::Failed ||
         s == ViewerFileState::Cancelled;
}

// An ACK's volume: an optional "+" and digits, 0 to 255.
std::optional<std::uint8_t> volume_detail(std::string_view s) {
  // Only one plus is taken off: "+5" reads as 5, while "++5" and a lone "+" fail the check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit string too long for unsigned fails through ec, and 256 fails the bound; without the
  // bound the cast would wrap 256 to 0.
  if (ec != std::errc() || end != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// An empty optional equals neither word, so it gives none as well; apply_ack then keeps the value
// it had.
std::optional<bool> on_off(const std::optional<std::string>& s) {
  if (s == "on") return true;
  if (s == "off") return false;
  return std::nullopt;
}

// Connecting and Closed change nothing here: the phase returns to Idle through viewer_exit_message
// or a reset, not through a status line.
void apply_status(SessionModel& m, ViewerLinkState s, MonoTime now) {
  switch (s) {
    case ViewerLinkState::Connecting:
    case ViewerLinkState::Closed:
      break;
    case ViewerLinkState::Relay:
      m.path = NetworkPath::Relay;
      m.stalled_since.reset();
      break;
    case ViewerLinkState::Direct:
      m.path = NetworkPath::Direct;
      m.stalled_since.reset();
      break;
    case ViewerLinkState::Connected:
      m.stalled_since.reset();
      // Only the first Connected sets the start time. One that follows a stall just ends the
      // stall, so the elapsed time runs on, and one that arrives while Closing does not reopen the
      // session.
      if (m.phase == SessionPhase::Connecting) {
        m.phase = SessionPhase::Connected;
        m.connected_at = now;
      }
      break;
    case ViewerLinkState::Stalled:
      // Repeated Stalled lines keep the first time, so the shown duration covers the whole outage.
      if ((m.phase == SessionPhase::Connecting || m.phase == SessionPhase::Connected) &&
          !m.stalled_since)
        m.stalled_since = now;
      break;
  }
}

void apply_displays(SessionModel& m, const DisplaysEvent& e) {
  bool accept = false;
  // With generation 5 held, a list of generation 4 or of none is dropped, and 5 or 6 replaces it.
  // A held list without a generation gives way to any new one.
  if (!m.displays)
    accept = true;
  else if (!e.generation)
    accept = !m.displays->generation;
  else
    accept = !m.displays->generation || *e.generation >= *m.displays->generation;
  if (accept) m.displays = e;
}

void apply_display(SessionModel& m, const DisplayEvent& e) {
  // Failed and repeated answers count too, so an answer equal to the last one still changes the
  // model.
  ++m.display_seq;
  if (e.result == "ok") {
    // The display in use is the last one switched to, or else the one the list names as captured.
    // With captured 1, an answer for 1 keeps the size and rate and an answer for 2 clears them;
    // when neither source is known they are cleared too.
    std::optional<std::uint32_t> before = m.current_display;
    if (!before && m.displays) before = m.displays->captured;
    if (e.display_id && (!before || *before != *e.display_id) && m.resolution_answer) {
      // Another display: the resolution answer's size and rate were the other one's.
      m.resolution_answer->width.reset();
      m.resolution_answer->height.reset();
      m.resolution_answer->refresh_hz.reset();
    }
    m.current_display = e.display_id;
  }
  m.display_answer = DisplayAnswer{e.result, e.request_id, e.display_id};
}

void apply_files(SessionModel& m, const FilesEvent& e) {
  const auto same = std::find_if(m.file_jobs.begin(), m.file_jobs.end(),
                                 [&](const FilesEvent& j) { return j.job == e.job; });
  // A known job is replaced in place, so the list stays in order of first appearance and the
  // search below meets the oldest finished job first.
  if (same != m.file_jobs.end()) {
    *same = e;
    return;
  }
  m.file_jobs.push_back(e);
  if (m.file_jobs.size() <= kFileJobsKept) return;
  // At most one finished job goes per append; with none finished the list grows.
  const auto done = std::find_if(m.file_jobs.begin(), m.file_jobs.end(),
                                 [](const FilesEvent& j) { return finished(j.state); });
  // The new job itself goes if it arrived finished and no earlier one is.
  if (done != m.file_jobs.end()) m.file_jobs.erase(done);
}

void apply_ack(SessionModel& m, const AckEvent& e) {
  if (e.command == "scale" && e.detail) {
    m.scale = e.detail;
  } else if (e.command == "audio") {
    if (const auto v = on_off(e.detail)) m.audio = v;
  } else if (e.command == "volume" && e.detail) {
    // Values from 101 to 255 are lowered to 100, so "+150" stores 100, but 300 is unreadable and
    // leaves the volume as it was.
    if (const auto v = volume_detail(*e.detail)) m.volume = std::min<std::uint8_t>(*v, 100);
  } else if (e.command == "overlay") {
    if (const auto v = on_off(e.detail)) m.overlay = v;
  }
}

// The visitor that apply runs for tagged events. The template at the end catches every type
// without its own overload, so a new event type compiles without an error and has no effect until
// an overload is added.
struct Apply {
  SessionModel& m;
  MonoTime now;
  void operator()(const FingerprintChangedEvent& e) const {
    m.fingerprint_changed = std::pair{e.expected, e.observed};
  }
  void operator()(const SessionInfoEvent& e) const {
    // A session line without a scale or volume keeps the value known so far, although session_info
    // is replaced as a whole.
    if (e.scale) m.scale = e.scale;
    if (e.volume) m.volume = e.volume;
    m.session_info = e;
  }
  void operator()(const ResolutionEvent& e) const {
    m.resolution_answer = e;
    ++m.resolution_seq;
  }
  void operator()(const DisplaysEvent& e) const { apply_displays(m, e); }
  void operator()(const DisplayEvent& e) const { apply_display(m, e); }
  void operator()(const TelemetryEvent& e) const {
    if (m.phase == SessionPhase::Connected) m.telemetry = e;
  }
  void operator()(const PointerEvent& e) const {
    m.pointer = e.relative ? PointerMode::Relative : PointerMode::Absolute;
  }
  void operator()(const FilesEvent& e) const { apply_files(m, e); }
  void operator()(const ClipFilesEvent& e) const { m.clip_files = e; }
  void operator()(const AckEvent& e) const { apply_ack(m, e); }
  void operator()(const NakEvent& e) const {
    // A refusal without a command differs from "display" and is skipped as well. A display refusal
    // leaves current_display and the resolution answer alone, since nothing was switched.
    if (e.cmd != "display") return;
    ++m.display_seq;
    m.display_answer =
        DisplayAnswer{e.reason == "busy" ? "busy" : "refused", std::nullopt, std::nullopt};
  }
  // The rest changes nothing here (the pump acts on them), and the untagged facts are
  // handled before.
  template <class T>
  void operator()(const T&) const {}
};

}  // namespace

SessionModel reset_idle() {
  SessionModel m;
  m.message = messages::idle();
  return m;
}

// The old model is not read, so its recent lines, contract and fingerprints do not reach the new
// session.
SessionModel start_connecting(SessionModel, bool by_id) {
  SessionModel m;
  m.phase = SessionPhase::Connecting;
  m.by_id = by_id;
  m.message = messages::connecting();
  return m;
}

SessionModel spawn_failed(SessionModel, std::string_view error) {
  SessionModel m;
  m.message = messages::spawn_failed(error);
  return m;
}

void apply(SessionModel& m, const ViewerEvent& event, MonoTime now) {
  // Read before the flag is set, because the contract test below asks about earlier lines.
  // Unrecognized events count as lines too.
  const bool seen_before = m.line_seen;
  m.line_seen = true;
  if (const auto* s = std::get_if<StatusEvent>(&event)) return apply_status(m, s->state, now);
  if (const auto* f = std::get_if<FingerprintEvent>(&event)) {
    m.fingerprint = f->fingerprint;
    return;
  }
  if (const auto* c = std::get_if<ContractEvent>(&event)) {
    // Only as the first line after a reset, and only for a viewer that runs.
    if (!seen_before && m.phase != SessionPhase::Idle) m.contract = c->version;
    return;
  }
  // Status and fingerprint lines work without a contract; events from tagged lines need version 2
  // or later and a session that is not idle.
  if (!m.contract || *m.contract < 2 || m.phase == SessionPhase::Idle) return;
  std::visit(Apply{m, now}, event);
}

void push_recent_line(SessionModel& m, std::string_view line) {
  const std::string_view t = text::trim_unicode_space(line);
  if (t.empty()) return;
  // Makes room for exactly one more line: were the limit 5 and 5 lines held, 5 - 5 + 1 = 1 line
  // goes from the front.
  if (m.recent_lines.size() >= kRecentLines)
    m.recent_lines.erase(m.recent_lines.begin(),
                         m.recent_lines.begin() +
                             static_cast<std::ptrdiff_t>(m.recent_lines.size() - kRecentLines + 1));
  m.recent_lines.emplace_back(t);
}

void begin_closing(SessionModel& m) {
  // A second disconnect leaves the first one's record as it was: the session is closing
  // already, and a disconnect while connecting stays one.
  if (m.phase == SessionPhase::Idle || m.phase == SessionPhase::Closing) return;
  // This must come before the phase is overwritten; viewer_exit_message uses it to choose between
  // a cancelled connection and a normal disconnect.
  m.quit_while_connecting = m.phase == SessionPhase::Connecting;
  m.quit_requested = true;
  m.phase = SessionPhase::Closing;
  m.message = messages::closing();
}

void mark_host_not_trusted(SessionModel& m) {
  m.message = messages::host_not_trusted();
}

}  // namespace zv::client_shell
