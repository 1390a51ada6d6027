// The pacing thread "zv-pace" with its 1 ms metronome, sending over a real QUIC connection on
// loopback: 60 frames a second sized to 80 % of the rate (with and without parity on every
// frame), for five seconds per run.
//
// Reported per run:
//   pace_cpu_us_per_1000  CPU time of zv-pace per 1000 datagrams sent (µs)
//   tick_cpu_us_per_1000  the same for the metronome zv-pace-tick
//   pace_core_pct         zv-pace's CPU time as a share of one core over the run
//   err_p50_us, err_p99_us, err_p1_us
//                         release error: when a datagram was handed to the connection,
//                         minus when a fluid sender at the pace rate would have sent it
//                         (each frame's bytes start when the frame enters the slice channel);
//                         negative when the pacer's 1 ms burst sends ahead
// And once per process: the first Reed-Solomon encode (which builds the field's tables) and
// a second one.
//
// BM_ScavengerFeedTurn: one turn of the scavenger feed on explicit 1 ms steps, with a
// connection limiter state that gets a round-trip sample, sent and acknowledged bytes each
// turn, video and file bytes released and a fresh controller snapshot (ns per turn).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/sender_control.hpp"
#include "service/video/pacing_thread.hpp"
#include "service/video/scavenger_feed.hpp"
#include "zv/base/clock.hpp"
#include "zv/fec/reed_solomon.hpp"
#include "zv/platform/random.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/media/datagram.hpp"
#include "zv/transport/tls_identity.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zv::host::service;
namespace t = zv::transport;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t now_ns() {
  return zv::mono_now_ns();
}

t::EndpointIdentity identity() {
  std::array<std::uint8_t, 32> seed{};
  (void)zv::platform::system_random(seed);
  return *t::generate_self_signed_identity(t::wrap_ed25519_seed(seed), false);
}

// CPU time of a thread of this process, from the scheduler's statistics (ns).
std::uint64_t thread_cpu_ns(std::int32_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  f >> ns;
  return ns;
}
const zv::runtime::EdgeThreadInfo* find_thread(const std::vector<zv::runtime::EdgeThreadInfo>& all,
                                               std::string_view name) {
  for (const auto& th : all)
    if (th.name == name) return &th;
  return nullptr;
}

// A link that takes every datagram and forgets it: the pacing thread's own costs and timing
// without a network stack behind it.
class SinkLink final : public MediaLink {
 public:
  SendResult send_video(zv::SharedBytes, std::uint64_t) override { return {}; }
  SendResult send_cursor_position(zv::SharedBytes) override { return {}; }
  SendResult send_audio(zv::SharedBytes) override { return {}; }
  std::optional<std::size_t> max_payload() const override { return 1200; }
  std::uint32_t epoch_us() const override { return static_cast<std::uint32_t>(now_ns() / 1000); }
  std::pair<std::uint64_t, std::uint32_t> udp_send_errors() const override { return {0, 0}; }
  std::optional<std::uint16_t> current_mtu() const override { return 1280; }
  std::optional<LinkStats> stats() const override { return LinkStats{}; }
  std::chrono::nanoseconds rtt() const override { return 1ms; }
  std::pair<std::uint64_t, std::uint64_t> bytes_totals() const override { return {0, 0}; }
  std::shared_ptr<t::scavenger::LimiterState> rtt_signal() const override { return nullptr; }
};

// Release errors (ns) of the video datagrams, written by the pacing thread.
struct Timings {
  std::mutex mu;
  std::vector<std::int64_t> errors;
};

