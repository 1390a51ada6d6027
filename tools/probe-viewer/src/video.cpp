#include "zv/probe/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "zv/base/clock.hpp"
#include "zv/ccsim/ccsim.hpp"
#include "zv/proto/hotpath/records.hpp"

#include "words.hpp"

namespace zv::probe {

namespace {

namespace quic = transport::quic;
namespace m = transport::media;
using Clock = quic::Clock;

// The congestion controller is fed this often while packets arrive.
constexpr std::uint64_t kFeedbackNs = 25'000'000;
// A key frame asked for and not seen within this time is asked for again.
constexpr std::uint64_t kIdrRetryNs = 500'000'000;
// With nothing due the thread waits for the next datagram (or the end) only.
constexpr std::uint64_t kIdleWaitNs = 3'600'000'000'000;
// Frames of which the host's FrameMeta or our decode time is still awaited.
constexpr std::size_t kPendingFrames = 600;
// Hot-path tags of the length-prefixed messages sent here.
constexpr std::uint8_t kTagCcFeedback = 65;
constexpr std::uint8_t kTagNack = 66;
constexpr std::uint8_t kTagRecoveryRequest = 68;
// A recovery frame that does not come within this time is given up for a key frame.
constexpr std::uint64_t kRecoveryWaitNs = 500'000'000;
// How long a frame waits for its FrameMeta while a recovery frame is awaited.
constexpr auto kMetaWait = std::chrono::milliseconds(100);
// Long-term-reference records kept for this many recent frames.
constexpr std::size_t kLtrFrames = 600;
// The reasons of our IdrRequests.
constexpr std::uint16_t kIdrReasonLoss = 1;
constexpr std::uint16_t kIdrReasonDecoder = 2;

std::uint32_t us32(std::int64_t ns) {
  return ns <= 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) / 1000);
}

template <class R>
std::vector<std::uint8_t> record_bytes(const R& r) {
  std::vector<std::uint8_t> b(sizeof(R));
  std::memcpy(b.data(), &r, sizeof(R));
  return b;
}

std::vector<std::uint8_t> length_prefixed(std::uint8_t tag, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> msg;
  msg.reserve(value.size() + 3);
  msg.push_back(tag);
  msg.push_back(static_cast<std::uint8_t>(value.size()));
  msg.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  msg.insert(msg.end(), value.begin(), value.end());
  return msg;
}

// Whether Annex-B bytes carry a sequence parameter set (H.264 NAL type 7, HEVC type 33).
bool has_sps(std::span<const std::uint8_t> b, DecodedCodec codec) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const std::uint8_t h = b[i + 3];
    if (codec == DecodedCodec::H264 ? (h & 0x1F) == 7 : ((h >> 1) & 0x3F) == 33) return true;
  }
  return false;
}

// Whether the first slice of Annex-B bytes is an intra slice, read from its header past
// emulation-prevention bytes: H.264 (NAL types 1 and 5) slice_type 2 or 7 after
// first_mb_in_slice; HEVC (VCL NAL types 0 to 31) slice_type 2, in the first slice segment of
// a picture, after its flags and PPS id (the streams here carry no extra slice-header bits).
bool intra_slice(std::span<const std::uint8_t> b, DecodedCodec codec) {
  const bool hevc = codec == DecodedCodec::Hevc;
  for (std::size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const unsigned type = hevc ? (b[i + 3] >> 1) & 0x3F : b[i + 3] & 0x1F;
    if (hevc ? type > 31 : (type != 1 && type != 5)) continue;
    const std::size_t body = i + (hevc ? 5 : 4);
    std::vector<std::uint8_t> rbsp;
    for (std::size_t j = body; j < b.size() && rbsp.size() < 16; ++j) {
      if (j >= body + 2 && b[j] == 3 && b[j - 1] == 0 && b[j - 2] == 0) continue;
      rbsp.push_back(b[j]);
    }
    std::size_t bit = 0;
    auto read_bit = [&]() -> int {
      if (bit / 8 >= rbsp.size()) return -1;
      const int v = (rbsp[bit / 8] >> (7 - bit % 8)) & 1;
      ++bit;
      return v;
    };
    auto read_ue = [&]() -> std::int64_t {
      int zeros = 0;
      for (int v = read_bit(); v == 0; v = read_bit())
        if (++zeros > 31) return -1;
      std::int64_t value = 1;
      for (int k = 0; k < zeros; ++k) {
        const int v = read_bit();
        if (v < 0) return -1;
        value = value * 2 + v;
      }
      return value - 1;
    };
    if (!hevc) {
      if (read_ue() < 0) return false;  // first_mb_in_slice
      const std::int64_t slice_type = read_ue();
      return slice_type == 2 || slice_type == 7;
    }
    if (read_bit() != 1) return false;         // first_slice_segment_in_pic_flag
    if (type >= 16 && type <= 23) read_bit();  // no_output_of_prior_pics_flag
    if (read_ue() < 0) return false;           // slice_pic_parameter_set_id
    return read_ue() == 2;
  }
  return false;
}

}  // namespace

