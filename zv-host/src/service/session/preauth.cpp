#include "service/session/preauth.hpp"

#include <atomic>
#include <variant>

#include "service/control/framing.hpp"
#include "service/control/pin_check_task.hpp"
#include "service/control/session_start.hpp"
#include "service/session/control_stand_in.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kPreauthLog = "zv_host::service::preauth";
using namespace runtime::operators;
using SteadyClock = std::chrono::steady_clock;
using Result = std::expected<PreauthVerdict, PreauthFailure>;

constexpr std::uint32_t kCloseInternal = 80;
constexpr std::uint32_t kClosePinNotSet = 37;
constexpr std::uint32_t kCloseOutOfSync = 20;
constexpr std::uint32_t kCloseOverflow = 21;
constexpr std::uint32_t kCloseFlowViolation = 22;
constexpr std::uint32_t kCloseAuthFailed = 32;
constexpr std::size_t kReadBufferInitial = 1024;

std::unexpected<PreauthFailure> failure(std::optional<std::uint32_t> code, std::string reason) {
  return std::unexpected(PreauthFailure{code, std::move(reason)});
}

// A race keeps only its winner's result, so what a branch takes from a channel goes into a
// slot first (as in the accept loop): no chunk of the viewer's bytes and no cancel is lost
// when a tick wins the same moment.
template <class T>
using PreauthKept = std::optional<runtime::RecvResult<T>>;

template <class T>
runtime::Task<void> preauth_receive_into(runtime::Channel<T>& channel, PreauthKept<T>& slot) {
  if (slot) co_return;
  auto got = co_await channel.async_receive();
  if (got.status != runtime::RecvStatus::stopped) slot = std::move(got);
}

std::unexpected<PreauthFailure> cancelled(const runtime::RecvResult<std::uint32_t>& got) {
  const std::uint32_t code = got ? *got.item : kCloseHostShutdown;
  return failure(code, std::string(cancel_reason(code)));
}

// The control messages a viewer may send before it has proven the PIN.
bool allowed_before_auth(std::uint16_t msg_type) noexcept {
  switch (msg_type) {
    case 1:   // Hello
    case 3:   // Capabilities
    case 5:   // AuthResponse
    case 7:   // SessionConfigRequest
    case 15:  // Error
    case 16:  // Bye
      return true;
    default:
      return false;
  }
}

// Closes the `done` channel when the task ends, however it ends (also when its scope goes),
// so that a waiter learns that no verdict comes.
struct DoneGuard {
  std::shared_ptr<runtime::Channel<std::optional<PreauthVerdict>>> done;
  ~DoneGuard() { done->close(); }
};

runtime::Task<void> run_preauth_task(
    runtime::TaskScope& scope, SessionConnection connection, PreauthContext context,
    std::shared_ptr<runtime::Channel<std::uint32_t>> cancel,
    std::shared_ptr<runtime::Channel<std::optional<PreauthVerdict>>> done) {
  DoneGuard guard{done};
  auto result = co_await preauth_same_key(scope, connection, std::move(context), std::move(cancel));
  if (result) {
    (void)done->try_send(std::optional<PreauthVerdict>(std::move(*result)));
    co_return;
  }
  // A close code: the last message (an Error, the state machine's refusal) has a moment to
  // leave; without one the state machine has closed, or will, by itself.
  const auto& f = result.error();
  co_await runtime::timer(f.code ? std::chrono::milliseconds(250) : std::chrono::milliseconds(500));
  connection.close(f.code.value_or(0), f.reason);
  (void)done->try_send(std::optional<PreauthVerdict>{});
}

}  // namespace

std::string_view cancel_reason(std::uint32_t code) noexcept {
  if (code == kCloseHostShutdown) return "host shutdown";
  if (code == kCloseSessionReplaced) return "session replaced";
  return "";
}

