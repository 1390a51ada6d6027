// The receiving end of probing on explicit times, fed with probes signed by a test key:
// the refusals, the replay window and the PONG bucket, peer-reflexive admission, epochs,
// the return of a failed path on the Host, the Client following the Host's active flag, and
// the Host nominating with the PONG that confirms a path.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "path_core_support.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_receive.hpp"
#include "zv/transport/path/probe_schedule.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using coretest::CoreState;
using coretest::ping;
using coretest::pong;
using coretest::probe;
using coretest::txid;

// Hands accept_probe signed probes on a hand-moved clock and checks its reply, the counters and
// the path table. A PING that passes returns a PONG with its destination; a PONG counts only if
// push_pending has recorded a PING with the same transaction id before it. A source of
// std::nullopt stands for the relay, and an empty send in the table means that traffic goes
// through the relay. State carries over between calls on one CoreState, so the order of probes
// within a test matters.
const sockaddr_storage kPeer = ipv4_address(203, 0, 113, 5, 4000);
const sockaddr_storage kOther = ipv4_address(203, 0, 113, 6, 4000);

std::uint64_t rejected(const CoreState& s) {
  return s.st->path_counters.probes_rejected.load();
}

TEST(ProbeReceive, WithoutAKeyNothingIsCounted) {
  CoreState s(RelaySlot::Host, false);
  EXPECT_FALSE(accept_probe(*s.st, ping(RelaySlot::Initiator, txid(1)), kPeer, s.now));
  EXPECT_EQ(rejected(s), 0u);
  EXPECT_TRUE(s.t().paths.empty());
}

TEST(ProbeReceive, PingRefusalsAndFlagBits) {
  // The rows pin down which side may set which flag: the Initiator may send fallback (2) but not
  // active (1), the Host active but not fallback. Both bits together (3) are refused from the Host
  // because they include fallback.
  struct Case {
    std::string name;
    RelaySlot ours;
    RelaySlot theirs;
    std::uint8_t flags;
    PathKey key;
    bool answered;
  } cases[] = {
      {"bad tag", RelaySlot::Host, RelaySlot::Initiator, 0, PathKey{}, false},
      {"own slot", RelaySlot::Host, RelaySlot::Host, 0, coretest::kTestKey, false},
      {"initiator active flag", RelaySlot::Host, RelaySlot::Initiator, 1, coretest::kTestKey,
       false},
      {"initiator fallback flag", RelaySlot::Host, RelaySlot::Initiator, 2, coretest::kTestKey,
       true},
      {"host fallback flag", RelaySlot::Initiator, RelaySlot::Host, 2, coretest::kTestKey, false},
      {"host both flags", RelaySlot::Initiator, RelaySlot::Host, 3, coretest::kTestKey, false},
      {"host active flag", RelaySlot::Initiator, RelaySlot::Host, 1, coretest::kTestKey, true},
  };
  for (const auto& c : cases) {
    CoreState s(c.ours);
    const auto bytes = probe(proto::probe_kind_long, c.theirs, c.flags, 0, txid(1), {}, c.key);
    const auto r = accept_probe(*s.st, bytes, kPeer, s.now);
    EXPECT_EQ(r.has_value(), c.answered) << c.name;
    EXPECT_EQ(rejected(s), c.answered ? 0u : 1u) << c.name;
    if (r) {
      EXPECT_EQ(r->fields.kind, proto::probe_kind_short);
      EXPECT_EQ(r->fields.nonce, txid(1));
      ASSERT_TRUE(r->to);
      EXPECT_TRUE(same_address(*r->to, kPeer));
      // The PONG tells the sender the address its PING was seen to come from.
      EXPECT_EQ(r->fields.address, to_probe_address(kPeer)) << c.name;
    }
  }
}

