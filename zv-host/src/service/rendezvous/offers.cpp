/*
 * Turns each connection offer into a relay accept, keeps the number in flight bounded, and judges
 * which relay addresses an offer may name. handle_connection_offer reduces the client address to a
 * ClientIp, lets choose_eviction pick a victim, aborts it and records the new accept, all under
 * the registry's mutex. Accepts are removed by id, because positions shift with each erase. The
 * override and address checks depend on their arguments alone and do not touch the registry.
 */
#include "service/rendezvous/offers.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "service/rendezvous/host.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/spki_fingerprint.hpp"
#include "zv/transport/quic.hpp"

namespace zv::host::service::rendezvous {

using app::log::field;
using app::log::text;

std::string session_label(const std::array<std::uint8_t, 16>& session_id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", session_id[0], session_id[1], session_id[2],
                     session_id[3]);
}

ClientIp canonical_client_ip(const std::optional<sockaddr_storage>& address) {
  ClientIp ip;
  // No address and an unknown family both give None, and all of those form one group.
  if (!address) return ip;
  if (address->ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&*address);
    ip.family = ClientIp::Family::V4;
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
  } else if (address->ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*address);
    const auto* b = in6->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      ip.family = ClientIp::Family::V4;
      std::memcpy(ip.bytes.data(), b + 12, 4);
    } else {
      ip.family = ClientIp::Family::V6;
      std::memcpy(ip.bytes.data(), b, 16);
    }
  }
  return ip;
}

std::string client_ip_text(const ClientIp& ip) {
  // INET6_ADDRSTRLEN has room for either form; zero-filled, so a failed conversion yields an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ip.family) {
    case ClientIp::Family::None:
      return "none";
    case ClientIp::Family::V4:
      ::inet_ntop(AF_INET, ip.bytes.data(), buf, sizeof buf);
      return buf;
    case ClientIp::Family::V6:
      ::inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
      return buf;
  }
  return "none";
}

// Takes the mutex itself, so it must not be called with the lock held.
void RelayAcceptRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex);
  std::erase_if(entries, [id](const RelayAcceptEntry& e) { return e.id == id; });
}

std::size_t RelayAcceptRegistry::size() {
  std::lock_guard lock(mutex);
  return entries.size();
}

// Works in two stages: when the offer's own address already has two accepts, one of those goes;
// otherwise, at three in total, one from the highest-scoring entries goes. The caller must hold
// the registry's lock while it uses the returned index.
std::optional<Eviction> choose_eviction(const std::vector<RelayAcceptEntry>& entries,
                                        const ClientIp& ip, SteadyTime now) {
  if (entries.empty()) return std::nullopt;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].ip == ip) candidates.push_back(i);
  if (candidates.size() < kAcceptPerIp) {
    candidates.clear();
    if (entries.size() < kAcceptLimit) return std::nullopt;
    // Each entry's score: the size of its group, one more for the offer's own group.
    std::vector<std::size_t> score(entries.size(), 0);
    std::size_t best = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // With entries A, A, B and an offer from C the scores are 2, 2, 1, so only A's are
      // candidates. With an offer from B they are 2, 2, 1+1, so all three are.
      for (const auto& other : entries) score[i] += other.ip == entries[i].ip ? 1 : 0;
      if (entries[i].ip == ip) ++score[i];
      best = std::max(best, score[i]);
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (score[i] == best) candidates.push_back(i);
  }
  // The eviction order: not young before young, not bound before bound, earlier before later;
  // the first in the registry among equals.
  std::optional<Eviction> victim;
  std::tuple<bool, bool, SteadyTime> best_key{};
  for (const std::size_t i : candidates) {
    const auto& e = entries[i];
    // The first test keeps a start later than `now` young instead of giving a negative age. An age
    // of exactly 5 s is no longer young.
    const bool young = e.started > now || now - e.started < kYoungAccept;
    // Loaded once and reused in the result, so the logged value is the one the choice was made on.
    // A null flag counts as not bound.
    const bool bound = e.bound && e.bound->load(std::memory_order_acquire);
    // Tuples compare left to right and false sorts before true, so an old bound accept is evicted
    // before a young unbound one.
    const std::tuple<bool, bool, SteadyTime> key{young, bound, e.started};
    // The `victim` test is needed because the initial `best_key` is an artificial minimum that
    // real keys would hardly beat.
    if (victim && !(key < best_key)) continue;
    best_key = key;
    // Clamped before the unsigned cast, where a negative age would become a huge number.
    const auto age =
        e.started > now ? std::chrono::steady_clock::duration::zero() : now - e.started;
    victim = Eviction{i, bound,
                      static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(age).count())};
  }
  return victim;
}

bool has_relay_override(std::string_view override) {
  // A malformed override counts as one: its relay accepts fail before any network activity.
  const auto parsed = app::parse_relay_override(override);
  // Two layers: a parse error gives true, a successful parse without an override gives false.
  return !parsed || parsed->has_value();
}

