/*
 * Routes each message of the Control stream to the state machine or to a service and reports the
 * result as a DispatchOutcome. A guard first refuses what may not arrive before the session is
 * active; then control envelopes are decoded and offered to handlers in a fixed order, while other
 * messages go through a switch on their variant index. A decoded control message lives in held_
 * until end_call clears it, which lets an AuthResponse survive between a Pending result and
 * finish_pin_check. What no handler claims ends in step_machine, which consumes the held message.
 */
#include "service/control/dispatcher.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "service/control/cc_feedback.hpp"
#include "zv/app/log.hpp"
#include "zv/proto/hotpath/text.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kDispatcherTarget = "zv_host::service::control";
constexpr std::string_view kCursorTarget = "zv_host::service::cursor";

namespace log = app::log;
using session::SessionState;

// std::get throws when the variant holds another record, so R must match the alternative the
// caller has just switched on.
template <class R>
R record_of(const proto::HotpathMessage& m) {
  return std::get<proto::RecordView<R>>(m).get();
}

constexpr std::uint16_t kIdrReasonChromaViewLoss = 7;
constexpr std::uint16_t kLtrAckSlots = 2;

// Used in both directions: it admits the viewer's PathCandidates before activation and decides
// when step_machine sends the host's own.
bool path_state(SessionState s) noexcept {
  return s == SessionState::HostAwaitSessionConfigRequest || s == SessionState::HostActive;
}

// A negative duration is logged as 0; a plain cast would turn -1 into a value near 2^64.
std::uint64_t us_of(std::chrono::microseconds d) noexcept {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// The member of close_on_violation: the ERROR text each refusing handler logs.
enum class Violation : std::uint8_t { Clipboard, Resolution, Display };

std::string_view violation_message(Violation v) noexcept {
  switch (v) {
    case Violation::Clipboard:
      return "clipboard: сообщение вне правил — закрываю сессию";
    case Violation::Resolution:
      return "resolution: запрос вне правил — закрываю сессию";
    case Violation::Display:
      return "display: запрос вне правил — закрываю сессию";
  }
  return {};
}

// A refused handler result becomes a close with code 22 and the refusal's text.
std::optional<dispatch::Close> close_on_violation(Violation member, HandlerResult& result) {
  // Success yields no close and leaves the result intact. On refusal the error text is logged
  // first and then moved out, so callers must not read the error afterwards.
  if (result) return std::nullopt;
  ZV_ERROR(kDispatcherTarget, violation_message(member), log::text("reason", result.error()));
  return dispatch::Close{kCloseFlowViolation, std::move(result.error())};
}

}  // namespace

DispatcherOptions DispatcherOptions::from_environment() {
  DispatcherOptions o;
  o.skip_video_playback = std::getenv(kNoVideoPlaybackVariable) != nullptr;
  return o;
}

bool passes_pre_auth_guard(const proto::HotpathMessage& message,
                           session::SessionState state) noexcept {
  if (std::holds_alternative<proto::RecordView<proto::Ping>>(message) ||
      std::holds_alternative<proto::RecordView<proto::Pong>>(message)) {
    return true;
  }
  const auto* env = std::get_if<proto::hotpath::Control>(&message);
  if (!env) return false;
  // This type depends on the state, so it is decided before the mask, which knows nothing of
  // states.
  if (env->msg_type == kPathCandidatesType) return path_state(state);
  // The bound comes first because shifting a 32-bit value by 32 or more is undefined. Type 5
  // passes, since bit 5 of 0x180AA is set; type 6 is refused, since bit 6 is clear.
  return env->msg_type < 32 && ((kPreAuthMsgMask >> env->msg_type) & 1u) != 0;
}

ControlDispatcher::ControlDispatcher(ControlSession& session, DispatchServices& services,
                                     session::ControlPort& port, session::SessionFsm& fsm,
                                     std::optional<DelayedEvent>& delayed,
                                     DispatcherOptions options)
    : session_(session),
      services_(services),
      port_(port),
      fsm_(fsm),
      delayed_(delayed),
      options_(options) {}

bool ControlDispatcher::host_active() const noexcept {
  return fsm_.state() == SessionState::HostActive;
}

std::uint64_t ControlDispatcher::features() const noexcept {
  return fsm_.common_features();
}

