// Choosing the send path on explicit times: the reordering pause and the resume time of a
// switch, the Host's nomination and renomination limits, the silence threshold with its two
// urgent PINGs before the fallback, and what each fallback reason leaves behind.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string_view>

#include "path_core_support.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_schedule.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using coretest::CoreState;

const sockaddr_storage kA = ipv4_address(203, 0, 113, 5, 4000);
const sockaddr_storage kB = ipv4_address(203, 0, 113, 6, 4000);

// Goes through a floating-point millisecond count so a case may name fractions, then truncates to
// the clock's Duration. It returns an optional so that a case table can mix values with nullopt,
// which stands for an RTT not yet measured.
std::optional<Duration> ms(double v) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(v));
}

// The pause is half of what the new path gains over the old one, capped at 50 ms: 80 to 20 ms
// gives 30, while 150 to 20 ms would give 65 and is cut to 50. A half-gain of 1.5 ms (21 to 18) is
// dropped to zero, but 2 ms (24 to 20) is kept. An unknown old RTT takes the full cap; an unknown
// or slower new path needs no pause.
TEST(PathSelect, ReorderPause) {
  struct Case {
    std::optional<Duration> old_rtt, new_rtt;
    Duration pause;
  } cases[] = {
      {ms(80), ms(20), 30ms},       {ms(150), ms(20), 50ms},     {ms(21), ms(18), 0ms},
      {std::nullopt, ms(20), 50ms}, {ms(80), std::nullopt, 0ms}, {ms(20), ms(80), 0ms},
      {ms(24), ms(20), 2ms},
  };
  for (const auto& c : cases) EXPECT_EQ(reorder_pause(c.old_rtt, c.new_rtt), c.pause);
}

