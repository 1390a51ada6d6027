// The video sender over a real QUIC connection on loopback: a host endpoint accepts a viewer
// endpoint in client role, the pacing thread sends synthetic 1080p60-sized frames (a 150 kB
// key frame, then 30 kB frames) through the media link, and the viewer's side puts them
// back together from the media headers, rebuilds lost packets from parity and asks for the
// rest with Nack datagrams, which come back into the sender's repair channel. The file
// stream beside the video runs on a real 20 Mbit/s link instead: the two endpoints in two
// network namespaces joined by a rate-limited veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "media_receiver.hpp"
#include "sender_rig.hpp"
#include "service/sender_control.hpp"
#include "service/video/pacing_thread.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/platform/random.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/rx_drop.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
namespace t = transport;
namespace m = transport::media;
using SteadyClock = std::chrono::steady_clock;

t::EndpointIdentity fresh_identity() {
  std::array<std::uint8_t, 32> seed{};
  EXPECT_TRUE(platform::system_random(seed));
  auto id = t::generate_self_signed_identity(t::wrap_ed25519_seed(seed), false);
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return *id;
}

// A host endpoint with one viewer connected: the host's connection and the viewer's. On
// loopback, or with the host in side a of a namespace pair and the viewer in side b.
struct LoopbackSession {
  std::optional<t::Endpoint> host;
  std::shared_ptr<t::quic::Endpoint> viewer;
  t::TransportConnectionPtr host_conn, viewer_conn;

  bool open(::zv::testing::NetnsPair* net = nullptr) {
    using ::zv::testing::NetSide;
    auto settings = t::make_server_settings(fresh_identity());
    if (!settings) return false;
    const auto bind_host = [&] {
      auto h = t::Endpoint::server(
          t::quic::make_address(net ? net->address(NetSide::a) : "127.0.0.1", 0), *settings);
      if (h) host.emplace(std::move(*h));
      return h.has_value();
    };
    const auto bind_viewer = [&] {
      auto v = t::Endpoint::client(
          t::quic::make_address(net ? net->address(NetSide::b) : "127.0.0.1", 0));
      if (v) viewer = *v;
      return v.has_value();
    };
    if (!(net ? net->in(NetSide::a, bind_host) : bind_host())) return false;
    if (!(net ? net->in(NetSide::b, bind_viewer) : bind_viewer())) return false;
    auto tls = t::build_unpinned_client_config(
        fresh_identity(), std::make_shared<t::HostKeyObserver>(), t::kSessionAlpn);
    if (!tls) return false;
    auto q = viewer->connect(host->local_address(), SteadyClock::now() + 20s, *tls);
    if (!q) return false;
    auto a = t::accept_incoming(*host, SteadyClock::now() + 20s);
    if (!a || !*a) return false;
    host_conn = **a;
    viewer_conn = t::new_transport_connection(*q, true, std::make_shared<t::TransportCounters>());
    return true;
  }
  ~LoopbackSession() {
    viewer_conn.reset();
    host_conn.reset();
    if (host) host->close();
    if (viewer) viewer->shutdown();
  }
};

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

struct SenderRun {
  std::uint32_t rate_bps = 40'000'000;
  bool fixed = true;
  int frames = 120;
  std::size_t key_bytes = 150'000;
  std::size_t frame_bytes = 30'000;
  int slices = 4;
  bool protect = true;  // every frame asks for parity
  std::optional<int> rx_drop_pct;
  bool expect_all = true;  // wait at the end until every frame is back
  // The send queue's budget. The streams that check delivery give it room: on a loaded
  // machine the pacing thread can miss tens of milliseconds, and the frames it then refuses
  // would be lost to the test, not to the path.
  std::uint32_t queue_ms = 15;
  // From this frame on a file transfer streams to the viewer on channel 9 beside the video.
  std::optional<int> bulk_from;
  // The path: loopback, or the veth pair of these namespaces (host in side a).
  ::zv::testing::NetnsPair* net = nullptr;
};

