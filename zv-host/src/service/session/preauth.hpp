#pragma once
// A connection that presents the live session's client key while that session runs: instead
// of waiting or being told "busy", it runs the host's side of the handshake on a state
// machine of its own until it has proven the PIN. Nothing of the live session is touched
// meanwhile; a newcomer that fails is closed and the live session goes on. Only a proven PIN
// gives a verdict, from which the accept loop starts the next session after displacing the
// live one.
//
//   auto handle = spawn_preauth(scope, std::move(connection), std::move(context));
//   auto verdict = co_await await_preauth_verdict(handle);   // none: it failed or was cancelled
//   cancel_preauth(scope, std::move(handle), 66);             // a newer same-key connection
//
// The limits of the handshake before AuthResult: the Control stream within 5 s, at most 8192
// unparsed bytes, and only Hello, Capabilities, AuthResponse, SessionConfigRequest, Error, Bye,
// Ping and Pong on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/connection/session_connection.hpp"
#include "service/control/pin_check.hpp"
#include "service/session/session_media_seam.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_io.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service {

inline constexpr std::chrono::seconds kPreauthControlWait{5};
inline constexpr std::size_t kPreauthBufferLimit = 8192;
inline constexpr std::chrono::milliseconds kPreauthTick{100};
inline constexpr std::uint32_t kCloseHostShutdown = 64;
inline constexpr std::uint32_t kCloseSessionReplaced = 66;

// What one pre-authentication is given.
struct PreauthContext {
  // The host's description for this connection's state machine (kept for the next session).
  session::SessionSettings settings;
  // Present when a PIN record is configured; shares the attempt limiter with every session.
  std::optional<session::PinAuth> pin_auth;
  std::uint32_t clipboard_max_file_entries = 0;
  std::uint64_t clipboard_max_file_group_bytes = 0;
  // No PIN and the no-PIN mode not allowed: the newcomer is told so and closed.
  bool auth_missing = false;
  std::optional<transport::SpkiFingerprint> client_key;
  std::uint32_t clipboard_direction = 0;
  std::uint32_t files_direction = 0;
  // The PIN check's body (tests put their own in its place).
  control::PinCheckBody pin_check = &control::check_pin_job;
  // Where a wrong PIN is reported (none: not reported).
  PinFailureSink pin_failures;
};

// A pre-authentication that proved the PIN: the state machine still waits for the
// AuthResponse, which it gets first in the next session (its authenticator then takes the
// stored verdict and answers AuthResult).
struct PreauthVerdict {
  SessionConnection connection;
  std::optional<session::SessionFsm> fsm;
  session::SessionSettings settings;
  std::vector<std::uint8_t> unparsed;
  std::optional<session::PinAuth> pin_auth;
  proto::ControlMessage auth_response;
  // The Control stream's queues; its I/O task runs in the loop's scope.
  session::InboundReceiver inbound;
  session::FrameSender outgoing;
};

// How a pre-authentication failed: the close code and reason (none: the state machine closed
// the connection itself).
struct PreauthFailure {
  std::optional<std::uint32_t> code;
  std::string reason;
};

struct PreauthHandle {
  // Carries the one close code of a cancel.
  std::shared_ptr<runtime::Channel<std::uint32_t>> cancel;
  // Receives the verdict, or none, when the task has ended.
  std::shared_ptr<runtime::Channel<std::optional<PreauthVerdict>>> done;
};

// Starts the pre-authentication in `scope` (which also runs its Control stream's I/O).
PreauthHandle spawn_preauth(runtime::TaskScope& scope, SessionConnection connection,
                            PreauthContext context);

// The verdict of the pre-authentication, when it ends with one.
runtime::Task<std::optional<PreauthVerdict>> await_preauth_verdict(const PreauthHandle& handle);

// Cancels it with `code` (66 replaced by a newer one, 64 host shutdown); a verdict it still
// produced is closed with that code in a task of `scope`.
void cancel_preauth(runtime::TaskScope& scope, PreauthHandle handle, std::uint32_t code);

// The close reason of a cancel code: "host shutdown" (64), "session replaced" (66), else "".
std::string_view cancel_reason(std::uint32_t code) noexcept;

// The pre-authentication itself, without the closing of a failed connection (the task's).
runtime::Task<std::expected<PreauthVerdict, PreauthFailure>> preauth_same_key(
    runtime::TaskScope& scope, SessionConnection connection, PreauthContext context,
    std::shared_ptr<runtime::Channel<std::uint32_t>> cancel);

}  // namespace zv::host::service