TEST(ProbeReceive, ReplayWindow) {
  CoreState s(RelaySlot::Host);
  s.t().pong_bucket = Bucket::full(1e9, s.now);  // the window, not the bucket, is under test
  EXPECT_TRUE(accept_probe(*s.st, ping(RelaySlot::Initiator, txid(1)), std::nullopt, s.now));
  // The same id is still a replay after 29 s and is new again at exactly 30 s.
  EXPECT_FALSE(accept_probe(*s.st, ping(RelaySlot::Initiator, txid(1)), std::nullopt, s.now + 29s));
  EXPECT_EQ(rejected(s), 1u);
  EXPECT_TRUE(accept_probe(*s.st, ping(RelaySlot::Initiator, txid(1)), std::nullopt, s.now + 30s));

  // 256 distinct PINGs fill the window; the 257th is refused until the oldest age out.
  CoreState f(RelaySlot::Host);
  f.t().pong_bucket = Bucket::full(1e9, f.now);
  // The ids are distinct and 1 ms apart, so the last entry is 255 ms old at most when the window
  // is full, and nothing has aged out by the refusal at 1 s.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(accept_probe(*f.st, ping(RelaySlot::Initiator, txid(i % 256, i / 256 + 1)),
                             std::nullopt, f.now + std::chrono::milliseconds(i)));
  EXPECT_FALSE(
      accept_probe(*f.st, ping(RelaySlot::Initiator, txid(9, 9)), std::nullopt, f.now + 1s));
  EXPECT_EQ(rejected(f), 1u);
  // At 30 s only the first entry, made at 0 ms, has aged out, which frees one place. The same id
  // passes now, so the refusal at 1 s did not enter it in the window.
  EXPECT_TRUE(
      accept_probe(*f.st, ping(RelaySlot::Initiator, txid(9, 9)), std::nullopt, f.now + 30s));
  EXPECT_LE(f.t().replay.size(), PathTable::kReplayCapacity);
}

TEST(ProbeReceive, PongBucket) {
  CoreState s(RelaySlot::Host);
  int answered = 0;
  for (int i = 0; i < 60; ++i)
    answered += accept_probe(*s.st, ping(RelaySlot::Initiator, txid(i, 1)), std::nullopt,
                             s.now + std::chrono::microseconds(i * 10))
                    .has_value();
  // The 60 PINGs arrive within 590 microseconds, too short for the bucket to refill noticeably, so
  // 50 is its burst size. At 21 ms it holds enough for another PONG.
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(rejected(s), 0u);  // refused by the bucket: not counted
  EXPECT_TRUE(
      accept_probe(*s.st, ping(RelaySlot::Initiator, txid(99, 1)), std::nullopt, s.now + 21ms));
}

TEST(ProbeReceive, PongRefusals) {
  struct Case {
    std::string name;
    PathKind sent_to;
    std::optional<sockaddr_storage> came_from;
    Duration late;
    bool known;
    bool accepted;
  } cases[] = {
      {"unknown", PathKind::to(kPeer), kPeer, 10ms, false, false},
      {"relay PING answered directly", PathKind::relay(), kPeer, 10ms, true, false},
      {"direct PING answered by relay", PathKind::to(kPeer), std::nullopt, 10ms, true, false},
      {"from another address", PathKind::to(kPeer), kOther, 10ms, true, false},
      {"after 5 s", PathKind::to(kPeer), kPeer, 5001ms, true, false},
      {"at 5 s", PathKind::to(kPeer), kPeer, 5000ms, true, true},
      {"relay", PathKind::relay(), std::nullopt, 10ms, true, true},
  };
  for (const auto& c : cases) {
    CoreState s(RelaySlot::Initiator);
    s.add(kPeer, PathState::Probing);
    // The pending entry remembers where the PING went. Its PONG must come back the same way, from
    // the same address or through the relay, and at most 5000 ms after sending.
    if (c.known) s.t().push_pending({txid(3), c.sent_to, s.now});
    accept_probe(*s.st, pong(RelaySlot::Host, txid(3)), c.came_from, s.now + c.late);
    EXPECT_EQ(s.st->path_counters.pongs_accepted.load(), c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(rejected(s), c.accepted ? 0u : 1u) << c.name;
  }
}

TEST(ProbeReceive, PeerReflexiveAdmissionStopsAtFour) {
  CoreState s(RelaySlot::Host);
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto r = accept_probe(*s.st, ping(RelaySlot::Initiator, txid(i)),
                                ipv4_address(198, 51, 100, i, 9), s.now);
    EXPECT_EQ(r.has_value(), i < 4) << int(i);
  }
  EXPECT_EQ(s.t().paths.size(), 4u);
  // The fifth source gets no reply and no path, yet this is a limit and not a bad probe, so the
  // rejection counter stays at zero.
  EXPECT_EQ(rejected(s), 0u);
  // The PING marks the path as heard, so its QUIC datagrams are accepted.
  EXPECT_TRUE(s.t().paths[0].ping_seen);
  EXPECT_EQ(s.st->validated[0].load(), pack_address(ipv4_address(198, 51, 100, 0, 9)).value());
}