runtime::Task<Result> preauth_same_key(runtime::TaskScope& scope, SessionConnection connection,
                                       PreauthContext ctx,
                                       std::shared_ptr<runtime::Channel<std::uint32_t>> cancel) {
  // 1. The Control stream, within 5 s; other streams are let go unread.
  const auto deadline = SteadyClock::now() + kPreauthControlWait;
  PreauthKept<std::uint32_t> cancel_code;
  SessionStreamPtr control;
  while (!control) {
    // Accepting a stream loses none when it is cancelled.
    auto next = co_await (preauth_receive_into(*cancel, cancel_code) ||
                          connection.accept_stream() || runtime::timer_until(deadline));
    if (cancel_code) co_return cancelled(*cancel_code);
    if (next.index() == 2) co_return failure(0, "no control stream");
    if (next.index() != 1) continue;
    auto& accepted = std::get<1>(next);
    if (!accepted) {
      if (accepted.error().connection_ended) co_return failure(0, "no control stream");
      continue;
    }
    if ((*accepted)->channel() == transport::Channel::Control) control = std::move(*accepted);
  }
  auto queues = session::spawn_control_io(scope, std::move(control));

  // 2. No PIN and no no-PIN mode: the viewer is told so.
  if (ctx.auth_missing) {
    auto frame =
        proto::encode_control_envelope(proto::ControlMessage(control::pin_not_set_error()));
    if (frame) (void)queues.outgoing.push(SharedBytes(std::move(*frame)));
    co_return failure(kClosePinNotSet, "pin not set");
  }

  // 3. The state machine, with its own control I/O over the stream's queues. Its channel-open
  // requests go nowhere: no stream is opened before the session.
  std::unique_ptr<session::Authenticator> authenticator;
  if (ctx.pin_auth)
    authenticator = std::make_unique<session::PinAuth>(*ctx.pin_auth);
  else
    authenticator = std::make_unique<session::NoAuth>();
  session::SessionFsm fsm = session::new_host_fsm(ctx.settings, std::move(authenticator));
  auto& limits = fsm.limits();
  if (ctx.clipboard_direction != 0) {
    limits.clipboard_directions = ctx.clipboard_direction;
    limits.clipboard_max_inline_bytes = 1048576;
    limits.clipboard_max_format_bytes = 67108864;
    limits.clipboard_max_file_entries = ctx.clipboard_max_file_entries;
    limits.clipboard_max_file_group_bytes = ctx.clipboard_max_file_group_bytes;
  }
  if (ctx.files_direction != 0) {
    limits.files_directions = ctx.files_direction;
    limits.files_max_concurrent_jobs = 8;
  }
  auto requests = std::make_shared<runtime::Channel<std::uint8_t>>(session::kOpenRequestSlots);
  session::ControlIoPort port(
      session::new_control_io(std::make_shared<SessionConnection>(connection), queues.outgoing,
                              session::OpenRequestSender(requests), scope));
  const auto step = [&](session::SessionEvent event) {
    return static_cast<bool>(session::step_and_dispatch(fsm, port, std::move(event)));
  };
  if (!step(session::event::Tick{zv::mono_now_ns()}) || !step(session::event::Start{}))
    co_return failure(kCloseInternal, "control stream closed");

  // 4. The handshake up to the proven PIN.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kReadBufferInitial);
  struct Deferred {
    proto::ControlMessage response;
    SteadyClock::time_point due;
  };
  std::optional<Deferred> deferred;
  auto next_tick = SteadyClock::now() + kPreauthTick;
  PreauthKept<SharedBytes> chunk;
  for (;;) {
    if (fsm.state() == session::SessionState::Closed) co_return failure(std::nullopt, "");
    if (cancel_code) co_return cancelled(*cancel_code);
    if (!chunk) {
      const auto now = SteadyClock::now();
      const auto far = now + std::chrono::hours(24);
      const bool due = deferred && deferred->due <= now;
      if (!due && next_tick > now) {
        const auto held_until = deferred ? deferred->due : far;
        (void)co_await (preauth_receive_into(*cancel, cancel_code) ||
                        runtime::timer_until(next_tick) || runtime::timer_until(held_until) ||
                        preauth_receive_into(*queues.inbound, chunk));
        continue;
      }
      if (next_tick <= now) {
        if (!step(session::event::Tick{zv::mono_now_ns()}))
          co_return failure(kCloseInternal, "control stream closed");
        next_tick += kPreauthTick;  // a late tick delays the next one, never bunches them
        if (next_tick <= now) next_tick = now + kPreauthTick;
      }
      if (!due) continue;
      // The held-back AuthResponse, at the refusal's delay.
      auto response = std::move(deferred->response);
      deferred.reset();
      if (!step(session::event::Recv{std::move(response)}))
        co_return failure(kCloseInternal, "control stream closed");
      if (fsm.state() == session::SessionState::Closed) continue;
    } else {
      auto got = std::move(*chunk);
      chunk.reset();
      if (!got) co_return failure(0, "control stream closed");
      buffer.insert(buffer.end(), got->data(), got->data() + got->size());
      if (buffer.size() > kPreauthBufferLimit)
        co_return failure(kCloseOverflow, "control buffer overflow");
    }

    // The messages that are complete, until an AuthResponse is held back.
    std::size_t at = 0;
    while (at < buffer.size() && !deferred) {
      if (fsm.state() == session::SessionState::Closed) break;
      auto cut =
          control::cut_control_frame(proto::ByteView(buffer.data() + at, buffer.size() - at));
      if (std::holds_alternative<control::frame::NeedMore>(cut)) break;
      if (std::holds_alternative<control::frame::Malformed>(cut))
        co_return failure(kCloseOutOfSync, "control stream out of sync");
      const auto& whole = std::get<control::frame::Complete>(cut);
      const std::size_t length = whole.length;
      const std::span<const std::uint8_t> bytes(buffer.data() + at, length);
      const auto* envelope = std::get_if<proto::hotpath::Control>(&whole.message);
      const bool ping = std::holds_alternative<proto::RecordView<proto::Ping>>(whole.message) ||
                        std::holds_alternative<proto::RecordView<proto::Pong>>(whole.message);
      if (ping) {
        auto ev = session::event_from_frame(bytes, zv::mono_now_ns());
        if (ev && !step(std::move(*ev))) co_return failure(kCloseInternal, "control stream closed");
        at += length;
        continue;
      }
      if (envelope == nullptr || !allowed_before_auth(envelope->msg_type))
        co_return failure(kCloseFlowViolation, "message before AuthResult");
      auto message = proto::decode_control_envelope(envelope->msg_type, envelope->payload);
      at += length;
      if (!message) continue;  // a message that does not decode is dropped
      if (const auto* hello = std::get_if<proto::Hello>(&*message)) {
        if (control::verify_client_identity(hello->device_id, ctx.client_key))
          co_return failure(kCloseAuthFailed, "device id mismatch");
      }
      const auto* response = std::get_if<proto::AuthResponse>(&*message);
      if (response == nullptr) {
        if (!step(session::event::Recv{std::move(*message)}))
          co_return failure(kCloseInternal, "control stream closed");
        continue;
      }

      // The PIN check. Its verdict stays in the shared slot for the next session's machine.
      session::Duration delay{0};
      bool proven = false;
      if (ctx.pin_auth) {
        auto job = control::build_pin_check_job(ctx.pin_auth, fsm, *response, zv::mono_now_ns());
        if (!job) {
          // No challenge was sent: the state machine refuses the response itself.
          if (!step(session::event::Recv{std::move(*message)}))
            co_return failure(kCloseInternal, "control stream closed");
          continue;
        }
        auto completed = std::make_shared<std::atomic<bool>>(false);
        control::PinCheckBody body = [inner = ctx.pin_check,
                                      completed](control::PinCheckJob& j) -> session::Duration {
          const auto d = inner(j);
          completed->store(true, std::memory_order_release);
          return d;
        };
        VideoSenderControlStandIn::Hooks hooks;
        hooks.pin_failures = ctx.pin_failures;
        VideoSenderControlStandIn quiet(std::move(hooks));
        job->preauth = true;
        delay = co_await control::verify_pin_blocking(*job, quiet, std::move(body));
        if (!completed->load(std::memory_order_acquire))
          co_return failure(kCloseInternal, "pin check failed");
        proven = !ctx.pin_auth->recorded_refusal().has_value();
      } else {
        proven = response->method == static_cast<std::int32_t>(proto::AuthMethod::METHOD_NONE);
      }
      if (proven) {
        PreauthVerdict verdict{connection,
                               std::move(fsm),
                               std::move(ctx.settings),
                               std::vector<std::uint8_t>(buffer.begin() + at, buffer.end()),
                               std::move(ctx.pin_auth),
                               std::move(*message),
                               std::move(queues.inbound),
                               std::move(queues.outgoing)};
        co_return verdict;
      }
      if (delay.count() == 0) {
        ZV_INFO(kPreauthLog,
                "подключение тем же ключом: лимитер отказал до проверки PIN — живая сессия не "
                "тронута");
      } else {
        ZV_INFO(kPreauthLog, "подключение тем же ключом: PIN неверный — живая сессия не тронута",
                app::log::field("delay_ms", control::delay_ms(delay)));
      }
      deferred =
          Deferred{std::move(*message),
                   SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(delay)};
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

PreauthHandle spawn_preauth(runtime::TaskScope& scope, SessionConnection connection,
                            PreauthContext context) {
  PreauthHandle h{std::make_shared<runtime::Channel<std::uint32_t>>(1),
                  std::make_shared<runtime::Channel<std::optional<PreauthVerdict>>>(1)};
  (void)scope.spawn(
      run_preauth_task(scope, std::move(connection), std::move(context), h.cancel, h.done));
  return h;
}

runtime::Task<std::optional<PreauthVerdict>> await_preauth_verdict(const PreauthHandle& handle) {
  auto got = co_await handle.done->async_receive();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

void cancel_preauth(runtime::TaskScope& scope, PreauthHandle handle, std::uint32_t code) {
  (void)handle.cancel->try_send(code);
  (void)scope.spawn([](PreauthHandle h, std::uint32_t code) -> runtime::Task<void> {
    // A pre-authentication whose PIN check succeeded as the cancel came still ends with a
    // verdict: its connection is closed with the cancel's code.
    auto verdict = co_await await_preauth_verdict(h);
    if (verdict) verdict->connection.close(code, cancel_reason(code));
  }(std::move(handle), code));
}

}  // namespace zv::host::service