// The session's media link with the release error of every video datagram noted.
class TimingLink final : public MediaLink {
 public:
  TimingLink(std::unique_ptr<MediaLink> inner, std::uint32_t rate_bps,
             const std::vector<std::atomic<std::uint64_t>>& frame_fed,
             std::shared_ptr<Timings> timings)
      : inner_(std::move(inner)), rate_(rate_bps), fed_(frame_fed), timings_(std::move(timings)) {}
  SendResult send_video(zv::SharedBytes d, std::uint64_t departure_id) override {
    const std::uint64_t len = d.size();
    std::uint32_t frame = 0;
    if (len >= 24) frame = t::media::load_u32(d.data() + t::media::off::kFrameId);
    auto r = inner_->send_video(std::move(d), departure_id);
    if (!r) return r;
    const std::uint64_t at = now_ns();
    const std::uint64_t fed = frame < fed_.size() ? fed_[frame].load() : 0;
    const std::uint64_t start = std::max(fluid_next_, fed);
    fluid_next_ = start + len * 8'000'000'000ull / rate_;
    std::lock_guard lock(timings_->mu);
    timings_->errors.push_back(static_cast<std::int64_t>(at) - static_cast<std::int64_t>(start));
    return r;
  }
  SendResult send_cursor_position(zv::SharedBytes d) override {
    return inner_->send_cursor_position(std::move(d));
  }
  SendResult send_audio(zv::SharedBytes d) override { return inner_->send_audio(std::move(d)); }
  std::optional<std::size_t> max_payload() const override { return inner_->max_payload(); }
  std::uint32_t epoch_us() const override { return inner_->epoch_us(); }
  std::pair<std::uint64_t, std::uint32_t> udp_send_errors() const override {
    return inner_->udp_send_errors();
  }
  std::optional<std::uint16_t> current_mtu() const override { return inner_->current_mtu(); }
  std::optional<LinkStats> stats() const override { return inner_->stats(); }
  std::chrono::nanoseconds rtt() const override { return inner_->rtt(); }
  std::pair<std::uint64_t, std::uint64_t> bytes_totals() const override {
    return inner_->bytes_totals();
  }
  std::shared_ptr<t::scavenger::LimiterState> rtt_signal() const override {
    return inner_->rtt_signal();
  }

 private:
  std::unique_ptr<MediaLink> inner_;
  std::uint32_t rate_;
  const std::vector<std::atomic<std::uint64_t>>& fed_;
  std::shared_ptr<Timings> timings_;
  std::uint64_t fluid_next_ = 0;
};

// A host endpoint with one viewer connected; the viewer reads its video and forgets it.
struct QuicPair {
  std::optional<t::Endpoint> host;
  std::shared_ptr<t::quic::Endpoint> viewer;
  t::TransportConnectionPtr host_conn, viewer_conn;
  std::optional<t::DatagramChannel> viewer_video;
  std::atomic<bool> done{false};
  std::thread drain;

  bool open() {
    auto settings = t::make_server_settings(identity());
    auto h = t::Endpoint::server(t::quic::make_address("127.0.0.1", 0), *settings);
    auto v = t::Endpoint::client(t::quic::make_address("127.0.0.1", 0));
    if (!h || !v) return false;
    host.emplace(std::move(*h));
    viewer = *v;
    auto tls = t::build_unpinned_client_config(identity(), std::make_shared<t::HostKeyObserver>(),
                                               t::kSessionAlpn);
    auto q = viewer->connect(host->local_address(), SteadyClock::now() + 5s, *tls);
    auto accepted = t::accept_incoming(*host, SteadyClock::now() + 5s);
    if (!q || !accepted || !*accepted) return false;
    host_conn = **accepted;
    viewer_conn = t::new_transport_connection(*q, true, std::make_shared<t::TransportCounters>());
    auto ch = t::open_datagram_channel(*viewer_conn, t::Channel::Video);
    if (!ch) return false;
    viewer_video.emplace(std::move(*ch));
    drain = std::thread([this] {
      while (!done) (void)t::recv_channel_datagram(*viewer_video, SteadyClock::now() + 5ms);
    });
    return true;
  }
  ~QuicPair() {
    done = true;
    if (drain.joinable()) drain.join();
    viewer_video.reset();
    viewer_conn.reset();
    host_conn.reset();
    if (host) host->close();
    if (viewer) viewer->shutdown();
  }
};

