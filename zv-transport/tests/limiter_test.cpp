// The connection limiter and its shared state: hooks, windows, round-trip samples, trace
// records, send buckets, snapshot and reset; the factories of the transport settings;
// the relay legs' unlimited controller.

#include <gtest/gtest.h>

#include "trace_capture.hpp"
#include "zv/transport/scav_trace/trace_writer.hpp"
#include "zv/transport/scavenger/limiter.hpp"
#include "zv/transport/transport_settings.hpp"
#include "zv/transport/unlimited_controller.hpp"

namespace zv::transport::testing {
namespace {

using namespace std::chrono_literals;
using scavenger::ConnectionLimiter;
using scavenger::LimiterFactory;
using scavenger::LimiterState;
using scavenger::mono_ns;

constexpr std::uint64_t kMs = 1'000'000;

// An inner controller whose window the test sets and whose calls it counts.
struct FakeInner final : CongestionController {
  struct Shared {
    int sent = 0, acked = 0, batches = 0, events = 0, duplicates = 0;
    std::uint16_t mtu = 0;
    std::uint64_t window = 12'000, start = 240'000;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  void packet_sent(CcClock::time_point, std::uint64_t, std::uint64_t) override { ++s->sent; }
  void packet_acked(CcClock::time_point, CcClock::time_point, std::uint64_t, bool,
                    const RttEstimate&) override {
    ++s->acked;
  }
  void ack_batch_end(CcClock::time_point, std::uint64_t, bool, std::uint64_t) override {
    ++s->batches;
  }
  void congestion_event(CcClock::time_point, CcClock::time_point, bool, std::uint64_t) override {
    ++s->events;
  }
  void mtu_changed(std::uint16_t mtu) override { s->mtu = mtu; }
  std::uint64_t current_window() const override { return s->window; }
  WindowMetrics window_metrics() const override {
    return WindowMetrics{s->window, 30'000, 1'000'000};
  }
  std::unique_ptr<CongestionController> duplicate() const override {
    ++s->duplicates;
    auto d = std::make_unique<FakeInner>();
    d->s = s;
    return d;
  }
  std::uint64_t start_window() const override { return s->start; }
};

// A start on a whole multiple of every bucket unit, so that bucket keys are plain to read.
const CcClock::time_point kAligned{std::chrono::seconds(600'000)};

struct Rig {
  CcClock::time_point t0;
  std::shared_ptr<scav_trace::TraceWriter> sink;
  std::shared_ptr<LimiterState> state;
  std::shared_ptr<FakeInner::Shared> inner;
  std::unique_ptr<ConnectionLimiter> limiter;

  // `age` is how long before `t0` the limiter was created.
  explicit Rig(bool traced = true, CcClock::time_point start = kAligned, CcClock::duration age = 0s,
               CcClock::duration unlimited_after = 1s)
      : t0(start) {
    if (traced) sink = std::make_shared<scav_trace::TraceWriter>(mono_ns(t0));
    state = scavenger::new_traced_limiter_state(mono_ns(t0), sink);
    auto fake = std::make_unique<FakeInner>();
    inner = fake->s;
    limiter =
        std::make_unique<ConnectionLimiter>(std::move(fake), t0 - age, unlimited_after, state);
  }
  CcClock::time_point at(std::uint64_t ms) const { return t0 + std::chrono::milliseconds(ms); }
  scavenger::LimiterSnapshot snap(std::uint64_t ms) const {
    return limiter_snapshot(*state, mono_ns(at(ms)));
  }
  // One batch of `n` acknowledgements of 1000 bytes sent 20 ms earlier.
  void batch(std::uint64_t ms, RttEstimate rtt, int n = 1, std::uint64_t in_flight = 0,
             bool app_limited = false) {
    for (int i = 0; i < n; ++i) limiter->packet_acked(at(ms), at(ms - 20), 1000, app_limited, rtt);
    limiter->ack_batch_end(at(ms), in_flight, app_limited, 7);
  }
};

RttEstimate rtt(std::chrono::milliseconds smoothed, std::chrono::milliseconds min = 5ms) {
  return RttEstimate{smoothed, min, smoothed};
}

TEST(TransportSettings, SessionValues) {
  const auto t = make_transport_config();
  EXPECT_EQ(t.max_idle_timeout, std::chrono::milliseconds(45'000));
  EXPECT_EQ(t.keep_alive_interval, std::chrono::seconds(15));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(100));
  EXPECT_EQ(t.max_concurrent_bidi_streams, 4u);
  EXPECT_EQ(t.max_concurrent_uni_streams, 4u);
  EXPECT_EQ(t.stream_receive_window, 8'388'608u);
  EXPECT_EQ(t.receive_window, 67'108'864u);
  EXPECT_EQ(t.send_window, 67'108'864u);
  EXPECT_EQ(t.datagram_receive_buffer, 2'097'152u);
  EXPECT_EQ(t.datagram_send_buffer, 32'768u);
  EXPECT_EQ(t.initial_mtu, 1200);
  EXPECT_EQ(t.min_mtu, 1200);
  EXPECT_TRUE(t.mtu_discovery.enabled);
  EXPECT_EQ(t.mtu_discovery.upper_bound, 1452);
  // The session's controller is the limiter around the library's BBR.
  const auto* factory = dynamic_cast<const LimiterFactory*>(t.congestion_controller.get());
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->unlimited_after(), std::chrono::seconds(1));
  const auto* inner = dynamic_cast<const LibraryControllerFactory*>(factory->inner().get());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->config()->initial_window, 240'000u);
  // One shared value for every call.
  EXPECT_EQ(make_transport_config().congestion_controller, t.congestion_controller);
}

TEST(LimiterFactory, EachConnectionGetsItsOwnControllerStateAndTraceNumber) {
  const auto t0 = CcClock::now();
  auto sink = std::make_shared<scav_trace::TraceWriter>(mono_ns(t0));
  const LimiterFactory factory(
      std::make_shared<const LibraryControllerFactory>(std::make_shared<const BbrConfig>()), 1s,
      [sink] { return sink; });
  auto a = factory.build_limiter(t0 + 5ms, 1200);
  auto b = factory.build_limiter(t0 + 6ms, 1452);
  ASSERT_TRUE(a && b);
  EXPECT_NE(&a->inner(), &b->inner());
  EXPECT_NE(a->shared(), b->shared());
  EXPECT_EQ(a->created(), t0 + 5ms);
  EXPECT_EQ(a->unlimited_after(), 1s);
  EXPECT_EQ(a->start_window(), 240'000u);
  // Connection numbers start at 1; each limiter writes its "S" record when built.
  EXPECT_EQ(a->shared()->trace_conn(), 1u);
  EXPECT_EQ(b->shared()->trace_conn(), 2u);
  const auto lines = take_trace(*sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, 'S');
  EXPECT_EQ(lines[0].f[0], 5000);
  EXPECT_EQ(lines[1].conn, 2u);
  a->packet_sent(t0 + 10ms, 1200, 0);
  EXPECT_EQ(limiter_snapshot(*a->shared(), mono_ns(t0 + 10ms)).sent, 1200u);
  EXPECT_EQ(limiter_snapshot(*b->shared(), mono_ns(t0 + 10ms)).sent, 0u);
  // Through the abstract interface the same, and the state is found behind it.
  auto c = factory.build(t0, 1200);
  EXPECT_TRUE(scavenger::limiter_state_of(c.get()));
  EXPECT_FALSE(scavenger::limiter_state_of(nullptr));
  const UnlimitedController unlimited;
  EXPECT_FALSE(scavenger::limiter_state_of(&unlimited));

  // Without a trace there is no number and no record.
  const LimiterFactory untraced(factory.inner(), 1s,
                                [] { return std::shared_ptr<scav_trace::TraceWriter>(); });
  auto d = untraced.build_limiter(t0, 1200);
  EXPECT_FALSE(d->shared()->traced());
  EXPECT_EQ(d->shared()->trace_conn(), 0u);
}

TEST(ConnectionLimiter, SentAckedAndLostGoToCountersAndBuckets) {
  Rig r;
  r.limiter->packet_sent(r.at(25), 1200, 10);  // the first call counts one packet
  r.limiter->packet_sent(r.at(25), 800, 13);   // then the packet-number advance
  r.limiter->packet_sent(r.at(47), 1000, 12);  // a lower number advances nothing
  auto s = r.snap(50);
  EXPECT_EQ(s.sent, 3000u);
  EXPECT_EQ(s.packets, 4u);
  const auto b20 = r.state->bucket_20ms(1), b1 = r.state->bucket_1ms(25);
  EXPECT_EQ(b20.number_plus_one, 2u);
  EXPECT_EQ(b20.sent, 2000u);
  EXPECT_EQ(b1.number_plus_one, 26u);
  EXPECT_EQ(b1.sent, 2000u);
  EXPECT_EQ(r.state->bucket_20ms(2).sent, 1000u);

  r.batch(60, rtt(20ms), 2, 1800);
  s = r.snap(60);
  EXPECT_EQ(s.acked, 2000u);
  EXPECT_EQ(r.limiter->acked_total(), 2000u);
  EXPECT_EQ(s.in_flight, 1800u);
  EXPECT_EQ(r.limiter->largest_acked(), 7u);

  // Lost bytes go to the buckets of the send time; an event without lost bytes counts nothing.
  r.limiter->congestion_event(r.at(90), r.at(25), false, 1200);
  r.limiter->congestion_event(r.at(95), r.at(47), false, 0);
  s = r.snap(100);
  EXPECT_EQ(s.congestion_events, 1u);
  EXPECT_EQ(s.lost, 1200u);
  EXPECT_EQ(r.state->bucket_1ms(25).lost, 1200u);
  EXPECT_EQ(r.state->bucket_20ms(1).lost, 1200u);
  EXPECT_EQ(r.state->bucket_20ms(2).lost, 0u);

  // Every hook reaches the inner controller.
  r.limiter->mtu_changed(1452);
  EXPECT_EQ(r.inner->sent, 3);
  EXPECT_EQ(r.inner->acked, 2);
  EXPECT_EQ(r.inner->batches, 1);
  EXPECT_EQ(r.inner->events, 2);
  EXPECT_EQ(r.inner->mtu, 1452);
  // Trace: "S", "D" and "A" for the batch, one "L".
  const auto lines = take_trace(*r.sink);
  EXPECT_EQ(count_kind(lines, 'S'), 1u);
  EXPECT_EQ(count_kind(lines, 'D'), 1u);
  EXPECT_EQ(count_kind(lines, 'A'), 1u);
  EXPECT_EQ(count_kind(lines, 'L'), 1u);
}

TEST(ConnectionLimiter, WindowHeldAtTheStartWindowThenUnlimitedAfterOneSecond) {
  // The window reads the clock: a young limiter that is given an hour stays young however
  // slowly the checks below run.
  Rig young(true, CcClock::now(), 0s, 1h);
  EXPECT_EQ(young.limiter->current_window(), 240'000u);  // inner 12000, nothing acknowledged yet
  young.inner->window = 500'000;
  EXPECT_EQ(young.limiter->current_window(), 500'000u);
  young.inner->window = 12'000;
  young.batch(30, rtt(20ms), 239);  // 239 000 bytes: still below the start window
  EXPECT_EQ(young.limiter->current_window(), 240'000u);
  EXPECT_EQ(young.snap(30).window_hint, 240'000u);
  young.batch(40, rtt(20ms), 1);
  EXPECT_EQ(young.limiter->current_window(), 12'000u);
  EXPECT_EQ(young.snap(40).window_hint, 12'000u);
  const auto m = young.limiter->window_metrics();
  EXPECT_EQ(m.congestion_window, 12'000u);
  EXPECT_EQ(m.ssthresh, 30'000u);
  EXPECT_EQ(m.pacing_rate, 1'000'000u);

  // From one second after creation on, whatever the inner controller says.
  Rig old(false, CcClock::now(), 1s);
  old.inner->window = 3000;
  EXPECT_EQ(old.limiter->current_window(), UINT64_MAX);
  EXPECT_EQ(old.limiter->window_metrics().congestion_window, UINT64_MAX);
  EXPECT_EQ(old.limiter->window_metrics().ssthresh, 30'000u);
  // The hint for the pacing loop stays the inner window.
  old.batch(30, rtt(20ms), 240);
  EXPECT_EQ(old.snap(30).window_hint, 3000u);
}

TEST(ConnectionLimiter, RoundTripSampleIsRecoveredFromTheSmoothedValue) {
  Rig r;
  r.limiter->packet_sent(r.at(0), 1000, 0);
  r.batch(20, rtt(20ms), 3, 5000);  // no earlier smoothed value: the sample is the smoothed one
  r.batch(40, rtt(21ms));           // 8 × 21 − 7 × 20 = 28 ms
  r.batch(60, rtt(20ms, 15ms));     // 8 × 20 − 7 × 21 = 13 ms: below the minimum, ignored
  r.batch(80, rtt(17ms, 15ms));     // 8 × 17 − 7 × 20 < 0: ignored
  const auto s = r.snap(80);
  EXPECT_EQ(s.delay_samples, 2u);
  EXPECT_EQ(s.rtt_floor, 20 * kMs);
  const auto lines = take_trace(*r.sink);
  std::vector<std::pair<long long, long long>> d;
  std::vector<TraceLine> a;
  for (const auto& l : lines) {
    if (l.kind == 'D') d.emplace_back(l.f[0], l.f[1]);
    if (l.kind == 'A') a.push_back(l);
  }
  EXPECT_EQ(d, (std::vector<std::pair<long long, long long>>{{20'000, 20'000}, {28'000, 21'000}}));
  // One "A" per batch: since the earliest send, the smallest ack delay, the acks, the bytes
  // in flight, the minimum and the smoothed round-trip time.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].f, (std::vector<long long>{20'000, 20'000, 3, 5000, 5000, 20'000}));
  EXPECT_EQ(a[2].f[4], 15'000);
}

TEST(ConnectionLimiter, BatchWordCountsBatchesAndCarriesTheAppLimitedBit) {
  Rig r(false);
  r.batch(20, rtt(20ms), 1, 0, true);
  EXPECT_EQ(r.snap(20).batch_word, 3u);
  r.batch(30, rtt(20ms), 1, 0, false);
  EXPECT_EQ(r.snap(30).batch_word, 4u);
  r.batch(40, rtt(20ms), 1, 0, true);
  EXPECT_EQ(r.snap(40).batch_word, 7u);
  // Without a trace the limiter keeps no batch timing and writes nothing.
  EXPECT_FALSE(r.state->traced());
}

TEST(ConnectionLimiter, DuplicateSharesTheState) {
  Rig r;
  r.batch(20, rtt(20ms), 100);
  auto dup = r.limiter->duplicate();
  auto* copy = dynamic_cast<ConnectionLimiter*>(dup.get());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->shared(), r.state);
  EXPECT_EQ(r.inner->duplicates, 1);
  EXPECT_EQ(copy->acked_total(), 100'000u);
  EXPECT_EQ(copy->created(), r.limiter->created());
  copy->packet_sent(r.at(30), 1200, 5);
  r.limiter->packet_sent(r.at(30), 1200, 9);
  EXPECT_EQ(r.snap(30).sent, 2400u);
  EXPECT_EQ(copy->current_window(), r.limiter->current_window());
  // The copy keeps the batch history: its next sample is recovered from the last one.
  copy->packet_acked(r.at(40), r.at(20), 1000, false, rtt(21ms));
  copy->ack_batch_end(r.at(40), 0, false, 9);
  EXPECT_EQ(r.snap(40).min_10ms_2, 28 * kMs);
}

TEST(LimiterState, SnapshotQueriesTheDelayFilters) {
  Rig r(false);
  auto s = r.snap(0);
  EXPECT_FALSE(s.rtt_floor);
  EXPECT_FALSE(s.since_last_sample);
  EXPECT_FALSE(s.base_delay);
  EXPECT_EQ(s.queueing_delay, 0u);
  const auto t = [&](std::uint64_t ms) { return mono_ns(r.at(ms)); };
  r.state->add_delay_sample(t(1000), 20'000);  // the floor
  r.state->add_delay_sample(t(1400), 26'000);
  r.state->add_delay_sample(t(1493), 31'000);
  r.state->add_delay_sample(t(1497), 24'000);
  s = r.snap(1498);
  EXPECT_EQ(s.rtt_floor, 20 * kMs);
  EXPECT_EQ(s.since_last_sample, 1 * kMs);
  EXPECT_EQ(s.min_10ms_2, 24 * kMs);     // 1490..1499 holds 31 and 24 ms
  EXPECT_EQ(s.min_10ms_8, 24 * kMs);     // 1420..1499
  EXPECT_EQ(s.base_delay, 20 * kMs);     // the 6 s floor takes part
  EXPECT_EQ(s.queueing_delay, 4 * kMs);  // the last eight 1 ms buckets: 24 ms, less the floor
  EXPECT_EQ(s.delay_samples, 4u);
  s = r.snap(1510);
  EXPECT_EQ(s.queueing_delay, 0u);  // no sample in the last eight 1 ms buckets
  EXPECT_FALSE(s.min_10ms_2);
  EXPECT_EQ(s.since_last_sample, 13 * kMs);
  // An old floor leaves the 6 s buckets after eight of them.
  s = r.snap(49'000);
  EXPECT_FALSE(s.rtt_floor);
  EXPECT_FALSE(s.base_delay);  // the latest sample is older than 500 ms
}

TEST(LimiterState, NoiseToleranceOnlyWhileAttached) {
  for (const bool attached : {false, true}) {
    Rig r(false);
    if (attached) r.state->attach();
    r.state->add_sent(mono_ns(r.at(0)), 1000, 10);  // packets for the warm-up
    r.state->add_delay_sample(mono_ns(r.at(0)), 20'000);
    // A steady 2.5 ms over the floor, one sample every 40 ms.
    for (std::uint64_t k = 1; k <= 20; ++k) {
      if (k == 2) r.state->add_sent(mono_ns(r.at(40)), 1000, 10);
      r.state->add_delay_sample(mono_ns(r.at(40 * k)), 22'500);
    }
    const auto s = r.snap(800);
    EXPECT_EQ(s.noise_tolerance, attached ? 1'500'000u : 0u) << attached;
  }
}

TEST(LimiterState, BucketsRestartForNewerNumbersAndRefuseOlderOnes) {
  Rig r(false);
  const auto t = [&](std::uint64_t ms) { return mono_ns(r.at(ms)); };
  r.state->add_sent(t(5), 1000, 1);
  r.state->add_paced(t(6), 700);
  EXPECT_EQ(r.state->bucket_20ms(0).paced, 700u);
  EXPECT_EQ(r.state->bucket_20ms(0).sent, 1000u);
  // 128 × 20 ms later the same slot holds a new bucket.
  r.state->add_paced(t(128 * 20 + 1), 300);
  const auto b = r.state->bucket_20ms(128);
  EXPECT_EQ(b.number_plus_one, 129u);
  EXPECT_EQ(b.paced, 300u);
  EXPECT_EQ(b.sent, 0u);
  // A loss booked to the old bucket finds it gone.
  r.state->add_congestion_event(t(5), 1000);
  EXPECT_EQ(r.state->bucket_20ms(128).lost, 0u);
  EXPECT_EQ(r.snap(2600).lost, 1000u);
  EXPECT_EQ(r.state->bucket_clock(t(7)), 7 * kMs);
  EXPECT_EQ(r.state->bucket_clock(mono_ns(r.t0) - 1), 0u);
}

TEST(LimiterState, ResetEmptiesEverything) {
  Rig r;
  r.state->attach();
  r.limiter->packet_sent(r.at(5), 1200, 0);
  r.batch(30, rtt(20ms), 2, 900, true);
  r.limiter->congestion_event(r.at(40), r.at(5), false, 1200);
  r.state->add_paced(mono_ns(r.at(41)), 500);
  reset_limiter(*r.state);
  const auto s = r.snap(50);
  EXPECT_FALSE(s.rtt_floor);
  EXPECT_FALSE(s.since_last_sample);
  EXPECT_EQ(s.delay_samples, 0u);
  EXPECT_EQ(s.sent + s.packets + s.acked + s.lost + s.congestion_events + s.in_flight +
                s.batch_word + s.window_hint,
            0u);
  EXPECT_EQ(s.noise_tolerance, 0u);
  EXPECT_EQ(r.state->bucket_20ms(0).number_plus_one, 0u);
  EXPECT_EQ(r.state->bucket_20ms(2).number_plus_one, 0u);
  EXPECT_EQ(r.state->bucket_1ms(5).sent, 0u);
  // The attachment and the trace registration stay.
  EXPECT_TRUE(r.state->attached());
  EXPECT_TRUE(r.state->traced());
  r.limiter->packet_sent(r.at(60), 1000, 1);
  EXPECT_EQ(r.snap(60).sent, 1000u);
}

TEST(UnlimitedController, WindowStaysTwoToTheFortyAfterCongestion) {
  const UnlimitedControllerFactory factory;
  auto a = factory.build(CcClock::now(), 1252);
  auto b = factory.build(CcClock::now(), 1252);
  EXPECT_NE(a.get(), b.get());
  const auto now = CcClock::now();
  for (int i = 0; i < 10; ++i) {
    a->packet_sent(now, 1252, static_cast<std::uint64_t>(i));
    a->congestion_event(now, now, i == 9, 1252);
  }
  a->mtu_changed(1200);
  EXPECT_EQ(a->current_window(), 1ull << 40);
  EXPECT_EQ(a->start_window(), 1ull << 40);
  const auto m = a->window_metrics();
  EXPECT_EQ(m.congestion_window, 1ull << 40);
  EXPECT_FALSE(m.ssthresh);
  EXPECT_FALSE(m.pacing_rate);
  auto c = a->duplicate();
  EXPECT_TRUE(dynamic_cast<UnlimitedController*>(c.get()));
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(c->current_window(), 1ull << 40);
  EXPECT_FALSE(a->observes_packets());  // the engine does not watch a leg's packets
}

TEST(LibraryController, ReportsTheLibrarysWindow) {
  const LibraryControllerFactory factory(std::make_shared<const BbrConfig>(BbrConfig{100'000}));
  auto c = factory.build(CcClock::now(), 1200);
  EXPECT_EQ(c->start_window(), 100'000u);
  EXPECT_EQ(c->current_window(), 100'000u);  // until the library says otherwise
  EXPECT_FALSE(c->window_metrics().ssthresh);
  c->library_window(WindowMetrics{14'520, 50'000, 42'000'000});
  c->congestion_event(CcClock::now(), CcClock::now(), false, 1200);  // changes nothing by itself
  EXPECT_EQ(c->current_window(), 14'520u);
  const auto copy = c->duplicate();
  const auto m = copy->window_metrics();
  EXPECT_EQ(m.congestion_window, 14'520u);
  EXPECT_EQ(m.ssthresh, 50'000u);
  EXPECT_EQ(m.pacing_rate, 42'000'000u);
  EXPECT_TRUE(c->observes_packets());
}

}  // namespace
}  // namespace zv::transport::testing