TEST(PathSelect, SwitchRaisesTheEpochOnceAndPublishesTheTarget) {
  CoreState s(RelaySlot::Host);
  auto& st = *s.st;
  s.add(kA, PathState::Validated, {20ms});
  s.t().relay_rtt = 80ms;
  s.now = s.at(10s);
  st.last_data_sent_ms.store(9'990);  // 10 ms ago; the pause is 30 ms
  ASSERT_TRUE(switch_send_path(st, kA, s.now, kReasonNominated));
  EXPECT_EQ(st.send_epoch.load(), 1u);
  EXPECT_EQ(st.epoch.load(), 1u);  // the Host carries its send epoch in its PINGs
  EXPECT_EQ(st.send_slot.load(), pack_address(kA).value());
  // The pause counts from the last data sent, not from the switch: 9'990 + (80 - 20) / 2 = 10'020.
  EXPECT_EQ(st.send_resume_ms.load(), 10'020u);
  EXPECT_EQ(st.send_rtt_us.load(), 20'000u);
  // Stored as the time in milliseconds plus one, so that a stamp of zero can mean "none" even at
  // time zero; now is 10'000 here.
  EXPECT_EQ(st.direct_auth_ms.load(), 10'001u);
  EXPECT_EQ(s.t().find(kA)->state, PathState::Active);
  ASSERT_TRUE(s.t().burst);
  EXPECT_EQ(s.t().burst->flags, kPingActiveFlag);
  EXPECT_EQ(st.validated[0].load(), pack_address(kA).value());

  // The same target again changes nothing.
  EXPECT_FALSE(switch_send_path(st, kA, s.now, kReasonNominated));
  // The refused call must leave the epoch alone, since a raised epoch announces a real change of
  // path.
  EXPECT_EQ(st.send_epoch.load(), 1u);

  // Back to the relay: the path is Validated again, no pause, no direct slot.
  st.direct_tx_since.store(5);
  // The stamp of 5 stored just before shows that leaving the direct path also ends a running
  // silence measurement; otherwise it would start out as zero and the check below would prove
  // nothing.
  ASSERT_TRUE(switch_send_path(st, std::nullopt, s.now, kReasonSilence));
  EXPECT_EQ(st.send_epoch.load(), 2u);
  EXPECT_EQ(st.send_slot.load(), 0u);
  EXPECT_EQ(st.send_resume_ms.load(), 0u);
  EXPECT_EQ(st.direct_tx_since.load(), 0u);
  EXPECT_EQ(s.t().find(kA)->state, PathState::Validated);
  ASSERT_TRUE(s.t().left);  // a public path left for silence is remembered
}

// With a pause of 30 ms and now at 10'000, the three cases end at 10'020, 9'990 and exactly
// 10'000. A pause that ends at now is already over, so the resume time stays zero, the value for
// "no wait".
TEST(PathSelect, ResumeTimeOnlyWhenThePauseReachesPastNow) {
  struct Case {
    std::uint64_t last_sent_ms;
    std::uint64_t resume_ms;
  } cases[] = {{9'990, 10'020}, {9'960, 0}, {9'970, 0}};
  for (const auto& c : cases) {
    CoreState s(RelaySlot::Host);
    s.add(kA, PathState::Validated, {20ms});
    s.t().relay_rtt = 80ms;
    s.now = s.at(10s);
    s.st->last_data_sent_ms.store(c.last_sent_ms);
    switch_send_path(*s.st, kA, s.now, kReasonNominated);
    EXPECT_EQ(s.st->send_resume_ms.load(), c.resume_ms) << c.last_sent_ms;
  }
}

TEST(PathSelect, PlainIpv6TargetLeavesTheSendSlotEmpty) {
  CoreState s(RelaySlot::Initiator);
  sockaddr_storage v6{};
  auto& a = reinterpret_cast<sockaddr_in6&>(v6);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(4000);
  inet_pton(AF_INET6, "2001:db8::5", &a.sin6_addr);
  s.add(v6, PathState::Validated);
  ASSERT_TRUE(switch_send_path(*s.st, v6, s.now, kReasonPeerActive));
  // Zero is also what the slot holds on the relay, so the slot alone can't tell the relay from a
  // target that doesn't pack; the epoch below shows that the switch did take place.
  EXPECT_EQ(s.st->send_slot.load(), 0u);
  EXPECT_EQ(s.st->send_epoch.load(), 1u);
  EXPECT_EQ(s.st->epoch.load(), 0u);  // the Client keeps the peer's epoch
}

// The limit for a first nomination depends on the relay's RTT. At 40 ms it lies between 85 and 95
// ms, so it is more than double; at 100 ms it is 200 ms, itself excluded; at 400 ms a path of 600
// ms is refused although it is below double. A relay with two unanswered probes or no RTT no
// longer holds a slow path back, so 600 ms passes.
TEST(PathSelect, NominationFromTheRelay) {
  struct Case {
    std::optional<Duration> relay;
    std::uint32_t unanswered;
    Duration path;
    bool nominated;
  } cases[] = {
      {40ms, 0, 85ms, true},          {40ms, 0, 95ms, false},   {100ms, 0, 199ms, true},
      {100ms, 0, 200ms, false},       {400ms, 0, 600ms, false}, {100ms, 2, 600ms, true},
      {std::nullopt, 0, 600ms, true},
  };
  for (const auto& c : cases) {
    CoreState s(RelaySlot::Host);
    s.t().relay_rtt = c.relay;
    s.t().relay_unanswered = c.unanswered;
    s.add(kA, PathState::Validated, {c.path});
    nominate_path(*s.st, s.now);
    EXPECT_EQ(s.t().send.has_value(), c.nominated) << c.path.count();
  }
}

// The two fastest paths are ruled out, 10 ms because it is still Probing and 30 ms because it is
// blocked for another second. Of the remaining 60 and 50 ms the lower wins, though it was added
// last.
TEST(PathSelect, NominationTakesTheFastestEligiblePath) {
  CoreState s(RelaySlot::Host);
  s.t().relay_rtt = 100ms;
  s.add(kA, PathState::Validated, {30ms}).blocked_until = s.now + 1s;  // blocked
  s.add(kB, PathState::Validated, {60ms});
  s.add(ipv4_address(203, 0, 113, 7, 4000), PathState::Probing, {10ms});
  s.add(ipv4_address(203, 0, 113, 8, 4000), PathState::Validated, {50ms});
  nominate_path(*s.st, s.now);
  ASSERT_TRUE(s.t().send);
  EXPECT_TRUE(same_address(*s.t().send, ipv4_address(203, 0, 113, 8, 4000)));

  // Nomination belongs to the Host: the same call on the Client side leaves it on the relay even
  // with a validated path at hand.
  CoreState client(RelaySlot::Initiator);
  client.add(kA, PathState::Validated, {30ms});
  nominate_path(*client.st, client.now);
  EXPECT_FALSE(client.t().send);
}

// A switch between direct paths needs all conditions at once. 30 ms is exactly 75 % of 40 ms and
// passes, so that bound is inclusive. 2.5 ms is well under 75 % of 4 ms, yet it saves just 1.5 ms
// and is refused.
TEST(PathSelect, Renomination) {
  struct Case {
    Duration current;
    std::vector<Duration> candidate;
    Duration since_generation;
    bool switched;
  } cases[] = {
      {40ms, {30ms, 30ms, 30ms}, 1s, true},
      {40ms, {31ms, 31ms, 31ms}, 1s, false},       // above 75 %
      {4ms, {2500us, 2500us, 2500us}, 1s, false},  // gain not above 2 ms
      {40ms, {30ms, 30ms}, 1s, false},             // two samples
      {40ms, {30ms, 30ms, 30ms}, 10s, false},      // generation too old
  };
  for (const auto& c : cases) {
    CoreState s(RelaySlot::Host);
    s.add(kA, PathState::Validated, {c.current});
    s.add(kB, PathState::Validated, c.candidate);
    switch_send_path(*s.st, kA, s.now, kReasonNominated);
    // Set by hand after the switch, so that the age of the generation in each case is exactly
    // since_generation.
    s.t().gen_started = s.now;
    s.now += c.since_generation;
    nominate_path(*s.st, s.now);
    EXPECT_EQ(same_address(*s.t().send, kB), c.switched) << c.candidate[0].count();
  }

  // One renomination per generation.
  CoreState s(RelaySlot::Host);
  s.add(kA, PathState::Validated, {40ms});
  s.add(kB, PathState::Validated, {20ms, 20ms, 20ms});
  const auto c = ipv4_address(203, 0, 113, 9, 4000);
  switch_send_path(*s.st, kA, s.now, kReasonNominated);
  s.t().gen_started = s.now;
  nominate_path(*s.st, s.now);
  // At 5 ms against 20 ms this path meets the ratio, the gain and the sample count, so the limit
  // per generation is the one thing left that can refuse it. The epoch of 2 below counts the first
  // switch and the single renomination.
  s.add(c, PathState::Validated, {5ms, 5ms, 5ms});
  nominate_path(*s.st, s.now);
  EXPECT_TRUE(same_address(*s.t().send, kB));
  EXPECT_EQ(s.st->send_epoch.load(), 2u);
}

// The threshold is three times the 90th percentile, held between 1 and 5 s: 100 ms gives 300 ms
// and is raised to 1 s, 400 ms gives 1.2 s, and 2 s gives 6 s and is cut to 5 s. In the ten-sample
// case 3 * 500 ms = 1.5 s, so the single 900 ms outlier has no effect. No history, or no path,
// falls back to the lower bound.
TEST(PathSelect, SilenceThreshold) {
  struct Case {
    std::vector<Duration> hist;
    Duration threshold;
  } cases[] = {
      {std::vector<Duration>(16, 100ms), 1s},
      {std::vector<Duration>(16, 400ms), 1200ms},
      {std::vector<Duration>(16, 2s), 5s},
      {{}, 1s},
      // Ten samples: the 9th smallest is the 90th percentile.
      {{10ms, 20ms, 30ms, 40ms, 50ms, 60ms, 70ms, 80ms, 500ms, 900ms}, 1500ms},
  };
  for (const auto& c : cases) {
    DirectPath p;
    for (auto d : c.hist) p.add_rtt(d);
    EXPECT_EQ(silence_threshold(&p), c.threshold);
  }
  EXPECT_EQ(silence_threshold(nullptr), 1s);
}

// Silence on a path whose RTT history is 400 ms: urgent PINGs at 600 and 900 ms of silence
// (each once), the fallback at 1.2 s with its failure left pending.
TEST(PathSelect, SilenceEpisodeEndsOnTheRelay) {
  CoreState s(RelaySlot::Host);
  auto& st = *s.st;
  s.add(kA, PathState::Validated, std::vector<Duration>(16, 400ms));
  s.now = s.at(10s);
  switch_send_path(st, kA, s.now, kReasonNominated);
  EXPECT_EQ(check_direct_silence(st, s.now), s.now + 50ms);  // nothing outstanding
  st.direct_tx_since.store(10'000 + 1);                      // a datagram left at 10 s

  // The threshold is 1.2 s, so the PINGs fall due at half and at three quarters of it. Each step
  // sits on or just before an edge, which pins the comparisons as inclusive.
  struct Step {
    Duration at;
    bool urgent;
  } steps[] = {{599ms, false}, {600ms, true}, {700ms, false},
               {899ms, false}, {900ms, true}, {1199ms, false}};
  for (const auto& step : steps) {
    s.now = s.at(10s + step.at);
    EXPECT_EQ(check_direct_silence(st, s.now), s.now + 50ms);
    auto* p = s.t().find(kA);
    EXPECT_EQ(p->urgent, step.urgent) << step.at.count();
    // Cleared by the test in place of a sender, so that a flag seen at the next step was raised by
    // that step; 700 ms shows that the first PING isn't asked for again.
    p->urgent = false;
  }
  s.now = s.at(11200ms);
  // Returning now instead of now + 50 ms asks for another pass at once, as the send path has just
  // changed.
  EXPECT_EQ(check_direct_silence(st, s.now), s.now);
  EXPECT_FALSE(s.t().send);
  EXPECT_EQ(st.send_epoch.load(), 2u);
  EXPECT_EQ(st.regather.load(), 1);
  EXPECT_EQ(st.line_relay_ms.load(), ~std::uint64_t{0});
  const auto* p = s.t().find(kA);
  EXPECT_EQ(p->state, PathState::Failed);
  EXPECT_TRUE(p->unsettled);  // pending: a whole-line outage would forgive it
  EXPECT_TRUE(st.confirm_pending.load());
  EXPECT_EQ(st.failed_open.load(), pack_address(kA).value());
  EXPECT_TRUE(st.echo_wanted.load());
  // With no direct send path there is no silence to watch, and so no next check time.
  EXPECT_EQ(check_direct_silence(st, s.now), std::nullopt);
}

TEST(PathSelect, PeerHeardOnTheSendAddressStartsANewEpisode) {
  CoreState s(RelaySlot::Host);
  auto& st = *s.st;
  s.add(kA, PathState::Validated, std::vector<Duration>(16, 400ms));
  switch_send_path(st, kA, s.now, kReasonNominated);
  st.direct_tx_since.store(1);
  s.now = s.at(700ms);
  check_direct_silence(st, s.now);
  // The pair holds the stamp of the episode and the urgent PINGs it has used; 700 ms lies between
  // the marks at 600 and 900 ms, hence one.
  EXPECT_EQ(s.t().silence_probe.second, 1);
  EXPECT_EQ(note_direct_heard(st, pack_address(kB)), 0u);  // another address: no effect
  EXPECT_EQ(note_direct_heard(st, pack_address(kA)), 1u);
  EXPECT_EQ(st.direct_tx_since.load(), 0u);
  st.direct_tx_since.store(701);
  s.now = s.at(1000ms);
  check_direct_silence(st, s.now);
  // The new stamp stands for 700 ms, so at 1000 ms the silence is just 300 ms and no PING is due.
  // Had the old episode gone on, 1000 ms would have passed its second mark.
  EXPECT_EQ(s.t().silence_probe, (std::pair<std::uint64_t, std::uint8_t>{701, 0}));
}

// Silence leaves the failure unsettled, while a fallback told by the peer or a change of
// generation counts it at once. The burst depends on the role instead: the Client announces its
// fallback together with the epoch it had executed, and the Host doesn't.
TEST(PathSelect, FallbackReasons) {
  struct Case {
    RelaySlot slot;
    std::string_view reason;
    bool failure_counted;
    bool fallback_burst;
  } cases[] = {
      {RelaySlot::Host, kReasonSilence, false, false},
      {RelaySlot::Host, kReasonPeerFallback, true, false},
      {RelaySlot::Host, kReasonGeneration, true, false},
      {RelaySlot::Initiator, kReasonSilence, false, true},
      {RelaySlot::Initiator, kReasonGeneration, true, true},
  };
  for (const auto& c : cases) {
    CoreState s(c.slot);
    s.add(kA, PathState::Validated, {20ms});
    switch_send_path(*s.st, kA, s.now, kReasonPeerActive);
    s.t().executed_active_epoch = 4;
    // The switch above queues a burst of its own; dropping it means that one found later comes
    // from the fallback.
    s.t().burst.reset();
    fall_back_to_relay(*s.st, s.now, c.reason);
    const auto* p = s.t().find(kA);
    EXPECT_EQ(p->state, PathState::Failed) << c.reason;
    EXPECT_EQ(!p->unsettled.has_value(), c.failure_counted) << c.reason;
    EXPECT_EQ(s.t().relay_next, s.now + 1s) << c.reason;
    const bool fallback_burst = s.t().burst && s.t().burst->flags == kPingFallbackFlag;
    EXPECT_EQ(fallback_burst, c.fallback_burst) << c.reason;
    EXPECT_EQ(s.t().fallback_epoch == std::optional<std::uint32_t>(4), c.fallback_burst);
  }
}

// The wait is twice the relay's RTT with a ceiling of 1 s: 100 ms gives 200 ms, 950 ms would give
// 1.9 s and is cut. An unknown RTT takes the ceiling.
TEST(PathSelect, HostWaitsForThePeerAfterTheRelayReturn) {
  struct Case {
    std::optional<Duration> relay;
    Duration wait;
  } cases[] = {{950ms, 1s}, {100ms, 200ms}, {std::nullopt, 1s}};
  for (const auto& c : cases) {
    CoreState s(RelaySlot::Host);
    s.t().relay_rtt = c.relay;
    s.add(kA, PathState::Validated, {20ms});
    switch_send_path(*s.st, kA, s.now, kReasonNominated);
    fall_back_to_relay(*s.st, s.now, kReasonPeerFallback);
    EXPECT_EQ(s.t().peer_first_until, s.now + c.wait);
    EXPECT_TRUE(s.t().find(kA)->wait_peer);
  }
}

}  // namespace
}  // namespace zv::transport::path