TEST(ProbeReceive, EpochsOnlyRiseAndOnlyOnTheInitiator) {
  CoreState c(RelaySlot::Initiator);
  accept_probe(*c.st, ping(RelaySlot::Host, txid(1), 0, 7), std::nullopt, c.now);
  EXPECT_EQ(c.st->epoch.load(), 7u);
  c.t().push_pending({txid(2), PathKind::relay(), c.now});
  // This PONG is valid but carries the older epoch 6, which must not lower the 7 learned from the
  // PING.
  accept_probe(*c.st, pong(RelaySlot::Host, txid(2), 6), std::nullopt, c.now + 10ms);
  EXPECT_EQ(c.st->epoch.load(), 7u);

  CoreState h(RelaySlot::Host);
  const auto r =
      accept_probe(*h.st, ping(RelaySlot::Initiator, txid(1), 0, 7), std::nullopt, h.now);
  EXPECT_EQ(h.st->epoch.load(), 0u);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields.generation, 0u);
  EXPECT_FALSE(r->to);  // back through the relay
  EXPECT_FALSE(r->fields.address);
}

// A Host takes a failed path back with the third PONG in a row, once its block has ended,
// after the rest time and with an acceptable RTT.
TEST(ProbeReceive, FailedPathReturnsOnTheHost) {
  struct Case {
    std::string name;
    Duration rtt;
    std::optional<Duration> relay;
    std::uint32_t relay_unanswered;
    bool fast_return;
    Duration since_failure;
    bool blocked;
    bool validated;
  } cases[] = {
      {"returns", 50ms, std::nullopt, 0, false, 5s, false, true},
      {"too early", 50ms, std::nullopt, 0, false, 4900ms, false, false},
      {"fast return", 50ms, std::nullopt, 0, true, 1s, false, true},
      {"blocked", 50ms, std::nullopt, 0, false, 10s, true, false},
      {"600 ms", 600ms, 500ms, 0, false, 10s, false, false},
      {"200 ms vs relay 100", 200ms, 100ms, 0, false, 10s, false, false},
      {"199 ms vs relay 100", 199ms, 100ms, 0, false, 10s, false, true},
      {"69 ms vs relay 20", 69ms, 20ms, 0, false, 10s, false, true},
      {"70 ms vs relay 20", 70ms, 20ms, 0, false, 10s, false, false},
      {"relay unanswered", 200ms, 100ms, 2, false, 10s, false, true},
  };
  // The RTT rows fit a limit that an RTT must stay below: the larger of twice the relay RTT and
  // the relay RTT plus 50 ms. A relay RTT of 100 ms gives 200, one of 20 ms gives 70. The 600 ms
  // row is refused although twice 500 is 1000, so a separate cap applies. With two unanswered
  // relay PINGs the comparison is dropped and 200 ms passes.
  for (const auto& c : cases) {
    CoreState s(RelaySlot::Host);
    s.t().relay_rtt = c.relay;
    s.t().relay_unanswered = c.relay_unanswered;
    auto& p = s.add(kPeer, PathState::Failed);
    const Instant failed = s.now;
    p.failed_at = failed;
    p.fast_return = c.fast_return;
    if (c.blocked) p.blocked_until = failed + 60s;
    const Instant last = failed + c.since_failure;
    // The PONGs arrive 20 ms before last, 10 ms before it and at last. In the first row that is
    // 4980, 4990 and 5000 ms after the failure, so only the third meets both the streak of three
    // and the rest time.
    for (std::uint8_t i = 0; i < 3; ++i) {
      const Instant sent = last - c.rtt - std::chrono::milliseconds(10 * (2 - i));
      s.t().push_pending({txid(i), PathKind::to(kPeer), sent});
      s.now = sent + c.rtt;
      accept_probe(*s.st, pong(RelaySlot::Initiator, txid(i), 0, kPeer), kPeer, s.now);
      if (i < 2) {
        EXPECT_EQ(s.t().find(kPeer)->state, PathState::Failed) << c.name;
      }
    }
    const bool ok = s.t().find(kPeer)->state != PathState::Failed;
    EXPECT_EQ(ok, c.validated) << c.name;
  }
}

