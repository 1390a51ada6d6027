#pragma once
// The rules that the path task's rounds apply to single path records, on explicit times:
// the probe window of an unconfirmed path (rare-PING mode or removal after 10 s), the 5-s
// expiry of unanswered PINGs, and the anti-flap bookkeeping of path failures (three
// failures within 60 s block a path for 30 s, doubling up to 240 s; a failure during an
// outage of the whole line does not count). All of them run under the path table's mutex.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "zv/transport/path/path_table.hpp"

namespace zv::transport::path {

// An address and the time until which a window names it.
struct AddressWindow {
  sockaddr_storage addr{};
  Instant until{};
};

// What a scheduling round computed from the table for `check_probe_window`.
struct ProbeWindowContext {
  Instant now{};
  std::optional<Instant> hold;          // the peer was heard through the relay until then
  std::optional<AddressWindow> window;  // the candidate window
  std::optional<AddressWindow> flap;    // the flap window
};

// False when the path is to be removed: a `Probing` path unconfirmed 10 s after its start
// that neither waits for the peer under `hold` nor is named by a window (which puts it
// into rare-PING mode until the window's end instead).
bool check_probe_window(const ProbeWindowContext& cx, DirectPath& path);

struct PendingExpiryContext {
  Instant now{};
  std::vector<DirectPath>* paths = nullptr;
  std::uint32_t relay_expired = 0;  // relay PINGs that expired in this pass
};

// False when the entry is older than 5 s and goes; an expired direct PING resets the
// answer streak of its path unless the path was answered after it was sent.
bool expire_pending_ping(PendingExpiryContext& cx, const PendingPing& entry);

// Counts the path's unsettled failure (none: nothing happens) and blocks the path when it
// is the third within 60 s or comes within 60 s after the end of the previous block.
// `relay_lead` is how long the relay carried data before the path came back (for the log).
void record_failure(DirectPath& path, std::optional<Duration> relay_lead);

// The path has failed: a failure still unsettled counts first, then this one is unsettled.
void mark_failed(DirectPath& path, Instant now);

// The path was heard again: its unsettled failure counts when the relay delivered data at
// least 1 s before (`line_relay`), and is forgiven as an outage of the whole line otherwise.
void settle_failure(DirectPath& path, Instant now, std::optional<Instant> line_relay);

// A PING of the peer arrived on a `Failed` path: true when the path is to be probed again
// at once (it waited for this PING, or it has been quiet for 10 s).
bool wake_failed_path(DirectPath& path, Instant now);

// The block length after `blocks` earlier blocks: 30 s doubling up to 240 s.
Duration anti_flap_block(std::uint32_t blocks);

// `ZV_TEST_STRAY_PING` as text: milliseconds 0..60000 with an optional leading "+",
// surrounding white space ignored. None for anything else (`refused` is then set; an
// invalid UTF-8 text is refused silently).
std::optional<std::uint32_t> parse_stray_ping_delay(std::string_view text, bool* refused = nullptr);
// The switch, read once per process and logged once.
std::optional<std::uint32_t> stray_ping_delay();

// The latest of the failure time (the start when the path never failed), the last answered
// PING and the last PING heard from the peer.
Instant last_sign_of_life(const DirectPath& p);

}  // namespace zv::transport::path
