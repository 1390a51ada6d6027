#pragma once
// The receiving end of direct-path probing: a probe packet that the path socket recognised,
// straight from a peer address or inside relay DATA (no address), is authenticated with the
// path key and refused (bad tag, own slot, a flag bit from the wrong slot, a replayed PING, a
// PONG that answers no PING of ours, came the other way or is over 5 s late), answered,
// turned into a peer-reflexive path, or turned into an RTT sample that may confirm the path
// and lead to nomination.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>

#include "zv/proto/probe/probe.hpp"
#include "zv/transport/path/relay_state.hpp"

namespace zv::transport::path {

// The PONG to send back the way the PING came (`to` none = through the relay).
struct PongReply {
  proto::ProbeFields fields;
  PathKey key{};
  std::optional<sockaddr_storage> to;
};

// The state machine under the path table's lock, on `now`; the PONG to send when a PING is
// to be answered.
std::optional<PongReply> accept_probe(RelayState& st, std::span<const std::uint8_t> bytes,
                                      const std::optional<sockaddr_storage>& from, Instant now);

// Whether a `Host` may take a `Failed` path back: M ≤ 500 ms and (M < 2R or M < R + 50 ms);
// an unknown M or R is acceptable.
bool rtt_acceptable(std::optional<Duration> m, std::optional<Duration> r);

proto::SocketAddress to_probe_address(const sockaddr_storage& a);

}  // namespace zv::transport::path
