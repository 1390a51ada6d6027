/*
 * Runs one viewer session from the contract line to the exit status. run() finds the host by ID or
 * address, opens the window, hangs hooks on a probe session and blocks in it until it ends, then
 * picks the exit code. Meanwhile one thread turns standard-input lines into commands, one watches
 * for stalls and reports telemetry, and one may play a script or a panel's calls. They meet in the
 * state under mu_, and what happens comes out as tagged lines. The session's control is borrowed:
 * it may be used from activation until the closing hook, which waits for calls still under way.
 */
#include "zv/standin/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "zv/base/clock.hpp"
#include "zv/probe/viewer.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/session/pin_responder.hpp"
#include "zv/standin/commands.hpp"
#include "zv/standin/exit_reason.hpp"
#include "zv/standin/journal.hpp"
#include "zv/standin/lines.hpp"
#include "zv/standin/lookup.hpp"
#include "zv/standin/settings.hpp"
#include "zv/standin/viewer_window.hpp"
#include "zv/text/utf8.hpp"

namespace zv::standin {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Feature bits the stand-in's reports and commands look at.
constexpr std::uint64_t kFeatureClipboard = std::uint64_t{1} << 16;
// Without this bit SESSION carries files "off" and send_files is answered with NAK unsupported.
constexpr std::uint64_t kFeatureFiles = std::uint64_t{1} << 18;
constexpr std::uint64_t kFeatureAudio = std::uint64_t{1} << 19;
constexpr std::uint64_t kFeatureMultiDisplay = std::uint64_t{1} << 23;
constexpr std::uint64_t kFeatureStreamResolution = std::uint64_t{1} << 51;

// No video for this long while connected is a stall.
constexpr auto kStallAfter = 1s;
// Bounds the wait for the rendezvous server's answer, which run() makes before there is any
// session.
constexpr auto kLookupLimit = 5s;
// How long play() waits for the answer to one panel call before it notes the silence in the record
// and sends the next.
constexpr auto kPanelAnswerLimit = 5s;
// A job's progress is reported at most this often (its state changes always).
constexpr auto kFilesGap = 250ms;

// The PIN responder behind a floor of the challenge's costs: a host that asks for less is
// sent no proof (a cheap proof would let an eavesdropper try every PIN offline).
class GuardedPin final : public session::Authenticator {
 public:
  // Keeps a reference to `weak`, so the flag must outlive this object; run() reads it after the
  // session to choose the exit status.
  GuardedPin(std::string_view pin, std::atomic<bool>& weak) : inner_(pin), weak_(weak) {}
  proto::AuthChallenge challenge(const session::PinProofBinding& b) override {
    return inner_.challenge(b);
  }
  proto::AuthResponse respond(const proto::AuthChallenge& c,
                              const session::PinProofBinding& b) override {
    // The floor concerns a challenge that offers the PIN method; one without it goes straight to
    // the inner responder.
    const bool pin_asked =
        std::find(c.methods.begin(), c.methods.end(), session::METHOD_PIN) != c.methods.end();
    // Either cost below its floor is enough: 19456 KiB with 2 passes is answered, 65536 KiB with 1
    // pass is not.
    if (pin_asked && (c.argon2_m_kib < kMinPinMemoryKib || c.argon2_t < kMinPinPasses)) {
      weak_.store(true);
      // The answer still names the PIN method but has no proof filled in, and the inner responder,
      // which holds the PIN, is not asked.
      proto::AuthResponse r;
      r.method = session::METHOD_PIN;
      return r;
    }
    return inner_.respond(c, b);
  }
  session::VerifyResult verify(const proto::AuthChallenge& s, const proto::AuthResponse& r,
                               const session::PinProofBinding& b) override {
    return inner_.verify(s, r, b);
  }