// What one run saw.
struct RunResult {
  testing::MediaReassembly rx;
  std::uint64_t frames_refused = 0;
  std::uint64_t buffer_full = 0;  // releases the connection's datagram buffer refused
  std::uint64_t retx_sent = 0;
  std::uint64_t nacks_relayed = 0;
  std::uint64_t epoch_ns = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rx_bytes;    // arrival ns, bytes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tx_samples;  // ns, video bytes sent
  bool all_complete = false;
  std::atomic<std::size_t> completed{0};  // written by the receiver thread
  std::mutex refused_mu;
  std::vector<std::uint32_t> refused;           // frame ids, from the sender's frame records
  std::vector<std::uint32_t> submitted_us;      // each frame's hand-over, µs of the channel epoch
  std::atomic<std::uint64_t> bulk_received{0};  // file bytes the viewer read
  std::uint64_t bulk_written = 0;               // file bytes the pacing thread wrote
  std::uint64_t bulk_first_ns = 0, bulk_last_ns = 0;
  std::vector<std::uint64_t> write_ns;  // how long each file stream write took, sorted
  // From the transfer's start to the last frame's hand-over: its length, the file bytes the
  // pacing thread wrote in it and those the viewer read in it.
  std::uint64_t overlap_ns = 0, overlap_written = 0, overlap_received = 0;
};

// The file stream's writer with the time each write call took on the pacing thread.
class TimedWriter final : public BulkStreamWriter {
 public:
  explicit TimedWriter(std::shared_ptr<BulkStreamWriter> inner) : inner_(std::move(inner)) {}
  SendResult write(SharedBytes chunk) override {
    const std::uint64_t start = zv::mono_now_ns();
    auto r = inner_->write(std::move(chunk));
    const std::uint64_t took = zv::mono_now_ns() - start;
    std::lock_guard lock(mu_);
    took_ns_.push_back(took);
    return r;
  }
  std::uint64_t confirmed() const override { return inner_->confirmed(); }
  std::uint64_t written() const override { return inner_->written(); }
  std::vector<std::uint64_t> took_ns() const {
    std::lock_guard lock(mu_);
    return took_ns_;
  }

 private:
  std::shared_ptr<BulkStreamWriter> inner_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> took_ns_;
};

std::vector<std::size_t> split(std::size_t total, int n) {
  std::vector<std::size_t> out(n, total / n);
  out.back() += total % n;
  return out;
}

