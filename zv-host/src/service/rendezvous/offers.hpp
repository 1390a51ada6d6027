#pragma once
// Connection offers pushed by the rendezvous servers. Every offer gets a relay accept; the
// registry of relay accepts in flight (host-wide, all servers together) keeps at most three of
// them, at most two per client address, by evicting one older accept when a new offer would
// go over. The choice of the victim is a core without clock or I/O (`choose_eviction`), so the
// rules are tested on explicit times.
//
// Also the rules for the relay address an offer names: the server that pushes the offer is
// taken unpinned, so a relay on a loopback, unspecified, multicast, broadcast or link-local
// address is refused unless the operator's relay override names it or the rendezvous server
// itself was reached on loopback.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv/app/config.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/rendezvous/envelope.hpp"
#include "zv/transport/path/task.hpp"

namespace zv::host::service::rendezvous {

namespace rdv = zv::rendezvous;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kAcceptLimit = 3;
inline constexpr std::size_t kAcceptPerIp = 2;
inline constexpr auto kYoungAccept = std::chrono::seconds(5);

// The first four bytes of the session id in lower-case hexadecimal.
std::string session_label(const std::array<std::uint8_t, 16>& session_id);

// A client address as the limits count it: an IPv4-mapped IPv6 address is its IPv4 address;
// two addresses are in one group when equal (both absent included).
struct ClientIp {
  enum class Family : std::uint8_t { None, V4, V6 };
  Family family = Family::None;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ClientIp&) const = default;
};
ClientIp canonical_client_ip(const std::optional<sockaddr_storage>& address);
// "none", "a.b.c.d" or the IPv6 text.
std::string client_ip_text(const ClientIp& ip);

// One relay accept in flight.
struct RelayAcceptEntry {
  SteadyTime started{};
  std::shared_ptr<std::atomic<bool>> bound;  // set by the accept once the host is bound
  std::shared_ptr<transport::path::TaskHandle> task;
  std::uint64_t id = 0;
  ClientIp ip;
};

// The relay accepts in flight of all servers together, in insertion order.
struct RelayAcceptRegistry {
  std::mutex mutex;
  std::vector<RelayAcceptEntry> entries;
  std::uint64_t next_id = 0;
  // Removes the entry of `id` (an accept's own end); nothing when it was evicted already.
  void remove(std::uint64_t id);
  std::size_t size();
};

// What an eviction takes: the entry's index and what the warning reports of it.
struct Eviction {
  std::size_t index = 0;
  bool bound = false;
  std::uint64_t age_ms = 0;  // 0 when `started` lies after now
};
// The entry a new offer from `ip` evicts at `now`, none when the limits hold. Reads each
// entry's bound flag once.
std::optional<Eviction> choose_eviction(const std::vector<RelayAcceptEntry>& entries,
                                        const ClientIp& ip, SteadyTime now);

// The offer as the bind uses it: with an override, its host and port replace the relay's and
// the QUIC port becomes 0 (the bind then goes over raw UDP); the configuration error's text
// for a malformed override.
std::expected<rdv::ConnectionOffer, std::string> apply_relay_override(rdv::ConnectionOffer offer,
                                                                      std::string_view override);
bool has_relay_override(std::string_view override);

// Why a relay address is not taken from an offer: none when it may be used.
std::optional<std::string_view> refused_relay_address_kind(const sockaddr_storage& address);
// The relay address check of a bind: refused kinds pass only when the operator's override
// names the relay or the rendezvous server was reached on loopback. The error text otherwise.
std::optional<std::string> check_relay_address(const sockaddr_storage& address, bool override_named,
                                               bool server_on_loopback);

struct WarmLegHolder;
class RelayedSender;

// What a relay accept task is started with.
struct RelayAcceptInputs {
  rdv::ConnectionOffer offer;
  std::string relay_override;
  std::string session;  // the label
  identity::SharedIdentity identity;
  std::shared_ptr<std::atomic<bool>> bound;
  std::shared_ptr<WarmLegHolder> holder;
  std::shared_ptr<RelayedSender> relayed;
  std::shared_ptr<RelayAcceptRegistry> registry;
  std::uint64_t id = 0;
  app::TlsCredential credential = app::TlsCredential::RawPublicKey;
  bool server_on_loopback = false;
};
// Starts the relay accept task; its handle aborts it.
using RelayAcceptStarter =
    std::function<std::shared_ptr<transport::path::TaskHandle>(RelayAcceptInputs)>;

// Logs the offer, makes room in the registry and starts the offer's relay accept; all of the
// counting, the eviction, the start and the insertion under the registry's lock. Never fails.
void handle_connection_offer(RelayAcceptInputs base, const RelayAcceptStarter& start,
                             std::function<SteadyTime()> clock = {});

}  // namespace zv::host::service::rendezvous