 private:
  session::PinResponder inner_;
  std::atomic<bool>& weak_;
};

// The file name a job is shown by: the first path's last part.
std::string job_name(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::filesystem::path p(paths.front());
  std::string name = p.filename().string();
  // A path with a slash at its end has an empty last part: for "/home/u/docs/" the parent path is
  // "/home/u/docs", which gives "docs". For "/" the name stays empty.
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

// Holds the state of one run. Its methods are entered from the thread in run(), the session's
// hooks, the window's callbacks and the three threads below, so shared fields are reached under
// mu_, and calls into the session are made with mu_ released.
class Client {
 public:
  Client(const ClientArgs& args, const Knobs& knobs, const ClientPlaces& places,
         std::optional<std::string> pin, Record& record, const ClientOutput& output)
      : args_(args),
        knobs_(knobs),
        places_(places),
        pin_(std::move(pin)),
        record_(record),
        output_(output),
        settings_file_(places.settings) {}

  int run();

 private:
  // ---- output ----
  void out(std::string_view line) { output_.out(line); }
  void err(std::string_view line) { output_.err(line); }
  // Prints a status word unless it is the current one, so callers may report a state repeatedly.
  // It locks mu_ itself and must be called without it.
  void status(std::string_view word) {
    {
      std::lock_guard lock(mu_);
      if (status_ == word) return;
      status_ = std::string(word);
    }
    out(fmt::format("STATUS={}", word));
  }
  void ack(std::string_view command, std::optional<std::string> value = std::nullopt) {
    out(value ? fmt::format("ACK {} value={}", command, *value) : fmt::format("ACK {}", command));
  }
  void nak(std::string_view reason, std::string_view command) {
    out(command.empty() ? fmt::format("NAK reason={}", reason)
                        : fmt::format("NAK reason={} cmd={}", reason, command));
  }
  // The error line goes out before STATUS=closed; an empty one is left out, for the cases where
  // the error has been printed already.
  int finish(int code, std::string_view error_line = {}) {
    if (!error_line.empty()) err(error_line);
    status("closed");
    return code;
  }

  // ---- the session's hooks ----
  bool on_host_key(const transport::SpkiFingerprint& presented);
  void on_activated(probe::SessionControl& control, const probe::ActiveFacts& facts);
  void on_control(const proto::ControlMessage& m);
  void on_picture(const probe::Picture& p, const probe::DecodedFrame& f);
  void on_closing();

  // ---- commands ----
  void read_stdin(std::stop_token stop);
  void take_line(std::string_view line, bool script);
  void handle(const Command& c, bool script);
  void handle_session_command(const Command& c, probe::SessionControl& control);
  void start_job(std::vector<std::string> paths, std::string source);
  void job_update(const probe::SendJobUpdate& u);
  void quit();

  // ---- reports ----
  SessionFacts facts_locked() const;
  void report_session();
  // DISPLAYS of a list unless the same line went out last.
  void report_displays(const proto::DisplayList& list);
  void tick(std::stop_token stop);
  void play(std::stop_token stop);
  bool wait_panel_reply(std::uint64_t id, std::stop_token stop);

  // A setting of the viewer's own: kept, acknowledged, and reported when the session's facts
  // change with it.
  template <class T>
  void set_setting(std::optional<T>& field, T value, std::string_view command, std::string shown) {
    {
      // The lock must end before report_session(), which takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      field = std::move(value);
    }
    ack(command, std::move(shown));
    report_session();
  }

  // Runs `f` with the session's control when the session is active; false when it is not.
  template <class F>
  bool with_control(F&& f);

  // The references here and below are not owned: what they refer to must outlive the client, its
  // threads included.
  const ClientArgs& args_;
  const Knobs& knobs_;
  const ClientPlaces& places_;
  std::optional<std::string> pin_;
  Record& record_;
  const ClientOutput& output_;
  SettingsFile settings_file_;

  std::atomic<bool> weak_pin_{false};
  std::optional<int> key_exit_;  // 10 or 14 when the host key was refused
  std::unique_ptr<ViewerWindow> window_;
  // Guards csv_ apart from mu_: on_picture() writes a row under it and run() closes the file under
  // it.
  std::mutex csv_mu_;
  std::ofstream csv_;

  // Guards the state shared between the threads below. It is not recursive, so status(),
  // report_session(), with_control() and quit() must be entered without it.
  mutable std::mutex mu_;
  // Serves two kinds of waiter: on_closing() waits for in_use_ to reach zero, wait_panel_reply()
  // for an answer. Hence notify_all, since waking a single one could pick the wrong waiter.
  std::condition_variable cv_;
  std::string status_;
  ViewerSettings settings_;
  probe::SessionControl* early_ = nullptr;    // for leave(), from `started`
  probe::SessionControl* control_ = nullptr;  // from `activated` to `closing`
  // Also counts the leave() call of quit(), which may go through early_.
  int in_use_ = 0;                            // calls of control_ under way
  probe::ActiveFacts active_;
  bool connected_ = false, stalled_ = false;
  // The facts of the last SESSION line, kept to leave out a line that would say the same again.
  std::optional<SessionFacts> reported_;
  std::string displays_reported_;
  // Sound starts switched on, so the first "audio" command asks the host to stop it.
  bool audio_on_ = true;
  bool relative_pointer_ = false;
  std::optional<bool> clipboard_sync_;  // the switch as the viewer set it
  // Empty means the viewer has given no command and the settings file decides; a value set by
  // command wins over later changes of the file. The same holds for the fields around it.
  std::optional<bool> ctrl_as_cmd_, local_cursor_;
  std::optional<std::string> scale_;
  std::optional<std::uint8_t> volume_;
  // One counter for display and resolution requests, so an ID is not used by both kinds.
  std::uint32_t next_request_ = 1;
  // The ID of the display switch still waiting for its answer; while it is set, another "display"
  // is refused as busy.
  std::optional<std::uint32_t> display_pending_;
  // What the latest resolution request asked for. A newer request replaces it, so an answer to an
  // older one is reported without its requested size.
  struct ResolutionAsked {
    std::uint32_t id = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::uint32_t mhz = 0;
  };
  std::optional<ResolutionAsked> resolution_asked_;
  struct Job {
    std::string source, name;
    // Empty until the first update, which therefore counts as a change of state and is printed at
    // once.
    std::optional<probe::SendJobUpdate::State> last_state;
    SteadyClock::time_point last_line{};
  };
  std::map<std::uint32_t, Job> jobs_;
  std::uint32_t next_job_ = 1;                   // the host takes odd job numbers from a viewer
  std::map<std::uint64_t, bool> panel_replies_;  // call id -> ok
  std::map<std::string, std::string> ui_texts_;
  bool quitting_ = false;
  bool stdin_stopped_ = false;

  // Declared last, so they are destroyed before the members their loops use.
  runtime::EdgeThread stdin_thread_, tick_thread_, play_thread_;
};

// Borrows the session's control for one call. The count is raised under the same lock that checks
// control_, so on_closing() either has cleared the pointer first or waits for this call. `f` runs
// without mu_ and may lock it, but it must return normally: if it threw, in_use_ would stay raised
// and on_closing() would wait forever.
template <class F>
bool Client::with_control(F&& f) {
  probe::SessionControl* c = nullptr;
  {
    std::lock_guard lock(mu_);
    if (control_ == nullptr) return false;
    c = control_;
    ++in_use_;
  }
  f(*c);
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  cv_.notify_all();
  return true;
}

// Decides whether the session may go on with the key the host presented, by way of the journal and
// judge_host_key(). A refusal prints its lines here and leaves its exit code in key_exit_, which
// run() prefers to the reason the session itself ends with.
bool Client::on_host_key(const transport::SpkiFingerprint& presented) {
  // Without an ID the address is dereferenced unchecked, so one of the two must be given.
  const std::string key = args_.id ? id_host_key(*args_.id) : address_host_key(*args_.connect);
  const Journal journal = read_journal(places_.journal);
  if (!journal.writable)
    err("zv-client: known_hosts.toml не читается или не разбирается: журнал считается пустым");
  const auto parse = [](const std::optional<std::string>& t) {
    std::optional<transport::SpkiFingerprint> fp;
    if (t)
      if (auto p = transport::parse_spki_fingerprint(*t)) fp = *p;
    return fp;
  };
  // An unreadable journal is judged as an empty one, so no entry of it can vouch for the key.
  const Journal effective = journal.writable ? journal : Journal{};
  const auto verdict = judge_host_key(effective, key, presented, parse(args_.fingerprint),
                                      parse(args_.replace_fingerprint));
  const std::string observed = transport::format_spki_fingerprint(presented);
  switch (verdict.kind) {
    case KeyVerdict::Kind::Unknown:
      out("FINGERPRINT=" + observed);
      err(fmt::format("Error: Нужно подтвердить ключ хоста {}: {}", key, observed));
      key_exit_ = exit_code::kNeedsConfirmation;
      return false;
    case KeyVerdict::Kind::Mismatch:
      out(fingerprint_changed_line(verdict.expected, observed));
      err(fmt::format("Error: Отпечаток не совпадает: ожидался {}, хост {} предъявил {}",
                      verdict.expected, key, observed));
      key_exit_ = exit_code::kFingerprintChanged;
      return false;
    case KeyVerdict::Kind::Accept:
      break;
  }
  if (verdict.record_as) {
    // Gets the journal as read and not `effective`: a default Journal has `writable` true and
    // would hide that the file must stay as it is. A failed write costs a note, and the session
    // goes on.
    if (auto problem = record_host_key(places_.journal, journal, *verdict.record_as, observed))
      err("zv-client: ключ хоста не записан: " + *problem);
  }
  return true;
}

// Puts together what SESSION reports; the caller must hold mu_. The viewer's own settings come
// from a command first and from the file otherwise: with volume 100 in the file and "volume 40"
// given, the result is 40, also after the file changes.
SessionFacts Client::facts_locked() const {
  SessionFacts f;
  const auto& cfg = active_.config;
  f.width = cfg.width;
  f.height = cfg.height;
  f.fps = cfg.fps;
  // With no profile chosen, codec and chroma stay empty, which stands for unknown.
  if (cfg.chosen) {
    f.codec = codec_word(cfg.chosen->codec);
    f.chroma = chroma_word(cfg.chosen->chroma);
  }
  const std::uint64_t feat = active_.features;
  // A command decides; without one, either the argument or the settings file is enough to turn it
  // on.
  f.local_cursor = local_cursor_.value_or(args_.local_cursor || settings_.local_cursor);
  f.relative_pointer = true;
  f.resolution_switch = (feat & kFeatureStreamResolution) != 0;
  f.display_switch = (feat & kFeatureMultiDisplay) != 0;
  f.audio = (feat & kFeatureAudio) != 0;
  f.scale = scale_.value_or(settings_.scale);
  f.volume = volume_.value_or(settings_.volume);
  f.ctrl_as_cmd = ctrl_as_cmd_.value_or(settings_.ctrl_as_cmd) ? "on" : "off";
  // "na" means the host has no shared clipboard at all, whatever the switch says; "off" means it
  // could but is switched off.
  f.clipboard_sync = (feat & kFeatureClipboard) == 0
                         ? "na"
                         : (clipboard_sync_.value_or(settings_.clipboard_sync) ? "on" : "off");
  f.bitrate_cap = settings_.max_bitrate_bps;
  // Matches the one direction that run() declares in files_directions.
  f.files = (feat & kFeatureFiles) != 0 ? "to_host" : "off";
  return f;
}

// May be called after any change that might touch the facts: before the session is connected, or
// when nothing differs, it prints nothing.
void Client::report_session() {
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return;
    const SessionFacts f = facts_locked();
    // Compared and stored under one lock, so two threads reporting the same change yield one line.
    if (reported_ && *reported_ == f) return;
    reported_ = f;
    line = session_line(f);
  }
  out(line);
}

void Client::report_displays(const proto::DisplayList& list) {
  std::string line = displays_line(list);
  {
    std::lock_guard lock(mu_);
    // The finished text is compared, so a list that differs in something the line does not carry
    // prints nothing.
    if (line == displays_reported_) return;
    displays_reported_ = line;
  }
  out(line);
}

void Client::on_activated(probe::SessionControl& control, const probe::ActiveFacts& facts) {
  {
    // The state is set before any line goes out: an application that answers STATUS=connected with
    // a command at once finds control_ in place, and report_session() would stay silent without
    // connected_.
    std::lock_guard lock(mu_);
    active_ = facts;
    connected_ = true;
    control_ = &control;
  }
  status("connected");
  report_displays(facts.displays);
  report_session();
  out("POINTER mode=absolute");
  // The scripted commands and the hosted panel's calls need the session: they start now.
  if (knobs_.script || knobs_.panel) {
    auto t = runtime::EdgeThread::start({.name = "zv-client-play"},
                                        [this](std::stop_token stop) { play(stop); });
    if (t) play_thread_ = std::move(*t);
  }
}

// Ends the loan of the control. Clearing the pointers first keeps new calls from starting; the
// wait then lasts until those under way have returned, with mu_ released so that they can lower
// the count. Without it a command could still use the control after the session let it go.
void Client::on_closing() {
  std::unique_lock lock(mu_);
  control_ = nullptr;
  early_ = nullptr;
  connected_ = false;
  cv_.wait(lock, [&] { return in_use_ == 0; });
}

// Turns the host's messages into lines; kinds not named here are passed over.
void Client::on_control(const proto::ControlMessage& m) {
  if (const auto* list = std::get_if<proto::DisplayList>(&m)) {
    {
      std::lock_guard lock(mu_);
      active_.displays = *list;
    }
    report_displays(*list);
  } else if (const auto* sw = std::get_if<proto::DisplaySwitchState>(&m)) {
    {
      std::lock_guard lock(mu_);
      // An empty optional equals no ID, and an answer to some other request leaves ours pending.
      if (display_pending_ == sw->request_id) display_pending_.reset();
    }
    out(display_line(*sw));
  } else if (const auto* offer = std::get_if<proto::ClipboardFormatList>(&m)) {
    // Files of the host's copy left out for their size.
    if (offer->files_too_large != 0) out(clipfiles_line(*offer));
  } else if (const auto* res = std::get_if<proto::StreamResolutionState>(&m)) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::uint32_t mhz = 0;
    {
      std::lock_guard lock(mu_);
      // Only the answer to our latest request gets the requested size and rate. After requests 5
      // and 6, an answer to 5 is reported without them, as is a change we did not ask for.
      if (resolution_asked_ && resolution_asked_->id == res->request_id) {
        size = resolution_asked_->size;
        mhz = resolution_asked_->mhz;
      }
    }
    out(resolution_line(*res, size, mhz));
  }
}

