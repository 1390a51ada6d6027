#pragma once
// Test parts of the video sender: a controller that records what it is told, a media link
// that records what it is given (and can refuse), synthetic encoded frames, and a rig that
// turns the pacing loop by hand on a clock the test sets.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service/video/bulk.hpp"
#include "service/video/pacing_loop.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::host::service::testing {

inline constexpr std::uint64_t kMs = 1'000'000;
namespace media = transport::media;

// A constant-rate controller that remembers what the pacing loop tells it.
class RecordingController final : public RateController {
 public:
  explicit RecordingController(std::uint32_t rate) : rate_bps(rate) {}
  void on_packet_sent(std::uint32_t seq, std::uint64_t, transport::cc::MonoNs at) override {
    sent.push_back(seq);
    sent_at.push_back(at);
  }
  void on_feedback(const transport::cc::FeedbackReport&) override {}
  std::optional<transport::cc::EstimatorSnapshot> snapshot() const override { return {}; }
  void note_sequence(std::uint32_t seq) override { forgotten.push_back(seq); }
  std::uint32_t target_rate_bps() const override { return rate_bps; }
  std::uint64_t budget_bytes(transport::cc::Duration d) const override {
    return transport::cc::bytes_for(rate_bps, d);
  }
  std::uint32_t spare_rate_bps() const override { return 0; }
  transport::cc::Duration delay_threshold() const override { return std::chrono::milliseconds(10); }
  void on_path_changed() override {}
  void on_path_epoch_changed(transport::cc::MonoNs now) override {
    ++path_changes;
    last_path_now = now;
  }
  void on_feedback_gap(transport::cc::MonoNs) override {}
  bool feedback_lost() const override { return false; }
  std::optional<transport::cc::MonoNs> feedback_lost_since() const override { return {}; }
  std::uint64_t pre_epoch_losses() const override { return 0; }

  std::uint32_t rate_bps;
  std::vector<std::uint32_t> sent, forgotten;
  std::vector<transport::cc::MonoNs> sent_at;
  int path_changes = 0;
  transport::cc::MonoNs last_path_now = 0;
};

// A media link that keeps every datagram it is given, with switches for a full send buffer
// and for another refusal.
class RecordingLink final : public MediaLink {
 public:
  struct Sent {
    transport::Channel channel;
    std::vector<std::uint8_t> bytes;
  };
  SendResult send_video(SharedBytes d, std::uint64_t departure_id) override {
    auto r = take(transport::Channel::Video, d);
    if (r && departures && departure_id != 0) queued_ids.push_back({departure_id, d.size()});
    return r;
  }
  bool reports_departures() const override { return departures; }
  void take_departures(std::vector<VideoDeparture>& out) override {
    out.insert(out.end(), departed.begin(), departed.end());
    departed.clear();
  }
  // The oldest queued tracked datagram leaves (or is dropped) `age_ns` before the loop looks.
  void depart(std::uint64_t age_ns, bool was_sent = true) {
    const auto [id, size] = queued_ids.front();
    queued_ids.erase(queued_ids.begin());
    departed.push_back({id, size, age_ns, was_sent});
  }
  SendResult send_cursor_position(SharedBytes d) override {
    return take(transport::Channel::CursorPosition, d);
  }
  SendResult send_audio(SharedBytes d) override { return take(transport::Channel::Audio, d); }
  std::optional<std::size_t> max_payload() const override { return payload; }
  std::uint32_t epoch_us() const override { return epoch; }
  std::pair<std::uint64_t, std::uint32_t> udp_send_errors() const override { return {0, 0}; }
  std::optional<std::uint16_t> current_mtu() const override { return mtu; }
  std::optional<LinkStats> stats() const override { return LinkStats{}; }
  std::chrono::nanoseconds rtt() const override { return std::chrono::milliseconds(10); }
  std::pair<std::uint64_t, std::uint64_t> bytes_totals() const override { return {0, 0}; }
  std::shared_ptr<transport::scavenger::LimiterState> rtt_signal() const override {
    return nullptr;
  }

  std::vector<Sent> of(transport::Channel c) const {
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.channel == c) out.push_back(s);
    return out;
  }

  std::vector<Sent> sent;
  std::optional<std::size_t> payload = 1200;
  std::optional<std::uint16_t> mtu = 1280;
  std::uint32_t epoch = 0;
  bool full = false;                                // every send meets a full send buffer
  std::optional<transport::TransportError> refuse;  // every send fails with this
  std::size_t full_refusals = 0;
  bool explode = false;  // every send throws
  // Whether video datagrams go as tracked ones whose departures the test reports.
  bool departures = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> queued_ids;  // (id, size), oldest first
  std::vector<VideoDeparture> departed;

 private:
  SendResult take(transport::Channel c, const SharedBytes& d) {
    if (explode) throw std::runtime_error("link exploded");
    if (full) {
      ++full_refusals;
      return std::unexpected(transport::TransportError::datagram_buffer_full(d.size(), 100));
    }
    if (refuse) return std::unexpected(*refuse);
    sent.push_back({c, std::vector<std::uint8_t>(d.data(), d.data() + d.size())});
    return {};
  }
};