void SessionClock::probe(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4) {
  const auto a = static_cast<std::int64_t>(t1), b = static_cast<std::int64_t>(t2);
  const auto c = static_cast<std::int64_t>(t3), d = static_cast<std::int64_t>(t4);
  const std::int64_t rtt = (d - a) - (c - b);
  std::lock_guard lock(mu_);
  if (rtt < 0 || rtt >= best_rtt_ns_) return;
  best_rtt_ns_ = rtt;
  offset_ns_.store(((b - a) + (c - d)) / 2);
  known_.store(true);
}

std::optional<std::int64_t> SessionClock::offset() const {
  if (!known_.load()) return std::nullopt;
  return offset_ns_.load();
}

std::int64_t SessionClock::host_ns(std::uint64_t ns) const {
  return static_cast<std::int64_t>(ns) + offset().value_or(0);
}

std::uint32_t SessionClock::session_us(std::uint64_t ns) const {
  return us32(host_ns(ns) - static_cast<std::int64_t>(epoch()));
}

std::expected<std::unique_ptr<VideoReceiver>, std::string> VideoReceiver::create(
    VideoOptions options, VideoLinks links, std::shared_ptr<SessionClock> clock) {
  auto dec = VideoDecoder::create(options.codec);
  if (!dec) return std::unexpected(dec.error().text);
  std::unique_ptr<VideoReceiver> r(
      new VideoReceiver(std::move(options), std::move(links), std::move(clock), std::move(*dec)));
  if (r->o_.y4m) {
    auto w = Y4mWriter::open(*r->o_.y4m, 60);
    if (!w) return std::unexpected(w.error());
    r->y4m_.emplace(std::move(*w));
  }
  return r;
}

VideoReceiver::VideoReceiver(VideoOptions options, VideoLinks links,
                             std::shared_ptr<SessionClock> clock, VideoDecoder decoder)
    : o_(std::move(options)),
      links_(std::move(links)),
      clock_(std::move(clock)),
      decoder_(std::move(decoder)) {}

void VideoReceiver::set_sequence_header(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(header_mu_);
  sequence_header_ = std::move(bytes);
}

void VideoReceiver::note_meta(const proto::FrameMeta& meta) {
  {
    std::lock_guard lock(lat_mu_);
    pending_[meta.frame_id].t_capture_us = meta.t_capture_us;
    finish_pending(false);
  }
  if (!o_.ltr) return;
  std::lock_guard lock(ltr_mu_);
  auto& f = ltr_frames_[meta.frame_id];
  f.known = true;
  if (meta.ltr_marked_slot < 2) f.marked_slot = static_cast<std::uint8_t>(meta.ltr_marked_slot);
  if (meta.ltr_use_bitmap != 0) f.predicted_from = meta.ltr_use_frame_id;
  ack_if_marked(meta.frame_id);
  while (ltr_frames_.size() > kLtrFrames) ltr_frames_.erase(ltr_frames_.begin());
  ltr_cv_.notify_all();
}