void Client::on_picture(const probe::Picture& p, const probe::DecodedFrame& f) {
  if (window_) window_->picture(p);
  std::lock_guard lock(csv_mu_);
  if (csv_.is_open())
    csv_ << fmt::format("{},{},{},{},{},{},{:.3f}\n", f.frame_id, f.keyframe ? 1 : 0, f.bytes,
                        f.packets, p.width, p.height, f.decode_ms);
}

// Leaves the session in an orderly way when there is one, and ends the process otherwise. It is
// reached from "quit", the end of standard input and the closing of the window.
void Client::quit() {
  probe::SessionControl* c = nullptr;
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
    // Before activation early_ is the way to the session. The count is raised under the same lock,
    // so on_closing() waits for the leave() below.
    c = control_ != nullptr ? control_ : early_;
    if (c != nullptr) ++in_use_;
  }
  if (c == nullptr) {
    // No connection to close yet (the lookup, the QUIC handshake): the viewer leaves at once.
    status("closed");
    // run() does not get to return on this path, so the exit is recorded here.
    record_.line("exit 0");
    // _Exit runs no destructors and need not flush the standard streams, so buffered output is
    // pushed out first.
    std::fflush(stdout);
    std::_Exit(exit_code::kOk);
  }
  // Called without mu_, which the hooks need when the session closes as a result.
  c->leave();
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  cv_.notify_all();
}

