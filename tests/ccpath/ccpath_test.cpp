// The session's rate controller on the real path. The host's video sender (pacing thread, the
// delay-based estimator, the media link over QUIC) sends frames that follow its target rate
// from one network namespace; a viewer in the other puts the arrival times of the video
// datagrams into CcFeedback reports every 25 ms and sends them back over a QUIC stream, where
// the host hands them to the controller as its control stream does. Between the two, tc
// limits the host's side behind a 100 ms drop-tail queue (8, then 2, then 8 Mbit/s; or
// 1 Mbit/s from the session's default start of 20 Mbit/s), and the way back is 40 ms long.
// The jitter profiles put ±10 ms of wandering delay on the way out instead.
//
// The QUIC library keeps a congestion window of its own under the session's pacer; its BBR
// probes the path's round-trip time every ten seconds or so by shrinking that window to four
// packets for about a fifth of a second, and what the pacer released meanwhile waits in the
// connection. The run records those holds (from the connection's published window) so that
// the judgement of the controller can leave out the seconds the library, not the controller,
// shaped.
//
// The packets the viewer got are recorded into the simulator's measures for the same profile
// (ccsim's "tc-8-2-8", "tc-1", "jitter-10", "jitter-10-probe"), so the two lines of the
// printed table compare the model with the real path: utilisation, queueing delay, loss and
// the settling after every change. The simulator's figures of the same run are the yardstick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "feedback_stream.hpp"
#include "sender_rig.hpp"
#include "service/cc.hpp"
#include "service/sender_control.hpp"
#include "service/video/media_link.hpp"
#include "service/video/pacing_thread.hpp"
#include "zv/base/clock.hpp"
#include "zv/ccsim/ccsim.hpp"
#include "zv/ccsim/measure.hpp"
#include "zv/platform/random.hpp"
#include "zv/testing/machine_load.hpp"
#include "zv/testing/netns.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/tls_identity.hpp"
#include "zv/transport/transport_settings.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
namespace t = transport;
namespace m = transport::media;
using zv::testing::NetSide;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kSecNs = 1'000'000'000;

t::EndpointIdentity fresh_identity() {
  std::array<std::uint8_t, 32> seed{};
  EXPECT_TRUE(platform::system_random(seed));
  auto id = t::generate_self_signed_identity(t::wrap_ed25519_seed(seed), false);
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return *id;
}

// The host's endpoint in side a, the viewer's in side b, and one connection between them.
struct PathSession {
  std::optional<t::Endpoint> host;
  std::shared_ptr<t::quic::Endpoint> viewer;
  t::TransportConnectionPtr host_conn, viewer_conn;

  std::string open(zv::testing::NetnsPair& net) {
    auto settings = t::make_server_settings(fresh_identity());
    if (!settings) return "server settings";
    const bool listening = net.in(NetSide::a, [&] {
      auto h = t::Endpoint::server(t::quic::make_address(net.address(NetSide::a), 0), *settings);
      if (h) host.emplace(std::move(*h));
      return h.has_value();
    });
    if (!listening) return "host endpoint in side a";
    const bool bound = net.in(NetSide::b, [&] {
      auto v = t::Endpoint::client(t::quic::make_address(net.address(NetSide::b), 0));
      if (v) viewer = *v;
      return v.has_value();
    });
    if (!bound) return "viewer endpoint in side b";
    auto tls = t::build_unpinned_client_config(
        fresh_identity(), std::make_shared<t::HostKeyObserver>(), t::kSessionAlpn);
    if (!tls) return "client TLS";
    auto q = viewer->connect(host->local_address(), SteadyClock::now() + 20s, *tls);
    if (!q) return "connect: " + q.error().message();
    auto a = t::accept_incoming(*host, SteadyClock::now() + 20s);
    if (!a || !*a) return "accept";
    host_conn = **a;
    viewer_conn = t::new_transport_connection(*q, true, std::make_shared<t::TransportCounters>());
    return {};
  }
  ~PathSession() {
    viewer_conn.reset();
    host_conn.reset();
    if (host) host->close();
    if (viewer) viewer->shutdown();
  }
};

// One video datagram as the viewer got it.
struct Arrival {
  std::uint32_t seq = 0;
  std::uint64_t at_ns = 0, sent_ns = 0;
  std::uint32_t bytes = 0;
};