bool ControlDispatcher::queue_blocked() {
  const std::uint64_t limit = services_.send_backlog_limit();
  // A limit of 0 switches the check off, and a backlog exactly at the limit does not yet count as
  // blocked.
  return limit != 0 && services_.send_backlog() > limit;
}

DispatchOutcome ControlDispatcher::end_call(DispatchOutcome outcome) {
  // The outcome arrives by value, already built from held_ or bye_seen_, so clearing them here
  // cannot alter it. Every path that finishes a decoded control message must leave through here,
  // or stale state stays behind for the next one.
  held_.reset();
  bye_seen_ = false;
  return outcome;
}

DispatchOutcome ControlDispatcher::dispatch(const proto::HotpathMessage& message, MonoNs now_ns) {
  // Once the session is active the guard is skipped. Before that, a message it rejects closes the
  // session instead of being ignored.
  if (!session_.session_active.load(std::memory_order_relaxed) &&
      !passes_pre_auth_guard(message, fsm_.state())) {
    ZV_ERROR(kDispatcherTarget, "сообщение до аутентификации не обслуживается — закрываю сессию",
             log::text("msg", proto::to_string(message)));
    return dispatch::Close{kCloseFlowViolation, "message before AuthResult"};
  }
  if (const auto* env = std::get_if<proto::hotpath::Control>(&message)) {
    return control(*env, now_ns);
  }
  return hot_path(message, now_ns);
}

DispatchOutcome ControlDispatcher::deliver(session::SessionEvent event) {
  // Hot-path events are stepped directly and never touch held_, so they need no end_call.
  auto r = session::step_and_dispatch(fsm_, port_, std::move(event));
  if (!r) return dispatch::MachineEnd{std::move(r.error())};
  return dispatch::Handled{true};
}

DispatchOutcome ControlDispatcher::hot_path(const proto::HotpathMessage& m, MonoNs now_ns) {
  // The case numbers are positions in the HotpathMessage variant. Reordering or inserting
  // alternatives shifts them without a compile error here, and the std::get calls below would then
  // throw.
  switch (m.index()) {
    case 6: {  // Ping
      const auto p = record_of<proto::Ping>(m);
      // Only the two low flag bits are passed on; the reply bit is tested on the masked value.
      const std::uint8_t flags = p.flags & 0x03;
      return deliver(session::event::RecvPing{p.t1_ns.get(), now_ns, p.seq.get(),
                                              (flags & session::kPingFlagReply) != 0, flags});
    }
    case 7: {  // Pong
      const auto p = record_of<proto::Pong>(m);
      // The probe needs its arrival time as the fourth timestamp. The RecvPong event carries no
      // times, so they are used here or lost.
      services_.filter_clock_probe(p.t1_ns.get(), p.t2_ns.get(), p.t3_ns.get(), now_ns);
      return deliver(session::event::RecvPong{});
    }
    case 8: {  // LtrAck
      if (!services_.ltr_enabled()) break;
      const auto a = record_of<proto::LtrAck>(m);
      const std::uint16_t flags = a.flags.get();
      // Slots 0 and 1 are accepted. A higher slot, or flag 0x04, drops the message without closing
      // the session.
      if (a.slot >= kLtrAckSlots || (flags & 0x04) != 0) break;
      const proto::LtrSlot slot{a.slot};
      const proto::FrameId frame{a.frame_id.get()};
      // Invalidation wins over acknowledgement: flags 0x03 send LtrInvalidate only, and flags 0x00
      // send nothing.
      if (flags & 0x02) {
        services_.send_agent_command(proto::agent_cmd::LtrInvalidate{slot, frame});
      } else if (flags & 0x01) {
        services_.send_agent_command(proto::agent_cmd::LtrAck{slot, frame});
      }
      break;
    }
    case 9:  // IdrRequest
      idr_request(record_of<proto::IdrRequest>(m), now_ns);
      break;
    case 10: {  // FrameReport
      const auto r = record_of<proto::FrameReport>(m);
      if (services_.frame_report(r) == FrameReportResult::RingFull) {
        ZV_TRACE(kDispatcherTarget, "кольцо метрик переполнено: сведённый кадр отброшен");
      }
      ZV_TRACE(kDispatcherTarget, "FrameReport", log::field("frame_id", r.frame_id.get()),
               log::field("bytes", r.bytes_received.get()),
               log::field("pkt_recv", r.pkt_recv.get()), log::field("pkt_lost", r.pkt_lost.get()),
               log::field("d_vblank_us", r.d_vblank_us.get()));
      break;
    }
    case 11: {  // CursorShapeAck
      const auto a = record_of<proto::CursorShapeAck>(m);
      if ((a.flags & 0x02) && services_.cursor_evicted_by_viewer(a.shape_id_lo.get())) {
        ZV_DEBUG(kCursorTarget, "клиент вытеснил форму раньше теневого кэша — синхронизировано",
                 log::field("shape_id", a.shape_id_lo.get()));
      }
      break;
    }
    case 13:  // CcFeedback
      cc_feedback(std::get<proto::CcFeedbackView>(m), now_ns);
      break;
    case 14:  // Nack
      services_.serve_nack(std::get<proto::NackView>(m));
      break;
    case 15: {  // RecoveryRequest
      const auto r = std::get<proto::hotpath::RecoveryRequestMsg>(m).payload.get();
      if (!services_.ltr_enabled() || r.display_id != 0) break;
      services_.park_recovery(proto::agent_cmd::Recover{proto::FrameId{r.lost_frame_id.get()},
                                                        proto::FrameId{r.last_good_frame_id.get()},
                                                        r.attempt});
      services_.flush_parked_agent_command();
      break;
    }
    default:  // input, KeyUnicode, reserved and skipped tags: input belongs on channel 1
      ZV_DEBUG(kDispatcherTarget, "сообщение канала 2 не обрабатывается на этом этапе",
               log::text("other", proto::to_string(m)));
      break;
  }
  return dispatch::Handled{true};
}

