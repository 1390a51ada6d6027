#pragma once
// The rendezvous client: server entries resolved into doors (with the fallbacks to the
// address cache and to built-in addresses), the QUIC connection to a server through one door
// or by a staggered race between doors, and signed requests on it.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zv/identity/device_identity.hpp"
#include "zv/proto/rendezvous.hpp"
#include "zv/rendezvous/envelope.hpp"
#include "zv/rendezvous/error.hpp"
#include "zv/rendezvous/servers.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/transport_settings.hpp"

namespace zv::rendezvous {

namespace quic = transport::quic;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kRendezvousAlpn = "zv-rdv/1";
inline constexpr std::string_view kRendezvousServerName = "zv-device";
inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
inline constexpr auto kDoorStagger = std::chrono::milliseconds(700);
inline constexpr auto kFallbackLookupLimit = std::chrono::milliseconds(1500);
inline constexpr auto kResolveGrace = std::chrono::milliseconds(100);
inline constexpr auto kRequestLimit = std::chrono::seconds(5);
inline constexpr std::size_t kMaxAnswerBytes = 4096;
inline constexpr auto kWatchMin = std::chrono::milliseconds(150);
inline constexpr auto kWatchMax = std::chrono::milliseconds(400);

// Idle 60 s, keep-alive 10 s, initial RTT 100 ms, 8 + 8 peer streams, no datagrams.
transport::TransportSettings rendezvous_transport_settings();

// ---- resolution ----

struct CacheContext {
  std::string name;
  std::filesystem::path path;
};

struct ResolvedAddress {
  std::optional<CacheContext> cache;
  sockaddr_storage address{};
  std::optional<sockaddr_storage> last_working;
};

struct RendezvousDoor {
  std::size_t entry = 0;
  std::optional<CacheContext> cache;
  sockaddr_storage address{};
  std::optional<sockaddr_storage> last_working;
};

// The first address the system resolver gives for "host:port" (asked on the blocking pool),
// none for an empty answer, or the resolver's failure text. Abandoning the wait leaves the
// lookup to finish alone; its answer is dropped.
using LookupResult = std::expected<std::optional<sockaddr_storage>, std::string>;
runtime::Task<LookupResult> lookup_first_address(std::string target);

runtime::Task<std::expected<ResolvedAddress, RendezvousError>> resolve_server_address(
    std::string text, std::uint16_t default_port, std::optional<std::filesystem::path> cache_path);
runtime::Task<std::expected<sockaddr_storage, RendezvousError>> resolve_one_address(
    std::string host, std::uint16_t port);
runtime::Task<std::expected<RendezvousDoor, RendezvousError>> resolve_server_entry(
    ServerDoor entry, std::size_t index, std::optional<std::filesystem::path> cache_path);
runtime::Task<std::expected<std::vector<RendezvousDoor>, RendezvousError>>
resolve_rendezvous_servers(std::vector<ServerDoor> entries,
                           std::optional<std::filesystem::path> cache_path);

// ---- the connection ----

struct ConnectionWatch;

// One QUIC connection to a rendezvous server, with the endpoint it owns; both end when it
// goes.
struct RendezvousConnection {
  std::optional<std::string> label;
  std::optional<sockaddr_storage> fresh_address;
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::Connection connection;
  std::shared_ptr<const identity::DeviceIdentity> identity;
  identity::SpkiFingerprint server_fingerprint;
  std::shared_ptr<ConnectionWatch> watch;

  RendezvousConnection() = default;
  RendezvousConnection(RendezvousConnection&&) noexcept = default;
  RendezvousConnection& operator=(RendezvousConnection&&) noexcept = default;
  ~RendezvousConnection();

  sockaddr_storage remote_address() const { return connection.remote_address(); }
  // Closes the connection and its endpoint with code 0 and "bye".
  void close_bye();
};
using ConnectionResult = std::expected<RendezvousConnection, RendezvousError>;

runtime::Task<ConnectionResult> rendezvous_quic_connect(
    sockaddr_storage address, Clock::duration limit,
    std::shared_ptr<const identity::DeviceIdentity> identity);
runtime::Task<ConnectionResult> connect_door(
    RendezvousDoor door, Clock::duration limit,
    std::shared_ptr<const identity::DeviceIdentity> identity);
// The door's last working address to try after its fresh address failed with `error` (a
// connect error, a time-out or a lost connection), logged at warning level; none otherwise.
std::optional<sockaddr_storage> fallback_to_last_working(const RendezvousDoor& door,
                                                         const RendezvousError& error);

// Twice the RTT, within 150 to 400 ms.
Clock::duration watch_window(Clock::duration rtt);
runtime::Task<ConnectionResult> run_door_attempt(
    RendezvousDoor door, std::uint32_t attempt, std::string label,
    std::shared_ptr<const identity::DeviceIdentity> identity);
runtime::Task<ConnectionResult> rendezvous_connect(
    std::vector<ServerDoor> entries, std::optional<std::filesystem::path> cache_path,
    std::shared_ptr<const identity::DeviceIdentity> identity);

// "udp_tx=… udp_rx=… sent_packets=… lost_packets=… rtt_ms=…"
std::string format_connection_stats(const RendezvousConnection& conn);

// ---- requests ----

using Answer = std::variant<proto::rdv::Ack, proto::rdv::LookupResult, proto::rdv::PunchResponse>;

// The answer as decoded: a Reject becomes `Rejected`, no member "пустой ответ".
std::expected<Answer, RendezvousError> answer_of(std::span<const std::uint8_t> bytes);
// "Ack(Ack { server_unix_ms: 1, ttl_s: 2 })" and the like.
std::string debug_answer(const Answer& answer);

runtime::Task<std::expected<Answer, RendezvousError>> rendezvous_request(
    const RendezvousConnection& conn, RendezvousRequest request);
runtime::Task<std::expected<proto::rdv::Ack, RendezvousError>> rendezvous_register(
    const RendezvousConnection& conn, Bytes token);

}  // namespace zv::rendezvous