// The viewer's congestion feedback: every packet from the first not yet reported up to the
// newest that arrived, with its arrival time or as missing (the path keeps the order, so a
// gap below the newest is a loss), the connection's RTT and the arrival jitter.
class FeedbackWriter {
 public:
  explicit FeedbackWriter(std::uint64_t epoch_ns) : epoch_ns_(epoch_ns) {}

  void arrived(const Arrival& a) {
    if (!any_) {
      next_report_ = a.seq;
      any_ = true;
    }
    if (a.seq < next_report_) return;  // already reported as lost
    arrivals_.resize(std::max<std::size_t>(arrivals_.size(), a.seq - next_report_ + 1), 0);
    arrivals_[a.seq - next_report_] = a.at_ns;
    if (prev_at_ != 0) {
      const double d =
          std::fabs(static_cast<double>(a.at_ns) - static_cast<double>(prev_at_) -
                    (static_cast<double>(a.sent_ns) - static_cast<double>(prev_sent_)));
      jitter_ns_ += (d - jitter_ns_) / 16;
    }
    prev_at_ = a.at_ns;
    prev_sent_ = a.sent_ns;
  }

  // The next report's value, framed with its 16-bit length; empty when nothing is new.
  std::vector<std::uint8_t> report(std::chrono::nanoseconds rtt) {
    if (arrivals_.empty()) return {};
    const auto value = ccsim::encode_cc_feedback(
        next_report_, arrivals_, {}, static_cast<std::uint32_t>(rtt.count() / 1000),
        static_cast<std::uint32_t>(jitter_ns_ / 1000), epoch_ns_, false);
    next_report_ += static_cast<std::uint32_t>(arrivals_.size());
    arrivals_.clear();
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(value.size()),
                                  static_cast<std::uint8_t>(value.size() >> 8)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
  }

 private:
  std::uint64_t epoch_ns_;
  bool any_ = false;
  std::uint32_t next_report_ = 0;
  std::vector<ccsim::MonoNs> arrivals_;  // from next_report_, 0: not (yet) arrived
  std::uint64_t prev_at_ = 0, prev_sent_ = 0;
  double jitter_ns_ = 0;
};

struct TargetSample {
  std::uint64_t at_ns = 0;
  std::uint32_t bps = 0;
};

// A time the QUIC library's own window held the host's datagrams back (mono ns).
struct LibraryHold {
  std::uint64_t from_ns = 0, until_ns = 0;
};

// The figures of the real run, made by the simulator's measures for scenario `sc` (whose
// times count from `t0`). `wire_factor` turns datagram bytes into bytes on the link.
ccsim::Result measure(const ccsim::Scenario& sc, std::uint64_t t0,
                      const std::vector<Arrival>& arrivals,
                      const std::vector<TargetSample>& targets, double wire_factor,
                      std::uint64_t decreases, std::uint32_t floor_bps, std::uint32_t ceiling_bps) {
  ccsim::LinkMeasure link;
  link.init(sc);
  ccsim::FlowMeasure flow;
  flow.init(sc);
  std::uint64_t base_owd = ~0ull;
  for (const auto& a : arrivals) base_owd = std::min(base_owd, a.at_ns - a.sent_ns);
  std::uint32_t first = ~0u, last = 0;
  double payload = 0;
  std::uint32_t highest = 0;
  for (const auto& a : arrivals) {
    if (a.sent_ns < t0 || a.at_ns >= t0 + sc.duration) continue;
    const auto wire = static_cast<std::uint32_t>(a.bytes * wire_factor);
    const bool measured = a.sent_ns - t0 >= sc.warm_up;
    link.media_wait(a.sent_ns - t0, a.at_ns - a.sent_ns - base_owd, measured);
    link.delivered(a.at_ns - t0, wire);
    flow.delivered(a.at_ns - t0, wire);
    if (a.seq < highest) ++flow.reordered;
    highest = std::max(highest, a.seq);
    if (!measured) continue;
    first = std::min(first, a.seq);
    last = std::max(last, a.seq);
    payload += wire;
  }
  if (first <= last) {
    // what was sent: every sequence number in the measured time; what did not come, lost
    std::uint64_t received = 0;
    for (const auto& a : arrivals)
      if (a.sent_ns >= t0 + sc.warm_up && a.at_ns < t0 + sc.duration) ++received;
    const double mean = payload / static_cast<double>(received);
    flow.sent_packets = last - first + 1;
    flow.lost_packets = flow.sent_packets - std::min<std::uint64_t>(received, flow.sent_packets);
    flow.sent_bytes = flow.delivered_bytes +
                      static_cast<std::uint64_t>(mean * static_cast<double>(flow.lost_packets));
  }
  for (const auto& s : targets) {
    if (s.at_ns < t0 || s.at_ns >= t0 + sc.duration) continue;
    flow.target(s.at_ns - t0, s.bps, true);
    ++flow.reports;
    if (s.bps < floor_bps || s.bps > ceiling_bps) flow.in_bounds = false;
  }
  ccsim::Result r;
  r.name = sc.name;
  r.title = sc.title;
  ccsim::FlowResult f = flow.result(sc, sc.flows.at(0));
  f.decreases = decreases;
  r.flows = {std::move(f)};
  r.forward = ccsim::direction_result(sc, false, link, {flow});
  return r;
}

