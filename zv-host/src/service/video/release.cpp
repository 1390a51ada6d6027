// The release stage of the pacing loop: the viewer's repair requests and the newest pointer
// position become packets, the diagnostic delay line gives back what is due, and every packet
// the pacer releases goes out on its channel through the media link.
#include <algorithm>
#include <limits>

#include "service/video/pacing_loop.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kReleaseTarget = "zv_host::service::video";
namespace pc = transport::pacer;
namespace media = transport::media;
using transport::TransportError;
// A video datagram's departure id: its sequence number with a bit above it, so that none is 0.
constexpr std::uint64_t kDepartureTag = std::uint64_t{1} << 32;

}  // namespace

void PacingLoop::release() {
  buffer_full_last_ = std::exchange(buffer_full_, false);
  take_departures();
  take_repairs(now());
  cursor_position(now());
  if (delayed_) release_delayed();
  bulk_top_up(now());
  drain();
  bulk_unlock();
  counters_.pacer_discard_events.set(pacer_.stats().discardable_dropped);
  if (delayed_) counters_.video_delay_queue.set(delayed_->size());
}

void PacingLoop::take_repairs(std::uint64_t now_ns) {
  if (!setup_.repairs) return;
  repair_list_.clear();
  for (auto r = setup_.repairs->try_recv(); r; r = setup_.repairs->try_recv()) {
    if (auto copy = history_.serve(r->seq, r->frame_tag, now_ns))
      repair_list_.push_back(std::move(*copy));
    else
      counters_.retx_rejected.add();
  }
  if (repair_list_.empty()) return;
  const std::uint64_t waiting = pacer_.leading_retx().count;
  const std::uint64_t room = sat_sub(pc::Pacer::kRetxMax, waiting);
  const std::uint64_t excess = sat_sub(repair_list_.size(), room);
  std::uint64_t accepted = 0, refused = 0, skipped = 0;
  // Newest requests first: those beyond the room are the ones dropped.
  for (std::size_t i = repair_list_.size(); i-- > 0;) {
    if (skipped < excess) {
      ++skipped;
      continue;
    }
    const std::uint64_t len = repair_list_[i].size();
    if (pacer_.push_video(pc::PacedPacket{0, std::move(repair_list_[i]), len}, now_ns))
      ++refused;
    else
      ++accepted;
  }
  repair_list_.clear();
  counters_.retx_sent.add(accepted);
  counters_.retx_rejected.add(excess + refused);
  counters_.retx_rejected_pacer_full.add(excess + refused);
}

