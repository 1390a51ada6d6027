// The PING timetable and the path rules on explicit times: the cadence of every path state,
// bursts, relay PINGs, spacing and the token bucket, the start and holds of new paths, the
// probe window, the expiry of PINGs in flight and the anti-flap bookkeeping.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/address_class.hpp"
#include "zv/transport/path/probe_rules.hpp"
#include "zv/transport/path/probe_schedule.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;

// Asks schedule_next_ping what to do at a given time and follows its answer: send a PING now,
// sleep until a wake-up time, or stop. Most timetable tests let drive repeat this and compare the
// send times in milliseconds after t0; others make single calls to check exact boundaries. The
// later tests call the rules beneath it directly, for new paths, the probe window, expiry,
// failures and address classes. PathTable and DirectPath hold the state and change with the calls,
// so their order matters. Since t0 lies 1000 s after the clock's origin, tests can place events
// before it.
const Instant t0 = Instant{} + 1000s;

// Public addresses take a different route through the rules from private ones: a new path to one
// starts later and can need opening packets. Swapping pub and priv in a test therefore changes its
// expected times.
sockaddr_storage pub(std::uint8_t last) {
  return ipv4_address(198, 51, 100, last, 4000);
}
sockaddr_storage priv(std::uint8_t last) {
  return ipv4_address(192, 168, 1, last, 4000);
}

// The cast cuts off fractions, so a PING sent 1 ns after a millisecond boundary reads as that
// millisecond.
std::int64_t ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The counter is shared by the tests of one process and wraps after 256 ids, so ids are distinct
// only within a run of 256 calls. A test that needs more must build its own, as
// PendingListKeepsTheNewest128 does with memcpy.
bool fixed_tx(TxId& id) {
  static std::uint8_t n = 0;
  id.fill(++n);
  return true;
}

struct Sent {
  std::int64_t at_ms;  // since t0
  PathKind to;
  std::uint8_t flags;
};

// Runs the path task's rounds from `from` to `until` as the task would: a PING goes out at
// once, otherwise the clock moves to the wake-up time.
std::vector<Sent> drive(PathTable& t, Instant from, Instant until, bool confirm = false,
                        std::uint32_t epoch = 7) {
  std::vector<Sent> out;
  Instant now = from;
  // The end is inclusive: a PING due exactly at `until` is still recorded. The guard ends the run
  // after 100 000 rounds if the scheduler keeps answering without letting time pass.
  for (int guard = 0; guard < 100000 && now <= until; ++guard) {
    auto d = schedule_next_ping(t, now, epoch, confirm, fixed_tx);
    // The clock stays put after a PING, so the scheduler is asked again at the same instant and
    // has to impose its own spacing.
    if (d.ping) {
      out.push_back({ms(now - t0), d.ping->to, d.ping->flags});
      continue;
    }
    if (!d.wake) break;
    EXPECT_GT(*d.wake, now);
    // Moving on by at least 1 ns keeps the loop advancing even if the expectation above fails on a
    // wake-up time that is not in the future.
    now = std::max(*d.wake, now + 1ns);
  }
  return out;
}

std::vector<std::int64_t> times_to(const std::vector<Sent>& s, const PathKind& to) {
  std::vector<std::int64_t> v;
  for (const auto& x : s)
    if (x.to == to) v.push_back(x.at_ms);
  return v;
}

// The bucket starts with 20 tokens. relay_next is left alone, so no relay PINGs mix into the send
// times; a test that wants them sets it.
PathTable host_table() {
  PathTable t(PathRole::Host, t0);
  t.ping_bucket = Bucket::full(20, t0);
  return t;
}

TEST(ProbeSchedule, ProbingPathGetsEightPingsInItsWindowThenGoes) {
  auto t = host_table();
  t.paths.push_back(DirectPath::make(priv(2), PathOrigin::Candidate, t0));
  const auto sent = drive(t, t0, t0 + 12s);
  // The gaps double from 100 to 800 ms and then stay at 2500 ms. A ninth PING would be due at 11
  // 500 ms, after the path has left at 10 s.
  EXPECT_EQ(times_to(sent, PathKind::to(priv(2))),
            (std::vector<std::int64_t>{0, 100, 300, 700, 1500, 4000, 6500, 9000}));
  EXPECT_TRUE(t.paths.empty()) << "an unconfirmed path leaves the table after 10 s";
  // The last PING went out at 9 s, so just after 14 s it too is past its 5 s. The call is needed
  // because expiry happens inside a scheduling round.
  schedule_next_ping(t, t0 + 14s + 1ns, 1, false, fixed_tx);
  EXPECT_EQ(t.pending.size(), 0u) << "its PINGs expired 5 s after they were sent";
}

