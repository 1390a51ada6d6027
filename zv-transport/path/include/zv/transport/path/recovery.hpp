#pragma once
// The way back to a direct path while the relay carries the session, and the path holds
// that the relay's ECHO answers, their timeouts and a new own mapping release or re-time.
//
// The table operations run with the path table's mutex held (the caller's) and take `now`
// from the caller; they return how many paths they changed so that the caller can log it.
// The few steps that open sockets, start tasks or wake the relay leg task run without it.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zv/transport/path/relay_state.hpp"

namespace zv::transport::path {

// --- Re-offers, the counters line, dead tuples and socket renewal --------------------------

// When the Client re-offers hole punching while it sits on the relay; none when it has no
// reason to (not the Client, no key, own mapping unknown, an ECHO hold or re-arm in force,
// a re-offer's ECHO pending, no public candidate, or some public path working).
std::optional<Instant> reoffer_deadline(const PathTable& t);

// One step of the upkeep on the relay (each path task round): the re-offer when it is due,
// the regather 1 s after it, and the counters line (every 10 s at most, only on a change
// and only on the relay). Returns when it wants to run again.
std::optional<Instant> run_relay_maintenance(RelayState& st, Instant now);

// "addr State ping_tx=n ping_rx=n pong_rx=n" per path, joined with "; ".
std::string format_path_counters(const std::vector<DirectPath>& paths);

// The path whose tuple to the peer is dead while the relay still carries the peer.
struct SocketRenewal {
  sockaddr_storage addr{};
  std::uint32_t pings = 0;     // PINGs since its lead start
  std::uint64_t since_ms = 0;  // milliseconds since its lead start
};

struct DeadTupleCheck {
  std::optional<SocketRenewal> renew;  // renew the session socket (the table is armed)
  std::optional<Instant> next;         // otherwise: when to check again (none: nothing to watch)
};

// The dead-tuple check of the validated public paths; `peer_via_relay` is when the peer was
// last heard through the relay.
DeadTupleCheck check_dead_tuple(PathTable& t, Instant now, std::optional<Instant> peer_via_relay);

struct SwapEchoPoll {
  bool send_echo = false;       // ask the relay for our mapping now
  std::optional<Instant> next;  // when to look again
};
// The ECHO requests after a socket renewal: at +2 s and +4 s, then the wait is dropped.
SwapEchoPoll poll_swap_echo(PathTable& t, Instant now);

// --- TUN routes ------------------------------------------------------------------------------

// The route to the peer came (adapter named) or went (none after a TUN route).
void log_tun_route(const std::optional<std::string>& adapter, bool was_tun);

// An ECHO answer's observed address while the route to the peer runs through a TUN adapter:
// true when the new mapping goes to the relay by REBIND first (the caller then does nothing
// more with it). Takes the table's mutex itself.
bool note_tun_mapping(RelayState& st, const sockaddr_storage& observed, Instant now);

// --- Holds after ECHO answers and mapping events ---------------------------------------------

// An answer within 300 ms of the hold with the same mapping, on the Client: its own network
// was alive.
bool is_quick_echo(const PathTable& t, bool same_mapping, Instant now);
// The ECHO answered while `echo_hold` is set (Client). `quick`: within 300 ms of the hold.
std::size_t release_echo_holds(PathTable& t, bool same_mapping, bool quick, Instant now);
// The ECHO did not answer in time: at the first deadline (`timed_out`) the next answer
// re-arms the paths, at the final one the hold ends for good. Needs the table's mutex held.
std::size_t release_echo_hold(RelayState& st, bool timed_out, Instant now);
// An ECHO answer after a blind release: the public paths anew.
std::size_t rearm_after_echo(PathTable& t, bool same_mapping, Instant now);
// Our public mapping is known (or known to be absent): the paths waiting for it are timed
// after the peer's lag.
std::size_t set_own_public(PathTable& t, bool is_public, Duration lag, Instant now);
// The paths waiting for our new mapping start no later than `until`.
void release_reoffer_holds(PathTable& t, Instant until);
// A new own mapping on the relay without an ECHO hold: every public path anew, after our
// next generation. The number of public paths reset.
std::size_t reprobe_after_new_mapping(PathTable& t, Instant now);
// The Host's side of an ECHO answer after its return to the relay: (paths that wait for the
// peer's PING, paths PINGed at once).
std::pair<std::size_t, std::size_t> release_failed_after_echo(PathTable& t, bool same_mapping,
                                                              Instant now);

// Takes the table's mutex, releases the ECHO hold and logs (the ECHO task's release).
void release_echo_hold_locked(RelayState& st, bool timed_out);

// What the ECHO_REPLY handler does with a fresh observed address once the nonce matched and
// is cleared: the holds, re-probes, regathers and their logs. `changed` and `previous` as
// `set_observed_address` gave them.
void apply_echo_answer(RelayState& st, const sockaddr_storage& observed, bool changed,
                       const std::optional<sockaddr_storage>& previous);

}  // namespace zv::transport::path