// Prints a job's progress with the gap kept for each job by itself. Updates in one state at 0, 100
// and 260 ms give lines at 0 and 260; the one at 100 is dropped, not kept for later.
void Client::job_update(const probe::SendJobUpdate& u) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(u.job);
    // A job that start_job() has taken back gets no more lines.
    if (it == jobs_.end()) return;
    Job& j = it->second;
    const auto now = SteadyClock::now();
    const bool state_changed = j.last_state != u.state;
    if (!state_changed && now - j.last_line < kFilesGap) return;
    j.last_state = u.state;
    j.last_line = now;
    line = files_line(u, j.source, j.name);
  }
  out(line);
}

// Registers the job before starting it, because updates may arrive while start_send_job() still
// runs and job_update() ignores numbers it does not know. For the same reason mu_ is not held
// during the start.
void Client::start_job(std::vector<std::string> paths, std::string source) {
  std::uint32_t job = 0;
  {
    std::lock_guard lock(mu_);
    job = next_job_;
    // Numbers run 1, 3, 5 and so on; one is used up even when its start fails.
    next_job_ += 2;
    jobs_[job] = Job{std::move(source), job_name(paths), std::nullopt, {}};
  }
  std::vector<std::filesystem::path> list(paths.begin(), paths.end());
  std::optional<std::string> failed;
  const bool ran = with_control([&](probe::SessionControl& c) {
    auto started =
        c.start_send_job(job, list, [this](const probe::SendJobUpdate& u) { job_update(u); });
    if (!started) failed = started.error();
  });
  // The session can close between the check in handle() and this call; the job never started, so
  // its entry goes.
  if (!ran) {
    std::lock_guard lock(mu_);
    jobs_.erase(job);
    failed = "not_connected";
  }
  if (failed) {
    err("zv-client: файлы не отправлены: " + *failed);
    nak(ran ? "failed" : "not_connected", "send_files");
    return;
  }
  ack("send_files", std::to_string(job));
}