TEST(ProbeSchedule, CadenceByState) {
  struct Row {
    const char* name;
    PathState state;
    Duration from;  // after the start of the path
    Duration until;
    std::vector<std::int64_t> expect;  // ms after t0
  };
  const Row rows[] = {
      {"validated, young: every second", PathState::Validated, 0s, 3s, {0, 1000, 2000, 3000}},
      {"validated, 5 s in", PathState::Validated, 5s, 7s, {5000, 6000, 7000}},
      {"validated, 30 s in: every 15 s", PathState::Validated, 30s, 61s, {30000, 45000, 60000}},
      {"active: every 2.5 s", PathState::Active, 0s, 8s, {0, 2500, 5000, 7500}},
  };
  for (const auto& r : rows) {
    auto t = host_table();
    auto p = DirectPath::make(priv(3), PathOrigin::Candidate, t0);
    p.state = r.state;
    t.paths.push_back(p);
    // The path's start stays at t0 while the run begins at r.from, so r.from sets the path's age.
    // At 5 s a Validated path still pings every second, at 30 s only every 15 s.
    const auto sent = drive(t, t0 + r.from, t0 + r.until);
    EXPECT_EQ(times_to(sent, PathKind::to(priv(3))), r.expect) << r.name;
  }
}

TEST(ProbeSchedule, ValidatedPathWaitsForItsBlockToEnd) {
  auto t = host_table();
  auto p = DirectPath::make(priv(3), PathOrigin::Candidate, t0);
  p.state = PathState::Validated;
  p.blocked_until = t0 + 4s;
  t.paths.push_back(p);
  // The first PING goes out exactly when the block ends, and the one-second rhythm counts from
  // there.
  EXPECT_EQ(times_to(drive(t, t0, t0 + 6s), PathKind::to(priv(3))),
            (std::vector<std::int64_t>{4000, 5000, 6000}));
}

TEST(ProbeSchedule, BurstSendsThreePingsThenClears) {
  for (const auto& to : {PathKind::relay(), PathKind::to(priv(4))}) {
    auto t = host_table();
    t.send = priv(4);
    // No path to priv(4) is in the table, so a burst needs only its own target. Its flag also
    // comes from the Burst: with send set, an ordinary relay PING of a Host carries none.
    t.burst = Burst{t0, 0, to, kPingActiveFlag};
    const auto sent = drive(t, t0, t0 + 1s);
    EXPECT_EQ(times_to(sent, to), (std::vector<std::int64_t>{0, 50, 150}));
    EXPECT_FALSE(t.burst);
    for (const auto& s : sent) EXPECT_EQ(s.flags, kPingActiveFlag);
  }
}

TEST(ProbeSchedule, RelayPingIntervals) {
  struct Row {
    const char* name;
    PathRole role;
    bool rtt_known;
    bool confirm;
    std::vector<std::int64_t> expect;
  };
  const Row rows[] = {
      {"host: every 15 s", PathRole::Host, false, false, {0, 15000, 30000}},
      {"client without a relay RTT: three tries a second apart",
       PathRole::Client,
       false,
       false,
       {0, 1000, 2000, 3000, 18000}},
      {"client with a relay RTT", PathRole::Client, true, false, {0, 15000}},
      {"confirmation pending: every second", PathRole::Host, false, true, {0, 1000, 2000, 3000}},
  };
  for (const auto& r : rows) {
    PathTable t(r.role, t0);
    t.relay_next = t0;
    if (r.rtt_known) t.relay_rtt = 30ms;
    // Nothing answers the PINGs, so a client that starts without a relay RTT never learns one and
    // falls back to 15 s after its quick tries: 3000 + 15 000 = 18 000. The run stops at the last
    // expected time and says nothing about later PINGs.
    const auto sent = drive(t, t0, t0 + Duration(r.expect.back() * 1ms), r.confirm);
    EXPECT_EQ(times_to(sent, PathKind::relay()), r.expect) << r.name;
    // The host marks a relay PING active while the relay carries the traffic.
    for (const auto& s : sent) EXPECT_EQ(s.flags, r.role == PathRole::Host ? 1 : 0) << r.name;
  }
}

TEST(ProbeSchedule, DarkRelayStopsRelayPingsAndItsBurst) {
  PathTable t(PathRole::Client, t0);
  t.relay_next = t0;
  t.relay_since = t0;
  t.relay_wait = true;
  // With relay_since and relay_wait set, the client gives up after three unanswered PINGs. The
  // same client without them goes on at 3000 and 18 000 ms in the test above.
  const auto sent = drive(t, t0, t0 + 60s);
  EXPECT_EQ(times_to(sent, PathKind::relay()), (std::vector<std::int64_t>{0, 1000, 2000}));
  EXPECT_EQ(t.relay_dark, 3);
  t.burst = Burst{t0 + 60s, 0, PathKind::relay(), 0};
  // A burst aimed at the dark relay is dropped instead of kept, so it cannot fire late when the
  // relay comes back.
  EXPECT_FALSE(schedule_next_ping(t, t0 + 60s, 1, false, fixed_tx).ping);
  EXPECT_FALSE(t.burst);
  // Heard through the relay again: the relay PINGs resume.
  t.peer_relay = t0 + 60s;
  EXPECT_TRUE(schedule_next_ping(t, t0 + 60s, 1, false, fixed_tx).ping);
}