void VideoReceiver::ltr_decoded(std::uint32_t frame_id) {
  if (!o_.ltr) return;
  std::lock_guard lock(ltr_mu_);
  ltr_frames_[frame_id].decoded = true;
  ack_if_marked(frame_id);
  while (ltr_frames_.size() > kLtrFrames) ltr_frames_.erase(ltr_frames_.begin());
}

void VideoReceiver::ack_if_marked(std::uint32_t frame_id) {
  auto& f = ltr_frames_[frame_id];
  if (!f.known || !f.decoded || f.acked || !f.marked_slot) return;
  f.acked = true;
  proto::LtrAck a{};
  a.tag = proto::LtrAck::tag_value;
  a.slot = *f.marked_slot;
  a.flags.set(1);  // the frame is held
  a.frame_id.set(frame_id);
  a.t_client_us.set(clock_->session_us(mono_now_ns()));
  (void)links_.control(record_bytes(a));
  acked_[frame_id] = *f.marked_slot;
  while (acked_.size() > kLtrFrames) acked_.erase(acked_.begin());
  links_.say(fmt::format("ltr: ack slot={} frame={}", *f.marked_slot, frame_id));
}

bool VideoReceiver::ask_recovery(std::uint32_t lost, std::uint64_t now) {
  std::uint8_t slot = 0;
  {
    std::lock_guard lock(ltr_mu_);
    if (acked_.empty()) return false;
    slot = acked_.rbegin()->second;
  }
  proto::RecoveryRequest r{};
  r.ltr_slot = slot;
  r.reason = 0;
  r.display_id = 0;
  r.attempt = 1;
  r.last_good_frame_id.set(last_good_);
  r.lost_frame_id.set(lost);
  (void)links_.control(length_prefixed(kTagRecoveryRequest, record_bytes(r)));
  await_recovery_ = true;
  recovery_lost_ = lost;
  recovery_good_ = last_good_;
  recovery_asked_ns_ = now;
  links_.say(fmt::format("ltr: запрошено восстановление lost={} last_good={}", lost, last_good_));
  return true;
}

bool VideoReceiver::predicted_from_acked(std::uint32_t frame_id) {
  std::unique_lock lock(ltr_mu_);
  ltr_cv_.wait_for(lock, kMetaWait, [&] { return ltr_frames_[frame_id].known; });
  const auto& f = ltr_frames_[frame_id];
  return f.predicted_from && acked_.count(*f.predicted_from) != 0;
}

void VideoReceiver::note_decoded(std::uint32_t frame_id, std::uint64_t done_ns, std::string line) {
  std::lock_guard lock(lat_mu_);
  auto& p = pending_[frame_id];
  p.done_ns = done_ns;
  p.line = std::move(line);
  finish_pending(false);
}

// Pairs that are whole become samples (and per-frame lines); the oldest are let go when too
// many wait, or all at the end.
void VideoReceiver::finish_pending(bool all) {
  const auto off = clock_->offset();
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& p = it->second;
    const bool whole = p.t_capture_us && p.done_ns && off;
    const bool old = all || pending_.size() > kPendingFrames;
    if (!whole && !old) {
      ++it;
      continue;
    }
    std::string latency = "-1";
    if (whole) {
      const auto capture =
          static_cast<std::int64_t>(clock_->epoch() + std::uint64_t{*p.t_capture_us} * 1000);
      const double ms = static_cast<double>(clock_->host_ns(*p.done_ns) - capture) / 1e6;
      latency_ms_.push_back(ms);
      latency = fmt::format("{:.3f}", ms);
    }
    if (o_.per_frame && p.done_ns) links_.say(fmt::format("{} latency_ms={}", p.line, latency));
    it = pending_.erase(it);
  }
}