void ControlDispatcher::idr_request(const proto::IdrRequest& req, MonoNs now_ns) {
  // Sampled once, so the auxiliary and the main path judge the request by the same backlog
  // reading.
  const bool blocked = queue_blocked();
  const std::uint16_t reason = req.reason.get();
  const std::uint32_t last_good = req.last_good_frame_id.get();
  // When AVC444 is off, a request with this reason falls through and is treated as an ordinary
  // main-stream IDR request.
  if (reason == kIdrReasonChromaViewLoss && services_.avc444()) {
    services_.request_aux_idr(now_ns, blocked, last_good);
    return;
  }
  std::uint32_t pending = 0;
  // Admission and the pending count are read in one callback, so the log matches the decision
  // made. The command itself is sent after the callback has returned.
  const IdrAdmission a = session_.idr_main.with([&](IdrWindow& w) {
    const IdrAdmission r = idr_window_admit(w, now_ns, blocked);
    pending = w.pending() ? w.collapsed : 0;
    return r;
  });
  if (a.deferred) {
    ZV_INFO(kDispatcherTarget, "IdrRequest отложен до конца окна (схлопывается в один IDR)",
            log::field("reason", reason), log::field("last_good", last_good),
            log::field("queue_blocked", blocked), log::field("pending", pending));
    return;
  }
  ZV_INFO(kDispatcherTarget, "клиент запросил IDR — передаю энкодеру", log::field("reason", reason),
          log::field("last_good", last_good), log::field("collapsed", a.collapsed));
  services_.send_agent_command(proto::agent_cmd::RequestIdr{});
}

