#pragma once
// The path table: the whole decision state of the path layer of one path socket. Its
// records are plain data; the probing, nomination, selection and candidate rules read and
// write them with the table's mutex held (in `RelayState::paths`). The table itself only
// keeps its bounds: 12 paths of which at most 4 peer-reflexive, 128 PINGs in flight, a
// replay window of 256 PINGs that live 30 s, and the two token buckets.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zv/transport/path/task.hpp"

namespace zv::transport::path {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using TxId = std::array<std::uint8_t, 12>;
using PathKey = std::array<std::uint8_t, 32>;

enum class PathState : std::uint8_t { Probing = 0, Validated = 1, Active = 2, Failed = 3 };
enum class PathOrigin : std::uint8_t { Candidate = 0, Prflx = 1 };
// Also the relay slot of the side: `Host` holds slot 1, `Client` slot 0.
enum class PathRole : std::uint8_t { Client = 0, Host = 1 };

// A way to the peer: one direct address, or through the relay.
struct PathKind {
  std::optional<sockaddr_storage> direct;  // absent = through the relay
  static PathKind relay() { return {}; }
  static PathKind to(const sockaddr_storage& a) { return PathKind{a}; }
  bool is_relay() const { return !direct.has_value(); }
  bool operator==(const PathKind& o) const;
};

// Hold bits that keep a path's probing back.
inline constexpr std::uint8_t kHoldAwaitGeneration = 1;
inline constexpr std::uint8_t kHoldAwaitOwnMapping = 2;
inline constexpr std::uint8_t kHoldAwaitEcho = 4;
inline constexpr std::uint8_t kHoldAfterOwnGeneration = 8;

struct DirectPath {
  sockaddr_storage addr{};
  PathOrigin origin = PathOrigin::Candidate;
  PathState state = PathState::Probing;
  Instant started{};
  std::uint32_t pings = 0;
  std::optional<Instant> last_sent;
  std::optional<Duration> rtt;
  std::array<Duration, 3> rtts{};
  unsigned rtt_n = 0;
  unsigned rtt_next = 0;
  std::array<Duration, 16> hist{};
  unsigned hist_n = 0;
  unsigned hist_next = 0;
  std::uint32_t streak = 0;
  std::uint32_t series_left = 0;
  std::optional<Instant> failed_at;
  std::array<std::optional<Instant>, 3> fail_times{};
  unsigned fail_next = 0;
  std::optional<Instant> unsettled;
  std::optional<Instant> blocked_until;
  bool block_open = false;
  std::uint32_t blocks = 0;
  std::optional<Instant> last_block;
  bool fast_return = false;
  bool urgent = false;
  bool ping_seen = false;
  std::optional<Instant> last_answered;
  bool opening = false;
  std::uint8_t holds = 0;
  Instant not_before{};
  bool sparse = false;
  Instant sparse_until{};
  std::uint32_t tx_pings = 0;
  std::uint32_t rx_pings = 0;
  std::uint32_t rx_pongs = 0;
  bool quiet_logged = false;
  std::optional<Instant> peer_ping_at;
  bool wait_peer = false;
  bool peer_back = false;
  std::optional<Instant> woke_at;
  std::optional<Instant> keep_until;
  std::optional<Instant> lead_since;
  std::uint32_t lead_pings = 0;
  std::optional<Instant> lead_first;

  // A new path in state `Probing`; `started`, `not_before` and `sparse_until` = `start`
  // (a later instant holds the path back), `holds` as given, everything else zero.
  static DirectPath make(const sockaddr_storage& addr, PathOrigin origin, Instant start,
                         std::uint8_t holds = 0);

  // Records one RTT sample in `rtt`, the 3-slot and the 16-slot rings.
  void add_rtt(Duration sample);
  // Median of the 3-slot ring (the middle of three sorted samples, the mean of two, the one
  // sample); none while empty.
  std::optional<Duration> median_rtt() const;
};

struct PendingPing {
  TxId tx_id{};
  PathKind to;
  Instant sent{};
};

struct LeftPath {
  sockaddr_storage addr{};
  Instant at{};
  std::optional<Instant> peer_heard;
};

struct Burst {
  Instant start{};
  unsigned step = 0;
  PathKind to;
  std::uint8_t flags = 0;
};

// Token bucket whose capacity equals its rate (tokens per second).
struct Bucket {
  double tokens = 0;
  double rate = 0;
  Instant last{};

  static Bucket full(double rate, Instant now) { return Bucket{rate, rate, now}; }
  // Adds (seconds since `last`) × rate, capped at `rate`; an earlier `now` adds nothing.
  void refill(Instant now);
  // Refills, then takes one token when there is one.
  bool take(Instant now);
};

// Probe and direct-traffic counters; outside the table's mutex (atomic increments).
struct ProbeCounters {
  std::atomic<std::uint64_t> pings_sent{0};
  std::atomic<std::uint64_t> pongs_sent{0};
  std::atomic<std::uint64_t> pongs_accepted{0};
  std::atomic<std::uint64_t> probes_rejected{0};
  std::atomic<std::uint64_t> unvalidated_dropped{0};
  std::atomic<std::uint64_t> direct_received{0};
  std::atomic<std::uint64_t> direct_sent{0};
  std::atomic<std::uint64_t> relay_pings_sent{0};
  std::atomic<std::uint64_t> relay_pongs_accepted{0};
  std::atomic<std::uint64_t> relay_pings_received{0};
  std::atomic<std::uint64_t> relay_pongs_sent{0};
};

// The replay window: (transaction id, first seen) in arrival order, in storage fixed at
// construction so that the receive poll never allocates for it.
class ReplayWindow {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::pair<TxId, Instant>& front() const { return ring_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  // False when full.
  bool push_back(const TxId& id, Instant at) {
    if (count_ == kCapacity) return false;
    ring_[(head_ + count_) % kCapacity] = {id, at};
    ++count_;
    return true;
  }
  bool contains(const TxId& id) const {
    for (std::size_t i = 0; i < count_; ++i)
      if (ring_[(head_ + i) % kCapacity].first == id) return true;
    return false;
  }