void VideoReceiver::ask_idr(std::uint64_t now, std::string_view why) {
  proto::IdrRequest r{};
  r.tag = proto::IdrRequest::tag_value;
  r.display_id = 0;
  r.reason.set(why == "decoder" ? kIdrReasonDecoder : kIdrReasonLoss);
  r.last_good_frame_id.set(last_good_);
  r.t_client_us.set(clock_->session_us(now));
  (void)links_.control(record_bytes(r));
  idr_asked_ns_ = now;
  ++sum_.idr_requests;
  links_.say(fmt::format("idr: запрошен after={} reason={}", last_good_, why));
}

void VideoReceiver::handle(const AssembledFrame& f, std::uint64_t now) {
  if (const auto* lost = std::get_if<LostFrame>(&f)) {
    lost_count_.fetch_add(1, std::memory_order_relaxed);
    if (lost->seen)
      ++sum_.lost;
    else
      ++sum_.skipped;
    links_.say(fmt::format(
        "потерян: frame={} seen={} packets={} never_sent={} missing={} asked_out={} waited_ms={}",
        lost->frame_id, lost->seen ? 1 : 0, lost->packets_seen, lost->never_sent ? 1 : 0,
        lost->still_missing, lost->asked_out, lost->waited_ns / 1'000'000));
    // A frame nothing references can go; any other leaves the decoder without its
    // reference until the next key frame. A frame the host never sent made its own pacer
    // ask for one; a lost frame is asked for here.
    if (lost->non_reference && lost->seen) return;
    if (await_key_ || await_recovery_) return;
    // With long-term references the host is asked for a frame predicted from one that was
    // acknowledged; without any acknowledged, for a key frame.
    if (o_.ltr && !lost->never_sent && ask_recovery(lost->frame_id, now)) return;
    await_key_ = true;
    if (!lost->never_sent) ask_idr(now, "loss");
    return;
  }
  const auto& r = std::get<ReadyFrame>(f);
  if (await_key_ && !r.keyframe) {
    ++sum_.lost;
    lost_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool resumed = false;
  if (await_recovery_ && !r.keyframe) {
    if (!predicted_from_acked(r.frame_id)) {
      ++sum_.lost;
      lost_count_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    resumed = true;
  }
  // An intra picture that is no IDR after frames the decoder never saw: libavcodec would
  // hold its picture back as out of order when frame_num wrapped in the gap (the picture
  // order of a stream without B-frames follows frame_num), so the decoder starts afresh for
  // it, which loses nothing an intra picture needs.
  const bool resumed_intra = resumed && intra_slice(r.bytes, o_.codec);
  if (resumed_intra && o_.codec == DecodedCodec::H264) decoder_.restart();
  const std::uint64_t submit = mono_now_ns();
  std::vector<std::uint8_t> with_header;
  if (r.keyframe && !has_sps(r.bytes, o_.codec)) {
    std::lock_guard lock(header_mu_);
    if (!sequence_header_.empty()) {
      with_header = sequence_header_;
      with_header.insert(with_header.end(), r.bytes.begin(), r.bytes.end());
    }
  }
  auto decoded =
      decoder_.decode_into(with_header.empty() ? std::span<const std::uint8_t>(r.bytes)
                                               : std::span<const std::uint8_t>(with_header),
                           picture_);
  const std::uint64_t done = mono_now_ns();
  if (!decoded) {
    ++sum_.decoder_errors;
    ++sum_.lost;
    lost_count_.fetch_add(1, std::memory_order_relaxed);
    links_.say(fmt::format("ошибка_декодера: frame={} text={}", r.frame_id,
                           quote_text(decoded.error().text)));
    if (!r.non_reference) {
      await_key_ = true;
      ask_idr(done, "decoder");
    }
    return;
  }
  if (r.keyframe) {
    await_key_ = false;
    await_recovery_ = false;
    idr_asked_ns_.reset();
  }
  if (resumed) {
    await_recovery_ = false;
    ++sum_.ltr_recoveries;
    links_.say(fmt::format("ltr: восстановление lost={} last_good={} resumed_at={} picture={}",
                           recovery_lost_, recovery_good_, r.frame_id,
                           resumed_intra ? "intra" : "P"));
  }
  ltr_decoded(r.frame_id);
  last_good_ = r.frame_id;
  ++sum_.decoded;
  decoded_count_.fetch_add(1, std::memory_order_relaxed);
  if (links_.picture)
    links_.picture(picture_,
                   DecodedFrame{.frame_id = r.frame_id,
                                .keyframe = r.keyframe,
                                .bytes = r.bytes.size(),
                                .packets = r.packets,
                                .decode_ms = static_cast<double>(done - r.first_arrival_ns) / 1e6});
  if (r.rebuilt) ++sum_.by_parity;
  if (r.resent) ++sum_.resent;

  proto::FrameReport rep{};
  rep.tag = proto::FrameReport::tag_value;
  rep.frame_id.set(r.frame_id);
  rep.bytes_received.set(static_cast<std::uint32_t>(r.bytes.size()));
  rep.pkt_recv.set(
      static_cast<std::uint16_t>(std::min<std::uint32_t>(r.packets - r.rebuilt, 0xFFFF)));
  rep.pkt_lost.set(
      static_cast<std::uint16_t>(std::min<std::uint32_t>(r.rebuilt + r.resent, 0xFFFF)));
  rep.t_first_arrival_us.set(clock_->session_us(r.first_arrival_ns));
  rep.d_frame_complete_us.set(us32(static_cast<std::int64_t>(r.complete_ns - r.first_arrival_ns)));
  rep.d_dec_submit_us.set(us32(static_cast<std::int64_t>(submit - r.first_arrival_ns)));
  rep.d_dec_done_us.set(us32(static_cast<std::int64_t>(done - r.first_arrival_ns)));
  (void)links_.control(record_bytes(rep));

  if (y4m_)
    if (auto w = y4m_->write(picture_); !w) {
      links_.say("probe: " + w.error());
      y4m_.reset();
    }
  if (o_.png_every && (sum_.decoded - 1) % o_.png_every == 0) {
    const auto file = o_.png_dir / fmt::format("frame-{}.png", r.frame_id);
    if (auto w = write_png(file, picture_); !w) links_.say("probe: " + w.error());
  }
  std::string pair;
  if (o_.avc444) pair = fmt::format(" aux={}{}", r.aux ? 1 : 0, r.aux_key ? " aux_key=1" : "");
  note_decoded(
      r.frame_id, done,
      fmt::format("кадр: id={} key={} bytes={} pkts={} parity={} resent={} size={}x{}{}",
                  r.frame_id, r.keyframe ? 1 : 0, r.bytes.size(), r.packets, r.rebuilt ? 1 : 0,
                  r.resent ? 1 : 0, picture_.width, picture_.height, pair));
  if (links_.decoded) links_.decoded(sum_.decoded);
}

void VideoReceiver::feedback(std::uint64_t now) {
  auto run = assembler_.take_arrivals();
  if (!run) return;
  // The host reads arrival times on its own clock: until the first clock probe has been
  // answered (and the session epoch is known) ours cannot be put on it, and a guess would
  // give the host one-way delays seconds off, which its delay minima keep for seconds.
  if (!clock_->offset() || clock_->epoch() == 0) return;
  // Arrival times as the host reads them: its clock, relative to the session epoch.
  const auto epoch = static_cast<std::int64_t>(clock_->epoch());
  std::vector<ccsim::MonoNs> arrivals(run->arrivals_ns.size(), 0);
  for (std::size_t i = 0; i < arrivals.size(); ++i)
    if (run->arrivals_ns[i])
      arrivals[i] = static_cast<ccsim::MonoNs>(
          std::max<std::int64_t>(clock_->host_ns(run->arrivals_ns[i]), epoch + 1));
  const auto [srtt, rttvar] = links_.rtt();
  const auto rtt_us = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(srtt).count());
  const auto jitter_us = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(rttvar).count());
  auto value = ccsim::encode_cc_feedback(run->first_seq, arrivals, {}, rtt_us, jitter_us,
                                         static_cast<ccsim::MonoNs>(epoch), false);
  // t_report_us: when this report leaves, on the session's time line.
  if (value.size() >= 8) m::store_u32(&value[4], clock_->session_us(now));
  (void)links_.control(length_prefixed(kTagCcFeedback, value));
}