TEST(ProbeSchedule, SpacingAndTheBucketHoldBackOnlyProbingPaths) {
  auto t = host_table();
  for (std::uint8_t i = 1; i <= 3; ++i)
    t.paths.push_back(DirectPath::make(priv(i), PathOrigin::Candidate, t0));
  auto sent = drive(t, t0, t0 + 25ms);
  std::vector<std::int64_t> at;
  for (const auto& s : sent) at.push_back(s.at_ms);
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 10, 20})) << "one PING per 10 ms";

  // An empty bucket: the Probing path waits for a token (20 per second), the Validated
  // path, the relay and the burst do not.
  auto u = host_table();
  u.ping_bucket.tokens = 0.5;
  u.paths.push_back(DirectPath::make(priv(1), PathOrigin::Candidate, t0));
  auto d = schedule_next_ping(u, t0, 1, false, fixed_tx);
  EXPECT_FALSE(d.ping);
  ASSERT_TRUE(d.wake);
  // Half a token is missing, and at 20 tokens per second that takes 25 ms.
  EXPECT_EQ(ms(*d.wake - t0), 25);
  auto v = DirectPath::make(priv(2), PathOrigin::Candidate, t0);
  v.state = PathState::Validated;
  u.paths.insert(u.paths.begin(), v);
  d = schedule_next_ping(u, t0, 1, false, fixed_tx);
  ASSERT_TRUE(d.ping);
  EXPECT_EQ(d.ping->to, PathKind::to(priv(2)));
  // The Validated path's PING took no token, so the Probing path's wait does not grow.
  EXPECT_DOUBLE_EQ(u.ping_bucket.tokens, 0.5);

  // Twenty PINGs to Probing paths at once, then 20 per second.
  auto w = host_table();
  for (std::uint8_t i = 1; i <= 12; ++i)
    w.paths.push_back(DirectPath::make(priv(i), PathOrigin::Candidate, t0));
  sent = drive(w, t0, t0 + 1000ms);
  at.clear();
  for (const auto& s : sent) at.push_back(s.at_ms);
  // 48 PINGs are due in the first second; the bucket lets 20 + 20 per second out.
  ASSERT_GE(at.size(), 38u);
  EXPECT_LE(at.size(), 40u);
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(at[i] - at[i - 1], 10) << i;
  // The first 20 PINGs, indexes 0 to 19, use the initial tokens. Each later one needs another 50
  // ms of refill, so index 20 cannot go before 50 ms; the 1 ms of slack covers the cut-off
  // fractions.
  for (std::size_t k = 20; k < at.size(); ++k)
    EXPECT_GE(at[k], static_cast<std::int64_t>((k - 19) * 50) - 1) << k;
}

TEST(ProbeSchedule, PathsWaitingForThePeerPingOnce) {
  struct Row {
    const char* name;
    PathState state;
    bool peer_back;  // the peer is heard through the relay
    std::vector<std::int64_t> expect;
  };
  // A Probing path started at t0; a Failed one failed at t0.
  const Row rows[] = {
      {"probing: one PING at its start", PathState::Probing, false, {0}},
      {"failed: one PING 10 s after the failure", PathState::Failed, false, {10000}},
  };
  for (const auto& r : rows) {
    auto t = host_table();
    auto p = DirectPath::make(priv(4), PathOrigin::Candidate,
                              t0 - (r.state == PathState::Failed ? 30s : 0s));
    p.state = r.state;
    if (r.state == PathState::Failed) p.failed_at = t0;
    // Without this flag the Probing path would send its eight PINGs and the Failed one a PING
    // every second. Waiting for the peer cuts both down to one.
    p.wait_peer = true;
    t.paths.push_back(p);
    EXPECT_EQ(times_to(drive(t, t0, t0 + 30s), PathKind::to(priv(4))), r.expect) << r.name;
  }
}

TEST(ProbeSchedule, RepeatedRoundRestartsTheCandidates) {
  auto t = host_table();
  t.cands = {pub(1), pub(2), priv(3)};
  t.gen = 4;
  auto sparse = DirectPath::make(pub(1), PathOrigin::Candidate, t0 - 20s);
  sparse.sparse = true;
  sparse.sparse_until = t0 + 60s;
  sparse.pings = 8;
  sparse.last_sent = t0;
  t.paths.push_back(sparse);
  t.retry_at = t0 + 1s;
  // This round is the retry time: it drops the old sparse path and builds a path for each
  // candidate before choosing a PING. The public ones start 150 ms later, so the first PING goes
  // to priv(3) although it is last in the list.
  auto d = schedule_next_ping(t, t0 + 1s, 1, false, fixed_tx);
  EXPECT_FALSE(t.retry_at);
  ASSERT_EQ(t.paths.size(), 3u) << "the sparse path went, every candidate has a new path";
  EXPECT_EQ(t.gen_started, t0 + 1s);
  EXPECT_TRUE(same_address(t.paths[0].addr, pub(1)));
  EXPECT_EQ(t.paths[0].started, t0 + 1s + 150ms);
  EXPECT_TRUE(t.paths[0].opening);
  EXPECT_EQ(t.paths[2].started, t0 + 1s) << "a private candidate starts at once";
  ASSERT_TRUE(d.ping);
  EXPECT_EQ(d.ping->to, PathKind::to(priv(3)));
  // Not while a path is validated.
  auto u = host_table();
  u.cands = {pub(1), pub(2)};
  auto v = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
  v.state = PathState::Validated;
  u.paths.push_back(v);
  u.retry_at = t0;
  schedule_next_ping(u, t0, 1, false, fixed_tx);
  // pub(2) is a candidate without a path and would have got one if the round had been repeated.
  EXPECT_EQ(u.paths.size(), 1u);
}