const ccsim::Settle* change_at(const ccsim::DirectionResult& d, std::string_view what) {
  for (const auto& c : d.changes)
    if (c.what == what) return &c;
  return nullptr;
}

std::vector<std::size_t> split(std::size_t total, int n) {
  std::vector<std::size_t> out(static_cast<std::size_t>(n), total / static_cast<std::size_t>(n));
  out.back() += total % static_cast<std::size_t>(n);
  return out;
}

// What one run of a profile left behind.
struct PathRun {
  std::uint64_t t0 = 0;                                     // mono ns of the profile's time 0
  std::vector<Arrival> arrivals;                            // every video datagram the viewer got
  std::vector<TargetSample> targets;                        // the target after each report
  std::vector<std::uint64_t> changed;                       // when the rate steps happened, from t0
  std::vector<LibraryHold> holds;                           // the library's probe windows
  zv::testing::NetnsPair::LinkStats link, link_at_warm_up;  // of the host's side
  std::uint64_t decreases = 0, bad_reports = 0, frames_refused = 0;
};

// Runs the first flow of scenario `sc` on the real stack between the two (already shaped)
// sides of `net`: the rate steps of its forward link after the first, and its path epoch
// changes (which a path socket would make), happen at their times.
void run_on_path(zv::testing::NetnsPair& net, const ccsim::Scenario& sc, PathRun& run) {
  PathSession session;
  ASSERT_EQ(session.open(net), "");
  const ccsim::FlowSpec& flow = sc.flows.at(0);
  const std::uint32_t ceiling = flow.rate_bps;

  auto viewer_video = t::open_datagram_channel(*session.viewer_conn, t::Channel::Video);
  ASSERT_TRUE(viewer_video) << viewer_video.error().message();
  ccpath::FeedbackStream feedback_out;
  ASSERT_EQ(feedback_out.open(*session.viewer_conn), "");

  const std::uint64_t epoch_ns = zv::mono_now_ns();
  auto link = SessionMediaLink::open(session.host_conn, epoch_ns);
  ASSERT_TRUE(link) << link.error().message();

  const CongestionHandle cc =
      start_congestion_control({app::CcMode::GccMin, flow.noise_probe, ceiling});
  PacingSetup setup;
  setup.cc.emplace(cc);
  setup.link = std::move(*link);
  setup.slices = std::make_shared<SliceChannel>(64);
  setup.repairs = std::make_shared<NackChannel>(256);
  setup.agent_commands = std::make_shared<AgentCommandChannel>(1024);
  setup.active->store(true);
  auto counters = setup.counters;
  auto video = setup.video;
  auto slices = setup.slices;
  auto agent_commands = setup.agent_commands;
  SenderControl::Parts parts;
  parts.agent_commands = setup.agent_commands;
  parts.slices = setup.slices;
  parts.stop = setup.stop;
  parts.active = setup.active;
  parts.status = setup.status;
  parts.counters = setup.counters;
  parts.pacing = spawn_pacing_thread(std::move(setup));
  ASSERT_TRUE(parts.pacing.joinable());
  SenderControl control(std::move(parts));
  const auto registered = SteadyClock::now() + 10s;
  while (!video->wake_slot().registered() && SteadyClock::now() < registered)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(video->wake_slot().registered());

  std::atomic<bool> done{false};
  std::vector<Arrival> arrivals;  // the viewer thread's until it is joined
  // The viewer: records every video datagram and reports every 25 ms.
  std::jthread viewer([&](std::stop_token stop) {
    FeedbackWriter writer(epoch_ns);
    auto next_report = SteadyClock::now() + 25ms;
    while (!done && !stop.stop_requested()) {
      auto e = t::recv_channel_datagram(*viewer_video, next_report);
      if (!e) return;
      if (*e && (*e)->payload.size() >= m::kMediaHeaderLen) {
        const auto h = m::MediaHeader::read((*e)->payload);
        Arrival a;
        a.seq = h.seq;
        a.at_ns = (*e)->received_at.value != 0 ? (*e)->received_at.value : zv::mono_now_ns();
        a.sent_ns = epoch_ns + std::uint64_t{h.t_packetize_us} * 1000;
        a.bytes = static_cast<std::uint32_t>((*e)->payload.size());
        writer.arrived(a);
        arrivals.push_back(a);
      }
      if (SteadyClock::now() < next_report) continue;
      next_report += 25ms;
      auto bytes = writer.report(session.viewer_conn->quic.path_stats().smoothed_rtt);
      if (!bytes.empty()) feedback_out.send(std::move(bytes));
    }
  });

  // The host's control stream, as far as feedback goes: each report to the controller.
  std::mutex targets_mu;
  std::vector<TargetSample> targets;
  std::atomic<std::uint64_t> bad_reports{0};
  std::jthread feedback_in([&](std::stop_token stop) {
    ccpath::FeedbackStream in;
    if (!in.accept(*session.host_conn, 20s).empty()) return;
    std::vector<std::uint8_t> buf;
    while (!stop.stop_requested()) {
      auto chunk = in.recv(1s, stop);
      if (!chunk) return;
      buf.insert(buf.end(), chunk->begin(), chunk->end());
      std::size_t used = 0;
      while (buf.size() - used >= 2) {
        const std::size_t len = buf[used] | (std::size_t{buf[used + 1]} << 8);
        if (buf.size() - used - 2 < len) break;
        const std::uint64_t now = zv::mono_now_ns();
        const auto report = ccsim::decode_feedback_value(std::span(buf).subspan(used + 2, len),
                                                         epoch_ns, (now - epoch_ns) / 1000);
        used += 2 + len;
        if (report.received.empty() && report.lost.empty()) {
          ++bad_reports;
          continue;
        }
        const std::uint32_t rate = cc.with_controller([&](RateController& c) {
          c.on_feedback(report);
          return c.target_rate_bps();
        });
        std::lock_guard lock(targets_mu);
        targets.push_back({now, rate});
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    }
  });

  // The library's window, as the connection publishes it after each turn: a window of at most
  // four of the largest packets the transport writes is the probe's.
  const std::uint64_t probe_window =
      4 * std::uint64_t{t::make_transport_config().mtu_discovery.upper_bound};
  std::vector<LibraryHold> holds;  // the watcher's until it is joined
  std::jthread window_watch([&](std::stop_token stop) {
    std::optional<std::uint64_t> held_since;
    while (!stop.stop_requested()) {
      const auto ps = session.host_conn->quic.path_stats();
      const std::uint64_t now = zv::mono_now_ns();
      const bool held = ps.cwnd != 0 && ps.cwnd <= probe_window;
      if (held && !held_since) held_since = now;
      if (!held && held_since) holds.push_back({*std::exchange(held_since, std::nullopt), now});
      std::this_thread::sleep_for(2ms);
    }
    if (held_since) holds.push_back({*held_since, zv::mono_now_ns()});
  });

  // The encoder: a frame every 1/60 s at the controller's target rate.
  std::jthread encoder([&](std::stop_token stop) {
    const auto start = SteadyClock::now();
    for (std::uint32_t f = 0; !stop.stop_requested(); ++f) {
      while (agent_commands->try_recv()) {
      }
      const std::size_t bytes = std::max<std::size_t>(1500, cc.target_rate_bps() / 8 / 60);
      for (auto& s : testing::make_frame(f, split(bytes, 4), f == 0))
        if (!slices->send(std::move(s), SteadyClock::now() + 2s)) return;
      std::this_thread::sleep_until(start + std::chrono::microseconds(16'667) * (f + 1));
    }
  });

  // The profile's events in time order: the rate steps, the path epoch changes, the start of
  // the measured time.
  enum class Ev { Rate, Epoch, WarmUp };
  std::vector<std::tuple<ccsim::MonoNs, Ev, double>> events;
  for (const auto& step : sc.forward.capacity)
    if (step.at != 0) events.emplace_back(step.at, Ev::Rate, static_cast<double>(step.bps) / 1e6);
  for (const auto at : flow.epoch_changes) events.emplace_back(at, Ev::Epoch, 0.0);
  if (sc.warm_up > 0) events.emplace_back(sc.warm_up, Ev::WarmUp, 0.0);
  std::sort(events.begin(), events.end());
  run.t0 = zv::mono_now_ns();
  const auto start = SteadyClock::now();
  for (const auto& [at, what, mbit] : events) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(at));
    switch (what) {
      case Ev::Rate:
        ASSERT_EQ(net.set_rate(NetSide::a, mbit), "");
        run.changed.push_back(zv::mono_now_ns() - run.t0);
        break;
      case Ev::Epoch:
        cc.with_controller([&](RateController& c) { c.on_path_epoch_changed(zv::mono_now_ns()); });
        break;
      case Ev::WarmUp:
        run.link_at_warm_up = net.stats(NetSide::a);
        break;
    }
  }
  std::this_thread::sleep_until(start + std::chrono::nanoseconds(sc.duration) + 500ms);
  encoder.request_stop();
  encoder.join();
  window_watch.request_stop();
  window_watch.join();
  run.holds = std::move(holds);
  done = true;
  viewer.join();
  feedback_in.request_stop();
  feedback_in.join();
  run.link = net.stats(NetSide::a);
  cc.with_controller([&](RateController& c) {
    if (auto* g = dynamic_cast<transport::cc::GccEstimator*>(&c))
      run.decreases = g->state().decreases;
  });
  control.stop();
  run.arrivals = std::move(arrivals);
  std::lock_guard lock(targets_mu);
  run.targets = targets;
  run.bad_reports = bad_reports.load();
  run.frames_refused = counters->frames_refused.get();
}

// The simulator's run of the profile and the real one, measured alike and printed as one
// table, with the real path's second-by-second series.
struct Judged {
  ccsim::Result model, got;
};

Judged judge(const ccsim::Scenario& sc, const PathRun& run) {
  double payload = 0;
  for (const auto& a : run.arrivals) payload += a.bytes;
  // tc counts the bytes on the link; without a rate limit on the way out there is no count
  const double wire_factor = payload > 0 && run.link.sent_bytes > 0
                                 ? static_cast<double>(run.link.sent_bytes) / payload
                                 : 1.0;
  ccsim::Scenario real = sc;
  real.name = sc.name + " real";
  real.title = "the same profile between two network namespaces, real QUIC";
  for (std::size_t i = 0; i < run.changed.size(); ++i)
    real.forward.capacity[i + 1].at = run.changed[i];
  Judged j;
  j.model = ccsim::run(sc);
  j.got = measure(real, run.t0, run.arrivals, run.targets, wire_factor, run.decreases,
                  kGccMinRateBps, sc.flows.at(0).rate_bps);
  const ccsim::Result both[] = {j.model, j.got};
  std::printf("%s", ccsim::format_table(both).c_str());
  std::printf(
      "real path: %zu datagrams, %.3f bytes on the link per datagram byte, %llu dropped at the "
      "queue, %zu reports (%llu unreadable), frames refused %llu, rate changes at",
      run.arrivals.size(), wire_factor, static_cast<unsigned long long>(run.link.queue_dropped),
      run.targets.size(), static_cast<unsigned long long>(run.bad_reports),
      static_cast<unsigned long long>(run.frames_refused));
  for (auto c : run.changed) std::printf(" %.3f s", static_cast<double>(c) / 1e9);
  std::printf("\nthe library's window held the datagrams at");
  for (const auto& h : run.holds)
    std::printf(" %.3f s (%.0f ms)",
                (static_cast<double>(h.from_ns) - static_cast<double>(run.t0)) / 1e9,
                static_cast<double>(h.until_ns - h.from_ns) / 1e6);
  std::printf("\nsecond  target/Mbit  goodput/Mbit  queue max/ms\n");
  const auto& f = j.got.flows.at(0);
  for (std::size_t s = 0; s < f.goodput_per_s.size(); ++s)
    std::printf("%6zu  %11.2f  %12.2f  %12.1f\n", s, f.target_per_s[s] / 1e6,
                f.goodput_per_s[s] / 1e6,
                s < j.got.forward.qmax_per_s.size() ? j.got.forward.qmax_per_s[s] : 0.0);
  return j;
}

// Shapes the two sides (what leaves the host's side a, what leaves the viewer's side b),
// runs scenario `name` on them and judges it; none when the run could not be made.
std::optional<Judged> run_profile(zv::testing::NetnsPair& net, std::string_view name,
                                  const zv::testing::NetShape& host_side,
                                  const zv::testing::NetShape& viewer_side, PathRun& run) {
  const ccsim::Scenario sc = ccsim::find_scenario(name);
  EXPECT_FALSE(sc.name.empty()) << name;
  EXPECT_EQ(net.shape(NetSide::a, host_side), "");
  EXPECT_EQ(net.shape(NetSide::b, viewer_side), "");
  if (sc.name.empty() || ::testing::Test::HasFailure()) return std::nullopt;
  run_on_path(net, sc, run);
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  EXPECT_GT(run.arrivals.size(), 500u);
  EXPECT_GT(run.targets.size(), 200u);
  return judge(sc, run);
}

using zv::testing::load_per_processor;

// When the flow settled after a change at `change_s` (from the run's start): the start of the
// first whole second from which on every second to the end of the run carried `need_bps`,
// counted from the change; -1 when the last second did not. A second in which the library's
// window held the datagrams back is left out: its dip is the library's probe, which no rate
// the controller chooses avoids. `left_out` gets the number of such seconds.
double settled_after(const std::vector<double>& goodput_per_s, const PathRun& run, double change_s,
                     double need_bps, std::size_t& left_out) {
  const auto held = [&](std::size_t s) {
    const std::uint64_t from = run.t0 + s * kSecNs, until = from + kSecNs;
    return std::any_of(run.holds.begin(), run.holds.end(), [&](const LibraryHold& h) {
      return h.from_ns < until && h.until_ns > from;
    });
  };
  left_out = 0;
  const auto first = static_cast<std::size_t>(change_s);
  std::size_t settled = goodput_per_s.size();
  for (std::size_t s = goodput_per_s.size(); s-- > first;) {
    if (held(s)) {
      ++left_out;
      continue;
    }
    if (goodput_per_s[s] < need_bps) break;
    settled = s;
  }
  if (settled == goodput_per_s.size()) return -1;
  return std::max(0.0, static_cast<double>(settled) - change_s);
}

TEST(CcRealPath, RateSteps8To2To8UnderTc) {
  ZV_REQUIRE_NETNS(net);
  // The host's side behind the rate limit; the 40 ms of delay on the way back, so that the
  // test's own delay line (a thread, not the kernel) adds nothing to the times the
  // controller measures on the way out.
  PathRun run;
  const auto judged =
      run_profile(net, "tc-8-2-8", {.rate_mbit = 8, .queue_ms = 100}, {.delay_ms = 40}, run);
  ASSERT_TRUE(judged);
  const Judged& j = *judged;
  const ccsim::DirectionResult &model = j.model.forward, &got = j.got.forward;

  // The real path does what the model of its rules says, within the margins a loaded machine
  // needs (the threads of this process and the QUIC library's own window add delays the model
  // does not have): the link use within 15 % of the model's (the aim is 10 %), the queue's p95
  // within 10 ms of it (the aim is 5 ms), the step down drained within a second of it and the
  // step up settled within 1.75 times its time (the aim is 1.2). The step up is judged second
  // by second without the seconds of the library's probes (above), which are few.
  EXPECT_TRUE(j.got.flows.at(0).estimate_in_bounds);
  const ccsim::Settle* down = change_at(got, "8 -> 2 Mbit/s");
  ASSERT_NE(down, nullptr);
  EXPECT_GE(down->drain_s, 0.0) << "the queue never drained after the step down";
  // On a machine with more runnable threads than processors the threads of this process
  // stall for tens of milliseconds (queue maxima of 200-500 ms with an idle link), and the
  // comparison with the model says nothing about the controller.
  if (const double load = load_per_processor(); load > 1.5)
    GTEST_SKIP() << "the machine is overloaded (" << load
                 << " runnable per processor over the last minute): the real path is not judged "
                    "against the model";
  EXPECT_GE(got.utilisation, 0.85 * model.utilisation);
  EXPECT_LE(got.queue_p95_ms, model.queue_p95_ms + 10.0);
  const ccsim::Settle* model_down = change_at(model, "8 -> 2 Mbit/s");
  ASSERT_NE(model_down, nullptr);
  EXPECT_LE(down->drain_s, model_down->drain_s + 1.0);
  const ccsim::Settle* up = change_at(got, "2 -> 8 Mbit/s");
  const ccsim::Settle* model_up = change_at(model, "2 -> 8 Mbit/s");
  ASSERT_NE(up, nullptr);
  ASSERT_NE(model_up, nullptr);
  ASSERT_EQ(run.changed.size(), 2u);
  const double up_at = static_cast<double>(run.changed[1]) / 1e9;
  const auto& goodput = j.got.flows.at(0).goodput_per_s;
  std::size_t held_seconds = 0;
  const double settle = settled_after(goodput, run, up_at, ccsim::kSettleShare * 8e6, held_seconds);
  std::printf("after the step up: settled after %.2f s, %zu seconds with the library's probe\n",
              settle, held_seconds);
  EXPECT_GE(settle, 0.0) << "not settled after the step up within the run";
  EXPECT_LE(settle, 1.75 * model_up->settle_s);
  EXPECT_LE(held_seconds * 4, goodput.size() - static_cast<std::size_t>(up_at))
      << "the library's window held the datagrams back in more than a quarter of the seconds";
  EXPECT_LT(got.loss, 0.05);
}

TEST(CcRealPath, OneMbitLinkFromTheDefaultStartRate) {
  ZV_REQUIRE_NETNS(net);
  PathRun run;
  const auto judged =
      run_profile(net, "tc-1", {.rate_mbit = 1, .queue_ms = 100}, {.delay_ms = 40}, run);
  ASSERT_TRUE(judged);
  const Judged& j = *judged;
  ASSERT_EQ(ccsim::find_scenario("tc-1").flows.at(0).rate_bps, 20'000'000u);

  // Over the last 10 s: the link drops at most 2 % of what reaches it, and the estimate stays
  // between 0.6 and 1.0 Mbit/s (it counts datagram bytes, the link's rate counts packets).
  const auto sent = run.link.sent_packets - run.link_at_warm_up.sent_packets;
  const auto dropped = run.link.queue_dropped - run.link_at_warm_up.queue_dropped;
  const double link_loss =
      sent + dropped > 0 ? static_cast<double>(dropped) / static_cast<double>(sent + dropped) : 1;
  std::printf(
      "last 10 s: %llu packets on the link, %llu dropped (%.2f %%), estimate %.3f..%.3f "
      "Mbit/s\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(dropped),
      100 * link_loss, j.got.flows.at(0).min_target_bps / 1e6,
      j.got.flows.at(0).max_target_bps / 1e6);
  EXPECT_GT(sent, 500u);
  EXPECT_LE(link_loss, 0.02);
  EXPECT_GE(j.got.flows.at(0).min_target_bps, 600'000u);
  EXPECT_LE(j.got.flows.at(0).max_target_bps, 1'000'000u);
  EXPECT_TRUE(j.got.flows.at(0).estimate_in_bounds);
}

// ±10 ms of wandering delay on the way out (one draw per 10 ms, order kept, as the
// simulator's "jitter-10"), no congestion: how much of the 20 Mbit/s the controller keeps with
// the delay-response probe off (the default) and on. A measurement for the record, not a
// promise; run by hand with --gtest_also_run_disabled_tests.
void jitter_run(std::string_view name) {
  ZV_REQUIRE_NETNS(net);
  PathRun run;
  const auto judged = run_profile(
      net, name,
      {.rate_mbit = 25, .queue_ms = 100, .delay_ms = 20, .jitter_ms = 10, .jitter_period_ms = 10},
      {.delay_ms = 20}, run);
  ASSERT_TRUE(judged);
  const Judged& j = *judged;
  const double ceiling = ccsim::find_scenario(name).flows.at(0).rate_bps;
  std::printf("rate kept: simulator %.0f %%, real path %.0f %%\n",
              100 * j.model.flows.at(0).goodput_bps / ceiling,
              100 * j.got.flows.at(0).goodput_bps / ceiling);
}

TEST(CcRealPath, DISABLED_JitterWithoutTheNoiseProbe) {
  jitter_run("jitter-10");
}
TEST(CcRealPath, DISABLED_JitterWithTheNoiseProbe) {
  jitter_run("jitter-10-probe");
}

}  // namespace
}  // namespace zv::host::service