void VideoReceiver::send_nacks(std::uint64_t now) {
  const auto nacks = assembler_.due_nacks(now);
  for (std::size_t i = 0; i < nacks.size(); i += m::kMaxNackRanges) {
    const auto part =
        std::span(nacks).subspan(i, std::min<std::size_t>(m::kMaxNackRanges, nacks.size() - i));
    const auto d = nack_datagram(part, clock_->session_us(now), ++nack_id_);
    if (nack_datagrams_.load())
      (void)links_.repair(d);
    else  // the same Nack on the Control stream: its value is the datagram after byte 4
      (void)links_.control(length_prefixed(kTagNack, std::span(d).subspan(4)));
  }
}

void VideoReceiver::run(transport::DatagramChannel& video, std::stop_token stop) {
  std::jthread decoding([this](std::stop_token st) { decode_loop(st); });
  // Whatever way this thread leaves, the decoding thread takes what is queued and ends.
  struct Drain {
    runtime::Channel<AssembledFrame>& ch;
    std::jthread& t;
    ~Drain() {
      ch.close();
      if (t.joinable()) t.join();
    }
  } drain{to_decode_, decoding};
  for (;;) {
    std::uint64_t now = mono_now_ns();
    std::uint64_t wake = now + kIdleWaitNs;
    if (auto d = assembler_.next_deadline()) wake = std::min(wake, *d);
    if (next_feedback_ns_) wake = std::min(wake, next_feedback_ns_);
    const auto deadline = Clock::now() + std::chrono::nanoseconds(wake - std::min(wake, now));
    auto got = transport::recv_channel_datagram(video, deadline, stop);
    if (stop.stop_requested() || !got) {
      if (stop.stop_requested()) decoding.request_stop();
      return;
    }
    if (*got) {
      // Everything queued is taken before anything is decided.
      for (auto e = std::move(*got); e;) {
        const std::uint64_t at = e->received_at.value ? e->received_at.value : mono_now_ns();
        if (first_datagram_ns_.load(std::memory_order_relaxed) == 0)
          first_datagram_ns_.store(at, std::memory_order_relaxed);
        last_datagram_ns_ = at;
        rx_bytes_.fetch_add(e->payload.size(), std::memory_order_relaxed);
        last_datagram_at_.store(at, std::memory_order_relaxed);
        if (o_.drop_frame && e->payload.size() >= m::kMediaHeaderLen &&
            m::load_u32(e->payload.data() + m::off::kFrameId) == *o_.drop_frame) {
          ++sum_.dropped_packets;
        } else {
          assembler_.take(e->payload, at);
        }
        auto more = transport::recv_channel_datagram(video, Clock::now(), stop);
        if (!more) break;
        e = std::move(*more);
      }
      if (!next_feedback_ns_) next_feedback_ns_ = mono_now_ns() + kFeedbackNs;
    }
    now = mono_now_ns();
    // Repair timing follows the path: the first request after a quarter of a round trip,
    // again once the copy asked for should have come (one and a half round trips, or a
    // quarter more than repairs have been taking), a frame given up after three round trips
    // and a bit (or two repairs and a bit). Asking again before the copy can come makes the
    // host send it twice, and its repair budget is a few per cent of the rate.
    const auto srtt = static_cast<std::uint64_t>(links_.rtt().first.count());
    const std::uint64_t repair = assembler_.repair_time_ns().value_or(0);
    AssemblerTimes t = assembler_.times();
    t.nack_delay_ns = std::max<std::uint64_t>(2'000'000, srtt / 4);
    t.nack_retry_ns =
        std::max({std::uint64_t{20'000'000}, srtt * 3 / 2 + 5'000'000, repair * 5 / 4 + 5'000'000});
    t.give_up_ns =
        std::max({std::uint64_t{150'000'000}, srtt * 3 + 100'000'000, repair * 2 + 100'000'000});
    assembler_.set_times(t);

    send_nacks(now);
    for (auto& f : assembler_.poll(now))
      if (!to_decode_.send(std::move(f), stop)) {
        decoding.request_stop();
        return;
      }
    if (next_feedback_ns_ && now >= next_feedback_ns_) {
      feedback(now);
      next_feedback_ns_ = now + kFeedbackNs;
    }
  }
}