TEST(ProbeSchedule, CandidateWindowKeepsItsPathInRarePingMode) {
  auto t = host_table();
  t.cands = {priv(1), pub(2)};
  t.retry_at = t0 + 60s;
  t.paths.push_back(DirectPath::make(pub(2), PathOrigin::Candidate, t0));
  t.paths.push_back(DirectPath::make(pub(3), PathOrigin::Candidate, t0));
  // Both paths reach the end of their 10 s unconfirmed. pub(2) is in the candidate list and turns
  // sparse, pub(3) is not and goes. The run ends at 20 s, before sparse_until.
  const auto sent = drive(t, t0, t0 + 20s);
  ASSERT_EQ(t.paths.size(), 1u) << "the path outside the window went after 10 s";
  EXPECT_TRUE(t.paths[0].sparse);
  EXPECT_EQ(t.paths[0].sparse_until, t0 + 28s);
  const auto rare = times_to(sent, PathKind::to(pub(2)));
  ASSERT_GT(rare.size(), 8u);
  // Indexes 0 to 7 are the eight PINGs of the probe window and index 8 is the first sparse one.
  // Starting at 9 compares sparse PINGs only with each other.
  for (std::size_t i = 9; i < rare.size(); ++i) EXPECT_EQ(rare[i] - rare[i - 1], 1000) << i;
}

TEST(ProbeSchedule, PendingListKeepsTheNewest128) {
  auto t = host_table();
  for (unsigned i = 0; i < 130; ++i) {
    TxId id{};
    // The loop index itself is the id, so the front of the list shows what was dropped: of 0 to
    // 129 the two oldest, 0 and 1.
    std::memcpy(id.data(), &i, sizeof i);
    t.push_pending(PendingPing{id, PathKind::relay(), t0});
  }
  ASSERT_EQ(t.pending.size(), 128u);
  unsigned first = 0;
  std::memcpy(&first, t.pending.front().tx_id.data(), sizeof first);
  EXPECT_EQ(first, 2u);
}

TEST(ProbeSchedule, FailedTransactionIdSourcePostponesThePing) {
  auto t = host_table();
  t.relay_next = t0;
  // Without an id no PING can go out, and none may be recorded either. relay_next stays as it was,
  // so the PING is still due at the retry 10 ms later.
  auto d = schedule_next_ping(t, t0, 1, false, [](TxId&) { return false; });
  EXPECT_FALSE(d.ping);
  EXPECT_EQ(d.wake, t0 + 10ms);
  EXPECT_TRUE(t.pending.empty());
  EXPECT_EQ(t.relay_next, t0);
}

TEST(ProbeSchedule, FallbackPingsCarryTheFallbackEpoch) {
  PathTable t(PathRole::Client, t0);
  t.fallback_epoch = 42;
  t.relay_next = t0;
  auto d = schedule_next_ping(t, t0, 7, false, fixed_tx);
  ASSERT_TRUE(d.ping);
  EXPECT_EQ(d.ping->flags, kPingFallbackFlag);
  // The PING names the epoch the fallback belongs to, 42, and not the current epoch 7 passed to
  // the call.
  EXPECT_EQ(d.ping->epoch, 42u);
  auto u = host_table();
  u.relay_next = t0;
  u.send = priv(9);
  // This Host already sends on a direct path, so its relay PING carries no active flag.
  d = schedule_next_ping(u, t0, 7, false, fixed_tx);
  ASSERT_TRUE(d.ping);
  EXPECT_EQ(d.ping->flags, 0);
  EXPECT_EQ(d.ping->epoch, 7u);
}

TEST(ProbeSchedule, FailedPaths) {
  struct Row {
    const char* name;
    bool fast_return;
    bool keep;  // a flap window names the path
    Duration from;
    Duration until;
    std::vector<std::int64_t> expect;
  };
  // The path failed at t0 after a start at t0 - 60 s; it was last answered at t0.
  const Row rows[] = {
      {"fast return: 300 ms for 3 s", true, false, 0s, 1s, {0, 300, 600, 900}},
      {"young: every second", false, false, 0s, 3s, {0, 1000, 2000, 3000}},
      {"silent after 10 s without a flap keep", false, false, 9s, 30s, {9000}},
      {"flap keep: once a second to its end", false, true, 9s, 40s, {}},
  };
  for (const auto& r : rows) {
    auto t = host_table();
    auto p = DirectPath::make(pub(5), PathOrigin::Candidate, t0 - 60s);
    p.state = PathState::Failed;
    p.failed_at = t0;
    p.last_answered = t0;
    p.fast_return = r.fast_return;
    t.paths.push_back(p);
    // The `left` entry names the same address as the path; it is what carries the PINGs past 10 s,
    // where the row before falls silent. The empty expect of the keep row is not compared.
    if (r.keep) t.left = LeftPath{pub(5), t0, t0 + 1s};
    const auto got = times_to(drive(t, t0 + r.from, t0 + r.until), PathKind::to(pub(5)));
    if (!r.keep) {
      EXPECT_EQ(got, r.expect) << r.name;
      continue;
    }
    // Young until 10 s, then the silent zone with the keep: one per second up to t0 + 30 s.
    ASSERT_FALSE(got.empty()) << r.name;
    EXPECT_EQ(got.front(), 9000) << r.name;
    EXPECT_LT(got.back(), 30000) << r.name;
    EXPECT_GE(got.back(), 29000) << r.name;
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i] - got[i - 1], 1000) << r.name;
  }
}

