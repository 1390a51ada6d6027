#pragma once
// The candidate exchange of one session over a path socket: our own candidate addresses
// (host candidates, the port-mapping candidate, the relay's observed address) sent to the
// peer as numbered generations, only on change and at least 1 s apart; the path key derived
// once from the session's TLS keying material; and the peer's generations, applied to the
// path table at most once a second, rebuilding the direct paths from them.
//
// The exchange does no I/O of its own: the exporter, the connection's RTT, the adapter walk,
// the route check and the port mapping come in as sources, and every operation takes `now`.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zv/proto/messages.hpp"
#include "zv/transport/path/adapters.hpp"
#include "zv/transport/path/relay_state.hpp"

namespace zv::transport::quic {
class Connection;
}

namespace zv::transport::path {

inline constexpr std::uint64_t kFeaturePathCandidates = std::uint64_t{1} << 50;
inline constexpr std::uint64_t kFeatureHostAwaitsApply = std::uint64_t{1} << 53;
inline constexpr std::uint32_t kPrioSrflx = 0x640000FF;
inline constexpr std::uint32_t kPrioMappedPrivate = 0x630000FF;
inline constexpr std::size_t kMaxCandidates = 8;

using ExporterContext = std::array<std::uint8_t, 16>;

// The latest port mapping: its external address and the local port it maps to.
struct PortMappingView {
  sockaddr_storage external{};
  std::uint16_t internal_port = 0;
};

struct MappedCandidate {
  sockaddr_storage addr{};
  std::uint32_t prio = 0;
};

// The external address of a mapping as a candidate: IPv4 only; a private external IP is
// replaced by the observed public IPv4 one (same mapped port); the result must be usable.
std::optional<MappedCandidate> mapped_candidate(const sockaddr_storage& external,
                                                const std::optional<sockaddr_storage>& observed);

struct ExchangeSources {
  // The 32-byte path key from the TLS exporter and the exporter context; none when the
  // export fails.
  std::function<std::optional<PathKey>()> export_key;
  std::function<Duration()> connection_rtt;  // none: 0
  // The host candidates for a port; none gives an empty list.
  std::function<std::expected<std::vector<LocalCandidate>, std::error_code>(std::uint16_t)> gather;
  // The tunnel interface of the route to an address; none: no tunnel.
  std::function<std::optional<std::string>(const sockaddr_storage&)> tun_route;
  // Starts the path task for the state unless one runs; called without the table's lock,
  // which it may take. False when there is no asynchronous runtime.
  std::function<bool(const std::shared_ptr<RelayState>&)> start_path_task;
  // The session's outgoing control channel: false when the message could not be queued.
  std::function<bool(const proto::PathCandidates&)> control;
};

// The sources of a live session: the path key exported from the QUIC connection's TLS
// session with the given context, its smoothed RTT, the system's adapters and routes.
ExchangeSources system_exchange_sources(quic::Connection conn, ExporterContext context);

struct PeerGeneration {
  std::vector<std::pair<sockaddr_storage, CandidateKind>> cands;
  std::uint32_t gen = 0;
  bool port_mapped = false;
};

class CandidateExchange {
 public:
  // Gathers the host candidates for `local_port` at once (a failure gives none).
  CandidateExchange(std::shared_ptr<RelayState> state, ExchangeSources sources,
                    std::uint16_t local_port);

  // Attaches (or with none releases) the port-mapping source.
  void set_port_mapping(std::function<std::optional<PortMappingView>()> latest);

  // Our next generation when one is due; `control` gets it when it is set.
  std::optional<proto::PathCandidates> build_path_candidates(std::uint64_t features, Instant now);
  void send_path_candidates(std::uint64_t features, Instant now);
  // A generation of the peer.
  void handle_path_candidates(std::uint64_t features, const proto::PathCandidates& msg,
                              Instant now);
  // The queued peer generation, when its second has come.
  void apply_pending_generation(Instant now);

  std::uint32_t gen() const { return gen_; }
  std::uint32_t applied_gen() const { return applied_gen_; }
  const std::optional<PeerGeneration>& pending() const { return pending_; }

 private:
  Duration lag_rtt() const;
  bool apply_peer_generation(const PeerGeneration& g, Duration lag, Instant now);
  void install_path_key(const PathKey& key, Instant now);
  void announce_own_generation(const std::vector<sockaddr_storage>& addrs, Duration lag);

  std::shared_ptr<RelayState> st_;
  ExchangeSources src_;
  std::function<std::optional<PortMappingView>()> port_mapping_;
  std::vector<LocalCandidate> host_cands_;
  std::optional<PeerGeneration> pending_;
  std::optional<Instant> last_sent_at_;
  std::optional<Instant> last_applied_at_;
  std::optional<Instant> queued_at_;
  std::optional<sockaddr_storage> last_mapped_;
  std::optional<sockaddr_storage> last_observed_;
  PathKey key_{};
  std::uint32_t gen_ = 0;
  std::uint32_t applied_gen_ = 0;
  std::uint32_t swaps_seen_ = 0;
  std::uint16_t local_port_ = 0;
  std::uint8_t regather_held_ = 0;
};

}  // namespace zv::transport::path