void PacingLoop::cursor_position(std::uint64_t now_ns) {
  if (last_cursor_ns_ && now_ns >= *last_cursor_ns_ && now_ns - *last_cursor_ns_ < 2'000'000)
    return;
  const auto [sample, state] = setup_.video->take_cursor();
  if (state == kCursorNothingNew) return;
  last_cursor_ns_ = now_ns;
  if (sample.sample_ns != 0) {
    const std::uint64_t age = sat_sub(now_ns, sample.sample_ns);
    auto& bucket = stats_.cursor_age[std::min<std::uint64_t>(age / 50'000, 1999)];
    if (bucket != std::numeric_limits<std::uint32_t>::max()) ++bucket;
    ++stats_.cursor_samples;
    stats_.cursor_age_max_us = std::max(stats_.cursor_age_max_us, age / 1000);
    if (setup_.metrics)
      app::metrics_record_stage(*setup_.metrics,
                                static_cast<std::uint8_t>(app::MetricsStage::HostCursorAge), age);
  }
  ++stats_.cursor_built;
  std::vector<std::uint8_t> d(12, 0);
  d[0] = media::first_byte(transport::Channel::CursorPosition);
  d[1] = static_cast<std::uint8_t>((sample.visible & 1) | ((state & 1) << 1) |
                                   ((sample.clipped & 1) << 3) |
                                   (setup_.video->cursor_flag_byte.load() == 0 ? 0x10 : 0));
  d[2] = setup_.display;
  media::store_u32(&d[4], cursor_seq_);
  std::copy(sample.position.begin(), sample.position.end(), d.begin() + 8);
  if ((sample.visible & 1) == 0) counters_.hidden_cursor_samples.add();
  const std::uint64_t len = d.size();
  const std::uint64_t removed = pacer_.push_replacing(
      pc::kCursorPosition, pc::PacedPacket{0, SharedBytes(std::move(d)), len}, now_ns);
  ++stats_.cursor_latest_only_pushes;
  stats_.cursor_replaced += removed;
  if (const std::uint32_t rate = pacer_.rate(); rate != 0) {
    const std::uint64_t ahead = sat_sub(pacer_.total_queued(), pacer_.frame_bytes());
    stats_.queue_ahead_max_us =
        std::max(stats_.queue_ahead_max_us, pc::bytes_to_ns(ahead, rate) / 1000);
  }
  ++cursor_seq_;
}

void PacingLoop::release_delayed() {
  const std::uint64_t t = now();
  while (!delayed_->empty() && delayed_->front().deadline_ns <= t) {
    Delayed entry = std::move(delayed_->front());
    delayed_->pop_front();
    const std::uint64_t start = now();
    auto sent = link_.send_video(entry.payload, 0);
    stats_.send_max_us = std::max(stats_.send_max_us, sat_sub(now(), start) / 1000);
    if (sent) continue;
    const TransportError& e = sent.error();
    if (e.kind() == TransportError::Kind::DatagramBufferFull) {
      counters_.buffer_full.add();
      ZV_DEBUG(kReleaseTarget, "буфер отправки датаграмм полон (задержка канала 5)",
               app::log::field("len", e.field(0)), app::log::field("space", e.field(1)));
      delayed_->push_front(std::move(entry));
      buffer_full_ = true;
      return;
    }
    if (entry.payload.size() >= kMediaHeaderBytes)
      forget_sequence(media::load_u32(entry.payload.data() + media::off::kSeq));
    ZV_DEBUG(kReleaseTarget, "датаграмма не отправлена (задержка канала 5)",
             app::log::display("error", e));
    report_send_error(e, "video_delay");
  }
}

void PacingLoop::drain() {
  for (;;) {
    auto released = pacer_.poll(now());
    if (!released) return;
    counters_.max_pacer_delay_us.raise(released->excess_ns / 1000);
    switch (released->cls) {
      case pc::kCursorPosition: {
        auto sent = link_.send_cursor_position(std::move(released->payload));
        if (sent) {
          counters_.cursor_datagrams.add();
        } else {
          ZV_TRACE(kReleaseTarget, "позиция курсора не отправлена",
                   app::log::display("error", sent.error()));
          report_send_error(sent.error(), "cursor");
        }
        break;
      }
      case pc::kAudio: {
        const std::uint64_t len = released->len;
        auto sent = link_.send_audio(released->payload);
        if (sent) {
          counters_.audio_datagrams_total.add();
          counters_.audio_bytes.add(len);
        } else if (sent.error().kind() == TransportError::Kind::DatagramBufferFull) {
          counters_.buffer_full.add();
          counters_.audio_dropped_total.add();
          buffer_full_ = true;
          return;
        } else {
          ZV_TRACE(kReleaseTarget, "датаграмма звука не отправлена",
                   app::log::display("error", sent.error()));
          report_send_error(sent.error(), "audio");
        }
        break;
      }
      case pc::kVideo:
        if (!send_video(std::move(*released))) return;
        break;
      case pc::kClipboard:
        if (!release_clipboard_chunk(std::move(*released))) return;
        break;
      case pc::kFiles:
        if (!release_file_chunk(std::move(*released))) return;
        break;
      default:
        ZV_WARN(kReleaseTarget, "pacer выдал сообщение чужого канала",
                app::log::field("other", released->cls));
        break;
    }
  }
}

// The rate controller counts a video datagram as sent when it left the host: on a link that
// reports departures that is when the connection wrote it into a packet, which the QUIC
// library's own congestion window can delay by many milliseconds after the pacer released it.
// Counted at the release, that wait would look to the controller like a queue on the path.
void PacingLoop::take_departures() {
  if (!link_.reports_departures()) return;
  departures_.clear();
  link_.take_departures(departures_);
  if (departures_.empty()) return;
  awaiting_departure_ = sat_sub(awaiting_departure_, departures_.size());
  const std::uint64_t t = now();
  cc_.with_controller([&](RateController& c) {
    for (const VideoDeparture& d : departures_) {
      const auto seq = static_cast<std::uint32_t>(d.id);
      if (!d.sent) {
        c.note_sequence(seq);
        continue;
      }
      last_departure_ns_ = std::max(sat_sub(t, d.age_ns), last_departure_ns_);
      c.on_packet_sent(seq, d.size, last_departure_ns_);
    }
  });
}

bool PacingLoop::send_video(pc::ReleasedPacket&& packet) {
  const bool has_header =
      packet.len >= kMediaHeaderBytes && packet.payload.size() >= kMediaHeaderBytes;
  std::uint32_t seq = 0, frame = 0;
  std::uint8_t flags = 0;
  const std::uint32_t stamp = link_.epoch_us();
  if (has_header) {
    // The send stamp goes into the header at the moment of release.
    const auto w = packet.payload.make_writable();
    seq = media::load_u32(&w[media::off::kSeq]);
    frame = media::load_u32(&w[media::off::kFrameId]);
    flags = w[media::off::kFlags];
    media::store_u32(&w[media::off::kTPacketizeUs], stamp);
  }
  const std::uint64_t t = now();
  // (The diagnostic delay line stands for a longer path: what it holds counts as sent now.)
  const bool departs_later = has_header && !delayed_ && link_.reports_departures();
  SendResult sent;
  if (!delayed_) {
    sent = link_.send_video(packet.payload, departs_later ? kDepartureTag | seq : 0);
  } else {
    delayed_->push_back(
        {t + static_cast<std::uint64_t>(setup_.video_extra_delay_ms) * 1'000'000, packet.payload});
  }
  stats_.send_max_us = std::max(stats_.send_max_us, sat_sub(now(), t) / 1000);
  if (sent && departs_later) {
    ++awaiting_departure_;
    last_tracked_send_ns_ = t;
  }
  if (sent) {
    counters_.video_datagrams.add();
    counters_.video_bytes.add(packet.len);
    if (has_header) {
      if (!departs_later)
        cc_.with_controller([&](RateController& c) { c.on_packet_sent(seq, packet.len, t); });
      if (!(flags & media::kFlagRetransmit)) {
        history_.store(seq, frame, packet.payload, t);
        if (flags & media::kFlagEndOfFrame) {
          history_.frame_sent(frame);
          close_frame_records(frame, t);
        }
      }
    }
    return true;
  }
  const TransportError& e = sent.error();
  if (e.kind() == TransportError::Kind::DatagramBufferFull) {
    counters_.buffer_full.add();
    ZV_DEBUG(kReleaseTarget, "буфер отправки датаграмм полон", app::log::field("len", e.field(0)),
             app::log::field("space", e.field(1)));
    pacer_.requeue(std::move(packet));
    buffer_full_ = true;
    return false;
  }
  if (has_header) forget_sequence(seq);
  ZV_DEBUG(kReleaseTarget, "датаграмма не отправлена", app::log::display("error", e));
  report_send_error(e, "video");
  return true;
}

void PacingLoop::close_frame_records(std::uint32_t frame_id, std::uint64_t sent_ns) {
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const FrameRecord& r) { return r.frame_id == frame_id; });
  if (it == records_.end()) return;
  const std::uint64_t t = now();
  while (!records_.empty()) {
    FrameRecord r = std::move(records_.front());
    records_.pop_front();
    const bool match = r.frame_id == frame_id;
    commit_record(r, match ? sent_ns : 0, t);
    if (match) return;
  }
}

