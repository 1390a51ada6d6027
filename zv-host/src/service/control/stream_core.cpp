/*
 * Turns each wake-up of a viewer session into state-machine events and decides whether the session
 * goes on. start() has to run first, because it builds the machine and then the dispatcher and
 * reader that work on it; the other steps dereference all three. Received bytes gather in one
 * buffer, and a read may stop to ask for a PIN check that resume_pin() continues from. The
 * handlers leave marks such as a pending display list, which after_action() acts on once the step
 * is done. Outcomes of the handlers pass through end(), which clears the session's flags.
 */
#include "service/control/stream_core.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/control/framing.hpp"
#include "service/control/status_records.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kStreamCoreTarget = "zv_host::service::control";
namespace log = app::log;
using session::SessionState;

constexpr std::uint32_t kClipboardInlineBytes = 1'048'576;
constexpr std::uint64_t kClipboardFileGroupBytes = 67'108'864;
constexpr std::uint32_t kClipboardFileEntries = 10'000;
constexpr std::uint32_t kFileJobs = 8;

bool stream_core_path_state(SessionState s) noexcept {
  return s == SessionState::HostAwaitSessionConfigRequest || s == SessionState::HostActive;
}

bool active_state(SessionState s) noexcept {
  return s == SessionState::HostActive || s == SessionState::ClientActive;
}

// An instant that is still ahead counts as zero elapsed time, so a start later than `now` cannot
// trip a limit.
MonoNs elapsed(MonoNs now, MonoNs since) noexcept {
  return now > since ? now - since : 0;
}

// The state machine's limits from the host's settings.
void apply_host_limits(session::SessionFsm& fsm, const NewMachine& m) {
  session::SessionLimits& l = fsm.limits();
  // Zero means "not set" in these fields, so it selects the default instead of forbidding all
  // traffic.
  l.max_bitrate_bps =
      m.bitrate_ceiling_bps != 0 ? m.bitrate_ceiling_bps : session::kDefaultMaxBitrateBps;
  // The session's own video rate wins over the configured one: video 0 and configured 30 give 30,
  // video 60 and configured 30 give 60.
  l.max_fps = m.video_fps != 0        ? m.video_fps
              : m.configured_fps != 0 ? m.configured_fps
                                      : session::kDefaultMaxFps;
  // With the direction 0 nothing is written, and the machine keeps the clipboard limits it was
  // created with.
  if (m.clipboard_direction != 0) {
    l.clipboard_directions = m.clipboard_direction;
    l.clipboard_max_inline_bytes = kClipboardInlineBytes;
    l.clipboard_max_file_group_bytes = kClipboardFileGroupBytes;
    // Files on the clipboard need bit 0 in both directions. Clipboard 3 with files 2 gives 0
    // entries, since 2 & 1 is 0; clipboard 1 with files 3 gives 10,000.
    l.clipboard_max_file_entries =
        (m.clipboard_direction & 1) && (m.file_direction & 1) ? kClipboardFileEntries : 0;
  }
  if (m.file_direction != 0) {
    l.files_directions = m.file_direction;
    l.files_max_concurrent_jobs = kFileJobs;
  }
}

}  // namespace

// `start_` is declared before `pin_check_`, so the check is read from the member and not from the
// moved-from parameter. An empty check falls back to check_pin_job.
ControlStreamCore::ControlStreamCore(ControlSession& session, ControlServices& services,
                                     session::ControlPort& port, ControlStart start)
    : session_(session),
      services_(services),
      port_(port),
      start_(std::move(start)),
      pin_check_(start_.pin_check ? start_.pin_check : PinCheckBody(&check_pin_job)) {
  buffer_.reserve(kReceiveBufferInitial);
}

std::uint64_t ControlStreamCore::features() const {
  return fsm_->common_features();
}

// Returns an outcome only when stepping or dispatching fails. A machine that closes itself on the
// event is noticed later, by after_action().
std::optional<ControlOutcome> ControlStreamCore::deliver(session::SessionEvent event) {
  auto r = session::step_and_dispatch(*fsm_, port_, std::move(event));
  if (!r) return ControlOutcome{outcome::OutputFailed{std::move(r.error())}};
  return std::nullopt;
}

void ControlStreamCore::path_candidates_if_due() {
  if (stream_core_path_state(fsm_->state())) services_.send_path_candidates(features());
}