TEST(ProbeSchedule, WaitingPathStartsProbingTwoSecondsAfterThePeerWasHeard) {
  auto t = host_table();
  auto p = DirectPath::make(priv(6), PathOrigin::Candidate, t0);
  p.wait_peer = true;
  p.pings = 1;
  t.paths.push_back(p);
  t.peer_relay = t0;
  // One second after the peer was heard is too early, but the wake-up time already points at the
  // two-second mark. The round at that mark clears wait_peer and moves the start to 2 s, so the
  // probe window counts from there and not from t0.
  auto d = schedule_next_ping(t, t0 + 1s, 1, false, fixed_tx);
  EXPECT_FALSE(d.ping);
  EXPECT_EQ(d.wake, t0 + 2s);
  EXPECT_TRUE(t.paths[0].wait_peer);
  d = schedule_next_ping(t, t0 + 2s, 1, false, fixed_tx);
  ASSERT_TRUE(d.ping);
  EXPECT_FALSE(t.paths[0].wait_peer);
  EXPECT_EQ(t.paths[0].started, t0 + 2s);
}

TEST(ProbeSchedule, WaitingClientOpensItsNatWithOpeningPackets) {
  PathTable t(PathRole::Client, t0);
  auto p = DirectPath::make(pub(7), PathOrigin::Candidate, t0);
  p.wait_peer = true;
  t.paths.push_back(p);
  const auto d = schedule_next_ping(t, t0, 1, false, fixed_tx);
  // Instead of a PING the round only marks the path for an opening packet. It still counts as the
  // path's one PING and as a public PING, so the same round is not repeated.
  EXPECT_FALSE(d.ping);
  EXPECT_TRUE(t.paths[0].opening);
  EXPECT_EQ(t.paths[0].pings, 1u);
  EXPECT_EQ(t.last_public_ping, t0);
  // Taking the targets clears their marks, so an address is handed out once and the second call
  // returns nothing.
  const auto targets = take_opening_targets(t);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(same_address(targets[0], pub(7)));
  EXPECT_FALSE(t.paths[0].opening);
  EXPECT_TRUE(take_opening_targets(t).empty());
}

TEST(NewDirectPath, StartsAndHolds) {
  struct Row {
    const char* name;
    PathRole role;
    bool tun;
    bool await_apply;
    std::optional<bool> own_public;
    std::optional<Duration> echo_hold;  // after now
    Duration lag;
    std::int64_t started_ms;
    std::int64_t base_ms;
    std::uint8_t holds;
    bool opening;
  };
  // base_ms is 150 for a public address and 50 on a tun route, plus the peer's lag; a Client on a
  // tun route adds half of it: 50 + 100 / 2 = 100. Holds push only the start back. An echo hold
  // ending at 1 s gives a start at 21 s, which outweighs the 2150 ms of the generation hold, and
  // both bits stay set.
  const Row rows[] = {
      {"plain", PathRole::Host, false, false, {}, {}, 0ms, 150, 150, 0, true},
      {"tun route", PathRole::Host, true, false, {}, {}, 0ms, 50, 50, 0, false},
      {"peer lag", PathRole::Host, false, false, {}, {}, 40ms, 190, 190, 0, true},
      {"peer has not applied our generation",
       PathRole::Host,
       false,
       true,
       {},
       {},
       0ms,
       2150,
       150,
       kHoldAwaitGeneration,
       true},
      {"host on a tun route does not wait for the generation",
       PathRole::Host,
       true,
       true,
       {},
       {},
       100ms,
       150,
       150,
       0,
       false},
      {"client on a tun route: half the lag, waits",
       PathRole::Client,
       true,
       true,
       {},
       {},
       100ms,
       2150,
       100,
       kHoldAwaitGeneration,
       false},
      {"own mapping not public",
       PathRole::Host,
       false,
       false,
       false,
       {},
       0ms,
       3150,
       150,
       kHoldAwaitOwnMapping,
       true},
      {"echo hold",
       PathRole::Host,
       false,
       true,
       {},
       1s,
       0ms,
       21000,
       150,
       kHoldAwaitGeneration | kHoldAwaitEcho,
       true},
  };
  for (const auto& r : rows) {
    PathTable t(r.role, t0);
    t.tun = r.tun;
    t.await_apply = r.await_apply;
    t.own_public = r.own_public;
    if (r.echo_hold) t.echo_hold = t0 + *r.echo_hold;
    t.peer_lag = r.lag;
    const auto [p, opening] = new_direct_path(t, pub(8), t0);
    EXPECT_EQ(ms(p.started - t0), r.started_ms) << r.name;
    // not_before and sparse_until both keep the start without holds, so the time lost to a hold
    // can be told from the planned delay.
    EXPECT_EQ(ms(p.not_before - t0), r.base_ms) << r.name;
    EXPECT_EQ(ms(p.sparse_until - t0), r.base_ms) << r.name;
    EXPECT_EQ(p.holds, r.holds) << r.name;
    EXPECT_EQ(opening, r.opening) << r.name;
    EXPECT_EQ(p.opening, r.opening) << r.name;
    EXPECT_EQ(p.state, PathState::Probing) << r.name;
  }
  // Any other address starts at once, without holds or opening packets.
  PathTable t(PathRole::Client, t0);
  t.await_apply = true;
  t.echo_hold = t0;
  // await_apply and echo_hold are set but do not touch a private address.
  const auto [p, opening] = new_direct_path(t, priv(8), t0);
  EXPECT_EQ(p.started, t0);
  EXPECT_EQ(p.holds, 0);
  EXPECT_FALSE(opening);
}