// Handles the commands that need a running session; with_control() keeps `control` valid
// meanwhile. Most check the host's feature bit first. An ACK says that the request was passed on,
// not that the host has carried it out: its result comes later through on_control() or
// job_update().
void Client::handle_session_command(const Command& c, probe::SessionControl& control) {
  std::uint64_t features = 0;
  {
    std::lock_guard lock(mu_);
    features = active_.features;
  }
  if (std::holds_alternative<cmd::AudioToggle>(c)) {
    if ((features & kFeatureAudio) == 0) return nak("unsupported", "audio");
    bool on = false;
    {
      std::lock_guard lock(mu_);
      audio_on_ = !audio_on_;
      on = audio_on_;
    }
    if (!control.send_control(proto::AudioPlayback{.enabled = on})) return nak("failed", "audio");
    return ack("audio", on ? "on" : "off");
  }
  if (const auto* d = std::get_if<cmd::Display>(&c)) {
    if ((features & kFeatureMultiDisplay) == 0) return nak("unsupported", "display");
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (display_pending_) return nak("busy", "display");
      id = next_request_++;
      // Reserved before sending, so that even an immediate answer finds its ID, and under the lock
      // of the check, so that two commands cannot both pass it.
      display_pending_ = id;
    }
    if (!control.send_control(proto::SwitchDisplay{.display_id = d->id, .request_id = id})) {
      std::lock_guard lock(mu_);
      // A request that was not sent gets no answer; left set, it would turn every later "display"
      // into busy.
      display_pending_.reset();
      return nak("failed", "display");
    }
    return ack("display", std::to_string(d->id));
  }
  if (const auto* r = std::get_if<cmd::Resolution>(&c)) {
    if ((features & kFeatureStreamResolution) == 0) return nak("unsupported", "resolution");
    std::pair<std::uint32_t, std::uint32_t> viewer{0, 0};
    if (window_) viewer = window_->size();
    // Without a window, or before it has a size, the framed size of the settings stands in, 1280
    // by 720 by default.
    if (viewer.first == 0) {
      std::lock_guard lock(mu_);
      viewer = {settings_.window_width, settings_.window_height};
    }
    auto req = resolution_request(r->text, viewer);
    if (!req) return nak("invalid", "resolution");
    {
      std::lock_guard lock(mu_);
      req->request_id = next_request_++;
      ResolutionAsked asked{req->request_id, std::nullopt, req->refresh_mhz};
      // Mode 0 asks for no particular size, so none is kept to report with the answer.
      if (req->mode != 0) asked.size = std::pair{req->width, req->height};
      resolution_asked_ = asked;
    }
    if (!control.send_control(*req)) return nak("failed", "resolution");
    return ack("resolution", r->text);
  }
  if (const auto* s = std::get_if<cmd::ClipboardSync>(&c)) {
    if ((features & kFeatureClipboard) == 0) return nak("unsupported", "clipboard_sync");
    // Sent before the setting is stored, so a failed send leaves the switch as it was.
    if (!control.send_control(proto::ClipboardSync{.enabled = s->on}))
      return nak("failed", "clipboard_sync");
    return set_setting(clipboard_sync_, s->on, "clipboard_sync", s->on ? "on" : "off");
  }
  if (const auto* j = std::get_if<cmd::FileJob>(&c)) {
    {
      std::lock_guard lock(mu_);
      // Numbers are limited to jobs this viewer started.
      if (!jobs_.contains(j->job)) return nak("unknown_job", "files");
    }
    const auto op = j->op == cmd::FileJob::Op::Pause    ? probe::SendJobOp::Pause
                    : j->op == cmd::FileJob::Op::Resume ? probe::SendJobOp::Resume
                                                        : probe::SendJobOp::Cancel;
    if (!control.send_job(j->job, op)) return nak("unknown_job", "files");
    return ack("files", std::to_string(j->job));
  }
}

// Answers one command. Those that need no session come first, then the window's and the file
// commands with refusals of their own; whatever is left goes to handle_session_command() through
// with_control(). The branches return, so a command gets its answer from one of them.
void Client::handle(const Command& c, bool script) {
  const std::string_view word = command_word(c);
  if (std::holds_alternative<cmd::Quit>(c)) {
    // Ignored without an ACK, so the application sees no reaction at all.
    if (knobs_.ignore_quit) return;
    ack("quit");
    return quit();
  }
  if (const auto* u = std::get_if<cmd::Unknown>(&c)) return nak("unknown", u->word);
  if (const auto* t = std::get_if<cmd::UiText>(&c)) {
    {
      std::lock_guard lock(mu_);
      ui_texts_[t->key] = t->text;
    }
    return ack("ui_text", t->key);
  }
  if (const auto* p = std::get_if<cmd::PanelReply>(&c)) {
    {
      std::lock_guard lock(mu_);
      // Stored under the call's ID and announced on cv_, where play() may be waiting for it.
      panel_replies_[p->id] = p->ok;
    }
    cv_.notify_all();
    return ack("panel", std::to_string(p->id));
  }
  if (const auto* e = std::get_if<cmd::PanelEmit>(&c)) return ack("panel", e->name);
  if (const auto* w = std::get_if<cmd::Wait>(&c)) {
    // Only a script pauses; from standard input the command has no effect and gets no answer. The
    // sleep holds up the play thread alone.
    if (script) std::this_thread::sleep_for(std::chrono::milliseconds(w->ms));
    return;
  }
  if (const auto* v = std::get_if<cmd::Volume>(&c))
    return set_setting(volume_, v->level, "volume", std::to_string(v->level));
  if (const auto* s = std::get_if<cmd::Scale>(&c)) {
    if (window_) window_->set_scale(s->mode);
    return set_setting(scale_, s->mode, "scale", s->mode);
  }
  if (const auto* p = std::get_if<cmd::Pointer>(&c)) {
    {
      std::lock_guard lock(mu_);
      relative_pointer_ = p->relative;
    }
    out(p->relative ? "POINTER mode=relative" : "POINTER mode=absolute");
    return ack("pointer", p->relative ? "relative" : "absolute");
  }
  if (const auto* o = std::get_if<cmd::CtrlAsCmd>(&c))
    return set_setting(ctrl_as_cmd_, o->on, "ctrl_as_cmd", o->on ? "on" : "off");
  if (const auto* o = std::get_if<cmd::LocalCursor>(&c))
    return set_setting(local_cursor_, o->on, "local_cursor", o->on ? "on" : "off");
  if (std::holds_alternative<cmd::WindowMinimize>(c) ||
      std::holds_alternative<cmd::WindowToggle>(c) || std::holds_alternative<cmd::WindowMove>(c)) {
    if (!window_) return nak("no_window", "window");
    if (std::holds_alternative<cmd::WindowMinimize>(c)) {
      window_->minimize();
      return ack("window", "minimize");
    }
    if (std::holds_alternative<cmd::WindowToggle>(c)) {
      window_->toggle_fullscreen();
      return ack("window", "toggle");
    }
    const auto& m = std::get<cmd::WindowMove>(c);
    window_->follow_pointer(m.x, m.y);
    return ack("window", "move");
  }
  if (std::holds_alternative<cmd::SendFiles>(c) || std::holds_alternative<cmd::SendFilesPick>(c)) {
    std::uint64_t features = 0;
    bool connected = false;
    {
      std::lock_guard lock(mu_);
      features = active_.features;
      connected = control_ != nullptr;
    }
    // Checked before the features, which stay those of the last activation after the session has
    // closed.
    if (!connected) return nak("not_connected", "send_files");
    if ((features & kFeatureFiles) == 0) return nak("unsupported", "send_files");
    if (const auto* s = std::get_if<cmd::SendFiles>(&c)) return start_job(s->paths, "drop");
    // The knob takes the place of a file dialog: no paths count as the user having cancelled it.
    auto picked = knobs_.pick ? pick_paths(*knobs_.pick) : std::vector<std::string>{};
    if (picked.empty()) return nak("cancelled", "send_files");
    return start_job(std::move(picked), "picker");
  }
  // The rest needs the running session.
  if (!with_control([&](probe::SessionControl& control) { handle_session_command(c, control); }))
    nak("not_connected", word);
}