void PacingLoop::forget_sequence(std::uint32_t seq) {
  cc_.with_controller([&](RateController& c) { c.note_sequence(seq); });
}

void PacingLoop::report_send_error(const TransportError& error, std::string_view label) {
  counters_.send_errors.add();
  const bool too_large = error.kind() == TransportError::Kind::DatagramTooLarge;
  Counter& klass = too_large ? counters_.send_err_too_large : counters_.send_err_other;
  if (klass.v.fetch_add(1, std::memory_order_relaxed) != 0) return;
  const auto mtu = link_.current_mtu();
  const auto payload = link_.max_payload();
  if (too_large)
    ZV_INFO(kReleaseTarget, "первая ошибка отправки датаграммы этого вида",
            app::log::display("error", error), app::log::text("channel", label),
            app::log::field("len", error.field(0)), app::log::field("max", error.field(1)),
            app::log::display("current_mtu", mtu ? fmt::format("{}", *mtu) : "-"),
            app::log::display("link_payload_max", payload ? fmt::format("{}", *payload) : "-"),
            app::log::field("hotpath_payload_max", kHotpathPayloadMax));
  else
    ZV_INFO(kReleaseTarget, "первая ошибка отправки датаграммы этого вида",
            app::log::display("error", error), app::log::text("channel", label),
            app::log::display("current_mtu", mtu ? fmt::format("{}", *mtu) : "-"),
            app::log::display("link_payload_max", payload ? fmt::format("{}", *payload) : "-"),
            app::log::field("hotpath_payload_max", kHotpathPayloadMax));
}

}  // namespace zv::host::service