 private:
  std::array<std::pair<TxId, Instant>, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Why a path was not added.
enum class AddRefusal : std::uint8_t { Duplicate, TableFull, PrflxLimit };

// Why a received PING was not admitted to the replay window.
enum class ReplayRefusal : std::uint8_t { Replayed, WindowFull };

class PathTable {
 public:
  static constexpr std::size_t kMaxPaths = 12;
  static constexpr std::size_t kMaxPrflx = 4;
  static constexpr std::size_t kMaxPending = 128;
  static constexpr std::size_t kReplayCapacity = 256;
  static constexpr std::chrono::seconds kReplayLife{30};
  static constexpr std::chrono::seconds kPendingLife{5};
  static constexpr std::size_t kMaxValidatedPublic = 12;

  PathTable(PathRole role, Instant now);

  // Appends a path unless its address is already present, the table holds 12 paths, or
  // it is peer-reflexive and 4 were already admitted in this generation (`prflx`).
  // Returns the new entry; it stays valid until the next change of `paths`.
  DirectPath* add_path(DirectPath p, AddRefusal* why = nullptr);
  DirectPath* find(const sockaddr_storage& addr);
  const DirectPath* find(const sockaddr_storage& addr) const;
  // Removes the path of that address; false when there is none.
  bool remove_path(const sockaddr_storage& addr);

  // Records a PING sent; with 128 in flight the oldest goes first.
  void push_pending(PendingPing p);
  // Takes the PING of that transaction id out of `pending`; none when unknown.
  std::optional<PendingPing> take_pending(const TxId& id);
  // Removes the PINGs sent more than 5 s before `now` and returns them, oldest first.
  std::vector<PendingPing> expire_pending(Instant now);

  // Admits a received PING to the replay window: entries older than 30 s go first; a
  // transaction id already in the window is a replay; with 256 entries left the window
  // refuses further PINGs until the oldest age out.
  bool admit_ping(const TxId& id, Instant now, ReplayRefusal* why = nullptr);

  // Adds a validated public address (unique, at most 12, oldest dropped first).
  void note_validated_public(const sockaddr_storage& addr);

  // Fields (the rules that use them live with the probing, selection and candidate code).
  std::optional<PathKey> key;
  std::uint32_t gen = 0;
  unsigned prflx = 0;
  std::vector<DirectPath> paths;
  std::vector<PendingPing> pending;
  ReplayWindow replay;
  Bucket ping_bucket;
  Bucket pong_bucket;
  std::optional<Instant> last_ping;
  std::optional<Duration> relay_rtt;
  std::shared_ptr<TaskHandle> prober;  // the running path task; aborted with the socket
  PathRole role;
  std::optional<sockaddr_storage> send;  // absent = through the relay
  Instant gen_started;
  bool renominated = false;
  std::optional<Burst> burst;
  std::optional<Instant> relay_next;
  std::uint32_t active_epoch = 0;
  std::uint32_t executed_active_epoch = 0;
  std::optional<sockaddr_storage> pending_active;
  std::optional<std::uint32_t> fallback_epoch;
  std::pair<std::uint64_t, std::uint8_t> silence_probe{0, 0};
  std::uint32_t relay_unanswered = 0;
  std::uint8_t relay_retries = 0;
  std::optional<Instant> relay_retry_from;
  bool relay_expired = false;
  std::vector<sockaddr_storage> cands;
  Duration peer_lag{0};
  bool tun = false;
  std::optional<Instant> retry_at;
  bool await_apply = false;
  std::optional<bool> own_public;
  std::optional<Instant> echo_hold;
  std::optional<Instant> peer_first_until;
  bool echo_rearm = false;
  std::optional<Instant> reoffer_echo;
  std::uint32_t reoffers = 0;
  std::optional<Instant> last_reoffer;
  std::optional<Instant> own_sent_at;
  std::optional<Instant> relay_since;
  std::optional<LeftPath> left;
  std::optional<Instant> peer_relay;
  std::optional<Instant> last_public_ping;
  std::optional<Instant> counters_next;
  std::uint64_t counters_sum = 0;
  std::vector<sockaddr_storage> validated_public;
  bool swap_done = false;
  std::optional<Instant> swap_next;
  Duration swap_backoff{std::chrono::seconds(60)};
  std::optional<Instant> swap_echo;
  std::uint8_t swap_echo_tries = 0;
  bool swap_probe = false;
  std::optional<std::pair<Instant, sockaddr_storage>> stray;
  bool relay_wait = false;
  std::uint8_t relay_dark = 0;
};

}  // namespace zv::transport::path