void Client::take_line(std::string_view line, bool script) {
  // Recorded before it is handled, so that a "quit" which ends the process still leaves its line.
  record_.line(fmt::format("{} {}", script ? "script" : "stdin", line));
  handle(parse_command(line, script), script);
}

// Splits standard input into lines and handles each in turn. It waits on the input and an eventfd
// together, so that a stop request can end a wait that might otherwise last as long as the
// application stays silent.
void Client::read_stdin(std::stop_token stop) {
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return;
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  });
  // Bytes after the last newline, kept for the next read: "vol" and then "ume 50\nqu" give the
  // line "volume 50" and leave "qu".
  std::string pending;
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (knobs_.stop_reading && connected_) {
        stdin_stopped_ = true;
        break;
      }
    }
    pollfd p[2] = {{0, POLLIN, 0}, {wake, POLLIN, 0}};
    // While the stop of reading is armed the wait is short, so it takes effect once the
    // session is connected.
    const int r = ::poll(p, 2, knobs_.stop_reading ? 100 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) break;
    // The short wait ran out: go round again and look whether the session is connected by now.
    if (r == 0) continue;
    // A closed pipe may show as a hang-up without readable data; that also comes here, and read()
    // returns 0 for the end.
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline is still a command. Read errors other than an interruption
      // are treated like the end of input.
      if (!pending.empty()) take_line(pending, false);
      record_.line("stdin-eof");
      // The application went away: the viewer leaves too, as after "quit".
      if (!knobs_.ignore_quit) quit();
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      take_line(line, false);
    }
  }
  ::close(wake);
}

// True once an answer with this ID has come, whether it said ok or not; false on a stop request or
// after five seconds.
bool Client::wait_panel_reply(std::uint64_t id, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const auto until = SteadyClock::now() + kPanelAnswerLimit;
  while (!panel_replies_.contains(id)) {
    if (stop.stop_requested() || SteadyClock::now() >= until) return false;
    // Waits in short steps because a stop request does not signal cv_; it is noticed within about
    // 100 ms.
    cv_.wait_for(lock, 100ms);
  }
  return true;
}

// Plays the whole script first and then the panel's calls, on a thread of its own, so that pauses
// and waits for answers hold up neither the session nor standard input.
void Client::play(std::stop_token stop) {
  if (knobs_.script) {
    std::ifstream in(*knobs_.script);
    std::string line;
    while (!stop.stop_requested() && std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (text::trim_unicode_space(line).empty()) continue;
      take_line(line, true);
    }
  }
  if (knobs_.panel) {
    // The page shows in the viewer's window with the stream: it starts once the first picture
    // has come and the session is not stalled.
    const auto until = SteadyClock::now() + 10s;
    for (;;) {
      probe::SessionFigures fig;
      with_control([&](probe::SessionControl& c) { fig = c.figures(); });
      bool stalled = false;
      {
        std::lock_guard lock(mu_);
        stalled = stalled_;
      }
      // After ten seconds the panel starts even without a picture.
      if ((fig.last_video_ns != 0 && !stalled) || SteadyClock::now() >= until) break;
      if (!runtime::pause_until(stop, SteadyClock::now() + 50ms)) return;
    }
    out("PANEL 1 panel_ready {}");
    if (!wait_panel_reply(1, stop)) record_.line("panel-no-reply 1");
    std::ifstream in(*knobs_.panel);
    std::string action;
    // The ID 1 belongs to panel_ready, so the first action gets 2. Empty lines and waits use up no
    // number.
    std::uint64_t id = 1;
    while (!stop.stop_requested() && std::getline(in, action)) {
      if (!action.empty() && action.back() == '\r') action.pop_back();
      if (action.empty()) continue;
      if (action.starts_with("wait ")) {  // "wait MS": a pause between two calls
        // Text that is no number gives 0, which is no pause.
        const auto ms = std::strtoul(action.c_str() + 5, nullptr, 10);
        if (!runtime::pause_until(stop, SteadyClock::now() + std::chrono::milliseconds(ms))) return;
        continue;
      }
      ++id;
      // A line that is a JSON object goes as the payload itself (a page's malformed call).
      const std::string payload =
          action.front() == '{' ? action : nlohmann::json{{"action", action}}.dump();
      out(fmt::format("PANEL {} panel_action {}", id, payload));
      // A missing answer does not end the run: it is recorded and the next call follows.
      if (!wait_panel_reply(id, stop)) record_.line(fmt::format("panel-no-reply {}", id));
    }
  }
}