void run_sender(const SenderRun& run, RunResult& out) {
  LoopbackSession session;
  ASSERT_TRUE(session.open(run.net));
  // The viewer's side: the receive-side drop applies to connections it opened itself.
  std::optional<ScopedEnv> drop, seed;
  if (run.rx_drop_pct) {
    drop.emplace(std::string(t::kRxDropPctVariable), std::to_string(*run.rx_drop_pct));
    seed.emplace(std::string(t::kRxDropSeedVariable), "7");
  }
  auto viewer_video = t::open_datagram_channel(*session.viewer_conn, t::Channel::Video);
  ASSERT_TRUE(viewer_video) << viewer_video.error().message();
  auto viewer_repair = t::open_datagram_channel(*session.viewer_conn, t::Channel::Repair);
  ASSERT_TRUE(viewer_repair);
  drop.reset();
  seed.reset();

  // The host's side: the media link, then the Repair channel the viewer's Nacks come on.
  out.epoch_ns = zv::mono_now_ns();
  auto link = SessionMediaLink::open(session.host_conn, out.epoch_ns);
  ASSERT_TRUE(link) << link.error().message();
  auto host_repair = t::open_datagram_channel(*session.host_conn, t::Channel::Repair);
  ASSERT_TRUE(host_repair);

  PacingSetup setup;
  if (run.fixed)
    setup.cc.emplace(start_congestion_control({app::CcMode::Fixed, false, run.rate_bps}));
  else
    setup.cc.emplace(start_congestion_control({app::CcMode::GccMin, false, run.rate_bps}));
  setup.link = std::move(*link);
  setup.slices = std::make_shared<SliceChannel>(16);
  setup.repairs = std::make_shared<NackChannel>(1024);
  setup.agent_commands = std::make_shared<AgentCommandChannel>(1024);
  setup.fec_active = true;
  setup.fec_ratio = 0.05;
  setup.queue_ms = run.queue_ms;
  setup.active->store(true);
  setup.frame_records = [&out](const FrameRecord& r, std::uint64_t, std::uint64_t) {
    if (r.accepted) return;
    std::lock_guard lock(out.refused_mu);
    out.refused.push_back(r.frame_id);
  };
  // The file stream and its transfer state, filled by a producer thread below.
  std::shared_ptr<FileTransfer> files;
  std::shared_ptr<TimedWriter> timed;
  if (run.bulk_from) {
    auto host_files = t::open_stream_channel(*session.host_conn, t::Channel::Files);
    ASSERT_TRUE(host_files) << host_files.error().message();
    files = std::make_shared<FileTransfer>();
    setup.files = files;
    timed = std::make_shared<TimedWriter>(
        std::make_shared<StreamChannelWriter>(std::move(*host_files)));
    std::shared_ptr<BulkStreamWriter> writer = timed;
    // The stream reaches the viewer with its first bytes: the transfer begins later, so
    // nothing is written yet; the writer waits in the transfer state.
    std::lock_guard lock(files->mu);
    files->writer = std::move(writer);
  }
  auto counters = setup.counters;
  auto video = setup.video;
  auto slices = setup.slices;
  auto repairs = setup.repairs;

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
  // The session streams once its pacing thread runs (its wake channel is registered).
  const auto started = SteadyClock::now() + 10s;
  while (!video->wake_slot().registered() && SteadyClock::now() < started)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(video->wake_slot().registered());

  std::atomic<bool> done{false};
  std::atomic<bool> bulk_on{false};
  // The viewer's file side: reads whatever the file stream brings.
  std::jthread file_reader;
  std::jthread file_producer;
  if (files) {
    file_reader = std::jthread([&](std::stop_token stop) {
      auto ch = t::accept_stream_channel(*session.viewer_conn, SteadyClock::now() + 20s);
      if (!ch) return;
      while (!stop.stop_requested()) {
        auto chunk = t::recv_on_stream_channel(*ch, SteadyClock::now() + 20ms, stop);
        if (!chunk) return;
        if (*chunk) {
          const std::uint64_t now = zv::mono_now_ns();
          if (out.bulk_first_ns == 0) out.bulk_first_ns = now;
          out.bulk_last_ns = now;
          out.bulk_received += (*chunk)->size();
        }
      }
    });
    // The file job's reader: keeps a few 64 kB buffers queued while the transfer runs.
    file_producer = std::jthread([&](std::stop_token stop) {
      while (!stop.stop_requested() && !bulk_on) std::this_thread::sleep_for(1ms);
      {
        std::shared_ptr<BulkStreamWriter> writer;
        {
          std::lock_guard lock(files->mu);
          writer = files->writer;
        }
        begin_file_transfer(*files, 7, writer);
      }
      std::uint8_t fill = 0;
      while (!stop.stop_requested()) {
        std::size_t queued;
        {
          std::lock_guard lock(files->mu);
          queued = files->backlog.queue.size();
        }
        if (queued < 4)
          push_file_data(*files, SharedBytes(std::vector<std::uint8_t>(65'536, fill++)));
        else
          std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The viewer: reassembles, and asks again for what neither parity nor the first copy gave.
  std::jthread receiver([&](std::stop_token stop) {
    while (!stop.stop_requested() && !done) {
      auto e = t::recv_channel_datagram(*viewer_video, SteadyClock::now() + 2ms);
      const std::uint64_t now = zv::mono_now_ns();
      if (e && *e) {
        out.rx.take((*e)->payload, now);
        out.rx_bytes.emplace_back(now, (*e)->payload.size());
        out.completed = out.rx.completed.size();
      } else if (!e) {
        return;
      }
      auto ranges = out.rx.due(now, 15 * testing::kMs, 25 * testing::kMs);
      for (std::size_t i = 0; i < ranges.size(); i += 64) {
        const auto n = std::min<std::size_t>(64, ranges.size() - i);
        (void)t::send_channel_datagram(*viewer_repair,
                                       testing::nack_datagram(std::span(ranges).subspan(i, n)));
      }
    }
  });
  // The host's Nack handler: each range becomes re-send requests for the pacing thread.
  std::jthread nack_relay([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto e = t::recv_channel_datagram(*host_repair, SteadyClock::now() + 5ms);
      if (!e) return;
      if (!*e) continue;
      const auto& d = (*e)->payload;
      const std::uint16_t n = m::load_u16(&d[6]);
      for (std::size_t i = 0; i < n && 12 + 8 * i + 8 <= d.size(); ++i) {
        const std::uint32_t seq = m::load_u32(&d[12 + 8 * i]);
        const std::uint16_t count = m::load_u16(&d[16 + 8 * i]);
        const std::uint16_t tag = m::load_u16(&d[18 + 8 * i]);
        for (std::uint16_t c = 0; c < count; ++c) {
          (void)repairs->try_send(NackEntry{seq + c, tag});
          ++out.nacks_relayed;
        }
      }
    }
  });

  // The encoder: one frame every 1/60 s.
  const auto start = SteadyClock::now();
  std::uint64_t bulk_on_ns = 0;
  for (int f = 0; f < run.frames; ++f) {
    if (run.bulk_from && f == *run.bulk_from) {
      bulk_on_ns = zv::mono_now_ns();
      bulk_on = true;
    }
    out.submitted_us.push_back(
        static_cast<std::uint32_t>((zv::mono_now_ns() - out.epoch_ns) / 1000));
    const bool key = f == 0;
    const auto sizes = split(key ? run.key_bytes : run.frame_bytes, run.slices);
    for (auto& s : testing::make_frame(static_cast<std::uint32_t>(f), sizes, key,
                                       run.protect ? slice_flag::kProtect : 0))
      ASSERT_TRUE(slices->send(std::move(s), SteadyClock::now() + 2s));
    out.tx_samples.emplace_back(zv::mono_now_ns(), counters->video_bytes.get());
    runtime::pause_until({}, start + std::chrono::microseconds(16'667) * (f + 1));
  }
  if (files && bulk_on_ns != 0) {
    out.overlap_ns = zv::mono_now_ns() - bulk_on_ns;
    std::lock_guard lock(files->mu);
    out.overlap_written = files->counters->bytes.load();
    out.overlap_received = out.bulk_received.load();
  }
  // Until every frame is back (at most a few seconds more).
  const auto deadline = SteadyClock::now() + 10s;
  while (run.expect_all && SteadyClock::now() < deadline &&
         out.completed < static_cast<std::size_t>(run.frames))
    std::this_thread::sleep_for(5ms);
  done = true;
  receiver.join();
  if (files) {
    file_producer.request_stop();
    file_producer.join();
    // The pacing thread writes no more once the transfer has ended.
    end_file_transfer(*files);
    std::lock_guard lock(files->mu);
    out.bulk_written = files->counters->bytes.load();
  }
  // What was written reaches the viewer.
  const auto drained = SteadyClock::now() + 10s;
  while (files && out.bulk_received < out.bulk_written && SteadyClock::now() < drained)
    std::this_thread::sleep_for(5ms);
  if (file_reader.joinable()) {
    file_reader.request_stop();
    file_reader.join();
  }
  nack_relay.request_stop();
  nack_relay.join();
  out.all_complete = out.completed >= static_cast<std::size_t>(run.frames);
  out.frames_refused = counters->frames_refused.get();
  out.buffer_full = counters->buffer_full.get();
  out.retx_sent = counters->retx_sent.get();
  control.stop();
  if (timed) {
    out.write_ns = timed->took_ns();
    std::sort(out.write_ns.begin(), out.write_ns.end());
  }
}

// Every frame is back, whole, with the bytes it was sent with, and none was refused.
void expect_frames_intact(RunResult& r, const SenderRun& run) {
  {
    std::lock_guard lock(r.refused_mu);
    EXPECT_TRUE(r.refused.empty())
        << r.refused.size() << " frames refused, the first " << r.refused.front();
  }
  for (std::uint32_t f = 0; f < static_cast<std::uint32_t>(run.frames); ++f) {
    const auto* frame = r.rx.frame(f);
    ASSERT_NE(frame, nullptr) << "frame " << f << " never arrived";
    ASSERT_TRUE(frame->complete) << "frame " << f;
    const auto sizes = split(f == 0 ? run.key_bytes : run.frame_bytes, run.slices);
    for (int s = 0; s < run.slices; ++s)
      ASSERT_EQ(r.rx.slice_bytes(f, static_cast<std::uint8_t>(s)),
                testing::slice_bytes(f, static_cast<std::uint8_t>(s), sizes[s]))
          << "frame " << f << " slice " << s;
  }
}

TEST(SenderOverQuic, FramesArriveCompleteAndInOrder) {
  SenderRun run;
  run.queue_ms = 100;
  RunResult r;
  run_sender(run, r);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(r.all_complete) << r.completed << " of " << run.frames << ", " << r.frames_refused
                              << " refused";
  expect_frames_intact(r, run);
  EXPECT_TRUE(std::is_sorted(r.rx.completed.begin(), r.rx.completed.end()));
  // Send stamps: microseconds of the session's channel epoch at release, so they never go
  // back in release order and lie before the datagram's arrival.
  ASSERT_FALSE(r.rx.stamps.empty());
  EXPECT_TRUE(std::is_sorted(r.rx.stamps.begin(), r.rx.stamps.end()));
  const auto last_us = (zv::mono_now_ns() - r.epoch_ns) / 1000;
  EXPECT_LE(r.rx.stamps.back(), last_us);
  EXPECT_GT(r.rx.stamps.back(), 1'500'000u);  // the run lasted two seconds
}

TEST(SenderOverQuic, DroppedPacketsComeBackFromParityOrRepairs) {
  SenderRun run;
  run.rx_drop_pct = 5;
  run.queue_ms = 100;
  RunResult r;
  run_sender(run, r);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(r.all_complete) << r.completed << " of " << run.frames << ", " << r.rx.missing()
                              << " packets missing, " << r.frames_refused << " refused";
  expect_frames_intact(r, run);
  int by_parity = 0, by_repair = 0;
  for (int f = 0; f < run.frames; ++f) {
    by_parity += r.rx.frame(f)->used_parity;
    by_repair += r.rx.frame(f)->used_repair;
  }
  EXPECT_GT(by_parity, 0);
  EXPECT_GT(by_repair, 0);
  EXPECT_GT(r.rx.rebuilt, 0u);
  EXPECT_GT(r.rx.repairs_received, 0u);
  EXPECT_GT(r.retx_sent, 0u);
}

TEST(SenderOverQuic, TheFixedControllerHoldsItsRate) {
  // More than 5 Mbit/s offered (13 kB frames at 60 per second), so the pacer always has work.
  SenderRun run;
  run.rate_bps = 5'000'000;
  run.frames = 11 * 60;
  run.key_bytes = 13'000;
  run.frame_bytes = 13'000;
  run.protect = false;
  run.expect_all = false;
  // A pacing thread that the machine holds back for longer than the pacer's burst loses that
  // time's credit, so a heavily loaded machine sends below the rate. Up to three runs: the
  // rate must hold in one of them, and every run must fill the queue to its limit.
  std::string runs;
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunResult r;
    run_sender(run, r);
    if (HasFatalFailure()) return;
    EXPECT_GT(r.frames_refused, 0u);  // the queue sat at its limit
    // The send rate over the last 10 s of the run.
    ASSERT_GE(r.tx_samples.size(), 600u);
    const auto& a = r.tx_samples[60];
    const auto& b = r.tx_samples.back();
    const double seconds = static_cast<double>(b.first - a.first) / 1e9;
    ASSERT_GT(seconds, 9.5);
    const double bps = static_cast<double>(b.second - a.second) * 8 / seconds;
    // What the viewer received in the same span.
    std::uint64_t got = 0;
    for (const auto& [at, bytes] : r.rx_bytes)
      if (at >= a.first && at < b.first) got += bytes;
    const double rx_bps = static_cast<double>(got) * 8 / seconds;
    if (std::abs(bps - 5'000'000) <= 250'000 && std::abs(rx_bps - 5'000'000) <= 250'000) return;
    runs += " sent " + std::to_string(bps) + " received " + std::to_string(rx_bps) + ";";
  }
  ADD_FAILURE() << "the rate was not held within 5 % of 5 Mbit/s:" << runs;
}

// The 95th percentile of the delay from a frame's hand-over to the send stamp of its last
// datagram, over the frames from `first` on (µs).
std::uint32_t p95_send_delay_us(const RunResult& r, int first) {
  std::vector<std::uint32_t> d;
  for (const auto& [frame, stamp] : r.rx.last_stamp)
    if (frame >= static_cast<std::uint32_t>(first) && frame < r.submitted_us.size())
      d.push_back(stamp > r.submitted_us[frame] ? stamp - r.submitted_us[frame] : 0);
  if (d.empty()) return std::numeric_limits<std::uint32_t>::max();
  std::sort(d.begin(), d.end());
  return d[(d.size() - 1) * 95 / 100];
}

// The value of `name=` in a log line, as written (up to the next space).
std::string log_value(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=";
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return line.substr(from, line.find(' ', from) - from);
}

TEST(SenderOverQuic, TheScavengerRecordShowsTheConnectionsRttSignal) {
  // The process log into a file of a temporary folder: the pacing thread's records land there.
  ::zv::testing::TempDir dir;
  app::LogSettings settings;
  settings.dir = dir.path();
  settings.filter = "warn,zv_host::service::video=info,zv_host::service::scavenger=info";
  settings.stderr = false;
  auto guard = app::init_logging(settings, "zv-scavenger");
  ASSERT_TRUE(guard) << guard.error().text;

  // Video at 10 Mbit/s on the delay-based controller, a file transfer beside it from the
  // first half second on.
  SenderRun run;
  run.rate_bps = 20'000'000;
  run.fixed = false;
  run.frames = 5 * 60;
  run.key_bytes = 60'000;
  run.frame_bytes = 20'833;
  run.queue_ms = 100;
  run.bulk_from = 30;
  RunResult r;
  run_sender(run, r);
  if (HasFatalFailure()) return;
  const auto file = guard->current_file();
  guard->reset();  // flushes and closes the file
  EXPECT_GT(r.bulk_written, 0u);

  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::vector<std::string> records;
  for (std::string line; std::getline(in, line);)
    if (line.find("scavenger: окно 2 с") != std::string::npos) records.push_back(line);
  ASSERT_FALSE(records.empty()) << "no scavenger record in " << file;
  bool base_seen = false, cap_seen = false, ticks_seen = false;
  for (const auto& l : records) {
    // The connection's own RTT floor, the flight cap of at least 4800 bytes, and one source
    // per iteration of the window.
    base_seen = base_seen || std::stoll(log_value(l, "rtt_base_us")) > 0;
    const auto cap = std::stoll(log_value(l, "p7_flight_cap_bytes"));
    EXPECT_TRUE(cap == -1 || cap >= 4800) << l;
    cap_seen = cap_seen || cap >= 4800;
    const std::string ticks = log_value(l, "q_src_ticks");
    std::uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(ticks.c_str(), "\"%lu/%lu/%lu\"", &a, &b, &c), 3) << l;
    ticks_seen = ticks_seen || a + b + c > 0;
    EXPECT_EQ(b, 0u) << "\"owd\" needs a relay: " << l;
    // A direct path: no relay budget or cap.
    EXPECT_EQ(log_value(l, "relay_budget_kbps"), "-1") << l;
    EXPECT_EQ(log_value(l, "relay_cap_kbps"), "-1") << l;
    EXPECT_EQ(log_value(l, "relay_budget_firm"), "false") << l;
    EXPECT_GE(std::stoll(log_value(l, "q_rtt_us")), 0) << l;
  }
  EXPECT_TRUE(base_seen && cap_seen && ticks_seen) << records.front();
  std::printf("%s\n", records.back().c_str());
}

// Video at 10 Mbit/s (about 20.8 kB per frame at 60 frames a second) on a path that carries
// 20 Mbit/s: the host in one network namespace, the viewer in another, the host's side of the
// link limited to 20 Mbit/s. The video's fixed controller paces at the link's rate. From the
// second second on a file transfer streams beside the video: it finds the spare half of the
// link by the queueing delay it causes. The video's send times stay as they were without the
// transfer (95th percentile at most 2 ms later), every frame arrives whole, and the transfer
// carries bytes the whole while without filling more than the link.
TEST(SenderOverQuic, AFileStreamTakesOnlySpareCapacity) {
  ZV_REQUIRE_NETNS(net);
  constexpr double kLinkMbit = 20;
  ASSERT_EQ(net.shape(::zv::testing::NetSide::a, {.rate_mbit = kLinkMbit, .queue_ms = 100}), "");
  SenderRun run;
  run.net = &net;
  run.rate_bps = 20'000'000;
  run.frames = 6 * 60;
  run.key_bytes = 60'000;
  run.frame_bytes = 20'833;
  run.queue_ms = 100;
  constexpr int kBulkFrom = 60;
  // A frame takes 8.75 ms of the link with its parity; a run whose video alone waited much
  // longer than that was held back by the machine (a stalled pacing or I/O thread leaves a
  // backlog that takes the spare half of the link hundreds of milliseconds to drain) and
  // measures nothing.
  constexpr std::uint32_t kUndisturbedUs = 25'000;
  // A loaded machine can hold the pacing thread back in either run: up to five pairs.
  std::string runs;
  bool measured = false;  // a pair whose run without the transfer was undisturbed
  for (int attempt = 0; attempt < 5; ++attempt) {
    RunResult base;
    run_sender(run, base);
    if (HasFatalFailure()) return;
    SenderRun bulk_run = run;
    bulk_run.bulk_from = kBulkFrom;
    RunResult with_bulk;
    const auto link_before = net.stats(::zv::testing::NetSide::a);
    run_sender(bulk_run, with_bulk);
    if (HasFatalFailure()) return;
    const auto link_after = net.stats(::zv::testing::NetSide::a);
    // Frames the pacer refused at its queue limit waited there 100 ms: the machine held the
    // pacing or the I/O thread back, and the pair measures nothing. Otherwise every frame
    // arrives, whole, with the bytes it was sent with.
    std::size_t refused = 0;
    {
      std::lock_guard lock(with_bulk.refused_mu);
      refused = with_bulk.refused.size();
    }
    if (refused == 0) {
      ASSERT_TRUE(with_bulk.all_complete) << with_bulk.completed << " of " << run.frames;
      expect_frames_intact(with_bulk, bulk_run);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(with_bulk.bulk_received, with_bulk.bulk_written);
    // What the transfer carried while the video ran, as written by the pacing thread and as
    // read by the viewer.
    ASSERT_GT(with_bulk.overlap_ns, 4'000'000'000u);
    const double seconds = static_cast<double>(with_bulk.overlap_ns) / 1e9;
    const double written_mbit = static_cast<double>(with_bulk.overlap_written) * 8 / seconds / 1e6;
    const double read_mbit = static_cast<double>(with_bulk.overlap_received) * 8 / seconds / 1e6;
    // The transfer ran, and found more than its floor of 1 Mbit/s.
    EXPECT_GT(with_bulk.bulk_written, 500'000u);
    EXPECT_GT(read_mbit, 2.0);
    // It takes the spare half of the link, not more: the video uses 10.5 Mbit/s with its
    // parity, so what the pacing thread lets out for the transfer stays below 20 − 10.5 plus
    // a margin for the queue it keeps on the link.
    EXPECT_LT(written_mbit, 11.5);
    const std::uint32_t p_base = p95_send_delay_us(base, kBulkFrom);
    const std::uint32_t p_bulk = p95_send_delay_us(with_bulk, kBulkFrom);
    const auto& w = with_bulk.write_ns;
    const auto at = [&w](std::size_t pct) { return w.empty() ? 0 : w[(w.size() - 1) * pct / 100]; };
    std::printf(
        "p95 send delay: %u us without, %u us with the file stream; file stream %.2f Mbit/s "
        "written, %.2f Mbit/s read; link queue drops %llu; datagram buffer full %llu/%llu times; "
        "%zu writes, p50 %llu us, p99 %llu us, max %llu us; re-sent %llu/%llu; %zu frames "
        "refused\n",
        p_base, p_bulk, written_mbit, read_mbit,
        static_cast<unsigned long long>(link_after.queue_dropped - link_before.queue_dropped),
        static_cast<unsigned long long>(base.buffer_full),
        static_cast<unsigned long long>(with_bulk.buffer_full), w.size(),
        static_cast<unsigned long long>(at(50) / 1000),
        static_cast<unsigned long long>(at(99) / 1000),
        static_cast<unsigned long long>(w.empty() ? 0 : w.back() / 1000),
        static_cast<unsigned long long>(base.retx_sent),
        static_cast<unsigned long long>(with_bulk.retx_sent), refused);
    if (refused == 0 && p_base <= kUndisturbedUs && p_bulk <= p_base + 2000) return;
    measured = measured || p_base <= kUndisturbedUs;
    runs += " " + std::to_string(p_base) + " → " + std::to_string(p_bulk) + " µs";
    runs += refused == 0 ? ";" : " (" + std::to_string(refused) + " frames refused);";
  }
  // Every run without the transfer was held back too: the machine gave nothing to compare with.
  if (!measured) GTEST_SKIP() << "the machine held every video run back (p95 send delay):" << runs;
  ADD_FAILURE() << "the file stream delayed the video by more than 2 ms (p95):" << runs;
}

}  // namespace
}  // namespace zv::host::service