// Arguments: the rate in Mbit/s (0: idle, no frames, at 20 Mbit/s), parity on every frame,
// and the link (0: a sink, 1: QUIC on loopback).
void BM_PacingThread(benchmark::State& state) {
  const bool idle = state.range(0) == 0;
  const auto rate = static_cast<std::uint32_t>((idle ? 20 : state.range(0)) * 1'000'000);
  const bool fec = state.range(1) != 0;
  const bool quic = state.range(2) != 0;
  constexpr int kFps = 60;
  constexpr int kSeconds = 5;
  const int frames = idle ? 0 : kFps * kSeconds;
  const std::size_t frame_bytes = static_cast<std::size_t>(rate) * 8 / 10 / 8 / kFps;

  for (auto _ : state) {
    QuicPair pair;
    std::unique_ptr<MediaLink> link;
    if (quic) {
      if (!pair.open()) {
        state.SkipWithError("no QUIC connection on loopback");
        return;
      }
      link = std::move(*SessionMediaLink::open(pair.host_conn, now_ns()));
    } else {
      link = std::make_unique<SinkLink>();
    }
    std::vector<std::atomic<std::uint64_t>> fed(std::max(frames, 1));
    auto timings = std::make_shared<Timings>();
    timings->errors.reserve(1 << 20);

    PacingSetup setup;
    setup.cc.emplace(start_congestion_control({zv::app::CcMode::Fixed, false, rate}));
    setup.link = std::make_unique<TimingLink>(std::move(link), rate, fed, timings);
    setup.slices = std::make_shared<SliceChannel>(16);
    setup.repairs = std::make_shared<NackChannel>(64);
    setup.agent_commands = std::make_shared<AgentCommandChannel>(1024);
    setup.fec_active = fec;
    setup.fec_ratio = 0.05;
    setup.active->store(true);
    auto slices = setup.slices;
    auto video = setup.video;
    auto counters = setup.counters;
    SenderControl::Parts parts;
    parts.slices = setup.slices;
    parts.stop = setup.stop;
    parts.pacing = spawn_pacing_thread(std::move(setup));
    SenderControl control(std::move(parts));
    while (!video->wake_slot().registered()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // past the start-up measurement of the tick

    const auto threads = zv::runtime::live_edge_threads();
    const auto* pace_info = find_thread(threads, "zv-pace");
    const auto* tick_info = find_thread(threads, "zv-pace-tick");
    if (!pace_info || !tick_info) {
      state.SkipWithError("no pacing thread");
      return;
    }
    const std::int32_t pace = pace_info->tid, tick = tick_info->tid;
    // The priority the system granted (0 normal, 1 above normal, 2 highest, 3 time-critical).
    state.counters["pace_priority"] = static_cast<double>(pace_info->applied);
    const std::uint64_t pace0 = thread_cpu_ns(pace), tick0 = thread_cpu_ns(tick);
    const auto wall0 = SteadyClock::now();
    const std::uint64_t sent0 = counters->video_datagrams.get();
    for (int f = 0; f < frames; ++f) {
      EncodedSlice s;
      s.frame_id = static_cast<std::uint32_t>(f);
      s.slice_count = 1;
      s.flags = static_cast<std::uint8_t>(fec ? slice_flag::kProtect : 0);
      s.data =
          zv::SharedBytes(std::vector<std::uint8_t>(frame_bytes, static_cast<std::uint8_t>(f)));
      s.block = FrameBlock{};
      s.block->bytes_total = static_cast<std::uint32_t>(frame_bytes);
      fed[f] = now_ns();
      (void)slices->send(std::move(s), SteadyClock::now() + 1s);
      zv::runtime::pause_until({}, wall0 + std::chrono::microseconds(1'000'000 / kFps) * (f + 1));
    }
    if (idle) zv::runtime::pause_until({}, wall0 + std::chrono::seconds(kSeconds));
    std::this_thread::sleep_for(100ms);  // the last frame leaves
    const double wall_ns =
        std::chrono::duration<double, std::nano>(SteadyClock::now() - wall0).count();
    const double pace_ns = static_cast<double>(thread_cpu_ns(pace) - pace0);
    const double tick_ns = static_cast<double>(thread_cpu_ns(tick) - tick0);
    const double datagrams = static_cast<double>(counters->video_datagrams.get() - sent0);
    control.stop();

    auto& e = timings->errors;  // the pacing thread has ended
    std::sort(e.begin(), e.end());
    auto pct = [&](double q) {
      return e.empty()
                 ? 0.0
                 : static_cast<double>(e[static_cast<std::size_t>(q * (e.size() - 1))]) / 1000;
    };
    const double per_1000 = datagrams > 0 ? datagrams / 1000 : 1;
    state.counters["datagrams_per_s"] = datagrams / (wall_ns / 1e9);
    state.counters["pace_cpu_us_per_1000"] = pace_ns / 1000 / per_1000;
    state.counters["tick_cpu_us_per_1000"] = tick_ns / 1000 / per_1000;
    state.counters["pace_core_pct"] = 100 * pace_ns / wall_ns;
    state.counters["tick_core_pct"] = 100 * tick_ns / wall_ns;
    state.counters["err_p50_us"] = pct(0.50);
    state.counters["err_p99_us"] = pct(0.99);
    state.counters["err_p1_us"] = pct(0.01);
    state.counters["refused"] = static_cast<double>(counters->frames_refused.get());
    state.counters["buffer_full"] = static_cast<double>(counters->buffer_full.get());
  }
}

void BM_FirstReedSolomonEncode(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint8_t> shard(64, 0x5A);
    double ms[2] = {0, 0};
    for (double& m : ms) {
      const auto t0 = SteadyClock::now();
      zv::fec::Encoder enc;
      (void)enc.reset(4, 4, shard.size());
      for (int i = 0; i < 4; ++i) (void)enc.add_data_shard(shard);
      (void)enc.encode();
      m = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    }
    state.counters["first_ms"] = ms[0];
    state.counters["second_ms"] = ms[1];
  }
}

}  // namespace