TEST(NewDirectPath, PeersPingReleasesAHeldPath) {
  PathTable t(PathRole::Host, t0);
  t.await_apply = true;
  t.paths.push_back(new_direct_path(t, pub(1), t0).first);
  // The generation hold would have kept this path back until 2150 ms. The peer's PING at 1 s
  // overrides it and makes opening packets needless.
  EXPECT_TRUE(restart_waiting_path(t.paths, 0, t0 + 1s));
  EXPECT_EQ(t.paths[0].started, t0 + 1s);
  EXPECT_EQ(t.paths[0].holds, 0);
  EXPECT_FALSE(t.paths[0].opening);
  EXPECT_FALSE(restart_waiting_path(t.paths, 0, t0 + 2s)) << "already started";
  t.paths[0].wait_peer = true;
  t.paths[0].pings = 1;
  EXPECT_TRUE(restart_waiting_path(t.paths, 0, t0 + 3s));
  // The single PING sent while waiting is forgotten, so the path starts its series from the first
  // PING again.
  EXPECT_EQ(t.paths[0].pings, 0u);
  t.paths[0].state = PathState::Validated;
  t.paths[0].wait_peer = true;
  EXPECT_FALSE(restart_waiting_path(t.paths, 0, t0 + 4s));
}

TEST(NewDirectPath, PeerReflexiveAdmission) {
  PathTable t(PathRole::Host, t0);
  for (std::uint8_t i = 1; i <= 5; ++i) {
    const auto idx = admit_prflx_path(t, pub(i), t0);
    // Four admissions use up the quota; t.prflx counts them.
    EXPECT_EQ(idx.has_value(), i <= 4) << int(i);
  }
  sockaddr_storage v6{};
  auto& x = reinterpret_cast<sockaddr_in6&>(v6);
  x.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &x.sin6_addr);
  // With the quota cleared, the refusal below can only come from the address itself.
  t.prflx = 0;
  EXPECT_FALSE(admit_prflx_path(t, v6, t0));
  // Four paths are already in the table, so this adds eight more up to the limit of twelve. The
  // quota is not the obstacle then, only the size of the table.
  for (std::uint8_t i = 10; t.paths.size() < PathTable::kMaxPaths; ++i)
    t.paths.push_back(DirectPath::make(pub(i), PathOrigin::Candidate, t0));
  EXPECT_FALSE(admit_prflx_path(t, pub(100), t0)) << "twelve paths at most";
}

TEST(ProbeWindow, UnconfirmedPathsGoOrTurnSparse) {
  auto make = [] {
    auto p = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
    return p;
  };
  auto p = make();
  // A true result means the path stays, and the window closes at exactly 10 s, not just after it.
  // A path past it stays only if it is confirmed, already sparse, still waiting for the peer, or
  // named by an address window.
  EXPECT_TRUE(check_probe_window({t0 + 10s - 1ns, {}, {}, {}}, p));
  EXPECT_FALSE(check_probe_window({t0 + 10s, {}, {}, {}}, p)) << "exactly 10 s";
  p = make();
  EXPECT_TRUE(check_probe_window({t0 + 10s, {}, AddressWindow{pub(1), t0 + 40s}, {}}, p));
  EXPECT_TRUE(p.sparse);
  EXPECT_EQ(p.sparse_until, t0 + 40s);
  EXPECT_EQ(p.state, PathState::Probing);
  EXPECT_TRUE(check_probe_window({t0 + 20s, {}, {}, {}}, p)) << "sparse paths stay";
  p = make();
  // The window is open but names another address, so it does not protect this path.
  EXPECT_FALSE(check_probe_window({t0 + 10s, {}, AddressWindow{pub(2), t0 + 40s}, {}}, p));
  p = make();
  EXPECT_TRUE(check_probe_window({t0 + 10s, {}, {}, AddressWindow{pub(1), t0 + 30s}}, p));
  EXPECT_EQ(p.sparse_until, t0 + 30s);
  p = make();
  p.wait_peer = true;
  // The second field is a time limit for paths that wait for the peer: 12 s is still ahead at 11
  // s, so the path stays. Without it the path goes like any other.
  EXPECT_TRUE(check_probe_window({t0 + 11s, t0 + 12s, {}, {}}, p));
  EXPECT_FALSE(check_probe_window({t0 + 11s, {}, {}, {}}, p));
  p = make();
  p.state = PathState::Validated;
  EXPECT_TRUE(check_probe_window({t0 + 60s, {}, {}, {}}, p));
}