// Looks for a stall four times a second, and about once a second at the settings file and the
// telemetry. Nothing is reported while the session is not connected.
void Client::tick(std::stop_token stop) {
  auto next_report = SteadyClock::now() + 1s;
  std::optional<probe::SessionFigures> last;
  auto last_at = SteadyClock::now();
  while (runtime::pause_until(stop, SteadyClock::now() + 250ms)) {
    // The settings file: a change the session reports is reported (and the overlay key
    // follows).
    probe::SessionFigures now_fig;
    bool connected = false;
    with_control([&](probe::SessionControl& c) { now_fig = c.figures(); });
    {
      std::lock_guard lock(mu_);
      connected = connected_;
    }
    if (!connected) continue;
    // Taken after the figures: if last_video_ns were later than this, the unsigned difference
    // below would wrap round and look like a long stall.
    const std::uint64_t now_ns = mono_now_ns();
    // No video at all so far counts as quiet too, so a session whose first picture is late goes to
    // "stalled" and back.
    const bool quiet =
        now_fig.last_video_ns == 0 ||
        now_ns - now_fig.last_video_ns >
            static_cast<std::uint64_t>(std::chrono::nanoseconds(kStallAfter).count());
    bool was_stalled = false;
    {
      std::lock_guard lock(mu_);
      was_stalled = stalled_;
      stalled_ = quiet;
    }
    // Only the change is printed: with the last video 1.2 s ago the status becomes "stalled" once,
    // and the next frame brings "connected" back.
    if (quiet && !was_stalled) status("stalled");
    if (!quiet && was_stalled) status("connected");
    if (SteadyClock::now() < next_report) continue;
    next_report += 1s;
    bool changed = false;
    auto read = settings_file_.read(&changed);
    if (changed) {
      if (read.problem) err("zv-client: " + *read.problem);
      {
        std::lock_guard lock(mu_);
        settings_ = read.settings;
      }
      // The window was given the key when it opened, so a change has to be handed to it.
      if (window_) window_->set_overlay_key(read.settings.overlay_key);
      report_session();
    }
    const auto at = SteadyClock::now();
    // Rates need two readings; the first round just keeps its figures for the next.
    if (last) {
      const double secs = std::chrono::duration<double>(at - last_at).count();
      TelemetryFacts t;
      t.window_ms = static_cast<std::uint64_t>(secs * 1000);
      t.rtt_ms = static_cast<double>(now_fig.rtt.count()) / 1e6;
      // Bits over the measured time, not a nominal second: 250000 bytes more after 1.0 s give
      // 2000000 bit/s.
      t.video_rx_bps =
          secs > 0 ? static_cast<std::uint64_t>(
                         static_cast<double>(now_fig.video_bytes - last->video_bytes) * 8 / secs)
                   : 0;
      const auto decoded = now_fig.frames_decoded - last->frames_decoded;
      const auto lost = now_fig.frames_lost - last->frames_lost;
      t.present_fps = secs > 0 ? static_cast<double>(decoded) / secs : 0;
      // The share of lost frames among lost and decoded ones: 3 lost and 57 decoded give 0.05. A
      // window without frames gives 0 instead of a division by zero.
      t.loss_ratio =
          decoded + lost > 0 ? static_cast<double>(lost) / static_cast<double>(decoded + lost) : 0;
      bool audio_on = false;
      std::uint64_t features = 0;
      {
        std::lock_guard lock(mu_);
        audio_on = audio_on_;
        features = active_.features;
      }
      // Stays empty when sound is switched off or the host has none, so silence is reported as
      // missing only where sound is expected.
      if (audio_on && (features & kFeatureAudio) != 0)
        t.host_audio = now_fig.audio_datagrams > last->audio_datagrams;
      t.audio_datagrams = now_fig.audio_datagrams;
      out(telemetry_line(t));
    }
    last = now_fig;
    last_at = at;
  }
}