void VideoReceiver::decode_loop(std::stop_token stop) {
  for (;;) {
    // A key frame asked for and not seen is asked for again; nothing decodable since the
    // first packet came is asked for once, then the same way.
    std::optional<std::uint64_t> due;
    if (await_recovery_) due = recovery_asked_ns_ + kRecoveryWaitNs;
    if (await_key_) {
      if (idr_asked_ns_)
        due = *idr_asked_ns_ + kIdrRetryNs;
      else if (const auto first = first_datagram_ns_.load(std::memory_order_relaxed))
        due = first + kIdrRetryNs;
    }
    const std::uint64_t now = mono_now_ns();
    auto deadline = runtime::Channel<AssembledFrame>::Clock::time_point::max();
    // (Before the first datagram no time runs: the first frame, whole or given up, comes
    // after it.)
    if (due) deadline = Clock::now() + std::chrono::nanoseconds(*due - std::min(*due, now));
    auto r = to_decode_.recv(deadline, stop);
    if (r) {
      auto& f = *r;
      const std::uint32_t id = std::visit([](const auto& x) { return x.frame_id; }, f);
      if (!first_frame_) first_frame_ = id;
      last_frame_ = id;
      handle(f, mono_now_ns());
    } else if (r.status != runtime::RecvStatus::timed_out) {
      return;  // closed and drained, or stopped
    }
    if (await_recovery_ && mono_now_ns() >= recovery_asked_ns_ + kRecoveryWaitNs) {
      await_recovery_ = false;
      await_key_ = true;
      ask_idr(mono_now_ns(), "no recovery");
    }
    if (await_key_) {
      const std::uint64_t t = mono_now_ns();
      if (idr_asked_ns_ ? t >= *idr_asked_ns_ + kIdrRetryNs
                        : (first_datagram_ns_.load(std::memory_order_relaxed) != 0 &&
                           t >= first_datagram_ns_.load(std::memory_order_relaxed) + kIdrRetryNs))
        ask_idr(t, "no key frame");
    }
  }
}

VideoCounters VideoReceiver::counters() const {
  return {.bytes = rx_bytes_.load(std::memory_order_relaxed),
          .last_ns = last_datagram_at_.load(std::memory_order_relaxed),
          .decoded = decoded_count_.load(std::memory_order_relaxed),
          .lost = lost_count_.load(std::memory_order_relaxed)};
}

void VideoReceiver::finish(ProbeSummary& s) {
  {
    // Frames still waiting for the host's FrameMeta are counted without latency.
    std::lock_guard lock(lat_mu_);
    finish_pending(true);
    sum_.latency_ms = latency_ms_;
  }
  sum_.nacked = assembler_.nacked();
  sum_.bytes = assembler_.bytes();
  if (first_frame_ && last_frame_) sum_.frames = *last_frame_ - *first_frame_ + 1;
  const std::uint64_t first = first_datagram_ns_.load();
  if (last_datagram_ns_ > first)
    sum_.seconds = static_cast<double>(last_datagram_ns_ - first) / 1e9;
  const auto close = s.close_code;
  s = sum_;
  s.close_code = close;
}

}  // namespace zv::probe