TEST(ProbeReceive, ClientFollowsTheActiveFlagOnceThePathIsConfirmed) {
  CoreState s(RelaySlot::Initiator);
  s.add(kPeer, PathState::Probing);
  accept_probe(*s.st, ping(RelaySlot::Host, txid(1), kPingActiveFlag, 3), kPeer, s.now);
  // The path is not confirmed yet, so the Host's wish is only remembered and the path marked
  // urgent; traffic stays on the relay until the PONG below confirms the path.
  ASSERT_TRUE(s.t().pending_active);
  EXPECT_TRUE(s.t().find(kPeer)->urgent);
  EXPECT_FALSE(s.t().send);

  s.t().push_pending({txid(2), PathKind::to(kPeer), s.now});
  s.now += 20ms;
  accept_probe(*s.st, pong(RelaySlot::Host, txid(2), 3, kPeer), kPeer, s.now);
  ASSERT_TRUE(s.t().send);
  EXPECT_TRUE(same_address(*s.t().send, kPeer));
  EXPECT_EQ(s.t().executed_active_epoch, 3u);
  EXPECT_FALSE(s.t().pending_active);
  // send_epoch counts changes of the sending path: 1 after the move to the direct path, 2 after
  // the return to the relay.
  EXPECT_EQ(s.st->send_epoch.load(), 1u);

  // The active flag arriving through the relay with a newer epoch takes the Client back.
  accept_probe(*s.st, ping(RelaySlot::Host, txid(3), kPingActiveFlag, 4), std::nullopt, s.now);
  EXPECT_FALSE(s.t().send);
  EXPECT_EQ(s.st->send_epoch.load(), 2u);
}

TEST(ProbeReceive, HostNominatesWithTheConfirmingPongAndFallsBackOnThePeersFlag) {
  CoreState s(RelaySlot::Host);
  s.add(kPeer, PathState::Probing);
  s.t().push_pending({txid(1), PathKind::to(kPeer), s.now});
  s.now += 15ms;
  accept_probe(*s.st, pong(RelaySlot::Initiator, txid(1), 0, kPeer), kPeer, s.now);
  // One PONG is enough for a Probing path, unlike the three a Failed one needs. Nominating it
  // raises the Host's own epoch from 0 to 1, which the fallback flags below are measured against.
  ASSERT_TRUE(s.t().send);
  EXPECT_EQ(s.t().find(kPeer)->state, PathState::Active);
  EXPECT_EQ(s.st->epoch.load(), 1u);

  // A fallback flag of an older epoch changes nothing on the direct path; one of the current
  // epoch sends the Host to the relay and counts the path's failure.
  accept_probe(*s.st, ping(RelaySlot::Initiator, txid(2), kPingFallbackFlag, 0), std::nullopt,
               s.now);
  ASSERT_TRUE(s.t().send);
  accept_probe(*s.st, ping(RelaySlot::Initiator, txid(3), kPingFallbackFlag, 1), std::nullopt,
               s.now);
  EXPECT_FALSE(s.t().send);
  EXPECT_EQ(s.t().find(kPeer)->state, PathState::Failed);
  // The failure is counted at once and does not wait for the path to return before it is settled.
  EXPECT_FALSE(s.t().find(kPeer)->unsettled);
  EXPECT_EQ(s.st->send_epoch.load(), 2u);
}

}  // namespace
}  // namespace zv::transport::path
