// A live session's media side over real QUIC on loopback: the accept loop serves a viewer
// made of the session state machine's viewer role (with the PIN responder) with the real
// media run; scripted encoder slices reach the viewer as channel-5 datagrams, the viewer's
// FrameReports are stitched into the frame metrics, and the agent is told to stream.

#include "service/session/media_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "loopback.hpp"
#include "service/control/framing.hpp"
#include "service/session/accept_loop.hpp"
#include "zv/base/clock.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/metrics/csv.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/session/pin_responder.hpp"
#include "zv/testing/worker_log.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using testing::bind_loopback;
using testing::Clock;
using testing::eventually;
using testing::fresh_identity;
namespace quic = transport::quic;
namespace media = transport::media;
using SteadyClock = std::chrono::steady_clock;

constexpr identity::PinParams kMediaRunCheap{256, 1, 1};
constexpr std::uint64_t kFrameMetaFeature = 1ull << 8;

session::Bytes media_run_bytes_of(std::string_view s) {
  return session::Bytes(s.begin(), s.end());
}

session::SessionSettings media_run_announcement(std::string_view name, bool host) {
  session::SessionSettings s;
  s.device_id = media_run_bytes_of(name);
  s.name = std::string(name);
  s.version = "1.0.0";
  s.os = "linux";
  proto::CodecProfile h264;
  h264.codec = proto::CodecKind::H264;
  h264.chroma = proto::ChromaFormat::Yuv420;
  (host ? s.encode : s.decode) = {h264};
  s.nonce = media_run_bytes_of("viewer-nonce-987654321");
  s.features = session::kMandatoryFeatures | kFrameMetaFeature;
  s.proto_version = 0x0101;
  return s;
}

