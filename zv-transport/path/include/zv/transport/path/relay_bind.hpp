#pragma once
// Binding the host's slot at a relay: the BIND over a QUIC leg or over raw UDP from the
// session's own socket, five attempts of 400 ms each, and the bound path socket built from
// the relay's BIND_ACK. Also the REBIND message that moves a bound slot to a new path, and
// the attachment of the relay leg task to a bound socket.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "zv/runtime/task.hpp"
#include "zv/transport/path/relay_link.hpp"
#include "zv/transport/path/socket.hpp"
#include "zv/transport/relay_errors.hpp"

namespace zv::transport::path {

inline constexpr std::size_t kTicketSize = 88;
inline constexpr std::size_t kBindBodySize = 184;
inline constexpr std::size_t kBindSize = 192;
inline constexpr std::size_t kBindAckSize = 17;
inline constexpr std::size_t kRebindSize = 112;
inline constexpr std::uint32_t kBindAttempts = 5;
inline constexpr std::chrono::milliseconds kBindAttemptWait{400};
inline constexpr std::size_t kBindReceiveBuffer = 2048;
inline constexpr std::string_view kBindLabel = "zv-relay/bind/v1";
inline constexpr std::string_view kRebindLabel = "zv-relay/rebind/v1";

// Signs bytes with the host's device key (64-byte Ed25519 signatures).
using RelaySigner = std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)>;

// The BIND body: the ticket as issued, the device public key, and the signature over
// "zv-relay/bind/v1" followed by the ticket.
struct BindBody {
  std::array<std::uint8_t, kTicketSize> ticket{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> signature{};
};
// The 104 bytes the BIND signature covers.
std::array<std::uint8_t, 104> bind_signed_bytes(std::span<const std::uint8_t, kTicketSize> ticket);
BindBody make_bind_body(std::span<const std::uint8_t, kTicketSize> ticket,
                        const std::array<std::uint8_t, 32>& public_key, const RelaySigner& sign);
std::array<std::uint8_t, kBindSize> bind_frame(const BindBody& body, RelaySlot slot);

// What an accepted BIND_ACK says.
struct BindAck {
  std::uint32_t session_tag = 0;
  bool peer_bound = false;
  std::uint32_t max_kbps = 0;
};
// A BIND_ACK for a bind of `slot`: 17 bytes, type 1, the slot, the body repeating the tag.
std::optional<BindAck> read_bind_ack(std::span<const std::uint8_t> frame, RelaySlot slot);
// A CLOSE with session tag 0 refusing the bind: its reason byte (0 without one, 255 for 9
// and more).
std::optional<std::uint8_t> read_bind_refusal(std::span<const std::uint8_t> frame);

// The 47 bytes a REBIND signature covers, and the 112-byte REBIND.
std::array<std::uint8_t, 47> rebind_signed_bytes(const std::array<std::uint8_t, 16>& rebind_key,
                                                 RelaySlot slot, std::uint32_t session_tag,
                                                 std::uint64_t seq);
std::array<std::uint8_t, kRebindSize> rebind_frame(const std::array<std::uint8_t, 16>& rebind_key,
                                                   const std::array<std::uint8_t, 32>& public_key,
                                                   RelaySlot slot, std::uint32_t session_tag,
                                                   std::uint64_t seq, const RelaySigner& sign);

// The session's UDP socket, still being made by the caller.
using PendingSessionSocket =
    runtime::Task<std::expected<std::shared_ptr<UdpSocket>, std::error_code>>;
using BindResult = std::expected<std::shared_ptr<PathSocket>, RelayError>;

// Opens a QUIC leg to the relay and binds over it.
runtime::Task<BindResult> start_relay_bind(LegConfig relay, PendingSessionSocket session,
                                           BindBody body, RelaySlot slot);
// BIND over an open leg (also one opened in advance).
runtime::Task<BindResult> bind_relay_over_leg(sockaddr_storage relay,
                                              std::shared_ptr<QuicRelayLeg> leg,
                                              PendingSessionSocket session, BindBody body,
                                              RelaySlot slot);
// BIND over raw UDP from the session's own socket (a relay without QUIC port).
runtime::Task<BindResult> bind_relay_over_udp(sockaddr_storage relay, PendingSessionSocket session,
                                              BindBody body, RelaySlot slot);

// Starts the relay leg task of `socket` once; a second call does nothing.
void start_relay_attach(const runtime::Executor& ex, PathSocket& socket,
                        const std::array<std::uint8_t, 16>& rebind_key,
                        const std::array<std::uint8_t, 32>& public_key, RelaySigner signer);

// How long the leg check waits for an ECHO answer: three round-trip times, 300 ms to 1 s
// (300 ms when none is known).
std::chrono::milliseconds leg_probe_timeout(std::chrono::nanoseconds rtt);

// The leg check of the relay leg task: a closed connection is reopened (from the third
// unbound closure in a row only after its pause); an open one is probed, and raced against a
// new connection when the probe goes unanswered or the relay has been silent for 1 s. Gives
// whether a new connection was opened, or the error of the reopen (`Unanswered` becomes
// `LinkLost`: the relay answered before).
runtime::Task<std::expected<bool, RelayError>> check_relay_leg(std::shared_ptr<QuicRelayLeg> leg);

// The relay leg task: keeps the relay's binding of the host's slot on the path the host
// uses now, with a REBIND once a second until acknowledged after every sign of a change.
runtime::Task<void> run_leg_task(std::weak_ptr<RelayState> state, std::weak_ptr<SessionIo> io,
                                 std::array<std::uint8_t, 16> rebind_key,
                                 std::array<std::uint8_t, 32> public_key, RelaySigner signer);

}  // namespace zv::transport::path