void ControlDispatcher::cc_feedback(const proto::CcFeedbackView& view, MonoNs now_ns) {
  const MonoNs epoch = session_.epoch->load();
  // The subtraction is unsigned, so a time before the epoch is clamped to 0 instead of wrapping.
  // With epoch 1,000,000 ns and now 3,500,000 ns the decoder receives 2,500 microseconds.
  const MonoNs since = now_ns > epoch ? now_ns - epoch : 0;
  // Decoding overwrites the member buffer, so r is valid only until the next feedback message.
  proto::decode_cc_feedback_into(view, epoch, since / 1000, feedback_);
  const proto::CcFeedbackReport& r = feedback_;
  // The saturation test works on the raw view and takes precedence; the plausibility check then
  // does not run at all.
  const CcReject reason = cc_legacy_saturated(view) ? CcReject::LegacySaturated
                                                    : check_feedback_plausibility(r, now_ns);
  // Only plausible reports reach on_feedback_returned. Rejected ones are counted and logged, and
  // the session continues.
  if (reason == CcReject::Plausible) {
    services_.on_feedback_returned(now_ns, r, r.lost.size());
    ZV_TRACE(kDispatcherTarget, "CcFeedback учтён", log::field("acked", r.received.size()),
             log::field("lost", r.lost.size()), log::field("rtt_us", us_of(r.rtt)),
             log::field("jitter_us", us_of(r.jitter)),
             log::field("estimate_bps", services_.estimate_bps()));
    return;
  }
  std::uint64_t total = 0;
  // The rejection is counted before the log level is chosen, so the total also includes those
  // reported only at debug level.
  const bool warn = session_.cc_reject.with([&](CcRejectLog& l) {
    const bool w = l.count(now_ns);
    total = l.total;
    return w;
  });
  if (!warn) {
    ZV_DEBUG(kDispatcherTarget, "CcFeedback отброшен", log::text("reason", cc_reject_name(reason)),
             log::field("total", total));
    return;
  }
  ZV_WARN(
      kDispatcherTarget, "CcFeedback отброшен как неправдоподобный",
      log::text("reason", cc_reject_name(reason)), log::field("total", total),
      log::field("acked", r.received.size()), log::field("lost", r.lost.size()),
      log::field("rtt_us", us_of(r.rtt)), log::field("jitter_us", us_of(r.jitter)),
      log::field("window_us",
                 std::chrono::duration_cast<std::chrono::microseconds>(feedback_window(r)).count()),
      log::field("first_arrival_ns", r.received.empty() ? 0 : r.received.front().arrival_ns),
      log::field("now_ns", now_ns));
}

DispatchOutcome ControlDispatcher::control(const proto::hotpath::Control& env, MonoNs now_ns) {
  auto decoded = proto::decode_control_envelope(env.msg_type, env.payload);
  // An envelope that does not decode is skipped and reading goes on; held_ has not been touched
  // yet, so there is nothing to clear.
  if (!decoded) {
    ZV_DEBUG(kDispatcherTarget, "control-конверт пропущен", log::field("msg_type", env.msg_type),
             log::text("error", decoded.error().message()));
    return dispatch::Handled{true};
  }
  held_ = std::move(*decoded);
  // Noted now because step_machine moves the message away before it needs to know whether it was a
  // Bye.
  bye_seen_ = std::holds_alternative<proto::Bye>(*held_);
  proto::ControlMessage& msg = *held_;

  if (auto* c = std::get_if<proto::PathCandidates>(&msg)) {
    if (!services_.handle_path_candidates(features(), *c)) {
      ZV_WARN(kDispatcherTarget, "path: PathCandidates без обмена прямыми путями проигнорирован");
    }
    return end_call(dispatch::Handled{true});
  }
  if (auto* d = std::get_if<proto::FileJobDone>(&msg)) {
    if (services_.finish_clip_files_job(*d)) return end_call(dispatch::Handled{true});
    // A FileJobDone that is not for a clipboard file job is still held and gets its chance with
    // the general handlers.
    return other_control(now_ns);
  }
  if (auto* r = std::get_if<proto::StreamResolutionRequest>(&msg)) {
    auto result = services_.stream_resolution_gate(features(), host_active(), *r);
    // A gate's refusal ends the session with code 22; success means the request was dealt with,
    // and the state machine never sees it.
    if (auto close = close_on_violation(Violation::Resolution, result)) return end_call(*close);
    return end_call(dispatch::Handled{true});
  }
  if (auto* s = std::get_if<proto::SwitchDisplay>(&msg)) {
    auto result = services_.display_switch_gate(features(), host_active(), *s);
    if (auto close = close_on_violation(Violation::Display, result)) return end_call(*close);
    return end_call(dispatch::Handled{true});
  }
  if (auto* a = std::get_if<proto::AudioStats>(&msg)) {
    services_.audio_window(host_active(), *a);
    return end_call(dispatch::Handled{true});
  }
  if (auto* a = std::get_if<proto::AudioPlayback>(&msg)) {
    services_.mute_host(host_active(), features(), a->enabled);
    return end_call(dispatch::Handled{true});
  }
  if (auto* v = std::get_if<proto::VideoPlayback>(&msg)) {
    if (options_.skip_video_playback) {
      ZV_DEBUG(kDispatcherTarget, "control-конверт пропущен (тест)",
               log::field("msg_type", env.msg_type));
    } else {
      services_.video_playback(host_active(), v->enabled, v->decoder_kept);
    }
    return end_call(dispatch::Handled{true});
  }
  return other_control(now_ns);
}