TEST(PendingExpiry, FiveSecondsThenGoneAndRelayOnesCounted) {
  auto t = host_table();
  auto p = DirectPath::make(priv(1), PathOrigin::Candidate, t0 - 1s);
  p.state = PathState::Validated;
  p.streak = 2;
  // A PING sent in these rounds would join the pending list and spoil the counts. At 4.5 s the
  // next one is due at 5.5 s.
  p.last_sent = t0 + 4500ms;  // not due in the rounds below
  t.paths.push_back(p);
  t.pending.push_back({TxId{1}, PathKind::relay(), t0});
  t.pending.push_back({TxId{2}, PathKind::to(priv(1)), t0});
  t.pending.push_back({TxId{3}, PathKind::relay(), t0 + 1s});
  schedule_next_ping(t, t0 + 5s, 1, false, fixed_tx);
  EXPECT_EQ(t.pending.size(), 3u) << "exactly 5 s stays";
  EXPECT_FALSE(t.relay_expired);
  schedule_next_ping(t, t0 + 5s + 1ns, 1, false, fixed_tx);
  ASSERT_EQ(t.pending.size(), 1u);
  EXPECT_EQ(t.pending[0].tx_id, TxId{3});
  EXPECT_TRUE(t.relay_expired);
  // Only the first relay PING has expired; the one sent at t0 + 1 s has a second left. The expired
  // direct PING does not touch this count but resets the path's streak from 2 to 0.
  EXPECT_EQ(t.relay_unanswered, 1u);
  EXPECT_EQ(t.paths[0].streak, 0u);
  // An answer after the PING was sent keeps the streak.
  PendingExpiryContext cx{t0 + 10s, &t.paths, 0};
  t.paths[0].streak = 3;
  t.paths[0].last_answered = t0 + 1s;
  // The path was answered at 1 s, after this PING left at t0, so the path is alive and one lost
  // PING does not break its streak. False tells the caller to drop the entry.
  EXPECT_FALSE(expire_pending_ping(cx, {TxId{4}, PathKind::to(priv(1)), t0}));
  EXPECT_EQ(t.paths[0].streak, 3u);
  EXPECT_EQ(cx.relay_expired, 0u);
}

// One failure of `p` at `at` that counts (the relay carried data 2 s before it came back).
void counted_failure(DirectPath& p, Instant at) {
  mark_failed(p, at);
  settle_failure(p, at + 3s, at + 1s);
}

TEST(AntiFlap, BlocksDoubleUpToFourMinutesAndStartAgainAfterTenQuiet) {
  auto p = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
  struct Step {
    Duration first;  // three failures 1 s apart from here
    std::int64_t block_s;
    std::uint32_t blocks;
  };
  // Each series starts more than 60 s after the previous block ended.
  const Step steps[] = {{0s, 30, 1},     {200s, 60, 2},   {400s, 120, 3}, {600s, 240, 4},
                        {1000s, 240, 5}, {1400s, 240, 6}, {2100s, 30, 1}};
  for (const auto& s : steps) {
    const Instant a = t0 + s.first;
    counted_failure(p, a);
    counted_failure(p, a + 1s);
    // An old block's end may still be stored from the previous series, so the check is that two
    // failures set no new one, not that the field is empty.
    EXPECT_FALSE(p.blocked_until && *p.blocked_until > a + 1s) << ms(s.first);
    counted_failure(p, a + 2s);
    ASSERT_TRUE(p.blocked_until) << ms(s.first);
    EXPECT_EQ(ms(*p.blocked_until - (a + 2s)), s.block_s * 1000) << ms(s.first);
    EXPECT_EQ(p.blocks, s.blocks) << ms(s.first);
    EXPECT_TRUE(p.block_open);
    EXPECT_EQ(p.last_block, a + 2s);
  }
}

TEST(AntiFlap, OneFailureSoonAfterABlockBlocksAgain) {
  auto p = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
  for (int i = 0; i < 3; ++i) counted_failure(p, t0 + i * 1s);
  ASSERT_EQ(p.blocked_until, t0 + 32s);
  // The first block ends at 2 + 30 = 32 s. One failure at 91 s, 59 s later, is enough for the next
  // block, which lasts 60 s and ends at 151 s. The failure at 211 s is exactly 60 s after that and
  // does not block.
  counted_failure(p, t0 + 32s + 59s);
  EXPECT_EQ(p.blocks, 2u);
  EXPECT_EQ(p.blocked_until, t0 + 91s + 60s);
  counted_failure(p, t0 + 91s + 60s + 60s);
  EXPECT_EQ(p.blocks, 2u) << "60 s after the block's end a single failure does not block";
}

TEST(AntiFlap, WholeLineOutageCountsNothing) {
  struct Row {
    const char* name;
    std::optional<Duration> relay_before;  // how long before the path came back
    bool counted;
  };
  const Row rows[] = {{"relay never came back", {}, false},
                      {"relay back 999 ms earlier", 999ms, false},
                      {"relay back just now", 0ms, false},
                      {"relay back 1 s earlier", 1s, true}};
  for (const auto& r : rows) {
    auto p = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
    mark_failed(p, t0);
    EXPECT_EQ(p.state, PathState::Failed);
    EXPECT_EQ(p.unsettled, t0);
    // The failure is judged only when the path returns. If the relay was back at least 1 s before
    // it, the path alone was at fault; otherwise the whole line was down and nothing is counted.
    const Instant back = t0 + 20s;
    std::optional<Instant> line;
    if (r.relay_before) line = back - *r.relay_before;
    settle_failure(p, back, line);
    EXPECT_FALSE(p.unsettled) << r.name;
    EXPECT_EQ(p.fail_times[0].has_value(), r.counted) << r.name;
    EXPECT_TRUE(p.fast_return) << r.name;
  }
  // A failure still unsettled counts when the path fails again.
  auto p = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
  mark_failed(p, t0);
  // The second failure settles the first as counted and takes its place as the unsettled one.
  mark_failed(p, t0 + 5s);
  EXPECT_EQ(p.fail_times[0], t0);
  EXPECT_EQ(p.unsettled, t0 + 5s);
  EXPECT_FALSE(p.fast_return) << "a failure counted less than 60 s before";
}