// A viewer that takes video: its QUIC connection, the Control stream driven by the state
// machine on a thread of the test, and a second thread that reads the Video datagrams and
// answers every whole frame with a FrameReport on the Control stream.
class VideoViewer {
 public:
  VideoViewer(const sockaddr_storage& host, std::string pin) {
    const auto id = fresh_identity();
    quic::EndpointOptions v;
    v.tls_client = *transport::build_unpinned_client_config(
        id, std::make_shared<transport::HostKeyObserver>(), transport::kSessionAlpn);
    endpoint_ = bind_loopback(std::move(v));
    auto c = endpoint_->connect(host, Clock::now() + 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return;
    quic_ = *c;
    conn_ = transport::new_transport_connection(quic_, true,
                                                std::make_shared<transport::TransportCounters>());
    auto video = transport::open_datagram_channel(*conn_, transport::Channel::Video);
    EXPECT_TRUE(video);
    if (video) video_.emplace(std::move(*video));
    // The Hello names the viewer by the Ed25519 key it presents in TLS (the key's last 32
    // bytes of its SubjectPublicKeyInfo).
    auto hello = media_run_announcement("viewer", false);
    const auto& spki = id.chain.at(0);
    hello.device_id.assign(spki.end() - 32, spki.end());
    fsm_.emplace(
        session::new_client_fsm(std::move(hello), std::make_unique<session::PinResponder>(pin)));
  }
  ~VideoViewer() {
    streams_thread_ = {};
    media_thread_ = {};
    control_thread_ = {};
    if (quic_) quic_.close();
  }

  void start() {
    auto s = transport::open_stream_channel(*conn_, transport::Channel::Control);
    ASSERT_TRUE(s) << s.error().message();
    control_.emplace(std::move(*s));
    {
      std::lock_guard lock(mutex_);
      send(fsm_->step(session::event::Tick{zv::mono_now_ns()}));
      send(fsm_->step(session::event::Start{}));
    }
    control_thread_ = std::jthread([this](std::stop_token stop) { run_control(stop); });
    media_thread_ = std::jthread([this](std::stop_token stop) { run_media(stop); });
    streams_thread_ = std::jthread([this](std::stop_token stop) { run_streams(stop); });
  }
  bool active(std::chrono::milliseconds limit = 5000ms) {
    return eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return fsm_->state() == session::SessionState::ClientActive;
        },
        limit);
  }
  void leave() { quic_.close(0, "bye"); }

  struct Seen {
    std::set<std::uint32_t> whole_frames;  // frames whose last packet came
    std::uint64_t datagrams = 0;
    std::uint64_t reports_sent = 0;
    std::vector<proto::FrameMeta> frame_meta;
    std::vector<proto::CodecSwitch> codec_switches;
    std::vector<proto::PlatformStatus> platform_status;
    std::vector<proto::CursorShape> cursor_shapes;  // from channel 6
    std::uint64_t bulk_bytes = 0;                   // from the diagnostic stream 9/0xFFFF
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void send(const session::FsmActions& actions) {
    for (const auto& a : actions)
      if (const auto* s = std::get_if<session::action::Send>(&a)) send_bytes(s->bytes);
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    (void)transport::send_on_stream_channel(
        *control_, {transport::MessageKind::Stream, std::make_shared<const quic::Bytes>(bytes)});
  }
  void run_control(std::stop_token stop) {
    std::vector<std::uint8_t> buffer;
    while (!stop.stop_requested()) {
      auto r = transport::recv_on_stream_channel(*control_, Clock::now() + 20ms);
      std::lock_guard lock(mutex_);
      send(fsm_->step(session::event::Tick{zv::mono_now_ns()}));
      if (!r) return;
      if (!*r) continue;
      buffer.insert(buffer.end(), (*r)->begin(), (*r)->end());
      for (;;) {
        auto cut = control::cut_control_frame(buffer);
        auto* whole = std::get_if<control::frame::Complete>(&cut);
        if (!whole) break;
        const std::size_t n = whole->length;
        auto ev = session::event_from_frame(std::span(buffer.data(), n), zv::mono_now_ns());
        if (ev) {
          if (const auto* recv = std::get_if<session::event::Recv>(&*ev)) {
            if (const auto* m = std::get_if<proto::FrameMeta>(&recv->message))
              seen_.frame_meta.push_back(*m);
            if (const auto* c = std::get_if<proto::CodecSwitch>(&recv->message))
              seen_.codec_switches.push_back(*c);
            if (const auto* p = std::get_if<proto::PlatformStatus>(&recv->message))
              seen_.platform_status.push_back(*p);
          }
          send(fsm_->step(std::move(*ev)));
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  }
  void run_media(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto e = transport::recv_channel_datagram(*video_, SteadyClock::now() + 20ms);
      if (!e) return;
      if (!*e) continue;
      const auto& d = (*e)->payload;
      if (d.size() < media::kMediaHeaderLen) continue;
      const auto h = media::MediaHeader::read(d);
      std::lock_guard lock(mutex_);
      ++seen_.datagrams;
      if ((h.flags & media::kFlagFecParity) || !(h.flags & media::kFlagEndOfFrame)) continue;
      if (!seen_.whole_frames.insert(h.frame_id).second) continue;
      // The viewer's stages of the frame, a little after its send stamp.
      proto::FrameReport r{};
      r.tag = proto::FrameReport::tag_value;
      r.frame_id = proto::U32Le(h.frame_id);
      r.bytes_received = proto::U32Le(static_cast<std::uint32_t>(d.size()));
      r.pkt_recv = proto::U16Le(1);
      r.t_first_arrival_us = proto::U32Le(h.t_packetize_us + 300);
      r.d_frame_complete_us = proto::U32Le(400);
      r.d_dec_submit_us = proto::U32Le(500);
      r.d_dec_done_us = proto::U32Le(1500);
      r.d_present_queued_us = proto::U32Le(1700);
      r.d_vblank_us = proto::U32Le(2500);
      const auto b = proto::to_bytes(r);
      send_bytes(std::vector<std::uint8_t>(b.begin(), b.end()));
      ++seen_.reports_sent;
    }
  }

  // The streams the host opens: channel 6 and the diagnostic bulk stream 9/0xFFFF, each read
  // on a thread of its own.
  void run_streams(std::stop_token stop) {
    std::vector<std::jthread> readers;
    while (!stop.stop_requested()) {
      auto ch = transport::accept_stream_channel(*conn_, Clock::now() + 50ms);
      if (!ch) {
        if (quic_.is_closed()) return;
        continue;
      }
      if (ch->channel() == transport::Channel::CursorShape)
        readers.emplace_back(
            [this, c = std::move(*ch)](std::stop_token st) mutable { run_cursor(c, st); });
      else if (ch->channel() == transport::Channel::Files && ch->tag() == 0xFFFF)
        readers.emplace_back(
            [this, c = std::move(*ch)](std::stop_token st) mutable { run_bulk(c, st); });
    }
  }
  // The filler of the bulk stream: counted, dropped.
  void run_bulk(transport::StreamChannel& ch, std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto r = transport::recv_on_stream_channel(ch, Clock::now() + 20ms, stop);
      if (!r) return;
      if (!*r) continue;
      std::lock_guard lock(mutex_);
      seen_.bulk_bytes += (*r)->size();
    }
  }
  // Channel 6: its control envelopes, one CursorShape each.
  void run_cursor(transport::StreamChannel& ch, std::stop_token stop) {
    std::vector<std::uint8_t> buffer;
    while (!stop.stop_requested()) {
      auto r = transport::recv_on_stream_channel(ch, Clock::now() + 20ms, stop);
      if (!r) return;
      if (!*r) continue;
      buffer.insert(buffer.end(), (*r)->begin(), (*r)->end());
      for (;;) {
        auto view = proto::read_control_envelope(buffer);
        if (!view) break;
        auto m = proto::decode_control_envelope(view->msg_type, view->payload);
        const std::size_t n = view->consumed;
        if (m)
          if (const auto* shape = std::get_if<proto::CursorShape>(&*m)) {
            std::lock_guard lock(mutex_);
            seen_.cursor_shapes.push_back(*shape);
          }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  }

  std::shared_ptr<quic::Endpoint> endpoint_;
  quic::Connection quic_;
  transport::TransportConnectionPtr conn_;
  std::optional<transport::StreamChannel> control_;
  std::optional<transport::DatagramChannel> video_;
  std::mutex mutex_;
  std::optional<session::SessionFsm> fsm_;
  Seen seen_;
  std::jthread control_thread_, media_thread_, streams_thread_;
};

// One encoded frame of `slices` slices, stamped as the in-process encoder stamps them.
std::vector<EncodedSlice> encoded_frame(std::uint32_t frame_id, bool key, int slices,
                                        std::size_t slice_bytes) {
  std::vector<EncodedSlice> out;
  const std::uint64_t t = zv::mono_now_ns();
  for (int i = 0; i < slices; ++i) {
    EncodedSlice s;
    s.frame_id = frame_id;
    s.stamp_ns = t;
    s.slice_index = static_cast<std::uint8_t>(i);
    s.slice_count = static_cast<std::uint8_t>(slices);
    s.flags = key ? slice_flag::kKey : 0;
    std::vector<std::uint8_t> bytes(slice_bytes, static_cast<std::uint8_t>(frame_id + i));
    s.data = SharedBytes(std::move(bytes));
    if (i + 1 == slices) {
      FrameBlock b;
      b.t_capture = t - 6'000'000;
      b.t_ingest = t - 5'000'000;
      b.t_csc_done = t - 4'000'000;
      b.t_enc_submit = t - 3'000'000;
      b.t_enc_slice_done_last = t;
      b.bytes_total = static_cast<std::uint32_t>(slice_bytes * slices);
      b.slice_count = static_cast<std::uint8_t>(slices);
      b.flags = static_cast<std::uint8_t>(frame_flag::kPresent | (key ? frame_flag::kKey : 0));
      s.block = b;
    }
    out.push_back(std::move(s));
  }
  return out;
}

class MediaRun : public ::testing::Test {
 protected:
  runtime::Runtime rt =
      *runtime::Runtime::start({.name = "zv-media-test", .workers = 2, .blocking = 2});
  zv::testing::WorkerLog log{rt, 2, "zv_host=debug"};
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Channel<ListenInfo>> ready =
      std::make_shared<runtime::Channel<ListenInfo>>(1);
  std::shared_ptr<SliceChannel> slices = std::make_shared<SliceChannel>(64);
  std::shared_ptr<AgentCommandChannel> commands = std::make_shared<AgentCommandChannel>(256);
  std::shared_ptr<control::AgentNotices> notices = std::make_shared<control::AgentNotices>(64);
  std::shared_ptr<app::MetricsHub> metrics = app::metrics_new(app::MetricsSettings{});
  std::future<std::expected<SessionSummary, SessionError>> done;
  sockaddr_storage host{};

  // `adjust` changes the settings before the loop starts.
  void start(std::string_view pin, const std::function<void(AcceptLoopInputs&)>& adjust = {}) {
    app::metrics_set_field(*metrics, true);
    AcceptLoopInputs in;
    in.settings.host.listen = app::SocketAddress::ipv4(127, 0, 0, 1, 0);
    in.settings.nat.port_mapping = false;
    in.settings.transport.cc = app::CcMode::Fixed;
    in.settings.transport.fixed_bitrate_bps = 20'000'000;
    // A loaded machine can hold the pacing thread back for tens of milliseconds.
    in.settings.transport.pacer_queue_ms = 200;
    identity::Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(i + 7);
    in.identity = std::make_shared<identity::DeviceIdentity>("host.key", seed);
    in.auth = session::new_auth_state(*identity::hash_pin_record(std::string(pin), kMediaRunCheap));
    in.hub = std::make_shared<ControlHub>();
    in.shutdown = shutdown;
    in.ready = ready;
    in.agent_commands = commands;
    in.notices = notices;
    in.host = media_run_announcement("host", true);
    in.print_line = [](std::string_view) {};
    SessionMediaProcess process;
    process.slices = slices;
    process.metrics = metrics;
    process.video.width = 1280;
    process.video.height = 720;
    process.video.fps = 60;
    process.platform_status =
        std::make_shared<control::FixedPlatformStatus>(control::PlatformStatusSource{
            .screen_capture_perm = control::kPermGranted, .input_perm = control::kPermRevoked});
    in.media = session_media_factory(std::move(process));
    if (adjust) adjust(in);
    done = boost::asio::co_spawn(runtime::make_strand(rt), run_accept_loop(std::move(in)),
                                 boost::asio::use_future);
    auto info = ready->recv(5000ms);
    ASSERT_TRUE(info) << log.dump();
    host = info->listen;
  }
  void TearDown() override {
    if (!done.valid()) return;
    shutdown->store(true);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << log.dump();
  }
  // The agent's commands so far, as texts.
  std::vector<std::string> agent_commands() {
    std::vector<std::string> out;
    while (auto c = commands->try_recv()) out.push_back(proto::to_string(*c));
    return out;
  }
};

TEST_F(MediaRun, EncodedFramesReachTheViewerAndItsReportsAreStitchedIntoTheMetrics) {
  start("2468");
  VideoViewer viewer(host, "2468");
  viewer.start();
  ASSERT_TRUE(viewer.active(15s)) << log.dump();

  // Activation told the encoder its session: a bit rate, a key frame, streaming on.
  std::vector<std::string> told;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : agent_commands()) told.push_back(c);
    return std::ranges::any_of(told, [](auto& c) { return c.starts_with("SetStreaming"); });
  }));
  EXPECT_TRUE(std::ranges::any_of(told, [](auto& c) { return c.starts_with("SetBitrate"); }));
  EXPECT_TRUE(std::ranges::any_of(told, [](auto& c) { return c.starts_with("RequestIdr"); }));
  // The platform's state reaches the viewer once: the source does not change.
  ASSERT_TRUE(eventually([&] { return !viewer.seen().platform_status.empty(); })) << log.dump();
  {
    const auto status = viewer.seen().platform_status.front();
    EXPECT_EQ(status.screen_capture_perm, control::kPermGranted);
    EXPECT_EQ(status.input_perm, control::kPermRevoked);
    EXPECT_NE(status.detail.find("отозвано"), std::string::npos) << status.detail;
  }

  // The encoder: a key frame, then 59 small ones at 60 a second.
  constexpr int kFrames = 60;
  const auto began = SteadyClock::now();
  for (int f = 0; f < kFrames; ++f) {
    for (auto& s : encoded_frame(static_cast<std::uint32_t>(f), f == 0, 4, f == 0 ? 12'000 : 2'000))
      ASSERT_TRUE(slices->send(std::move(s), SteadyClock::now() + 2s));
    runtime::pause_until({}, began + std::chrono::microseconds(16'667) * (f + 1));
  }
  // Most frames come whole on a loaded machine; every one that came was reported.
  ASSERT_TRUE(eventually([&] { return viewer.seen().whole_frames.size() >= kFrames / 2; }, 10s))
      << viewer.seen().whole_frames.size() << " frames\n"
      << log.dump();
  const auto seen = viewer.seen();
  EXPECT_GT(seen.datagrams, seen.whole_frames.size());
  EXPECT_TRUE(seen.whole_frames.contains(0u));  // the key frame

  // Each frame's FrameMeta went to the viewer.
  EXPECT_TRUE(eventually([&] { return viewer.seen().frame_meta.size() >= kFrames / 2; }));
  const auto meta = viewer.seen().frame_meta;
  ASSERT_FALSE(meta.empty());
  EXPECT_EQ(meta.front().frame_id, 0u);
  EXPECT_TRUE(meta.front().is_keyframe);
  EXPECT_EQ(meta.front().bytes_total, 48'000u);

  // A pointer shape the agent captured goes whole to the viewer on channel 6.
  {
    ipc::agent_event::CapturedCursorShape shape;
    shape.width = 8;
    shape.height = 8;
    shape.pitch = 32;
    shape.hotspot_x = 3;
    shape.hotspot_y = 4;
    shape.pixels.assign(8 * 32, 0x80);
    ASSERT_TRUE(notices->try_send(ipc::AgentEvent{shape}));
  }
  ASSERT_TRUE(eventually([&] { return !viewer.seen().cursor_shapes.empty(); }, 10s)) << log.dump();
  {
    const auto shape = viewer.seen().cursor_shapes.front();
    EXPECT_EQ(shape.width, 8u);
    EXPECT_EQ(shape.height, 8u);
    EXPECT_EQ(shape.hotspot_x, 3);
    EXPECT_EQ(shape.hotspot_y, 4);
    EXPECT_EQ(shape.data.size(), 8u * 8 * 4);
  }

  // The viewer's stages are stitched into the frames' metrics records.
  const auto reported = seen.reports_sent;
  ASSERT_GT(reported, 0u);
  std::vector<app::FrameTimings> stitched;
  EXPECT_TRUE(eventually(
      [&] {
        app::metrics_push_frame(*metrics, 1024);
        stitched.clear();
        for (const auto& r : metrics->frame_log())
          if (r.t_first_arrival != 0) stitched.push_back(r);
        return stitched.size() >= reported / 2;
      },
      10s))
      << stitched.size() << " of " << reported << "\n"
      << log.dump();
  ASSERT_FALSE(stitched.empty());
  for (const auto& r : stitched) {
    EXPECT_GE(r.t_pacer_exit_last, r.t_enc_slice_done_last) << r.frame_id;
    EXPECT_GT(r.t_vblank, r.t_first_arrival) << r.frame_id;
  }
  // The CSV export carries the stitched rows with the viewer's stages.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-media-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto exported = app::metrics_export_csv(*metrics, dir, "zv-host", {});
  ASSERT_TRUE(exported) << exported.error().display();
  ASSERT_TRUE(exported->frames_written);
  std::ifstream csv(exported->frames_path);
  std::string header, row;
  std::getline(csv, header);
  EXPECT_EQ(header.find("frame_id,"), 0u) << header;
  std::size_t with_viewer = 0;
  while (std::getline(csv, row)) {
    std::vector<std::string> cells;
    std::stringstream cut(row);
    for (std::string c; std::getline(cut, c, ',');) cells.push_back(c);
    if (cells.size() == std::size(metrics::kFramesHeader) && cells[13] != "0" && !cells[13].empty())
      ++with_viewer;
  }
  EXPECT_GE(with_viewer, stitched.size()) << header;
  std::filesystem::remove_all(dir);

  // The session's end stops the sender and turns streaming off (the stopped pacing thread
  // leaves the encoder's gate open for the next session).
  viewer.leave();
  const auto summary = log.wait_for("итог сведения цепочки меток");
  ASSERT_FALSE(summary.empty()) << log.dump();
  EXPECT_EQ(summary.find("merged=0 "), std::string::npos) << summary;
  // The session's input summary; without a bulk test no bulk phase and no verdict.
  EXPECT_FALSE(log.wait_for("ввод: итог сессии").empty()) << log.dump();
  EXPECT_EQ(log.count("bulk:"), 0u) << log.dump();
  EXPECT_EQ(log.count("A10:"), 0u) << log.dump();
  EXPECT_EQ(viewer.seen().platform_status.size(), 1u);
  EXPECT_EQ(log.count("PlatformStatus клиенту"), 1u) << log.dump();
  // The end's summaries in their order: congestion control (only when the controller has
  // statistics), received datagrams, input, timestamp chain.
  {
    const auto lines = log.lines();
    const auto at = [&](std::string_view text) {
      return std::ranges::find_if(
                 lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
             lines.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(lines.size());
    const auto received = at("приём датаграмм: итог сессии (transport_recv_dropped_total)");
    ASSERT_LT(received, end) << log.dump();
    EXPECT_NE(lines[received].find("video=0"), std::string::npos) << lines[received];
    if (const auto cc = at("итог CC сессии"); cc < end) {
      EXPECT_LT(cc, received);
      EXPECT_NE(lines[cc].find("estimate_bps="), std::string::npos) << lines[cc];
    }
    EXPECT_LT(received, at("ввод: итог сессии"));
    EXPECT_LT(at("ввод: итог сессии"), at("итог сведения цепочки меток"));
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& c : agent_commands()) told.push_back(c);
    const auto on = std::ranges::find(told, "SetStreaming(true)");
    return std::find(on, told.end(), "SetStreaming(false)") != told.end();
  }));

  // The loop's result carries the session's totals.
  shutdown->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << log.dump();
  const auto result = done.get();
  ASSERT_TRUE(result) << log.dump();
  EXPECT_EQ(result->sessions, 1u);
  EXPECT_GE(result->frames, seen.whole_frames.size());
  EXPECT_GE(result->datagrams, seen.datagrams);
  EXPECT_GT(result->bytes, 48'000u);
}

TEST_F(MediaRun, AHeaderThatCameDuringTheEncoderWaitReachesTheSender) {
  notices = std::make_shared<control::AgentNotices>(64);
  start("2468");
  VideoViewer viewer(host, "2468");
  viewer.start();
  ASSERT_FALSE(log.wait_for("жду объявления энкодера агентом").empty()) << log.dump();
  // An encoder that follows the session's codec: the sender tells it the codec at activation,
  // which it does only when it has the header.
  ipc::agent_event::SequenceHeader header;
  header.width = 1280;
  header.height = 720;
  header.hevc_configured = true;
  header.parameter_sets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};
  ASSERT_TRUE(notices->try_send(std::move(header)));
  ASSERT_TRUE(viewer.active(15s)) << log.dump();
  std::vector<std::string> told;
  EXPECT_TRUE(eventually([&] {
    for (auto& c : agent_commands()) told.push_back(c);
    return std::ranges::any_of(told, [](auto& c) { return c.starts_with("SetSessionCodec"); });
  })) << log.dump();
}

// The diagnostic bulk test from activation on, with a byte limit: the phase goes to bulk at
// once, the stream 9/0xFFFF opens and the viewer receives the filler; the pacing thread's
// limit ends the bulk phase early, the stream is stopped with the limit as its reason, and
// the session's end gives the input verdict.
TEST_F(MediaRun, TheBulkTestSendsFillerUntilItsByteLimit) {
  constexpr std::uint64_t kLimit = 100'000;
  start("2468", [](AcceptLoopInputs& in) {
    in.settings.diag.bulk_start_after_s = 0;
    in.settings.diag.bulk_duration_s = 60;
    in.settings.diag.bulk_max_bytes = kLimit;
  });
  VideoViewer viewer(host, "2468");
  viewer.start();
  ASSERT_TRUE(viewer.active(15s)) << log.dump();
  // Video keeps the pacing thread's lane moving beside the filler.
  std::jthread encoder([&](std::stop_token stop) {
    const auto began = SteadyClock::now();
    for (std::uint32_t f = 0; !stop.stop_requested(); ++f) {
      for (auto& s : encoded_frame(f, f == 0, 2, 1'500))
        if (!slices->send(std::move(s), SteadyClock::now() + 1s)) return;
      runtime::pause_until(stop, began + std::chrono::microseconds(16'667) * (f + 1));
    }
  });

  const auto to_bulk = log.wait_for("bulk: фаза base → bulk", 10s);
  ASSERT_FALSE(to_bulk.empty()) << log.dump();
  EXPECT_NE(to_bulk.find("elapsed_s=0"), std::string::npos) << to_bulk;
  ASSERT_FALSE(log.wait_for("bulk: стрим 9/0xFFFF открыт, P7 через pacer", 10s).empty())
      << log.dump();
  const auto stopped = log.wait_for("bulk: остановлен, стрим 9/0xFFFF закрывается (finish)", 20s);
  ASSERT_FALSE(stopped.empty()) << log.dump();
  EXPECT_NE(stopped.find("reason=\"предел байт\""), std::string::npos) << stopped;
  const auto total = log.wait_for("bulk: итог отправлено=");
  EXPECT_NE(total.find("остановлен=предел байт"), std::string::npos) << total;
  // The limit ended the bulk phase before its time.
  const auto lines = log.lines();
  const auto at = [&](std::string_view text) {
    return std::ranges::find_if(
               lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("bulk: фаза base → bulk"), at("bulk: фаза bulk → after"));
  EXPECT_LT(at("bulk: фаза bulk → after"), at("bulk: остановлен"));
  // What the pacing thread wrote before the limit reaches the viewer.
  EXPECT_TRUE(eventually([&] { return viewer.seen().bulk_bytes >= kLimit; }, 10s))
      << viewer.seen().bulk_bytes << " bytes\n"
      << log.dump();

  encoder.request_stop();
  encoder.join();
  viewer.leave();
  ASSERT_FALSE(log.wait_for("ввод: итог сессии").empty()) << log.dump();
  EXPECT_FALSE(log.wait_for("A10:").empty()) << log.dump();
}

}  // namespace
}  // namespace zv::host::service