// First, while the process has not built the tables yet.
void BM_ScavengerFeedTurn(benchmark::State& state) {
  ScavengerFeed feed;
  ScavengerInputs in;
  in.estimate_bps = 20'000'000;
  in.link_rtt_ns = 10'000'000;
  in.stream_pending = true;
  in.bulk_queued = true;
  std::uint64_t t = 1'000'000'000;
  auto limiter = std::make_shared<t::scavenger::LimiterState>(t);
  in.rtt_signal = limiter;
  zv::transport::cc::EstimatorSnapshot snap;
  snap.queue = std::chrono::microseconds(1500);
  snap.owd_noise = std::chrono::microseconds(500);
  std::uint64_t i = 0;
  for (auto _ : state) {
    t += 1'000'000;
    ++i;
    limiter->add_sent(t, 2700, 2);
    limiter->add_acked(2700);
    limiter->add_delay_sample(t, 10'000 + (i * 37) % 3000);
    limiter->end_batch(t, 5400, false);
    in.released_total += 2500;
    in.released_bulk += 700;
    ++snap.feedback;
    snap.stall_test_sent_at = t - 5'000'000;
    in.snapshot = snap;
    in.signal_now_ns = t;
    benchmark::DoNotOptimize(feed.step(t, in));
    in.rtt_signal.reset();
  }
  state.counters["rate_bps"] = feed.rate_bps();
}

BENCHMARK(BM_FirstReedSolomonEncode)->Iterations(1);
BENCHMARK(BM_ScavengerFeedTurn);
BENCHMARK(BM_PacingThread)
    ->ArgNames({"mbps", "fec", "quic"})
    ->Args({0, 0, 0})
    ->Args({20, 0, 0})
    ->Args({20, 1, 0})
    ->Args({100, 0, 0})
    ->Args({100, 1, 0})
    ->Args({20, 0, 1})
    ->Args({20, 1, 1})
    ->Args({100, 0, 1})
    ->Args({100, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