// Bytes of frame `frame` slice `slice`, recognisable on the receiving side.
inline std::vector<std::uint8_t> slice_bytes(std::uint32_t frame, std::uint8_t slice,
                                             std::size_t len) {
  std::vector<std::uint8_t> b(len);
  std::uint32_t x = frame * 2654435761u + slice * 40503u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// The slices of one frame; the last carries the frame block.
inline std::vector<EncodedSlice> make_frame(std::uint32_t frame,
                                            const std::vector<std::size_t>& sizes, bool key,
                                            std::uint8_t extra_flags = 0) {
  std::vector<EncodedSlice> out;
  std::uint32_t total = 0;
  for (auto s : sizes) total += static_cast<std::uint32_t>(s);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EncodedSlice s;
    s.frame_id = frame;
    s.slice_index = static_cast<std::uint8_t>(i);
    s.slice_count = static_cast<std::uint8_t>(sizes.size());
    s.flags = static_cast<std::uint8_t>((key ? slice_flag::kKey : 0) | extra_flags);
    s.data = SharedBytes(slice_bytes(frame, s.slice_index, sizes[i]));
    if (i + 1 == sizes.size()) {
      FrameBlock b;
      b.bytes_total = total;
      b.slice_count = s.slice_count;
      b.flags = static_cast<std::uint8_t>(frame_flag::kPresent | (key ? frame_flag::kKey : 0));
      s.block = b;
    }
    out.push_back(std::move(s));
  }
  return out;
}

inline media::MediaHeader header_of(const std::vector<std::uint8_t>& d) {
  return media::MediaHeader::read(d);
}

// The pacing loop with a recording link and controller, turned by hand.
struct LoopRig {
  std::uint64_t t = 10'000 * kMs;
  PacingSetup setup;
  RecordingLink* link = nullptr;
  RecordingController* controller = nullptr;
  std::vector<std::pair<FrameRecord, std::uint64_t>> committed;  // record, sent time
  std::unique_ptr<PacingLoop> loop;

  explicit LoopRig(std::uint32_t rate_bps = 10'000'000, std::uint32_t queue_ms = 40) {
    auto c = std::make_unique<RecordingController>(rate_bps);
    controller = c.get();
    setup.cc.emplace(std::move(c), 0, rate_bps, 2);
    auto l = std::make_unique<RecordingLink>();
    link = l.get();
    setup.link = std::move(l);
    setup.slices = std::make_shared<SliceChannel>(64);
    setup.repairs = std::make_shared<NackChannel>(256);
    setup.agent_commands = std::make_shared<AgentCommandChannel>(64);
    setup.media->audio = std::make_shared<runtime::Channel<AudioFrame>>(64);
    setup.queue_ms = queue_ms;
    setup.clock = [this] { return t; };
    setup.frame_records = [this](const FrameRecord& r, std::uint64_t sent, std::uint64_t) {
      committed.emplace_back(r, sent);
    };
    setup.active->store(true);
  }
  void start(std::chrono::nanoseconds tick = std::chrono::milliseconds(1)) {
    loop = std::make_unique<PacingLoop>(setup);
    loop->start(kTimedRecvName, tick);
  }
  bool turn(PaceEvent e) {
    loop->before_wait();
    return loop->after_wait(std::move(e));
  }
  void tick() { turn({PaceEvent::Kind::Tick, std::nullopt}); }
  void feed(std::vector<EncodedSlice> slices) {
    for (auto& s : slices) turn({PaceEvent::Kind::Slice, std::move(s)});
  }
  // Lets `ms` of time pass in 1 ms turns.
  void run_for(std::uint64_t ms) {
    for (std::uint64_t i = 0; i < ms; ++i) {
      t += kMs;
      tick();
    }
  }
  std::vector<proto::AgentCommand> commands() {
    std::vector<proto::AgentCommand> out;
    while (auto c = setup.agent_commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

// A bulk stream that takes every chunk and confirms it at once.
class TakingWriter final : public BulkStreamWriter {
 public:
  SendResult write(SharedBytes chunk) override {
    bytes += chunk.size();
    return {};
  }
  std::uint64_t confirmed() const override { return bytes; }
  std::uint64_t written() const override { return bytes; }
  std::uint64_t bytes = 0;
};

}  // namespace zv::host::service::testing
