#pragma once
// The choice of the send path of one path socket: the switch between the relay and a direct
// address (with its reordering pause and a new send epoch), the Host's nomination of the
// best confirmed direct path, silence detection on the direct send path and the fallback to
// the relay. Everything here runs with the path table's mutex held and takes `now` from the
// caller; what the socket's send and receive operations need is published in atomics of
// `RelayState`.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zv/transport/path/relay_state.hpp"

namespace zv::transport::path {

inline constexpr std::string_view kReasonNominated = "nominated";
inline constexpr std::string_view kReasonRenominated = "renominated";
inline constexpr std::string_view kReasonPeerActive = "peer_active";
inline constexpr std::string_view kReasonSilence = "silence";
inline constexpr std::string_view kReasonPeerFallback = "peer_fallback";
inline constexpr std::string_view kReasonGeneration = "generation";

// The index of the path with that address.
std::optional<std::size_t> find_path(const std::vector<DirectPath>& paths,
                                     const sockaddr_storage& addr);

// The pause that keeps datagrams of the new path from overtaking those of the old one:
// 50 ms when the old RTT is unknown, 0 when the new one is, else half the gain capped at
// 50 ms; under 2 ms it is 0.
Duration reorder_pause(std::optional<Duration> old_rtt, std::optional<Duration> new_rtt);

// Switches the send target (none = the relay); false when it is the current one.
bool switch_send_path(RelayState& st, const std::optional<sockaddr_storage>& target, Instant now,
                      std::string_view reason);

// Host only: from the relay to the best confirmed direct path, or once per candidate
// generation (within 10 s of its start) to a clearly faster one.
void nominate_path(RelayState& st, Instant now);

// How long the direct send path may stay silent: 3 × the 90th percentile of its RTT history,
// clamped to 1..5 s; 1 s without samples or without the path.
Duration silence_threshold(const DirectPath* active);

// The silence check of the direct send path; returns when it wants to run again (none on the
// relay).
std::optional<Instant> check_direct_silence(RelayState& st, Instant now);

// Leaves the direct send target for the relay. "silence" leaves the abandoned path's failure
// pending (it may turn out to be an outage of the whole line); every other reason counts it.
void fall_back_to_relay(RelayState& st, Instant now, std::string_view reason);

// The first steps on the relay after a fallback or the peer's move there.
void settle_relay_return(RelayState& st, Instant now, std::string_view reason);

// Client only: the public paths wait for the ECHO answer; their number.
std::size_t hold_public_paths_for_echo(PathTable& t, Instant now);

// Writes the accepted direct source addresses of `RelayState`: paths that are `Validated`,
// `Active`, or `Probing` with the peer's PING seen.
void publish_validated(RelayState& st, const std::vector<DirectPath>& paths);

// Remembers a public address that carried traffic.
void remember_validated_public(PathTable& t, const sockaddr_storage& addr);

// The peer's PING came through the relay; true asks the caller to wake the path task.
bool note_peer_via_relay(PathTable& t, Instant now);

// A probe arrived directly from `source`; when it is the send address the silence episode
// ends. Returns the previous `direct_tx_since`.
std::uint64_t note_direct_heard(RelayState& st, std::optional<PackedAddr> source);

// When the relay last delivered data after a silence fallback armed the mark; none while
// unset or armed.
std::optional<Instant> line_relay_time(const RelayState& st);

}  // namespace zv::transport::path