std::expected<rdv::ConnectionOffer, std::string> apply_relay_override(rdv::ConnectionOffer offer,
                                                                      std::string_view override) {
  auto parsed = app::parse_relay_override(override);
  if (!parsed) return std::unexpected(parsed.error().display());
  if (!*parsed) return offer;
  std::string host = (*parsed)->host;
  // The resolver takes an IPv6 literal without its brackets.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // "[::1]" arrives here as "::1". The size test above runs first because front() on an empty
  // string is undefined.
  offer.relay_host = std::move(host);
  offer.relay_port = (*parsed)->port;
  offer.relay_quic_port = 0;
  return offer;
}

// Returns the reason for refusal, or none for an address that may be used.
std::optional<std::string_view> refused_relay_address_kind(const sockaddr_storage& address) {
  std::uint32_t v4 = 0;
  bool is_v4 = false;
  if (address.ss_family == AF_INET) {
    v4 = ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
    is_v4 = true;
  } else if (address.ss_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | b[15];
      is_v4 = true;
    } else {
      static constexpr std::uint8_t kZero[16] = {};
      static constexpr std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(b, kZero, 16) == 0) return "unspecified";
      if (std::memcmp(b, kOne, 16) == 0) return "loopback";
      if (b[0] == 0xff) return "multicast";
      // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does
      // not.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";
      return std::nullopt;
    }
  } else {
    // A family other than IPv4 or IPv6 is refused rather than let through.
    return "unspecified";
  }
  if (!is_v4) return std::nullopt;
  if (v4 == 0) return "unspecified";
  if ((v4 >> 24) == 127) return "loopback";
  if ((v4 >> 24) == 0) return "unspecified";
  if ((v4 >> 28) == 0xe) return "multicast";
  if (v4 == 0xffffffffu) return "broadcast";
  if ((v4 >> 16) == 0xa9fe) return "link-local";
  return std::nullopt;
}

std::optional<std::string> check_relay_address(const sockaddr_storage& address, bool override_named,
                                               bool server_on_loopback) {
  // Either condition waives the check for every kind, not just loopback.
  if (override_named || server_on_loopback) return std::nullopt;
  const auto kind = refused_relay_address_kind(address);
  if (!kind) return std::nullopt;
  return fmt::format("адрес relay {} не принимается ({})", transport::quic::address_text(address),
                     *kind);
}

void handle_connection_offer(RelayAcceptInputs base, const RelayAcceptStarter& start,
                             std::function<SteadyTime()> clock) {
  // Refers into `base`, so it must not be used once `base` is moved into the starter.
  const auto& offer = base.offer;
  const std::string label = session_label(offer.session_id);
  const auto client = rdv::fingerprint_of_peer_key(offer.client_key);
  const std::string relay = fmt::format("{}:{}", offer.relay_host, offer.relay_port);
  ZV_INFO(
      kRendezvousLog, "rendezvous: предложение подключения", text("session", label),
      text("client", identity::format_spki_fingerprint(client)),
      text("client_ip", offer.client_address ? transport::quic::address_text(*offer.client_address)
                                             : std::string("none")),
      text("relay", relay));
  const ClientIp ip = canonical_client_ip(offer.client_address);
  auto bound = std::make_shared<std::atomic<bool>>(false);
  // A separate copy, because `base` gives its pointer away while the lock and the insertion still
  // need the registry.
  auto registry = base.registry;

  std::lock_guard lock(registry->mutex);
  // Read after the lock is taken, so with the default clock the start times follow insertion
  // order.
  const SteadyTime now = clock ? clock() : std::chrono::steady_clock::now();
  // One eviction suffices, since each offer adds a single entry: three become two, then three
  // again.
  if (auto victim = choose_eviction(registry->entries, ip, now)) {
    // Moved out before the erase, because the abort and the warning below still need it. The
    // aborted accept's own remove() then finds nothing.
    RelayAcceptEntry gone = std::move(registry->entries[victim->index]);
    registry->entries.erase(registry->entries.begin() + static_cast<std::ptrdiff_t>(victim->index));
    if (gone.task) gone.task->abort();
    ZV_WARN(kRendezvousLog, "rendezvous: relay-приёмов максимум — один снят",
            text("session", label), field("limit", static_cast<std::int64_t>(kAcceptLimit)),
            field("per_ip", static_cast<std::int64_t>(kAcceptPerIp)),
            text("evicted_client_ip", client_ip_text(gone.ip)),
            app::log::display("evicted_bound", victim->bound),
            field("evicted_age_ms", static_cast<std::int64_t>(victim->age_ms)));
  }
  const std::uint64_t id = registry->next_id++;
  base.session = label;
  // The accept and the registry entry share this flag, so choose_eviction sees when the accept
  // sets it.
  base.bound = bound;
  base.id = id;
  // Started before its entry exists, but under the lock: an accept that ends at once on another
  // thread waits in remove() until the entry is in, so none is left behind.
  auto task = start(std::move(base));
  registry->entries.push_back(RelayAcceptEntry{now, std::move(bound), std::move(task), id, ip});
}

}  // namespace zv::host::service::rendezvous