StreamStep ControlStreamCore::start(MonoNs now_ns) {
  started_ns_ = now_ns;
  // Stays empty for a new machine, which is how the end of this method tells the two kinds of
  // start apart.
  std::optional<session::SessionEvent> held_back;
  if (auto* m = std::get_if<NewMachine>(&start_.machine)) {
    std::unique_ptr<session::Authenticator> auth;
    if (session_.auth) {
      auth = std::make_unique<session::PinAuth>(*session_.auth);
    } else {
      ZV_INFO(kStreamCoreTarget, "сессия без PIN: METHOD_NONE по [auth] allow_no_pin");
      auth = std::make_unique<session::NoAuth>();
    }
    fsm_.emplace(session::new_host_fsm(std::move(m->settings), std::move(auth)));
    apply_host_limits(*fsm_, *m);
    fsm_->set_display_list(services_.display_table_snapshot());
  } else {
    auto& h = std::get<HandedOverMachine>(start_.machine);
    fsm_.emplace(std::move(h.fsm));
    held_back = std::move(h.held_back);
    // The move replaces the buffer the constructor reserved, so the capacity has to be checked
    // again.
    buffer_ = std::move(h.unparsed);
    if (buffer_.capacity() < kReceiveBufferInitial) buffer_.reserve(kReceiveBufferInitial);
  }
  // The dispatcher is handed the machine and the reader is handed the dispatcher, so the three are
  // emplaced in this order.
  dispatcher_.emplace(session_, services_, port_, *fsm_, delayed_, start_.dispatch);
  reader_.emplace(buffer_, *fsm_, *dispatcher_, session_, delayed_);

  services_.publish_control_sender();

  // The machine gets the current time before the Start or held-back event that follows.
  if (auto failed = deliver(session::event::Tick{now_ns})) return std::move(*failed);
  if (!held_back) {
    if (auto failed = deliver(session::event::Start{})) return std::move(*failed);
    return read::Continue{};
  }
  // The held-back event goes in before the leftover bytes are parsed. Those bytes are read right
  // here, since otherwise they would wait for another chunk or event.
  if (auto failed = deliver(std::move(*held_back))) return std::move(*failed);
  path_candidates_if_due();
  if (!buffer_.empty()) return parse(now_ns);
  return read::Continue{};
}

