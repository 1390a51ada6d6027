/*
 * Binds the control stream's service calls to the handlers that do the work, supplying each with
 * the session's media record, the negotiated video or the options it needs. Activation fills in
 * the negotiated video, which the later codec check reads. The same parts object serves as
 * activation hooks, agent-event ports and request forwarders, so what a gate lets through leaves
 * by way of it. Little is decided here beyond converting results and ordering a few steps.
 */
#include "service/control/session_services.hpp"

namespace zv::host::service::control {

// The media record is copied, but its members are mostly references, and parts, others and repairs
// are held by reference too, so everything they refer to must outlive this object.
SessionServices::SessionServices(SessionMedia media, SessionParts& parts, DispatchServices& others,
                                 RepairQueue& repairs, SessionServiceOptions options)
    : media_(media),
      parts_(parts),
      others_(others),
      repairs_(repairs),
      options_(std::move(options)) {}

proto::DisplayList SessionServices::display_table_snapshot() {
  // The `control::` qualifier is needed here and in the similar calls below: inside the class the
  // member's name hides the free function of the same name.
  return control::display_table_snapshot(media_.agent_cache);
}

std::optional<ControlOutcome> SessionServices::activate(ActivationContext& ctx) {
  // Must come before activate_session, which takes the result; until this runs, negotiated_ holds
  // only its default value.
  negotiated_ = NegotiatedVideo::from(ctx.fsm);
  return activate_session(media_, negotiated_, ctx.fsm.state(), parts_,
                          WaitClocks{ctx.header_wait_start, ctx.parameter_set_wait_start},
                          ctx.now_ns);
}

void SessionServices::send_platform_status() {
  // The stamp is a member so that it carries over from one call to the next; it starts empty.
  control::send_platform_status(media_.output, options_.platform_status, platform_stamp_);
}

void SessionServices::send_display_list(std::uint64_t features, std::uint32_t& generation) {
  control::send_display_list(media_.agent_cache, features, media_.output, generation);
}

std::optional<ControlOutcome> SessionServices::check_stream_codec() {
  return control::check_stream_codec(media_, negotiated_);
}

ControlOutcome SessionServices::close_for_encoder_unavailable(std::string detail,
                                                              session::SessionState state) {
  return control::close_for_encoder_unavailable(media_, detail, state);
}

void SessionServices::tick_idr_windows(MonoNs now_ns) {
  control::tick_idr_windows(media_, now_ns);
}

ControlServices::AgentEventResult SessionServices::handle_agent_event(const AgentNotice& notice,
                                                                      MonoNs now_ns) {
  return {control::handle_agent_event(notice, media_, parts_, now_ns)};
}

std::optional<std::uint8_t> SessionServices::stored_header_codec() {
  // Takes a copy under the lock, so the parameter sets are examined after the lock is released.
  // Without a stored header there is no codec to report.
  const auto h = media_.video.header.get();
  if (!h) return std::nullopt;
  return header_codec(h->parameter_sets, media_.config.configured_codec());
}

void SessionServices::send_set_streaming(bool on) {
  control::send_set_streaming(media_.agent, on);
}

bool SessionServices::ltr_enabled() {
  return media_.pacing.state.with([](PacingShared::Locked& p) { return p.ltr; });
}

void SessionServices::park_recovery(const proto::agent_cmd::Recover& recover) {
  // Plain assignment gives the replacement rule: whatever command was parked before is
  // overwritten, and nothing is sent until a flush.
  media_.pacing.state.with(
      [&](PacingShared::Locked& p) { p.parked = proto::AgentCommand{recover}; });
}

void SessionServices::flush_parked_agent_command() {
  control::flush_parked_agent_command(media_);
}

void SessionServices::send_agent_command(const proto::AgentCommand& command) {
  media_.agent.send(command);
}

void SessionServices::request_aux_idr(MonoNs now_ns, bool queue_blocked,
                                      std::uint32_t last_good_frame_id) {
  control::request_aux_idr(media_, now_ns, queue_blocked, last_good_frame_id);
}

void SessionServices::on_feedback_returned(MonoNs now_ns, const proto::CcFeedbackReport& report,
                                           std::size_t lost) {
  // The rate controller takes the report first, because its resulting step is an input of the
  // handler that follows.
  const auto step = parts_.cc_feedback_step(now_ns, report, lost);
  control::on_feedback_returned(media_, now_ns, report, lost, step);
}

void SessionServices::serve_nack(const proto::NackView& nack) {
  // Without a clock the time is 0. The limiters work in milliseconds, so 2,500,000,000 ns is
  // passed as 2500.
  const MonoNs now_ns = options_.clock ? options_.clock() : 0;
  control::serve_nack(nack, options_.nack_enabled, repairs_, process_nack_limiters(),
                      now_ns / 1'000'000);
}

HandlerResult SessionServices::stream_resolution_gate(
    std::uint64_t features, bool host_active, const proto::StreamResolutionRequest& request) {
  auto r = gate_stream_resolution(media_, parts_, features, host_active, request);
  // The gate yields no value on success, so it becomes true, meaning the message was taken; a
  // refusal keeps its reason text, which closes the session.
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

HandlerResult SessionServices::display_switch_gate(std::uint64_t features, bool host_active,
                                                   const proto::SwitchDisplay& request) {
  // The gate works on a copy of the table, so the table's lock is not held while the request is
  // judged or forwarded.
  const auto displays = control::display_table_snapshot(media_.agent_cache);
  auto r = gate_switch_display(media_, parts_, features, host_active, request, displays);
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

void SessionServices::video_playback(bool host_active, bool enabled, bool decoder_kept) {
  handle_video_playback(media_, host_active, enabled, decoder_kept);
}

std::optional<DispatchServices::IdentityRefusal> SessionServices::verify_client_identity(
    std::span<const std::uint8_t> device_id) {
  auto m = control::verify_client_identity(device_id, options_.client_key);
  // An empty result means the identity was accepted; only a mismatch carries a code and a reason,
  // repacked into the dispatcher's own type.
  if (!m) return std::nullopt;
  return IdentityRefusal{m->code, std::move(m->reason)};
}

}  // namespace zv::host::service::control