// Offers the held message to its possible owners in order: clipboard file jobs, file jobs, the
// clipboard, then the typed checks. The first to claim it ends the call. Shape requests, Hello and
// AuthResponse are only checked or served here and, unless refused or left pending, still reach
// the state machine.
DispatchOutcome ControlDispatcher::other_control(MonoNs now_ns) {
  proto::ControlMessage& msg = *held_;
  if (auto* c = std::get_if<proto::FileCancel>(&msg)) {
    if (services_.take_clip_files_job(*c)) return end_call(dispatch::Handled{true});
  }
  if (services_.start_file_job(host_active(), msg)) return end_call(dispatch::Handled{true});
  {
    auto clip = services_.handle_client_clip_message(host_active(), msg);
    if (auto close = close_on_violation(Violation::Clipboard, clip)) return end_call(*close);
    // Three results are possible: an error closes the session, true means the clipboard took the
    // message, and false passes it on.
    if (*clip) return end_call(dispatch::Handled{true});
  }
  if (auto* req = std::get_if<proto::CursorShapeRequest>(&msg)) {
    const std::size_t ids = req->shape_id.size();
    // Checked before the service sees the list: 8 ids are served, 9 close the session.
    if (ids > kMaxCursorShapeIds) {
      ZV_ERROR(kDispatcherTarget, "CursorShapeRequest с избыточным числом id — закрываю сессию",
               log::field("ids", ids), log::field("limit", kMaxCursorShapeIds));
      return end_call(dispatch::Close{
          kCloseFlowViolation,
          fmt::format("CursorShapeRequest: {} id (предел {})", ids, kMaxCursorShapeIds)});
    }
    services_.cursor_shape_request(req->shape_id);
  } else if (auto* hello = std::get_if<proto::Hello>(&msg)) {
    // The identity is verified before the state machine steps, so a refused Hello never advances
    // the handshake.
    if (auto refusal = services_.verify_client_identity(hello->device_id)) {
      return end_call(dispatch::Close{refusal->code, std::move(refusal->reason)});
    }
  } else if (auto* resp = std::get_if<proto::AuthResponse>(&msg)) {
    // The slot holds a single event. Another response while one waits would replace it and escape
    // the delay, so it closes the session.
    if (delayed_) {
      return end_call(
          dispatch::Close{kCloseFlowViolation, "второй AuthResponse до ответа на первый"});
    }
    job_ = build_pin_check_job(session_.auth, fsm_, *resp, now_ns);
    // The one exit that skips end_call: the response must stay in held_ for finish_pin_check. When
    // no job is built, it is stepped at once.
    if (job_) return dispatch::Pending{};
  }
  return step_machine(now_ns);
}

DispatchOutcome ControlDispatcher::finish_pin_check(session::Duration delay, MonoNs now_ns) {
  job_.reset();
  // Without a held message there is nothing to resume, so the call ends quietly.
  if (!held_) return end_call(dispatch::Handled{true});
  if (delay.count() > 0) {
    const auto d = static_cast<MonoNs>(delay.count());
    // The addition saturates: now 100 with delay 50 gives 150, but a sum past the largest MonoNs
    // stays at that maximum instead of wrapping to an instant already past.
    const MonoNs due = now_ns > ~MonoNs{0} - d ? ~MonoNs{0} : now_ns + d;
    // The response moves into the slot and is not stepped here. Reading continues meanwhile, so
    // other messages may be handled before it is due.
    delayed_ = DelayedEvent{due, session::event::Recv{std::move(*held_)}};
    return end_call(dispatch::Handled{true});
  }
  return step_machine(now_ns);
}

DispatchOutcome ControlDispatcher::step_machine(MonoNs) {
  // Requires a held message and leaves it moved-from, so nothing after this line may inspect its
  // contents.
  auto r = session::step_and_dispatch(fsm_, port_, session::event::Recv{std::move(*held_)});
  if (!r) return end_call(dispatch::MachineEnd{std::move(r.error())});
  // The state is read after the step, so the message that brings the session into a path state
  // already triggers the sending. The call repeats after every later step that ends in such a
  // state.
  if (path_state(fsm_.state())) services_.send_path_candidates(features());
  // A Bye gives keep_reading false, and any other message gives true. A Bye whose delivery failed
  // has already left above as MachineEnd.
  return end_call(dispatch::Handled{!bye_seen_});
}

}  // namespace zv::host::service::control
