/*
 * Lets path-layer tests run a RelayState by hand: CoreState owns the clock and the state, and the
 * probe builders produce the signed bytes a peer would send. Both sides share kTestKey by default,
 * so a built probe matches a keyed state. Time moves only when the test changes `now`.
 */
#pragma once
// A path-layer state on a clock the test moves, without sockets, and probe packets signed
// with a test key for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zv/proto/probe/probe.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/probe_receive.hpp"
#include "zv/transport/path/relay_state.hpp"

namespace zv::transport::path::coretest {

using namespace std::chrono_literals;

// Passing a different key to `probe` gives a packet that does not match a keyed CoreState.
inline constexpr PathKey kTestKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                     12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                     23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct CoreState {
  Instant now = Instant{} + 1000s;
  std::shared_ptr<RelayState> st;

  explicit CoreState(RelaySlot slot, bool keyed = true) {
    // The clock callback captures `this`, so a copied or moved CoreState would leave the state
    // reading the old object's `now`. The empty argument before it stands where other tests pass a
    // session io.
    st = new_relay_state(ipv4_address(10, 9, 0, 1, 3478), slot, 7, 8000, true, {},
                         [this] { return now; });
    if (keyed) st->paths.key = kTestKey;
  }
  PathTable& t() { return st->paths; }
  Instant at(Duration d) const { return st->clock_start + d; }

  // A confirmed path with RTT samples.
  DirectPath& add(const sockaddr_storage& a, PathState s, std::vector<Duration> rtts = {}) {
    auto p = DirectPath::make(a, PathOrigin::Candidate, now);
    // The state is set directly, with no probe exchange, and can be whichever one the test needs.
    p.state = s;
    for (auto r : rtts) p.add_rtt(r);
    return *t().add_path(p);
  }
};

// Ids differ only in the first two bytes; the rest are zero.
inline TxId txid(std::uint8_t n, std::uint8_t m = 0) {
  TxId id{};
  id[0] = n;
  id[1] = m;
  return id;
}

// A probe as the peer in `role` sends it.
inline std::vector<std::uint8_t> probe(std::uint8_t kind, RelaySlot role, std::uint8_t flags,
                                       std::uint32_t epoch, const TxId& id,
                                       const std::optional<sockaddr_storage>& observed = {},
                                       const PathKey& key = kTestKey) {
  proto::ProbeFields f;
  f.kind = kind;
  f.role = static_cast<std::uint8_t>(role);
  f.probe_type = flags;
  f.generation = epoch;
  f.nonce = id;
  if (observed) f.address = to_probe_address(*observed);
  // The buffer size follows the kind, and every kind but the long one gets the short size.
  std::vector<std::uint8_t> out(kind == proto::probe_kind_long ? proto::probe_long_size
                                                               : proto::probe_short_size);
  // A failed encoding returns an empty vector rather than a half-written packet.
  if (!proto::encode_probe_packet(f, key, out)) out.clear();
  return out;
}

// The third argument here is the flags, but in `pong` it is the epoch.
inline std::vector<std::uint8_t> ping(RelaySlot role, const TxId& id, std::uint8_t flags = 0,
                                      std::uint32_t epoch = 0) {
  return probe(proto::probe_kind_long, role, flags, epoch, id);
}
// Give it the id of the ping it answers; its flags are fixed at 0.
inline std::vector<std::uint8_t> pong(RelaySlot role, const TxId& id, std::uint32_t epoch = 0,
                                      const std::optional<sockaddr_storage>& observed = {}) {
  return probe(proto::probe_kind_short, role, 0, epoch, id, observed);
}

}  // namespace zv::transport::path::coretest