TEST(AntiFlap, PeerPingWakesAFailedPublicPath) {
  auto failed = [](sockaddr_storage a) {
    auto p = DirectPath::make(a, PathOrigin::Candidate, t0);
    mark_failed(p, t0);
    return p;
  };
  auto p = failed(priv(1));
  EXPECT_FALSE(wake_failed_path(p, t0 + 60s)) << "private paths are not woken";
  // A refused private path does not even record the peer's PING.
  EXPECT_FALSE(p.peer_ping_at);
  p = failed(pub(1));
  EXPECT_FALSE(wake_failed_path(p, t0 + 9s));
  EXPECT_EQ(p.peer_ping_at, t0 + 9s);
  EXPECT_FALSE(wake_failed_path(p, t0 + 18s)) << "the previous peer PING counts as life";
  // The PING before this one came at 18 s, so 10 s of silence have passed. The PINGs at 9 s and 18
  // s each followed a sign of life by only 9 s.
  EXPECT_TRUE(wake_failed_path(p, t0 + 28s));
  EXPECT_TRUE(p.urgent);
  EXPECT_EQ(p.started, t0 + 28s);
  p = failed(pub(1));
  p.wait_peer = true;
  // A path that waits for the peer needs no silence first; it wakes 1 s after its failure.
  EXPECT_TRUE(wake_failed_path(p, t0 + 1s));
  EXPECT_FALSE(p.wait_peer);
  EXPECT_EQ(p.woke_at, t0 + 1s);
}

TEST(PathRules, MedianRtt) {
  auto p = DirectPath::make(pub(1), PathOrigin::Candidate, t0);
  p.add_rtt(10ms);
  p.add_rtt(31ms);
  // With an even count the median is the mean of the middle two: (10 + 31) / 2 = 20.5 ms. The five
  // samples below sort to 10, 10, 20, 31, 50 and give 20.
  EXPECT_EQ(p.median_rtt(), Duration(20500us));
  p.add_rtt(10ms);
  p.add_rtt(50ms);
  p.add_rtt(20ms);
  EXPECT_EQ(p.median_rtt(), Duration(20ms));
}

TEST(PathRules, StrayPingSwitch) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> ms;
    bool refused;
  };
  // 60 000 is the largest delay accepted; a leading plus and surrounding blanks are allowed, a
  // unit is not. The last row gives no value either but leaves `refused` false, so callers must
  // not take an empty result alone as a refusal.
  const Row rows[] = {{"60000", 60000, false}, {"+250", 250, false}, {" 0 ", 0, false},
                      {"60001", {}, true},     {"-5", {}, true},     {"abc", {}, true},
                      {"", {}, true},          {"+", {}, true},      {"12ms", {}, true},
                      {"\xff", {}, false}};
  for (const auto& r : rows) {
    bool refused = false;
    EXPECT_EQ(parse_stray_ping_delay(r.text, &refused), r.ms) << r.text;
    EXPECT_EQ(refused, r.refused) << r.text;
  }
}

TEST(AddressClass, PublicPrivateUsable) {
  auto v4 = [](const char* text) {
    sockaddr_storage s{};
    auto& x = reinterpret_cast<sockaddr_in&>(s);
    x.sin_family = AF_INET;
    inet_pton(AF_INET, text, &x.sin_addr);
    return s;
  };
  auto v6 = [](const char* text) {
    sockaddr_storage s{};
    auto& x = reinterpret_cast<sockaddr_in6&>(s);
    x.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &x.sin6_addr);
    return s;
  };
  struct Row {
    sockaddr_storage a;
    const char* text;
    bool is_public;
    bool is_private;
  };
  const Row rows[] = {
      {v4("100.64.0.1"), "100.64.0.1", false, true},
      {v4("100.127.255.254"), "100.127.255.254", false, true},
      {v4("100.63.255.255"), "100.63.255.255", true, false},
      {v4("100.128.0.0"), "100.128.0.0", true, false},
      {v4("172.31.0.1"), "172.31.0.1", false, true},
      {v4("172.32.0.1"), "172.32.0.1", true, false},
      {v6("::ffff:8.8.8.8"), "::ffff:8.8.8.8", true, false},
      {v6("2001:db8::1"), "2001:db8::1", false, false},
      {v4("169.254.10.20"), "169.254.10.20", false, false},
      {v4("127.0.0.1"), "127.0.0.1", false, false},
      {v4("224.0.0.1"), "224.0.0.1", false, false},
      {v4("255.255.255.255"), "255.255.255.255", false, false},
      {v4("0.0.0.0"), "0.0.0.0", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_public_addr(r.a), r.is_public) << r.text;
    const auto ip = ipv4_of(r.a);
    // The private check takes an IPv4 address, so it runs only where ipv4_of yields one; for other
    // rows is_private is not compared.
    if (ip) {
      EXPECT_EQ(is_private_ipv4(*ip), r.is_private) << r.text;
    }
  }
}

}  // namespace
}  // namespace zv::transport::path
