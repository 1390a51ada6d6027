#pragma once
// The PING timetable of one path socket, on explicit times: which PING goes out next (one
// of a three-PING burst, a PING through the relay, or one to a direct path), when the path
// task wakes up otherwise, the cadence of every direct path by its state, the spacing and
// the token bucket of PINGs to unproven paths, and the records of the PINGs in flight. Also
// the start of new direct paths with their holds, peer-reflexive admission and the choice
// of the opening-packet targets. Everything here runs under the path table's mutex.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "zv/transport/path/path_table.hpp"

namespace zv::transport::path {

inline constexpr std::uint8_t kPingActiveFlag = 1;
inline constexpr std::uint8_t kPingFallbackFlag = 2;

// One PING to send: where to, its transaction id, epoch and flags.
struct PingPlan {
  PathKind to;
  TxId tx_id{};
  std::uint32_t epoch = 0;
  std::uint8_t flags = 0;
};

// The round's answer: a PING, or the time to wake up at (none: nothing is due at all).
struct PingDecision {
  std::optional<PingPlan> ping;
  std::optional<Instant> wake;
};

// Fills a transaction id from the system's cryptographic generator; false when it fails.
using TxIdSource = std::function<bool(TxId&)>;
bool system_tx_id(TxId& out);

// The choice of the next PING at `now`. `epoch` and `confirm_pending` are the socket
// state's; the probe windows and the pending PINGs are expired on the way.
PingDecision schedule_next_ping(PathTable& table, Instant now, std::uint32_t epoch,
                                bool confirm_pending, const TxIdSource& random = system_tx_id);

// A new path to a candidate address, held back as the table's state asks; the flag says
// whether it wants opening packets (a public address without a TUN route).
std::pair<DirectPath, bool> new_direct_path(const PathTable& table, const sockaddr_storage& addr,
                                            Instant now);

// The peer's PING arrived on `paths[index]`: a waiting or held `Probing` path starts now.
bool restart_waiting_path(std::vector<DirectPath>& paths, std::size_t index, Instant now);

// A PING from an address without a path: a new peer-reflexive `Probing` path starting now,
// while the table has room (12 paths, 4 peer-reflexive); its index.
std::optional<std::size_t> admit_prflx_path(PathTable& table, const sockaddr_storage& addr,
                                            Instant now);

// The addresses of the paths that asked for opening packets, their flags cleared.
std::vector<sockaddr_storage> take_opening_targets(PathTable& table);

// The next PING time of one direct path by its cadence, or none.
std::optional<Instant> direct_ping_due(const PathTable& table, const DirectPath& p, Instant now);

}  // namespace zv::transport::path