// The run in order: contract line, settings, standard input, host lookup, window, session,
// clean-up. Failures before the session end through finish() with a code of their own.
int Client::run() {
  out(fmt::format("CONTRACT={}", knobs_.contract));
  if (knobs_.flood) out(std::string(*knobs_.flood, 'x'));
  status("connecting");
  {
    // None of the client's threads runs yet, so settings_ is set without the lock. This read also
    // gives tick() the text against which it notices changes.
    auto read = settings_file_.read();
    if (read.problem) err("zv-client: " + *read.problem);
    settings_ = read.settings;
  }
  // Standard input from the start: "quit" may come at any time.
  if (auto t = runtime::EdgeThread::start({.name = "zv-client-stdin"},
                                          [this](std::stop_token stop) { read_stdin(stop); }))
    stdin_thread_ = std::move(*t);
  if (args_.csv) {
    // The error is left aside: a folder that could not be made shows as a file that does not open.
    std::error_code ec;
    std::filesystem::create_directories(*args_.csv, ec);
    csv_.open(*args_.csv / "frames.csv", std::ios::trunc);
    if (csv_)
      csv_ << "frame_id,keyframe,bytes,packets,width,height,decode_ms\n";
    else
      err(fmt::format("zv-client: {} не открыт", (*args_.csv / "frames.csv").string()));
  }

  probe::ProbeOptions o;
  if (args_.id) {
    // Blocks for up to five seconds; a "quit" meanwhile finds no session and ends the process from
    // the input thread.
    const auto answer = ask_rendezvous(*args_.server, *args_.id, kLookupLimit);
    using Kind = LookupAnswer::Kind;
    if (answer.kind == Kind::Offline)
      return finish(exit_code::kHostOffline,
                    fmt::format("Error: Хост с ID {} не в сети", *args_.id));
    // A refusal and a missing answer both count as the server being unreachable, apart from a host
    // that is offline.
    if (answer.kind != Kind::Offer)
      return finish(
          exit_code::kServerUnreachable,
          fmt::format("Error: Сервер подключения {} не отвечает: {}", *args_.server, answer.text));
    auto offer = probe::parse_relay_offer(answer.text);
    if (!offer)
      return finish(exit_code::kServerUnreachable,
                    "Error: Сервер подключения ответил непонятно: " + answer.text);
    o.relay_offer = *offer;
  } else {
    const auto addr = probe::resolve_endpoint(*args_.connect);
    if (!addr)
      return finish(exit_code::kNetwork,
                    fmt::format("Error: Адрес хоста {} не найден", *args_.connect));
    o.host = *addr;
    o.key_file = places_.key_file;
    std::error_code ec;
    std::filesystem::create_directories(places_.key_file.parent_path(), ec);
  }
  o.pin = pin_;
  o.audio = true;
  o.announce_files = true;
  // Files go from this viewer to the host; it declares that direction, which the host's own
  // must meet.
  o.files_directions = 1;
  o.announce_clipboard = true;
  o.announce_displays = true;

  const bool want_window = knobs_.window && !places_.display.empty();
  if (want_window) {
    ViewerWindow::Setup w;
    w.display = places_.display;
    // The command line wins over the settings file for the first display mode.
    w.mode = args_.present.value_or(settings_.present);
    w.width = settings_.window_width;
    w.height = settings_.window_height;
    w.scale = settings_.scale;
    w.overlay_key = settings_.overlay_key;
    w.say = [this](std::string line) { out(line); };
    w.note = [this](std::string line) { err("zv-client: " + line); };
    w.closed = [this] { quit(); };
    // A window that cannot be opened is no reason to stop: the session runs without it, and window
    // commands get NAK no_window.
    auto win = ViewerWindow::open(std::move(w));
    if (win)
      window_ = std::move(*win);
    else
      err("zv-client: окно не открыто: " + win.error());
  }

  probe::ProbeHooks h;
  // The hooks capture `this`, which stays valid because run() does not return before the session
  // has ended.
  h.host_key = [this](const transport::SpkiFingerprint& fp) { return on_host_key(fp); };
  h.authenticator =
      [this](const std::optional<std::string>& pin) -> std::unique_ptr<session::Authenticator> {
    if (!pin) return std::make_unique<session::NoAuth>();
    return std::make_unique<GuardedPin>(*pin, weak_pin_);
  };
  h.path = [this](probe::PathKind k) {
    bool connected = false;
    {
      std::lock_guard lock(mu_);
      connected = connected_;
    }
    // The path words belong to the time before the session is connected.
    if (!connected) status(k == probe::PathKind::Relay ? "relay" : "direct");
  };
  h.started = [this](probe::SessionControl& c) {
    bool quit_now = false;
    {
      std::lock_guard lock(mu_);
      early_ = &c;
      // Set and read under one lock: a "quit" at this moment either finds early_ or has left
      // quitting_ for this check.
      quit_now = quitting_;
    }
    if (quit_now) c.leave();
  };
  h.activated = [this](probe::SessionControl& c, const probe::ActiveFacts& f) {
    on_activated(c, f);
  };
  h.closing = [this] { on_closing(); };
  h.control = [this](const proto::ControlMessage& m) { on_control(m); };
  h.picture = [this](const probe::Picture& p, const probe::DecodedFrame& f) { on_picture(p, f); };
  // Standard input belongs to read_stdin(); a second reader would take lines away from it.
  h.stdin_commands = false;

  if (auto t = runtime::EdgeThread::start({.name = "zv-client-tick"},
                                          [this](std::stop_token stop) { tick(stop); }))
    tick_thread_ = std::move(*t);

  // Returns when the session is over; the hooks above are called while it runs.
  const probe::SessionEnd end = probe::run_probe_session(
      o, [this](std::string_view line) { err(line); }, h);
  // The PIN's copies of this run are overwritten before they are let go.
  for (auto* p : {&o.pin, &pin_})
    if (*p) std::fill(p->value().begin(), p->value().end(), '\0');
  {
    std::lock_guard lock(mu_);
    // Cleared here too, so that commands are refused as not connected even when the session ended
    // without its closing hook.
    control_ = nullptr;
    early_ = nullptr;
    connected_ = false;
  }
  // Scripted commands and changes of the overlay key both reach the window, so these two threads
  // go before it does.
  play_thread_ = {};
  tick_thread_ = {};
  window_.reset();
  {
    std::lock_guard lock(csv_mu_);
    if (csv_.is_open()) csv_.close();
  }
  // A refused host key comes first: on_host_key() has printed its error already, so no line is
  // passed on.
  if (key_exit_) return finish(*key_exit_);
  const ExitReason reason = exit_reason(end, weak_pin_.load());
  return finish(reason.code, reason.error);
}

}  // namespace

// Works out the files' places from the environment alone and creates nothing.
ClientPlaces places_from(const std::function<const char*(const char*)>& env) {
  // An empty variable counts as unset. With XDG_CONFIG_HOME unset and HOME=/home/u the journal is
  // /home/u/.config/zv/known_hosts.toml; without HOME the path starts at the root.
  const auto dir = [&](const char* var, const char* fallback) {
    const char* v = env(var);
    if (v != nullptr && *v != '\0') return std::filesystem::path(v);
    const char* home = env("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / fallback;
  };
  ClientPlaces p;
  // The journal and the viewer settings sit with the application's settings; the viewer's own
  // key is data of its own.
  const auto config = dir("XDG_CONFIG_HOME", ".config") / "zv";
  p.journal = config / "known_hosts.toml";
  p.settings = config / "client.toml";
  p.key_file = dir("XDG_DATA_HOME", ".local/share") / "zv" / "client-identity.key";
  // Left empty when the variable is unset, and run() then opens no window.
  if (const char* d = env("DISPLAY")) p.display = d;
  return p;
}

// Returns the exit status for the process. It may not return at all: quitting before there is a
// session ends the process directly.
int run_client(const ClientArgs& args, const Knobs& knobs, const ClientPlaces& places,
               std::optional<std::string> pin, Record& record, const ClientOutput& output) {
  Client c(args, knobs, places, std::move(pin), record, output);
  return c.run();
}

}  // namespace zv::standin