std::optional<ControlOutcome> ControlStreamCore::check_ends(MonoNs now_ns) {
  bool ends = session_.agent_stopped.load();
  // Measured from the instant start() stored; a run deadline of 30 s is reached at 30,000,000,000
  // ns after it, that instant included.
  if (!ends && start_.run_deadline &&
      elapsed(now_ns, started_ns_) >= static_cast<MonoNs>(start_.run_deadline->count())) {
    ZV_INFO(
        kStreamCoreTarget, "срок прогона истёк — закрываю сессию",
        log::field("seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(*start_.run_deadline).count()));
    ends = true;
  }
  if (!ends) return std::nullopt;
  (void)deliver(session::event::RequestClose{1});  // a failed delivery changes nothing here
  return end(outcome::CloseRequested{});
}

std::optional<MonoNs> ControlStreamCore::delayed_due() const {
  if (!delayed_) return std::nullopt;
  return delayed_->due_ns;
}

std::optional<MonoNs> ControlStreamCore::idr_deadline() const {
  const auto main = session_.idr_main.get().deadline_ns;
  const auto aux = session_.idr_aux.get().deadline_ns;
  if (main && aux) return std::min(*main, *aux);
  return main ? main : aux;
}

// Translates the reader's result. NeedPin goes out unchanged and leaves the session running, while
// a Stop becomes Ended and so runs the end steps.
StreamStep ControlStreamCore::from_read(ReadStep step) {
  if (std::holds_alternative<read::Continue>(step)) return read::Continue{};
  if (std::holds_alternative<read::NeedPin>(step)) return read::NeedPin{};
  if (std::holds_alternative<read::Stop>(step)) return end(outcome::Ended{});
  return end(std::move(std::get<ControlOutcome>(step)));
}

StreamStep ControlStreamCore::parse(MonoNs now_ns) {
  return from_read(reader_->read(now_ns));
}

PinCheckJob& ControlStreamCore::pending_pin_check() {
  return dispatcher_->pending_pin_check();
}

// The resumed read can meet another PIN check, so the caller has to be ready for NeedPin again.
StreamStep ControlStreamCore::resume_pin(session::Duration delay, MonoNs now_ns) {
  return from_read(reader_->resume(delay, now_ns));
}

StreamStep ControlStreamCore::on_tick(MonoNs now_ns) {
  if (auto failed = deliver(session::event::Tick{now_ns})) return end(std::move(*failed));
  path_candidates_if_due();
  if (activated_) services_.send_platform_status();
  services_.flush_parked_agent_command();

  // The wait is cleared before the codec check, so one wait leads to one check and not to one on
  // every later tick.
  if (header_wait_start_ && elapsed(now_ns, *header_wait_start_) >= kHeaderWaitNs) {
    header_wait_start_.reset();
    ZV_WARN(kStreamCoreTarget,
            "заголовок кодека сессии от агента не пришёл — проверка кодека потока",
            log::field("limit_ms", kHeaderWaitNs / 1'000'000));
    if (auto ended = services_.check_stream_codec()) return end(std::move(*ended));
  }
  // While no agent is attached the start moves along with the clock, so only time with an agent
  // counts. A wait begun at 0 s with the agent absent until 7 s runs out at about 17 s.
  if (services_.agent_absent() && parameter_set_wait_start_) {
    parameter_set_wait_start_ = now_ns;
  } else if (parameter_set_wait_start_ &&
             elapsed(now_ns, *parameter_set_wait_start_) >= kParameterSetWaitNs) {
    parameter_set_wait_start_.reset();
    ZV_ERROR(kStreamCoreTarget, "CodecSwitch не отправлен: заголовка режима сессии нет",
             log::field("limit_ms", kParameterSetWaitNs / 1'000'000));
    return end(services_.close_for_encoder_unavailable(
        fmt::format("энкодер хоста не выдал параметры потока в режиме сессии за {} с",
                    kParameterSetWaitNs / 1'000'000'000),
        fsm_->state()));
  }
  return read::Continue{};
}

StreamStep ControlStreamCore::on_delayed(MonoNs now_ns) {
  if (!delayed_) return read::Continue{};
  // The event is moved out and the slot emptied first, because the parse below may hold back
  // another event in the same slot.
  session::SessionEvent event = std::move(delayed_->event);
  delayed_.reset();
  if (auto failed = deliver(std::move(event))) return end(std::move(*failed));
  path_candidates_if_due();
  if (!buffer_.empty()) return parse(now_ns);
  return read::Continue{};
}

StreamStep ControlStreamCore::on_idr_deadline(MonoNs now_ns) {
  services_.tick_idr_windows(now_ns);
  return read::Continue{};
}

// The chunk is appended before the size check, so the limit covers old and new bytes together.
// Before activation 8,000 unparsed bytes plus a chunk of 300 make 8,300 and end the session;
// exactly 8,192 still pass.
StreamStep ControlStreamCore::on_bytes(const SharedBytes& chunk, MonoNs now_ns) {
  buffer_.insert(buffer_.end(), chunk.data(), chunk.data() + chunk.size());
  const bool authenticated = session_.session_active.load();
  const std::size_t limit = authenticated ? kActiveControlBufferLimit : kControlBufferLimit;
  if (buffer_.size() > limit) {
    ZV_ERROR(kStreamCoreTarget, "буфер control-стрима переполнен — закрываю сессию",
             log::field("len", buffer_.size()), log::field("limit", limit),
             log::field("authenticated", authenticated));
    return end(
        outcome::Closed{kCloseControlOverflow,
                        fmt::format("control buffer overflow: {} > {}", buffer_.size(), limit)});
  }
  return parse(now_ns);
}

// The machine learns of the loss before the session ends; if that delivery fails, its failure
// becomes the outcome.
StreamStep ControlStreamCore::on_bytes_closed(MonoNs now_ns) {
  if (auto failed = deliver(session::event::ConnectionLost{now_ns})) return end(std::move(*failed));
  return end(outcome::ConnectionLost{});
}

StreamStep ControlStreamCore::on_notice(const AgentNotice& notice, MonoNs now_ns) {
  std::optional<std::string> kept_detail;
  if (const auto* u = std::get_if<ipc::agent_event::EncoderUnavailable>(&notice)) {
    const SessionState s = fsm_->state();
    if (s == SessionState::HostAwaitSessionConfigRequest || s == SessionState::HostActive ||
        s == SessionState::HostDetached) {
      const std::uint64_t frames = services_.pacing_frame_counter();
      // A report counts up only when no frame was sent since the previous one. Three reports at
      // frame 120 count 1, 2, 3 and end the session; if the third comes at frame 121, the count
      // returns to 1.
      unavailable_count_ =
          !unavailable_seen_ || frames == unavailable_frames_ ? unavailable_count_ + 1 : 1;
      unavailable_frames_ = frames;
      unavailable_seen_ = true;
      // A permanent failure ends the session on its first report, but only in the three states
      // tested above.
      if (unavailable_count_ >= kEncoderUnavailableRepeats || u->permanent) {
        kept_detail = u->detail;
      }
    }
  }
  if (std::holds_alternative<ipc::agent_event::DisplayTable>(notice)) display_list_pending_ = true;

  // The services handle the notice before a kept detail closes the session, so they see the last
  // report too. A CodecSwitch that went out ends the wait for stream parameters.
  if (services_.handle_agent_event(notice, now_ns).codec_switch_sent)
    parameter_set_wait_start_.reset();
  if (kept_detail)
    return end(services_.close_for_encoder_unavailable(std::move(*kept_detail), fsm_->state()));

  if (std::holds_alternative<ipc::agent_event::SequenceHeader>(notice) &&
      session_.session_active.load()) {
    const auto header_codec = services_.stored_header_codec();
    const std::uint8_t session_codec = services_.session_codec();
    // Only a known mismatch waits, e.g. a stored header of 1 in a session of codec 2. Without a
    // header or a session codec the check runs at once.
    if (header_codec && session_codec != 0 && *header_codec != session_codec) {
      // An earlier start is kept, so repeated headers of the wrong codec cannot extend the 5 s
      // limit.
      if (!header_wait_start_) header_wait_start_ = now_ns;
      ZV_INFO(kStreamCoreTarget,
              "заголовок агента не кодека сессии (перезапуск агента?) — жду повтора "
              "SetSessionCodec",
              log::field("session_codec", session_codec));
    } else {
      header_wait_start_.reset();
      if (auto ended = services_.check_stream_codec()) return end(std::move(*ended));
    }
  }
  return read::Continue{};
}

// The Error goes straight to the port, without a machine event. If it cannot be encoded or queued,
// the session still ends with the same code.
StreamStep ControlStreamCore::on_disconnect(MonoNs) {
  ZV_INFO(kStreamCoreTarget, "сессию завершил пользователь хоста (DisconnectClient)");
  auto frame = proto::encode_control_envelope(disconnected_by_host_error());
  if (!frame || !port_.push_frame(std::move(*frame))) {
    ZV_WARN(kStreamCoreTarget, "Error DISCONNECTED_BY_HOST не отправлен: канал закрыт");
  }
  return end(outcome::Closed{kCloseDisconnectedByHost, "disconnected by host"});
}

std::optional<ControlOutcome> ControlStreamCore::after_action(MonoNs now_ns) {
  const SessionState s = fsm_->state();
  // `activated_` is set before the services run, so activation happens at most once, and the first
  // display list becomes pending with it.
  if (!activated_ && active_state(s)) {
    activated_ = true;
    display_list_pending_ = true;
    session_.fsm_active.store(true);
    // Both wait slots are passed by reference, so activation can start the waits that on_tick()
    // later measures.
    ActivationContext ctx{*fsm_, now_ns, features(), header_wait_start_, parameter_set_wait_start_};
    if (auto ended = services_.activate(ctx)) return end(std::move(*ended));
  }
  if (fsm_->state() == SessionState::Closed) return end(outcome::Ended{});
  // Outside HostActive the mark stays set, so a table that changes while the host is detached is
  // sent after the return to HostActive.
  if (display_list_pending_ && fsm_->state() == SessionState::HostActive) {
    display_list_pending_ = false;
    services_.send_display_list(features(), display_list_generation_);
  }
  return std::nullopt;
}

// Other outcomes, such as CloseRequested or ConnectionLost, only clear the two flags and leave
// streaming and pacing untouched here.
ControlOutcome ControlStreamCore::end(ControlOutcome outcome) {
  // Ending through the machine (closed, a Bye) or the host user runs the end steps; every
  // end clears the session's flags.
  const bool end_steps = std::holds_alternative<outcome::Ended>(outcome) ||
                         (std::holds_alternative<outcome::Closed>(outcome) &&
                          std::get<outcome::Closed>(outcome).code == kCloseDisconnectedByHost);
  session_.session_active.store(false);
  session_.streaming_allowed.store(false);
  if (end_steps) {
    // The agent is told to stop streaming only when the session has a link to its process; pacing
    // is withdrawn either way.
    if (session_.agent_process_link) services_.send_set_streaming(false);
    services_.withdraw_pacing();
  }
  return outcome;
}

}  // namespace zv::host::service::control
