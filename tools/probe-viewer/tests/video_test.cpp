// The probe viewer's video side against the host's own video sender over real QUIC on
// loopback: OpenH264 encodes a moving picture, the pacing thread packetizes it with parity and
// paces it out, the viewer puts the frames back together and decodes them. The viewer's
// answers go where the host's session takes them: Nacks into the sender's repair channel,
// CcFeedback into its congestion controller, IdrRequests into the encoder, FrameMeta back to
// the viewer for the latency.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "service/cc.hpp"
#include "service/sender_control.hpp"
#include "service/video/frame_metrics.hpp"
#include "service/video/media_link.hpp"
#include "service/video/pacing_thread.hpp"
#include "zv/base/clock.hpp"
#include "zv/codec/openh264.hpp"
#include "zv/codec_sys/runtime.hpp"
#include "zv/platform/random.hpp"
#include "zv/probe/video.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/hotpath/messages.hpp"
#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/cc/feedback_wire.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/rx_drop.hpp"

namespace zv::probe {
namespace {

using namespace std::chrono_literals;
namespace t = transport;
namespace svc = host::service;
using SteadyClock = std::chrono::steady_clock;

// A new random seed on each call gives the host and the viewer different identities, and no key
// needs to be kept with the test.
t::EndpointIdentity fresh_identity() {
  std::array<std::uint8_t, 32> seed{};
  EXPECT_TRUE(platform::system_random(seed));
  return *t::generate_self_signed_identity(t::wrap_ed25519_seed(seed), false);
}

// Sets an environment variable for the life of the object. The destructor unsets it and does not
// put an earlier value back.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// What the viewer sent on its Control stream, as the host's control code reads it.
struct ControlSeen {
  // Guards the fields below: the viewer's control callback, the agent thread and the encoding loop
  // on the test thread share them.
  std::mutex mu;
  std::uint64_t frame_reports = 0, feedback = 0, received_in_feedback = 0, idr_requests = 0;
  std::uint64_t bad = 0;
  // A flag and not a count, so several requests that arrive between two frames are answered by one
  // key frame.
  bool idr_pending = false;       // asked by the viewer or by the sender, for the encoder
  std::uint32_t bitrate_bps = 0;  // the sender's last SetBitrate
};

struct VideoRun {
  int frames = 150;  // 2.5 s at 60 fps
  // Without a value the drop variables are not set at all, which differs from setting them to 0.
  std::optional<int> rx_drop_pct;
  std::uint8_t slices = 2;
  VideoOptions files;  // saved pictures
};

// Several threads write into this while stream() runs, so it is to be read after stream() has
// returned.
struct VideoResult {
  ProbeSummary summary;
  std::vector<std::string> lines;
  std::uint64_t retx_sent = 0, idr_encoded = 0, nacks_relayed = 0;
  std::uint64_t frame_reports = 0, feedback = 0, received_in_feedback = 0, idr_requests = 0;
  std::uint64_t bad_messages = 0;
  bool estimate = false;
  std::vector<std::uint32_t> refused;  // frames the sender refused
};

// Runs one whole session in this process and returns what both ends counted. The calling thread
// plays the encoder and feeds slices to the pacing thread. The viewer thread receives and decodes,
// and its answers come back through the callbacks in VideoLinks. Three more threads relay Nacks,
// FrameMetas and encoder commands. Setup failures are recorded with EXPECT, which does not leave
// the function. The threads capture locals by reference, so those locals have to be declared
// before the threads.
VideoResult stream(const VideoRun& run) {
  VideoResult out;
  // The two ends of one connection.
  auto settings = t::make_server_settings(fresh_identity());
  EXPECT_TRUE(settings);
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the viewer then
  // connects to local_address().
  auto host = t::Endpoint::server(t::quic::make_address("127.0.0.1", 0), *settings);
  EXPECT_TRUE(host);
  auto viewer = *t::Endpoint::client(t::quic::make_address("127.0.0.1", 0));
  auto tls = t::build_unpinned_client_config(
      fresh_identity(), std::make_shared<t::HostKeyObserver>(), t::kSessionAlpn);
  auto q = viewer->connect(host->local_address(), SteadyClock::now() + 5s, *tls);
  EXPECT_TRUE(q);
  auto accepted = t::accept_incoming(*host, SteadyClock::now() + 5s);
  EXPECT_TRUE(accepted && *accepted);
  t::TransportConnectionPtr host_conn = **accepted;
  // The variables are process-wide and the host lives in the same process. They are therefore set
  // just around the creation of the viewer's connection and channels, and are gone before the
  // host's link and repair channel are opened.
  std::optional<ScopedEnv> drop;
  std::optional<ScopedEnv> seed;
  if (run.rx_drop_pct) {
    drop.emplace(std::string(t::kRxDropPctVariable), std::to_string(*run.rx_drop_pct));
    // The seed is fixed, not drawn anew for each run.
    seed.emplace(std::string(t::kRxDropSeedVariable), "11");
  }
  auto viewer_conn =
      t::new_transport_connection(*q, true, std::make_shared<t::TransportCounters>());
  auto viewer_video = t::open_datagram_channel(*viewer_conn, t::Channel::Video);
  auto viewer_repair = t::open_datagram_channel(*viewer_conn, t::Channel::Repair);
  EXPECT_TRUE(viewer_video && viewer_repair);
  drop.reset();
  seed.reset();

  // The host's sender.
  const std::uint64_t epoch = mono_now_ns();
  // The same epoch goes to the link, the sender's session clock, the viewer's clock and the
  // feedback decoder. Times counted from it can be compared at both ends; separate epochs would
  // shift the latencies.
  auto link = svc::SessionMediaLink::open(host_conn, epoch);
  EXPECT_TRUE(link);
  auto host_repair = t::open_datagram_channel(*host_conn, t::Channel::Repair);
  EXPECT_TRUE(host_repair);
  svc::PacingSetup setup;
  setup.cc.emplace(svc::start_congestion_control({app::CcMode::GccMin, false, 20'000'000}));
  // Copied out here because setup is moved into the pacing thread below, while the feedback
  // callback and the final estimate still need the controller.
  const svc::CongestionHandle cc = *setup.cc;
  setup.link = std::move(*link);
  setup.slices = std::make_shared<svc::SliceChannel>(16);
  setup.repairs = std::make_shared<svc::NackChannel>(1024);
  setup.agent_commands = std::make_shared<svc::AgentCommandChannel>(1024);
  setup.fec_active = true;
  setup.fec_ratio = 0.05;
  setup.queue_ms = 200;
  setup.session_clock->store(epoch);
  setup.reporting = std::make_shared<svc::FrameReporting>();
  setup.reporting->outbox = std::make_shared<svc::ControlOutbox>(svc::kControlOutboxCapacity);
  setup.active->store(true);
  std::mutex refused_mu;
  // Keeps the ids of refused frames for the failure text. It has its own mutex because it is
  // called from the sender's side while the test thread is encoding.
  setup.frame_records = [&](const svc::FrameRecord& r, std::uint64_t, std::uint64_t) {
    if (r.accepted) return;
    std::lock_guard lock(refused_mu);
    out.refused.push_back(r.frame_id);
  };
  // These shared pointers are taken before setup is moved away. Through them the relays and the
  // encoding loop keep reaching the same channels and counters that the pacing thread uses.
  auto commands = setup.agent_commands;
  auto outbox = setup.reporting->outbox;
  auto counters = setup.counters;
  auto video = setup.video;
  auto slices = setup.slices;
  auto repairs = setup.repairs;
  svc::SenderControl::Parts parts;
  parts.agent_commands = setup.agent_commands;
  parts.slices = setup.slices;
  parts.stop = setup.stop;
  parts.active = setup.active;
  parts.status = setup.status;
  parts.counters = setup.counters;
  parts.pacing = svc::spawn_pacing_thread(std::move(setup));
  svc::SenderControl control(std::move(parts));
  const auto started = SteadyClock::now() + 10s;
  // Encoding must not begin before the pacing thread has registered its wake slot. The wait is
  // bounded, so a thread that never starts shows as a failed check and not as a hang.
  while (!video->wake_slot().registered() && SteadyClock::now() < started)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(video->wake_slot().registered());

  // The viewer's video side; its Control-stream messages are read here as the host's
  // control code would.
  ControlSeen seen;
  auto clock = std::make_shared<SessionClock>();
  clock->set_epoch(epoch);
  clock->probe(10, 10, 10, 10);  // one process: the clocks are the same
  std::mutex lines_mu;
  VideoLinks links;
  links.control = [&](std::vector<std::uint8_t> bytes) {
    auto parsed = proto::parse_hotpath_message(bytes);
    std::lock_guard lock(seen.mu);
    // One call has to carry exactly one message, so bytes left over after it count as bad too. The
    // callback still returns true; the test finds the problem through bad_messages.
    if (!parsed || parsed->length != bytes.size()) {
      ++seen.bad;
      return true;
    }
    if (std::holds_alternative<proto::RecordView<proto::FrameReport>>(parsed->message)) {
      ++seen.frame_reports;
    } else if (const auto* fb = std::get_if<proto::CcFeedbackView>(&parsed->message)) {
      const std::uint64_t now = mono_now_ns();
      // The arrival time is passed as microseconds since the epoch: nanoseconds divided by 1000.
      auto report = proto::decode_cc_feedback(*fb, epoch, (now - epoch) / 1000);
      // The size is read before the report is moved into the controller below.
      seen.received_in_feedback += report.received.size();
      ++seen.feedback;
      cc.with_controller([&](svc::RateController& c) {
        c.on_feedback(t::cc::to_feedback_report(std::move(report)));
      });
    } else if (std::holds_alternative<proto::RecordView<proto::IdrRequest>>(parsed->message)) {
      ++seen.idr_requests;
      seen.idr_pending = true;
    } else {
      ++seen.bad;
    }
    return true;
  };
  // These datagrams come out at host_repair, where nack_relay reads them.
  links.repair = [&](std::span<const std::uint8_t> d) {
    return t::send_channel_datagram(*viewer_repair, d).has_value();
  };
  links.rtt = [&] {
    const auto st = q->path_stats();
    return std::pair{std::chrono::duration_cast<std::chrono::nanoseconds>(st.smoothed_rtt),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(st.rttvar)};
  };
  links.say = [&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    out.lines.emplace_back(l);
  };
  auto receiver = VideoReceiver::create(run.files, std::move(links), clock);
  EXPECT_TRUE(receiver);
  (*receiver)->use_nack_datagrams(true);
  std::jthread viewer_thread([&](std::stop_token stop) { (*receiver)->run(*viewer_video, stop); });

  // The host's Nack handler: each range into the sender's repair channel; its FrameMetas back
  // to the viewer.
  std::jthread nack_relay([&](std::stop_token stop) {
    for (;;) {
      // The one-second deadline only bounds a wait: an empty result goes round the loop again,
      // while an error or a stop request ends the thread.
      auto e = t::recv_channel_datagram(*host_repair, SteadyClock::now() + 1s, stop);
      if (!e || stop.stop_requested()) return;
      if (!*e) continue;
      const auto& d = (*e)->payload;
      const std::uint16_t n = t::media::load_u16(&d[6]);
      // Ranges are 8 bytes each and start at byte 12: first number, count, tag. The second
      // condition stops at a range that the payload does not hold in full. With n = 2 and 27
      // bytes, the first range ends at 20 and is read; the second would end at 28 and is not.
      for (std::size_t i = 0; i < n && 12 + 8 * i + 8 <= d.size(); ++i) {
        const std::uint32_t s = t::media::load_u32(&d[12 + 8 * i]);
        const std::uint16_t count = t::media::load_u16(&d[16 + 8 * i]);
        const std::uint16_t tag = t::media::load_u16(&d[18 + 8 * i]);
        // A range is spread into single entries with the same tag: first 100, count 3 gives 100,
        // 101 and 102. The counter goes up even if the channel does not take the entry, so it
        // counts numbers asked for and not re-sends.
        for (std::uint16_t c = 0; c < count; ++c) {
          (void)repairs->try_send(svc::NackEntry{s + c, tag});
          ++out.nacks_relayed;
        }
      }
    }
  });
  // The outbox may hold other control messages; those that do not decode or are not a FrameMeta
  // are passed over.
  std::jthread meta_relay([&](std::stop_token stop) {
    for (;;) {
      auto m = outbox->recv(SteadyClock::now() + 1s, stop);
      if (stop.stop_requested() || m.status == runtime::RecvStatus::closed) return;
      if (!m) continue;
      auto env = proto::read_control_envelope(m->bytes.span());
      if (!env) continue;
      auto msg = proto::decode_control_envelope(env->msg_type, env->payload);
      if (msg)
        if (const auto* meta = std::get_if<proto::FrameMeta>(&*msg)) (*receiver)->note_meta(*meta);
    }
  });

  // The agent's side of the sender's commands: key frames and the bitrate for the encoder.
  std::jthread agent([&](std::stop_token stop) {
    for (;;) {
      auto c = commands->recv(SteadyClock::now() + 1s, stop);
      if (stop.stop_requested() || c.status == runtime::RecvStatus::closed) return;
      if (!c) continue;
      std::lock_guard lock(seen.mu);
      if (std::holds_alternative<proto::agent_cmd::RequestIdr>(*c)) seen.idr_pending = true;
      // A later bitrate overwrites one the encoder has not yet picked up, so the newest wins.
      if (const auto* b = std::get_if<proto::agent_cmd::SetBitrate>(&*c)) seen.bitrate_bps = b->bps;
    }
  });

  // The encoder: a moving picture, one frame every 1/60 s, a key frame when asked.
  codec::EncoderConfig config;
  config.width = 320;
  config.height = 192;
  config.fps = 60;
  config.bitrate_bps = 2'000'000;
  config.slices = run.slices;
  auto device = capture::FrameDevice::create();
  auto encoder = codec::OpenH264Encoder::create(config, device, {.processors = 1});
  EXPECT_TRUE(encoder);
  // On this early return the jthread destructors request a stop and join. They run before the
  // captured locals are destroyed, since those were declared earlier.
  if (!encoder) return out;
  auto texture = device->create_texture(320, 192, capture::PixelFormat::Bgra8).value();
  const auto backing = capture::TextureBacking::texture(texture);
  // Deadlines are counted from this fixed start, not from the previous frame, so a slow frame does
  // not delay the rest for good. Frame index 149 ends at 150 × 16667 µs, about 2.5 s.
  const auto start = SteadyClock::now();
  // Frame numbers count the frames the encoder gave out (its rate control may skip one).
  std::uint32_t next_id = 0;
  for (int f = 0; f < run.frames; ++f) {
    zv::testing::draw_desktop(texture->data(), texture->row_pitch(), 320, 192,
                              static_cast<std::uint32_t>(f));
    bool idr = false;
    std::uint32_t bitrate = 0;
    {
      std::lock_guard lock(seen.mu);
      // Taking and clearing happen under one lock, so a request that arrives during encoding stays
      // set for the next frame. A bitrate of 0 stands for no change.
      idr = std::exchange(seen.idr_pending, false);
      bitrate = std::exchange(seen.bitrate_bps, 0);
    }
    if (bitrate) (void)(*encoder)->set_bitrate(bitrate);
    const std::uint64_t capture_ns = mono_now_ns();
    std::vector<codec::CodedSlice> coded;
    auto r = (*encoder)->encode_texture(
        {codec::FrameView{&backing, capture::PixelFormat::Bgra8, next_id}, idr},
        [&](codec::CodedSlice s) { coded.push_back(std::move(s)); });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // No slices means no frame: next_id stays as it is, so the viewer sees no gap that it would
    // take for a loss. The key-frame request was already cleared above and has to be set again, or
    // it would be forgotten.
    if (coded.empty()) {
      if (idr) {
        std::lock_guard lock(seen.mu);
        seen.idr_pending = true;
      }
      runtime::pause_until({}, start + std::chrono::microseconds(16'667) * (f + 1));
      continue;
    }
    // Counts key frames that were asked for; one the encoder makes by itself, without a request,
    // is left out.
    if (idr && coded.front().keyframe) ++out.idr_encoded;
    std::uint32_t total = 0;
    for (const auto& c : coded) total += static_cast<std::uint32_t>(c.data.size());
    for (std::size_t i = 0; i < coded.size(); ++i) {
      svc::EncodedSlice s;
      s.frame_id = next_id;
      s.slice_index = static_cast<std::uint8_t>(i);
      s.slice_count = static_cast<std::uint8_t>(coded.size());
      s.flags = coded[i].keyframe ? svc::slice_flag::kKey : 0;
      s.data = coded[i].data;
      // The frame's block travels with its last slice. With two slices, index 0 goes without it
      // and index 1 carries it; if they hold 900 and 700 bytes, bytes_total is 1600.
      if (i + 1 == coded.size()) {
        svc::FrameBlock b;
        b.t_capture = capture_ns;
        b.t_enc_submit = capture_ns;
        b.t_enc_slice_done_last = mono_now_ns();
        b.bytes_total = total;
        b.slice_count = s.slice_count;
        b.flags = static_cast<std::uint8_t>(svc::frame_flag::kPresent |
                                            (coded[i].keyframe ? svc::frame_flag::kKey : 0));
        s.block = b;
      }
      EXPECT_TRUE(slices->send(std::move(s), SteadyClock::now() + 2s));
    }
    ++next_id;
    runtime::pause_until({}, start + std::chrono::microseconds(16'667) * (f + 1));
  }
  // A moment for the last frames, their repairs and reports.
  std::this_thread::sleep_for(700ms);
  // The viewer stops first, while the relays still run. Both it and meta_relay, which calls
  // note_meta, are joined before finish() writes the summary.
  viewer_thread.request_stop();
  viewer_thread.join();
  // All three are asked to stop before the first join, so their waits overlap and do not add up.
  nack_relay.request_stop();
  meta_relay.request_stop();
  agent.request_stop();
  nack_relay.join();
  meta_relay.join();
  agent.join();
  (*receiver)->finish(out.summary);
  out.retx_sent = counters->retx_sent.get();
  {
    std::lock_guard lock(seen.mu);
    out.frame_reports = seen.frame_reports;
    out.feedback = seen.feedback;
    out.received_in_feedback = seen.received_in_feedback;
    out.idr_requests = seen.idr_requests;
    out.bad_messages = seen.bad;
  }
  out.estimate =
      cc.with_controller([](svc::RateController& c) { return c.snapshot().has_value(); });
  // The sender is stopped before the connection it sends on is released, and the endpoints go
  // last.
  control.stop();
  viewer_conn.reset();
  host_conn.reset();
  host->close();
  viewer->shutdown();
  return out;
}

// Text for failed checks: the summary, the refused frame ids and the viewer's own lines.
// GoogleTest evaluates the streamed part just when a check fails.
std::string lines_of(const VideoResult& r) {
  std::string s = summary_line(r.summary) + "\n";
  s += "refused by the sender:";
  for (auto f : r.refused) s += " " + std::to_string(f);
  s += "\n";
  for (const auto& l : r.lines) s += l + "\n";
  return s;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before stream() is called.
#define ZV_REQUIRE_OPENH264()                                             \
  if (!codec_sys::openh264_api())                                         \
  GTEST_SKIP() << "OpenH264 library not usable (package libopenh264-7): " \
               << codec_sys::openh264_api().error().message()

TEST(ProbeVideo, EveryFrameOfACleanPathIsDecodedAnsweredAndSaved) {
  ZV_REQUIRE_OPENH264();
  zv::testing::TempDir dir;
  VideoRun run;
  run.files.y4m = dir / "frames.y4m";
  run.files.png_every = 50;
  run.files.png_dir = dir.path();
  const auto r = stream(run);
  const auto& s = r.summary;
  EXPECT_EQ(r.bad_messages, 0u);
  // On a loaded machine the sender may refuse a frame now and then; nearly all come through.
  EXPECT_GE(s.decoded, s.frames * 9 / 10) << lines_of(r);
  // Of 150 pictures, up to 30 may be missing because the encoder skipped them or the sender
  // refused them.
  EXPECT_GE(s.frames, 120u) << lines_of(r);
  EXPECT_EQ(s.decoder_errors, 0u) << lines_of(r);
  // Each counted frame must end in exactly one of the three states, so none is left open or
  // counted twice.
  EXPECT_EQ(s.decoded + s.lost + s.skipped, s.frames) << lines_of(r);
  EXPECT_EQ(r.frame_reports, s.decoded);
  EXPECT_GT(r.feedback, 10u);
  EXPECT_GT(r.received_in_feedback, 100u);
  EXPECT_TRUE(r.estimate) << "the congestion controller took no feedback";
  // Latency from the host's capture stamp: measured for almost every frame, and sane.
  EXPECT_GE(s.latency_ms.size(), s.decoded * 9 / 10) << lines_of(r);
  const auto p = percentiles(s.latency_ms);
  EXPECT_GT(p.p50, 0.0);
  EXPECT_LT(p.p50, 2000.0);

  // Every decoded frame in the YUV4MPEG2 file; the 1st, 51st, ... as PNG files that read
  // back at the stream's size.
  const std::string header = "YUV4MPEG2 W320 H192 F60:1 Ip A1:1 C420jpeg\n";
  // Each picture is the 6 bytes of "FRAME\n" plus 4:2:0 planes at 1.5 bytes per pixel: 6 + 92160 =
  // 92166.
  const std::uintmax_t frame_bytes = 6 + 320 * 192 * 3 / 2;
  EXPECT_EQ(std::filesystem::file_size(dir / "frames.y4m"),
            header.size() + s.decoded * frame_bytes);
  std::size_t pngs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() != ".png") continue;
    ++pngs;
    png_image image{};
    // libpng's simplified API needs a zeroed structure with the version filled in before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, e.path().c_str())) << e.path();
    EXPECT_EQ(image.width, 320u);
    EXPECT_EQ(image.height, 192u);
    // Just the header is read and png_image_finish_read is not called, so the read state has to be
    // freed here.
    png_image_free(&image);
  }
  // Rounds up, because the first frame of each started group of 50 is saved: 100 decoded frames
  // give 2 files, 101 give 3.
  EXPECT_EQ(pngs, (s.decoded + 49) / 50);
}

TEST(ProbeVideo, WithFivePercentDroppedTheStreamKeepsGoingOnParityResendsAndKeyFrames) {
  ZV_REQUIRE_OPENH264();
  const auto r = stream({.frames = 180, .rx_drop_pct = 5});
  const auto& s = r.summary;
  EXPECT_GE(s.decoded, s.frames * 9 / 10) << lines_of(r);
  EXPECT_GE(s.frames, 140u) << lines_of(r);
  EXPECT_EQ(s.decoded + s.lost + s.skipped, s.frames) << lines_of(r);
  // Losses were answered: key frames rebuilt from parity, other frames by re-sends.
  EXPECT_GT(s.by_parity + s.resent, 0u) << lines_of(r);
  // These three checks follow a repair along its way: the viewer asked, the request reached the
  // host's relay, and the sender sent packets again.
  EXPECT_GT(s.nacked, 0u);
  EXPECT_GT(r.nacks_relayed, 0u);
  EXPECT_GT(r.retx_sent, 0u);
  // Every frame given up asked for a key frame, and the encoder made one.
  if (s.lost > 0) {
    EXPECT_GT(r.idr_requests, 0u) << lines_of(r);
    EXPECT_GT(r.idr_encoded, 0u) << lines_of(r);
  }
  // Control messages are handed over by a direct call and not by the lossy datagram channel, so
  // both ends must count the same number even with drops.
  EXPECT_EQ(r.idr_requests, s.idr_requests);
}

}  // namespace
}  // namespace zv::probe
